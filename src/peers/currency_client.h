#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"

namespace customer::peers {

// The full URL of the conversion endpoint; the query is appended to it.
struct CurrencyClientSettings {
  std::string TranslateURL;
  core::PeerMetrics Metrics;  // records nothing unless wiring resolves it
};

// An amount to convert, in minor units of `From`.
struct TranslateCurrency {
  std::int64_t Money = 0;  // "value"
  std::string From;        // "currencyFrom"
  std::string To;          // "currencyTo"
};

// Every answer of the conversion service: the amount on success, a reason on failure.
template <typename V>
struct CurrencyClientResponse {
  bool Success = false;  // "success", never consulted
  V Message{};           // "message"
};

// A success body whose "message" is not a signed 64-bit integer (text, a fraction, out of
// range) does not decode.
CurrencyClientResponse<std::int64_t> tag_invoke(
    boost::json::value_to_tag<CurrencyClientResponse<std::int64_t>>, const boost::json::value& in);
CurrencyClientResponse<std::string> tag_invoke(
    boost::json::value_to_tag<CurrencyClientResponse<std::string>>, const boost::json::value& in);

// Converts amounts between currencies through the conversion service.
class CurrencyClient {
 public:
  virtual ~CurrencyClient() = default;

  // The converted amount in minor units of `To`, or: ErrInternalError when no answer
  // arrives or its body does not decode; the peer-status kind of an error answer.
  [[nodiscard]] virtual core::Result<std::int64_t> Translate(
      const core::Context& ctx, const TranslateCurrency& request) const = 0;
};

class HTTPCurrencyClient final : public CurrencyClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger.
  HTTPCurrencyClient(core::LoggerPtr logger, CurrencyClientSettings settings);

  [[nodiscard]] core::Result<std::int64_t> Translate(
      const core::Context& ctx, const TranslateCurrency& request) const override;

 private:
  core::LoggerPtr logger_;
  CurrencyClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<CurrencyClient> NewCurrencyClient(core::LoggerPtr logger,
                                                                CurrencyClientSettings settings);

}  // namespace customer::peers
