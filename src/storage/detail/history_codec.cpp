/*
 * Converts purchase-history documents to and from their stored BSON form. Both history decoders go
 * through ReadHistoryLike, which walks the top-level keys once and hands the raw details to a
 * callable: DecodeHistory keeps them as a generic value, while DecodeReportHistory turns them into
 * tariffs and a price. Fields are matched by key, so their order does not matter, unknown ones are
 * skipped and absent ones keep their defaults. The first field that fails ends the walk with its
 * error.
 */
#include "storage/detail/history_codec.h"

#include <boost/json.hpp>

#include "models/fields.h"
#include "models/json.h"
#include "storage/detail/field_codec.h"

namespace customer::storage::detail {

namespace {

namespace fields = models::fields;

// A privilege inside a stored paid cart: lower-cased field names.
core::Status ReadPrivilege(const bson_iter_t* it, const std::string& path, models::Privilege& out) {
  // Absent fields are never visited, so without this reset they would keep values from an earlier
  // use of out. The value itself must be a document: a null element in a list of privileges is an
  // error.
  out = {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == fields::PaidPrivilege::ID) return ReadString(f, p, out.ID);
        if (key == fields::PaidPrivilege::Name) return ReadString(f, p, out.Name);
        if (key == fields::PaidPrivilege::PrivilegeID) return ReadString(f, p, out.PrivilegeID);
        if (key == fields::PaidPrivilege::ServiceKey) return ReadString(f, p, out.ServiceKey);
        if (key == fields::PaidPrivilege::Description) return ReadString(f, p, out.Description);
        if (key == fields::PaidPrivilege::Amount) return ReadUint64(f, p, out.Amount);
        if (key == fields::PaidPrivilege::Type) return ReadString(f, p, out.Type);
        if (key == fields::PaidPrivilege::Value) return ReadString(f, p, out.Value);
        if (key == fields::PaidPrivilege::Price) return ReadUint64(f, p, out.Price);
        return {};
      });
}

// A tariff inside a stored paid cart: lower-cased field names.
core::Status ReadTariff(const bson_iter_t* it, const std::string& path, models::Tariff& out) {
  out = {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == fields::PaidTariff::ID) return ReadString(f, p, out.ID);
        if (key == fields::PaidTariff::Name) return ReadString(f, p, out.Name);
        if (key == fields::PaidTariff::Price) return ReadUint64(f, p, out.Price);
        if (key == fields::PaidTariff::IsCustom) return ReadBool(f, p, out.IsCustom);
        if (key == fields::PaidTariff::Privileges) {
          // If the key is repeated, the list starts again instead of growing. Null then means no
          // privileges; it has to return before EachChild, which accepts only an array.
          out.Privileges.clear();
          if (IsNull(f)) return {};
          return EachChild(f, p, true, [&out](const bson_iter_t* item, const std::string& ip) {
            // Read into a local first, so a privilege that fails half-way is not added to the
            // tariff.
            models::Privilege privilege;
            auto status = ReadPrivilege(item, ip, privilege);
            if (!status) return status;
            out.Privileges.push_back(std::move(privilege));
            return core::Status{};
          });
        }
        if (key == fields::PaidTariff::Deleted) return ReadBool(f, p, out.Deleted);
        if (key == fields::PaidTariff::CreatedAt) return ReadTime(f, p, out.CreatedAt);
        if (key == fields::PaidTariff::UpdatedAt) return ReadTime(f, p, out.UpdatedAt);
        if (key == fields::PaidTariff::DeletedAt) return ReadOptionalTime(f, p, out.DeletedAt);
        return {};
      });
}

core::Status ReadRawDetails(const bson_iter_t* it, const std::string& path,
                            models::RawDetails& out) {
  // The early returns below rely on this reset: they report success and leave the details empty.
  out = {};
  // A purchase that another service reported over gRPC carries its details as the JSON text
  // it sent: {"tariffs": [<tariff as the catalogue describes it>, ...], "price": N}. Any
  // other text has no tariffs and no price to report.
  if (BSON_ITER_HOLDS_UTF8(it)) {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(it, &length);
    boost::system::error_code ec;
    // This overload reports bad JSON through ec instead of throwing, so free text such as "paid by
    // card" leaves at the next line with empty details and no error.
    const auto parsed = boost::json::parse(std::string_view(text, length), ec);
    if (ec || !parsed.is_object()) return {};
    // An object that does not convert is treated like any other text: out stays empty and the
    // record is still read.
    if (auto details = models::FromJSON<models::RawDetails>(parsed)) out = std::move(*details);
    return {};
  }
  // Null, arrays and numbers count as no details. Inside a document the rule is stricter: a known
  // field of the wrong type fails the whole record.
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == fields::PaidCart::Tariffs) {
          out.Tariffs.clear();
          if (IsNull(f)) return {};
          return EachChild(f, p, true, [&out](const bson_iter_t* item, const std::string& ip) {
            models::Tariff tariff;
            auto status = ReadTariff(item, ip, tariff);
            if (!status) return status;
            out.Tariffs.push_back(std::move(tariff));
            return core::Status{};
          });
        }
        // The cart price is read as signed, unlike the tariff and privilege prices, so a negative
        // number is accepted here.
        if (key == fields::PaidCart::Price) return ReadInt64(f, p, out.Price);
        return {};
      });
}

// Reads the fields every history form shares; `details` handles "rawDetails".
template <typename Record, typename Details>
core::Status ReadHistoryLike(const bson_t* doc, Record& out, Details&& details) {
  // Lets a caller reuse one record for document after document. The details callable writes into
  // this same record, and runs only if its key is present.
  out = {};
  return EachKey(doc, [&](const bson_iter_t* f, std::string_view key) -> core::Status {
    const std::string p(key);
    if (key == fields::History::ID) return ReadID(f, p, out.ID);
    if (key == fields::History::UserID) return ReadString(f, p, out.UserID);
    if (key == fields::History::Comment) return ReadString(f, p, out.Comment);
    if (key == fields::History::Type) return ReadString(f, p, out.Key);
    if (key == fields::History::RawDetails) return details(f, p);
    if (key == fields::History::IsDeleted) return ReadBool(f, p, out.Deleted);
    if (key == fields::History::CreatedAt) return ReadTime(f, p, out.CreatedAt);
    if (key == fields::History::UpdatedAt) return ReadTime(f, p, out.UpdatedAt);
    if (key == fields::History::DeletedAt) return ReadOptionalTime(f, p, out.DeletedAt);
    return {};
  });
}

}  // namespace

Bson EncodeHistory(const models::History& history) {
  Bson doc;
  // With no ID the key is omitted, and ReadHistoryLike then leaves ID empty on the way back.
  if (!history.ID.empty()) AppendID(doc, fields::History::ID, history.ID);
  doc.Str(fields::History::UserID, history.UserID)
      .Str(fields::History::Comment, history.Comment)
      .Str(fields::History::Type, history.Key);
  // The details are stored in whatever shape the generic value has, so a cart becomes a document
  // and JSON text a string, the two forms ReadRawDetails can draw tariffs from.
  AppendAny(doc, fields::History::RawDetails, history.RawDetails);
  AppendTimes(doc, history.Deleted, history.CreatedAt, history.UpdatedAt, history.DeletedAt,
              fields::History::IsDeleted, fields::History::CreatedAt, fields::History::UpdatedAt,
              fields::History::DeletedAt);
  return doc;
}

core::Status DecodeHistory(const bson_t* doc, models::History& out) {
  return ReadHistoryLike(doc, out, [&out](const bson_iter_t* f, const std::string& p) {
    // Any layout is accepted here; the record fails only on a type DecodeAny does not handle, a
    // date out of range or a malformed container.
    auto value = DecodeAny(f, p);
    if (!value) return core::Status(core::Fail(value.error()));
    out.RawDetails = std::move(*value);
    return core::Status{};
  });
}

core::Status DecodeReportHistory(const bson_t* doc, models::ReportHistory& out) {
  return ReadHistoryLike(doc, out, [&out](const bson_iter_t* f, const std::string& p) {
    return ReadRawDetails(f, p, out.RawDetails);
  });
}

// Only the identifier is looked at. A document without one succeeds with an empty ID, so success
// alone does not prove that an ID was found.
core::Status DecodeTariffID(const bson_t* doc, models::TariffID& out) {
  out = {};
  return EachKey(doc, [&out](const bson_iter_t* f, std::string_view key) -> core::Status {
    if (key == "_id") return ReadID(f, "_id", out.ID);
    return {};
  });
}

}  // namespace customer::storage::detail
