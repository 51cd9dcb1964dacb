#pragma once

#include <array>
#include <string>
#include <string_view>

namespace customer::models {

// A payment method of the payment gateway.
using PaymentType = std::string;
inline constexpr std::string_view kPaymentTypeBankCard = "bankCard";
inline constexpr std::string_view kPaymentTypeTinkoffBank = "tinkoffBank";
inline constexpr std::string_view kPaymentTypeQiwi = "qiwi";
inline constexpr std::string_view kPaymentTypeSberbank = "sberbank";
inline constexpr std::string_view kPaymentTypeYoomoney = "yoomoney";
inline constexpr std::string_view kPaymentTypeMobile = "mobile";
inline constexpr std::string_view kPaymentTypeInstallments = "installments";
inline constexpr std::string_view kPaymentTypeCash = "cash";
inline constexpr std::string_view kPaymentTypeSBP = "sbp";
inline constexpr std::string_view kPaymentTypeAlfabank = "alfabank";
inline constexpr std::string_view kPaymentTypeB2BSberbank = "b2bSberbank";

inline constexpr std::array<std::string_view, 11> kPaymentTypes = {
    kPaymentTypeBankCard, kPaymentTypeTinkoffBank, kPaymentTypeQiwi,         kPaymentTypeSberbank,
    kPaymentTypeYoomoney, kPaymentTypeMobile,      kPaymentTypeInstallments, kPaymentTypeCash,
    kPaymentTypeSBP,      kPaymentTypeAlfabank,    kPaymentTypeB2BSberbank,
};

[[nodiscard]] constexpr bool IsKnownPaymentType(std::string_view type) {
  for (auto known : kPaymentTypes) {
    if (known == type) return true;
  }
  return false;
}

}  // namespace customer::models
