/*
 * Gives the storage layer a value type over a libbson document. Each Document owns one
 * heap-allocated detail::Bson, and reading, appending and JSON conversion all go through that
 * pointer without a null check. The constructors and both moves therefore leave a Bson in place on
 * either side. Storage code that needs the driver's document reaches it through detail::BsonOf.
 */
#include "storage/document.h"

#include <utility>

#include "storage/detail/bson.h"

namespace customer::storage {

Document::Document() : impl_(std::make_unique<detail::Bson>()) {}
// Defined here because unique_ptr needs the complete Bson to delete it, and the header only
// forward-declares that type.
Document::~Document() = default;
Document::Document(const Document& other) : impl_(std::make_unique<detail::Bson>(*other.impl_)) {}
Document& Document::operator=(const Document& other) {
  // The copy is built before the old Bson is released, so an exception while copying leaves this
  // document as it was.
  if (this != &other) impl_ = std::make_unique<detail::Bson>(*other.impl_);
  return *this;
}
// A moved-from document is left empty, not hollow, so it stays usable.
Document::Document(Document&& other) noexcept
    : impl_(std::exchange(other.impl_, std::make_unique<detail::Bson>())) {}
Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) impl_ = std::exchange(other.impl_, std::make_unique<detail::Bson>());
  return *this;
}

core::Result<Document> Document::FromJSON(std::string_view extended_json) {
  bson_error_t error;
  // The length is passed explicitly, so the view need not end in a null byte. On failure the
  // parser returns null and fills `error`, which is read only in that case.
  detail::BsonPtr parsed(bson_new_from_json(reinterpret_cast<const uint8_t*>(extended_json.data()),
                                            static_cast<ssize_t>(extended_json.size()), &error));
  if (!parsed) {
    return core::Fail(core::Error::Plain(std::string("invalid extended JSON: ") + error.message));
  }
  Document doc;
  *doc.impl_ = detail::Bson(std::move(parsed));
  return doc;
}

std::string Document::ToCanonicalJSON() const { return impl_->CanonicalJSON(); }

bool Document::Empty() const { return bson_empty(impl_->get()); }

std::vector<std::string> Document::Keys() const {
  std::vector<std::string> keys;
  bson_iter_t it;
  // Walks the top level only: keys inside nested documents are not listed, and a key stored twice
  // appears twice, in stored order.
  if (bson_iter_init(&it, impl_->get())) {
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it), bson_iter_key_len(&it));
  }
  return keys;
}

Document& Document::Append(std::string_view key, std::string_view value) {
  impl_->Str(key, value);
  return *this;
}
Document& Document::Append(std::string_view key, std::int32_t value) {
  impl_->Int32(key, value);
  return *this;
}
Document& Document::Append(std::string_view key, std::int64_t value) {
  impl_->Int64(key, value);
  return *this;
}
Document& Document::Append(std::string_view key, bool value) {
  impl_->Bool(key, value);
  return *this;
}
Document& Document::Append(std::string_view key, models::Timestamp value) {
  impl_->Time(key, value);
  return *this;
}
Document& Document::Append(std::string_view key, const Document& value) {
  impl_->Doc(key, *value.impl_);
  return *this;
}
Document& Document::Append(std::string_view key, const std::vector<std::string>& values) {
  impl_->Strings(key, values);
  return *this;
}
Document& Document::Concat(const Document& other) {
  impl_->Concat(*other.impl_);
  return *this;
}
bool Document::AppendObjectID(std::string_view key, std::string_view hex) {
  bson_oid_t oid;
  if (!detail::ParseObjectID(hex, oid)) return false;
  impl_->Oid(key, oid);
  return true;
}

namespace detail {

// The reference points into the document's current Bson, so it must not be used after that
// document is assigned to, moved from or destroyed.
Bson& BsonOf(Document& document) { return *document.impl_; }
const Bson& BsonOf(const Document& document) { return *document.impl_; }

}  // namespace detail

}  // namespace customer::storage
