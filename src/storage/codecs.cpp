/*
 * Converts between the models and the Document type that the storage functions exchange. The
 * overloads for models unwrap or wrap the BSON handle and leave the field work to the codecs in
 * detail; the lifetime average is decoded here, and a raw read is a plain assignment. The overload
 * is chosen by the type of the argument or of out.
 */
#include "storage/codecs.h"

#include "models/fields.h"
#include "storage/detail/account_codec.h"
#include "storage/detail/bson.h"
#include "storage/detail/currency_list_codec.h"
#include "storage/detail/field_codec.h"
#include "storage/detail/history_codec.h"

namespace customer::storage {

namespace {
// Moves the BSON handle into a fresh Document, so ownership passes on and the bytes are not
// copied.
Document FromBson(detail::Bson bson) {
  Document doc;
  detail::BsonOf(doc) = std::move(bson);
  return doc;
}
}  // namespace

Document Encode(const models::Account& account) { return FromBson(detail::EncodeAccount(account)); }
Document Encode(const models::Wallet& wallet) { return FromBson(detail::EncodeWallet(wallet)); }
Document Encode(const models::Name& name) { return FromBson(detail::EncodeName(name)); }
Document Encode(const models::History& history) { return FromBson(detail::EncodeHistory(history)); }
Document Encode(const models::CurrencyList& list) {
  return FromBson(detail::EncodeCurrencyList(list));
}

core::Status Decode(const Document& doc, models::Account& out) {
  return detail::DecodeAccount(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, models::History& out) {
  return detail::DecodeHistory(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, models::ReportHistory& out) {
  return detail::DecodeReportHistory(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, models::CurrencyList& out) {
  return detail::DecodeCurrencyList(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, models::TariffID& out) {
  return detail::DecodeTariffID(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, AverageLifetime& out) {
  // Cleared first, so a reused out cannot keep the average of an earlier result.
  out = {};
  const auto* key = models::fields::LifetimeValue::AverageLTV;
  bson_iter_t it;
  // No average at all (the server's $avg over no numbers) reads as nothing, not as an error.
  if (!bson_iter_init_find(&it, detail::BsonOf(doc).get(), key) || BSON_ITER_HOLDS_NULL(&it))
    return {};
  auto number = detail::ReadNumber(&it, key);
  // A value that cannot be read as a number is an error, and Days stays absent.
  if (!number) return core::Fail(number.error());
  out.Days = *number;
  return {};
}
// Lets code templated on the result type, such as FindOne<Document>, ask for the undecoded
// document.
core::Status Decode(const Document& doc, Document& out) {
  out = doc;
  return {};
}

}  // namespace customer::storage
