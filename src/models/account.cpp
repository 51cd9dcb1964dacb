/*
 * Resets an account to a blank state and converts accounts, with their embedded wallet and name,
 * to JSON and back through the tag_invoke hooks of Boost.JSON. Writing an account calls value_from
 * on the wallet and the name, which lands in their own writers here; reading starts from a default
 * record and fills it key by key. The credited payment ids cross in neither direction, so an
 * account read from JSON is not a full copy of the one that was written.
 */
#include "models/account.h"

#include <boost/json.hpp>

#include "models/json_read.h"

namespace customer::models {

// Works in place and names each field by hand, so a field added to Account keeps its old value
// until it is also reset here.
Account& Sanitize(Account& account, Timestamp now) {
  account.ID.clear();
  account.Cart.clear();
  account.Wallet = {};
  account.Name = {};
  // A default Account has an empty status, so the "no" of a new account has to be set explicitly.
  account.Status = std::string(kAccountStatusNo);
  account.CreatedAt = now;
  account.UpdatedAt = now;
  account.DeletedAt.reset();
  account.Deleted = false;
  // Goes together with the wallet reset above: the ids record credits that the emptied wallet no
  // longer holds.
  account.CreditedPayments.clear();
  return account;
}

// Reads the clock once, so CreatedAt and UpdatedAt come out equal.
Account& Sanitize(Account& account) { return Sanitize(account, Now()); }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Wallet& w) {
  out = boost::json::object{
      {"cash", w.Cash},   {"currency", w.Currency},
      {"spent", w.Spent}, {"purchasesAmount", w.PurchasesAmount},
      {"money", w.Money}, {"lastPaymentId", w.LastPaymentID},
  };
}

Wallet tag_invoke(const boost::json::value_to_tag<Wallet>&, const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "wallet");
  Wallet w;
  detail::Read(o, "cash", w.Cash);
  detail::Read(o, "currency", w.Currency);
  detail::Read(o, "spent", w.Spent);
  detail::Read(o, "purchasesAmount", w.PurchasesAmount);
  detail::Read(o, "money", w.Money);
  detail::Read(o, "lastPaymentId", w.LastPaymentID);
  return w;
}

// Empty parts are left out: a name with only FirstName "Ann" gives {"firstname":"Ann"}, and one
// with no parts gives {} rather than null.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Name& n) {
  boost::json::object o;
  if (!n.Middlename.empty()) o["middlename"] = n.Middlename;
  if (!n.FirstName.empty()) o["firstname"] = n.FirstName;
  if (!n.Orgname.empty()) o["orgname"] = n.Orgname;
  if (!n.Secondname.empty()) o["secondname"] = n.Secondname;
  out = std::move(o);
}

Name tag_invoke(const boost::json::value_to_tag<Name>&, const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "name");
  Name n;
  detail::Read(o, "middlename", n.Middlename);
  detail::Read(o, "firstname", n.FirstName);
  detail::Read(o, "orgname", n.Orgname);
  detail::Read(o, "secondname", n.Secondname);
  return n;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Account& a) {
  boost::json::object o;
  o["id"] = a.ID;
  o["userId"] = a.UserID;
  o["cart"] = boost::json::value_from(a.Cart);
  o["wallet"] = boost::json::value_from(a.Wallet);
  o["name"] = boost::json::value_from(a.Name);
  o["status"] = a.Status;
  o["isDeleted"] = a.Deleted;
  o["createdAt"] = detail::TimestampValue(a.CreatedAt);
  o["updatedAt"] = detail::TimestampValue(a.UpdatedAt);
  // The key appears only when the time is set, while isDeleted is written either way.
  if (a.DeletedAt) o["deletedAt"] = detail::TimestampValue(*a.DeletedAt);
  out = std::move(o);
}

Account tag_invoke(const boost::json::value_to_tag<Account>&, const boost::json::value& v) {
  const auto& o = detail::AsObject(v, "account");
  Account a;
  detail::Read(o, "id", a.ID);
  detail::Read(o, "userId", a.UserID);
  detail::Read(o, "cart", a.Cart);
  detail::ReadRecord(o, "wallet", a.Wallet);
  detail::ReadRecord(o, "name", a.Name);
  detail::Read(o, "status", a.Status);
  detail::Read(o, "isDeleted", a.Deleted);
  detail::Read(o, "createdAt", a.CreatedAt);
  detail::Read(o, "updatedAt", a.UpdatedAt);
  detail::Read(o, "deletedAt", a.DeletedAt);
  return a;
}

}  // namespace customer::models
