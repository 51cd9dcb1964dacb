#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/codecs.h"
#include "storage/document.h"
#include "storage/errors.h"
#include "storage/mongo.h"

namespace customer::storage {

struct FindOptions {
  std::optional<std::int64_t> Skip;
  std::optional<std::int64_t> Limit;
  Document Sort;
  // Keys to return; empty returns whole documents.
  Document Projection;
};

// What Find and FindOne read: the collection, the options (FindOne uses only the sort) and the
// filter.
struct RequestSettings {
  Collection Driver;
  std::optional<FindOptions> Options;
  Document Filter;
};

namespace detail {
// Runs the find and hands each document to `sink` until it fails or the cursor ends.
core::Status FindDocuments(const core::Context& ctx, const RequestSettings& settings,
                           const std::function<core::Status(const Document&)>& sink);
// Runs a find limited to one document; ErrNoDocuments when nothing matched.
core::Result<Document> FindOneDocument(const core::Context& ctx, const RequestSettings& settings);
}  // namespace detail

// Every matching record; an empty list (no error) when nothing matched. A record that fails
// to decode fails the whole read.
template <typename T>
[[nodiscard]] core::Result<std::vector<T>> Find(const core::Context& ctx,
                                                const RequestSettings& settings) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  std::vector<T> records;
  auto status = detail::FindDocuments(ctx, settings, [&records](const Document& doc) {
    T record{};
    auto decoded = Decode(doc, record);
    if (!decoded) return decoded;
    records.push_back(std::move(record));
    return core::Status{};
  });
  if (!status) return core::Fail(status.error());
  return records;
}

// The first matching record; the client's ErrNoDocuments error when nothing matched.
template <typename T>
[[nodiscard]] core::Result<T> FindOne(const core::Context& ctx, const RequestSettings& settings) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  auto doc = detail::FindOneDocument(ctx, settings);
  if (!doc) return core::Fail(doc.error());
  T record{};
  auto decoded = Decode(*doc, record);
  if (!decoded) return core::Fail(decoded.error());
  return record;
}

}  // namespace customer::storage
