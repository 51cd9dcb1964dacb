#pragma once

#include <optional>

#include "core/error.h"
#include "models/account.h"
#include "models/currency_list.h"
#include "models/history.h"
#include "storage/document.h"

// The stored forms of the records. Decoding fails (never crashes) on a value of the wrong
// type under a known key; unknown keys are ignored and absent or null keys keep the zero value.
namespace customer::storage {

// The one result of the lifetime-value aggregation: the average number of days between each
// paying user's first and last purchase; absent when the result carries no average.
struct AverageLifetime {
  std::optional<double> Days;
};

[[nodiscard]] Document Encode(const models::Account& account);
[[nodiscard]] Document Encode(const models::Wallet& wallet);
[[nodiscard]] Document Encode(const models::Name& name);
[[nodiscard]] Document Encode(const models::History& history);
[[nodiscard]] Document Encode(const models::CurrencyList& list);

[[nodiscard]] core::Status Decode(const Document& doc, models::Account& out);
[[nodiscard]] core::Status Decode(const Document& doc, models::History& out);
[[nodiscard]] core::Status Decode(const Document& doc, models::ReportHistory& out);
[[nodiscard]] core::Status Decode(const Document& doc, models::CurrencyList& out);
[[nodiscard]] core::Status Decode(const Document& doc, models::TariffID& out);
[[nodiscard]] core::Status Decode(const Document& doc, AverageLifetime& out);
// A raw read: the document itself.
[[nodiscard]] core::Status Decode(const Document& doc, Document& out);

}  // namespace customer::storage
