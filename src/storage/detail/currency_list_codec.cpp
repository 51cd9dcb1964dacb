/*
 * Translates a currency list to and from its BSON document, with the decoder dispatching on each
 * key to the reader for that field's type.
 */
#include "storage/detail/currency_list_codec.h"

#include "models/fields.h"
#include "storage/detail/field_codec.h"

namespace customer::storage::detail {

namespace {

namespace fields = models::fields;

}  // namespace

Bson EncodeCurrencyList(const models::CurrencyList& list) {
  Bson doc;
  // An empty ID is left out of the document instead of being written as an empty value.
  if (!list.ID.empty()) AppendID(doc, fields::CurrencyList::ID, list.ID);
  doc.Str(fields::CurrencyList::Name, list.Name)
      .Strings(fields::CurrencyList::Currencies, list.Currencies);
  AppendTimes(doc, list.Deleted, list.CreatedAt, list.UpdatedAt, list.DeletedAt,
              fields::CurrencyList::IsDeleted, fields::CurrencyList::CreatedAt,
              fields::CurrencyList::UpdatedAt, fields::CurrencyList::DeletedAt);
  return doc;
}

core::Status DecodeCurrencyList(const bson_t* doc, models::CurrencyList& out) {
  // Reset first, so a field absent from the document keeps its default and not a value from an
  // earlier use. After a failure, out may be partly filled.
  out = {};
  return EachKey(doc, [&out](const bson_iter_t* f, std::string_view key) -> core::Status {
    const std::string p(key);
    if (key == fields::CurrencyList::ID) return ReadID(f, p, out.ID);
    if (key == fields::CurrencyList::Name) return ReadString(f, p, out.Name);
    if (key == fields::CurrencyList::Currencies) return ReadStrings(f, p, out.Currencies);
    if (key == fields::CurrencyList::IsDeleted) return ReadBool(f, p, out.Deleted);
    if (key == fields::CurrencyList::CreatedAt) return ReadTime(f, p, out.CreatedAt);
    if (key == fields::CurrencyList::UpdatedAt) return ReadTime(f, p, out.UpdatedAt);
    if (key == fields::CurrencyList::DeletedAt) return ReadOptionalTime(f, p, out.DeletedAt);
    // Unknown keys are skipped, so extra fields don't fail the decoding.
    return {};
  });
}

}  // namespace customer::storage::detail
