#pragma once

#include <array>
#include <string_view>

namespace customer::domain::payment {

// What a method needs in the body besides type, currency and amount.
enum class PaymentData {
  kNone,
  kBankCard,  // "bankCard" with a number, an expiry year and an expiry month
  kPhone,     // "phoneNumber"
  kLogin,     // "login"
  kRefused,   // named by the API document, yet the validator answers "unknown payment type"
};

// Which gateway call opens a method's payment, and with which request message.
enum class GatewayMethod {
  kNone,       // not opened here: refused after the user lookup, "invalid payment method type"
  kBankCard,   // GetPaymentLinkBankCard, GetBankCardPaymentLinkRequest
  kYooMoney,   // GetPaymentLinkYooMoney, GetPaymentLinkBody
  kQIWI,       // GetPaymentLinkQIWI, GetPhonePaymentLinkRequest
  kSberPay,    // GetPaymentLinkSberPay, GetPhonePaymentLinkRequest
  kAlfaClick,  // GetPaymentLinkAlfaClick, GetLoginPaymentLinkRequest
  kTinkoff,    // GetPaymentLinkTinkoff, GetPaymentLinkBody
  kMobile,     // GetPaymentLinkMobile, GetPhonePaymentLinkRequest
  kCash,       // GetPaymentLinkCash, GetPhonePaymentLinkRequest
};

struct PaymentMethod {
  std::string_view type;  // the API's "type", compared exactly
  GatewayMethod gateway;
  PaymentData data;
};

// Every payment type the API document names: the only list of them. Validation and the gateway
// call both read it, and the document's PaymentType enumeration must name exactly these types
// (a test holds the two together). The gateway knows more methods than this service opens:
// "installments" and "sbp" pass validation and are refused once the user is known,
// "b2bSberbank" is refused by the validator itself. Adding a method is a row here, its gateway
// call in PaymentServiceImpl and PaymentClient, and its name in the document.
inline constexpr std::array<PaymentMethod, 11> kPaymentMethods = {{
    {"bankCard", GatewayMethod::kBankCard, PaymentData::kBankCard},
    {"tinkoffBank", GatewayMethod::kTinkoff, PaymentData::kNone},
    {"qiwi", GatewayMethod::kQIWI, PaymentData::kPhone},
    {"sberbank", GatewayMethod::kSberPay, PaymentData::kPhone},
    {"yoomoney", GatewayMethod::kYooMoney, PaymentData::kNone},
    {"mobile", GatewayMethod::kMobile, PaymentData::kPhone},
    {"installments", GatewayMethod::kNone, PaymentData::kNone},
    {"cash", GatewayMethod::kCash, PaymentData::kPhone},
    {"sbp", GatewayMethod::kNone, PaymentData::kNone},
    {"b2bSberbank", GatewayMethod::kNone, PaymentData::kRefused},
    {"alfabank", GatewayMethod::kAlfaClick, PaymentData::kLogin},
}};

// The row of `type`, or null for a type the API document does not name.
[[nodiscard]] constexpr const PaymentMethod* FindPaymentMethod(std::string_view type) {
  for (const auto& method : kPaymentMethods) {
    if (method.type == type) return &method;
  }
  return nullptr;
}

}  // namespace customer::domain::payment
