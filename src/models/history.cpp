/*
 * Converts history records and their details between the stored, generic and JSON forms.
 * PayCartRawDetails turns the tariffs of a paid cart into a nested AnyValue, with StoredTariff
 * building each tariff and StoredInteger guarding the unsigned amounts; the first failure travels
 * up and no partial value is returned. The JSON hooks for History and ReportHistory share two
 * helpers for their common keys, and differ in the type of their details.
 */
#include "models/history.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "models/fields.h"
#include "models/json_read.h"

namespace customer::models {

namespace {

// Turns an unsigned amount into the signed integer AnyValue can hold, or fails with a message made
// from `what`, the amount and the tariff's id.
core::Result<std::int64_t> StoredInteger(std::uint64_t value, std::string_view what,
                                         std::string_view id) {
  // The limit is cast to unsigned so that both sides compare as unsigned. 9223372036854775807
  // passes; 9223372036854775808 is refused, as the cast below would make it negative.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return core::Fail(core::Error::Plain(
        fmt::format("{} {} of tariff <{}> does not fit a signed 64-bit integer", what, value, id)));
  }
  return static_cast<std::int64_t>(value);
}

// Checks the tariff price first, then the amount and price of each privilege in turn. A privilege
// that does not fit is reported under the id of its tariff, not its own.
core::Result<AnyValue> StoredTariff(const Tariff& t) {
  auto price = StoredInteger(t.Price, "price", t.ID);
  if (!price) return core::Fail(price.error());
  AnyArray privileges;
  privileges.reserve(t.Privileges.size());
  for (const auto& p : t.Privileges) {
    auto amount = StoredInteger(p.Amount, "privilege amount", t.ID);
    if (!amount) return core::Fail(amount.error());
    auto unit_price = StoredInteger(p.Price, "privilege price", t.ID);
    if (!unit_price) return core::Fail(unit_price.error());
    // Pairs keep the order given here, and that order counts when two documents are compared or
    // written as JSON.
    privileges.emplace_back(AnyDocument{
        {fields::PaidPrivilege::ID, p.ID},
        {fields::PaidPrivilege::Name, p.Name},
        {fields::PaidPrivilege::PrivilegeID, p.PrivilegeID},
        {fields::PaidPrivilege::ServiceKey, p.ServiceKey},
        {fields::PaidPrivilege::Description, p.Description},
        {fields::PaidPrivilege::Amount, *amount},
        {fields::PaidPrivilege::Type, p.Type},
        {fields::PaidPrivilege::Value, p.Value},
        {fields::PaidPrivilege::Price, *unit_price},
    });
  }
  // Unlike the JSON form of a record, the deletion key is always present here and holds null for a
  // tariff without a deletion time. Both branches of that choice are wrapped in AnyValue because
  // they need one common type.
  return AnyValue(AnyDocument{
      {fields::PaidTariff::ID, t.ID},
      {fields::PaidTariff::Name, t.Name},
      {fields::PaidTariff::Price, *price},
      {fields::PaidTariff::IsCustom, t.IsCustom},
      {fields::PaidTariff::Privileges, std::move(privileges)},
      {fields::PaidTariff::Deleted, t.Deleted},
      {fields::PaidTariff::CreatedAt, t.CreatedAt},
      {fields::PaidTariff::UpdatedAt, t.UpdatedAt},
      {fields::PaidTariff::DeletedAt, t.DeletedAt ? AnyValue(*t.DeletedAt) : AnyValue(nullptr)},
  });
}

// Shared by both record writers, so the two forms cannot drift apart in these keys. The id goes
// out as "id", not under the "_id" the store uses.
void WriteCommon(boost::json::object& o, const std::string& id, const std::string& user_id,
                 const std::string& comment, const std::string& key) {
  o["id"] = id;
  o["userId"] = user_id;
  o["comment"] = comment;
  o["key"] = key;
}

// The flag and the time are passed separately: isDeleted is written every time, deletedAt only
// when there is one.
void WriteTimes(boost::json::object& o, bool deleted, Timestamp created, Timestamp updated,
                const std::optional<Timestamp>& deleted_at) {
  o["isDeleted"] = deleted;
  o["createdAt"] = detail::TimestampValue(created);
  o["updatedAt"] = detail::TimestampValue(updated);
  if (deleted_at) o["deletedAt"] = detail::TimestampValue(*deleted_at);
}

}  // namespace

// The total is taken from the caller as it stands and is not compared with the sum of the tariff
// prices. Being signed already, it needs no range check. An empty cart gives an empty tariffs
// array, not a missing key.
core::Result<AnyValue> PayCartRawDetails(const std::vector<Tariff>& tariffs, std::int64_t price) {
  AnyArray stored;
  stored.reserve(tariffs.size());
  for (const auto& t : tariffs) {
    auto doc = StoredTariff(t);
    if (!doc) return core::Fail(doc.error());
    stored.push_back(std::move(*doc));
  }
  return AnyValue(AnyDocument{{fields::PaidCart::Tariffs, std::move(stored)},
                              {fields::PaidCart::Price, price}});
}

// The user id, comment, key and details stay as they were; only identity, times and deletion state
// are reset.
History& Sanitize(History& history, Timestamp now) {
  history.ID.clear();
  history.CreatedAt = now;
  history.UpdatedAt = now;
  history.DeletedAt.reset();
  history.Deleted = false;
  return history;
}

History& Sanitize(History& history) { return Sanitize(history, Now()); }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const History& h) {
  boost::json::object o;
  WriteCommon(o, h.ID, h.UserID, h.Comment, h.Key);
  o["rawDetails"] = boost::json::value_from(h.RawDetails);
  WriteTimes(o, h.Deleted, h.CreatedAt, h.UpdatedAt, h.DeletedAt);
  out = std::move(o);
}

// Gives a plain object with named keys, unlike an AnyDocument, which is written as an array of Key
// and Value pairs.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const RawDetails& d) {
  out = boost::json::object{{"tariffs", boost::json::value_from(d.Tariffs)}, {"price", d.Price}};
}

RawDetails tag_invoke(const boost::json::value_to_tag<RawDetails>&, const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "rawDetails");
  RawDetails d;
  detail::ReadRecords(o, "tariffs", d.Tariffs);
  detail::Read(o, "price", d.Price);
  return d;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ReportHistory& h) {
  boost::json::object o;
  WriteCommon(o, h.ID, h.UserID, h.Comment, h.Key);
  o["rawDetails"] = boost::json::value_from(h.RawDetails);
  WriteTimes(o, h.Deleted, h.CreatedAt, h.UpdatedAt, h.DeletedAt);
  out = std::move(o);
}

// The keys read here must match those written by WriteCommon and WriteTimes, which spell them
// separately.
ReportHistory tag_invoke(const boost::json::value_to_tag<ReportHistory>&,
                         const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "history");
  ReportHistory h;
  detail::Read(o, "id", h.ID);
  detail::Read(o, "userId", h.UserID);
  detail::Read(o, "comment", h.Comment);
  detail::Read(o, "key", h.Key);
  detail::ReadRecord(o, "rawDetails", h.RawDetails);
  detail::Read(o, "isDeleted", h.Deleted);
  detail::Read(o, "createdAt", h.CreatedAt);
  detail::Read(o, "updatedAt", h.UpdatedAt);
  detail::Read(o, "deletedAt", h.DeletedAt);
  return h;
}

// The id is wrapped in an object: "t1" becomes {"id":"t1"}, not a bare string.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const TariffID& t) {
  out = boost::json::object{{"id", t.ID}};
}

TariffID tag_invoke(const boost::json::value_to_tag<TariffID>&, const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "tariff id");
  TariffID t;
  detail::Read(o, "id", t.ID);
  return t;
}

}  // namespace customer::models
