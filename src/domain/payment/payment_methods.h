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
};

// Which gateway call opens a method's payment, and with which request message.
enum class GatewayMethod {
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

// The payment methods a customer can top up with: the only list of them. Validation and the
// gateway call both read it, and the API document's PaymentType enumeration must name exactly
// these types (a test holds the two together). Adding a method is a row here, its gateway
// call in PaymentServiceImpl and PaymentClient, and its name in the document.
inline constexpr std::array<PaymentMethod, 8> kPaymentMethods = {{
    {"bankCard", GatewayMethod::kBankCard, PaymentData::kBankCard},
    {"tinkoffBank", GatewayMethod::kTinkoff, PaymentData::kNone},
    {"qiwi", GatewayMethod::kQIWI, PaymentData::kPhone},
    {"sberbank", GatewayMethod::kSberPay, PaymentData::kPhone},
    {"yoomoney", GatewayMethod::kYooMoney, PaymentData::kNone},
    {"mobile", GatewayMethod::kMobile, PaymentData::kPhone},
    {"cash", GatewayMethod::kCash, PaymentData::kPhone},
    {"alfabank", GatewayMethod::kAlfaClick, PaymentData::kLogin},
}};

// The row of `type`, or null for a method this service does not offer.
[[nodiscard]] constexpr const PaymentMethod* FindPaymentMethod(std::string_view type) {
  for (const auto& method : kPaymentMethods) {
    if (method.type == type) return &method;
  }
  return nullptr;
}

}  // namespace customer::domain::payment
