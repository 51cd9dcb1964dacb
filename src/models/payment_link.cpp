/*
 * Decodes the payment request body, with its optional nested card, from JSON. There is no writer
 * here, so these records are only read. Keys left out keep the defaults of the fresh record, and
 * required fields are not checked at this point.
 */
#include "models/payment_link.h"

#include "models/json_read.h"

namespace customer::models {

// The expiry parts are text: "2030" is accepted, while the bare number 2030 throws.
BankCard tag_invoke(const boost::json::value_to_tag<BankCard>&, const boost::json::value& value) {
  const auto& o = detail::AsObject(value, "bankCard");
  BankCard card;
  detail::Read(o, "number", card.Number);
  detail::Read(o, "expiryYear", card.ExpiryYear);
  detail::Read(o, "expiryMonth", card.ExpiryMonth);
  detail::Read(o, "csc", card.CSC);
  detail::Read(o, "cardholder", card.CardHolder);
  return card;
}

GetPaymentLinkBody tag_invoke(const boost::json::value_to_tag<GetPaymentLinkBody>&,
                              const boost::json::value& value) {
  const auto& o = detail::AsObject(value, "payment link body");
  GetPaymentLinkBody body;
  detail::Read(o, "type", body.Type);
  detail::Read(o, "currency", body.Currency);
  detail::Read(o, "amount", body.Amount);
  detail::Read(o, "returnUrl", body.ReturnURL);
  detail::Read(o, "phoneNumber", body.PhoneNumber);
  detail::Read(o, "login", body.Login);
  // The optional tells no card from an empty one: null or no key leaves it unset, while {} sets it
  // to a card with empty fields.
  if (const auto* card = o.if_contains("bankCard"); card != nullptr && !card->is_null()) {
    body.BankCard = boost::json::value_to<BankCard>(*card);
  }
  return body;
}

}  // namespace customer::models
