/*
 * Resets the bookkeeping fields of a currency list and converts the list to JSON and back through
 * the Boost.JSON hooks. The writer and the reader use the same keys, so a key renamed in one must
 * be renamed in the other.
 */
#include "models/currency_list.h"

#include <boost/json.hpp>

#include "models/json_read.h"

namespace customer::models {

// ID and deletion state are cleared so that the record counts as new, while the content is kept.
CurrencyList& Sanitize(CurrencyList& list, Timestamp now) {
  list.ID.clear();
  list.CreatedAt = now;
  list.UpdatedAt = now;
  list.DeletedAt.reset();
  list.Deleted = false;
  return list;
}

// One clock reading serves both timestamps.
CurrencyList& Sanitize(CurrencyList& list) { return Sanitize(list, Now()); }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const CurrencyList& l) {
  boost::json::object o;
  o["id"] = l.ID;
  o["name"] = l.Name;
  o["currencies"] = boost::json::value_from(l.Currencies);
  o["isDeleted"] = l.Deleted;
  o["createdAt"] = detail::TimestampValue(l.CreatedAt);
  o["updatedAt"] = detail::TimestampValue(l.UpdatedAt);
  // Left out when unset, so a live list has no deletedAt key instead of a null one.
  if (l.DeletedAt) o["deletedAt"] = detail::TimestampValue(*l.DeletedAt);
  out = std::move(o);
}

CurrencyList tag_invoke(const boost::json::value_to_tag<CurrencyList>&,
                        const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "currency list");
  CurrencyList l;
  detail::Read(o, "id", l.ID);
  detail::Read(o, "name", l.Name);
  detail::Read(o, "currencies", l.Currencies);
  detail::Read(o, "isDeleted", l.Deleted);
  detail::Read(o, "createdAt", l.CreatedAt);
  detail::Read(o, "updatedAt", l.UpdatedAt);
  detail::Read(o, "deletedAt", l.DeletedAt);
  return l;
}

}  // namespace customer::models
