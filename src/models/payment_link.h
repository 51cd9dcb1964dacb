#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "models/payment_type.h"

namespace customer::models {

// Card data of a "bankCard" payment. The security code and the holder's name are accepted
// but never leave this service.
struct BankCard {
  std::string Number;       // "number"
  std::string ExpiryYear;   // "expiryYear"
  std::string ExpiryMonth;  // "expiryMonth"
  std::string CSC;          // "csc"
  std::string CardHolder;   // "cardholder"
};

// The body of POST /wallet: what the customer wants to pay and how.
struct GetPaymentLinkBody {
  PaymentType Type;                          // "type"
  std::string Currency;                      // "currency"
  std::int64_t Amount = 0;                   // "amount", minor units of Currency
  std::string ReturnURL;                     // "returnUrl"
  std::string PhoneNumber;                   // "phoneNumber"
  std::string Login;                         // "login"
  std::optional<models::BankCard> BankCard;  // "bankCard"
};

// Absent keys and nulls leave fields empty; a value of the wrong type, or an amount outside
// the signed 64-bit range, throws std::invalid_argument naming the key.
BankCard tag_invoke(const boost::json::value_to_tag<BankCard>&, const boost::json::value& value);
GetPaymentLinkBody tag_invoke(const boost::json::value_to_tag<GetPaymentLinkBody>&,
                              const boost::json::value& value);

}  // namespace customer::models
