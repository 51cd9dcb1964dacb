#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/timestamp.h"

namespace customer::models {

// Verification status of an account. Kept as text: the store and the verification flow
// may carry any value; the service knows "no" (a private person, every new account), "nko"
// (a non-commercial organisation) and "org" (a legal entity), and judges none of them.
using AccountStatus = std::string;
inline constexpr std::string_view kAccountStatusNo = "no";

// Amounts are minor units. Money, Spent and PurchasesAmount are in kopecks of the internal
// currency; Cash is in the wallet's own currency.
struct Wallet {
  std::int64_t Cash = 0;
  std::string Currency;
  std::int64_t Spent = 0;
  std::int64_t PurchasesAmount = 0;
  std::int64_t Money = 0;
  std::string LastPaymentID;

  bool operator==(const Wallet&) const = default;
};

struct Name {
  std::string Middlename;
  std::string FirstName;
  std::string Orgname;
  std::string Secondname;

  bool operator==(const Name&) const = default;
};

struct Account {
  std::string ID;
  std::string UserID;
  std::vector<std::string> Cart;
  ::customer::models::Wallet Wallet;
  ::customer::models::Name Name;
  AccountStatus Status;
  bool Deleted = false;
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
  std::optional<Timestamp> DeletedAt;
  // Ids of the gateway payments already credited to the wallet. Stored with the account so
  // that a credit and its record happen in one write; never part of the JSON form.
  std::vector<std::string> CreditedPayments;

  bool operator==(const Account&) const = default;
};

// Resets everything but UserID to the state of a new account, with both timestamps set to
// `now`; returns the same record.
Account& Sanitize(Account& account, Timestamp now);
Account& Sanitize(Account& account);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Wallet& w);
Wallet tag_invoke(const boost::json::value_to_tag<Wallet>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Name& n);
Name tag_invoke(const boost::json::value_to_tag<Name>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Account& a);
Account tag_invoke(const boost::json::value_to_tag<Account>&, const boost::json::value& v);

}  // namespace customer::models
