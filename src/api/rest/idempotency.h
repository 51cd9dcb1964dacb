#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "http/request.h"
#include "http/response.h"
#include "http/routes.h"
#include "storage/idempotency_store.h"
#include "storage/outbox.h"

namespace customer::api::rest {

inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";

// What the key header allows: 1 to 255 printable ASCII characters.
inline constexpr std::size_t kMaxIdempotencyKeyLength = 255;
[[nodiscard]] bool IsValidIdempotencyKey(std::string_view key);

// The name a request body is compared by: the SHA-256 of its raw bytes, in hex. Two bodies
// are the same only when they are byte for byte the same (a re-serialised JSON with other
// spacing or key order is another body); a request without a body hashes the empty text.
[[nodiscard]] std::string BodyHash(std::string_view body);

// Makes an operation safe to retry: a request carrying an "Idempotency-Key" header runs the
// operation once per user, operation and key; a repeat gets the first answer again (status
// and body), a repeat with another body 422, a repeat while the first still runs 409. A
// request without the header runs as before.
class IdempotencyGuard {
 public:
  // For an operation that does one money act: the answer of the act `act_id` of the user if
  // it committed (the same shape as the operation's own answer), nothing if it did not.
  using ActAnswer = std::function<core::Result<std::optional<http::Response>>(
      const core::Context& ctx, std::string_view user_id, std::string_view act_id)>;

  // Refuses to build (std::invalid_argument) without a logger or a store, in that order.
  IdempotencyGuard(core::LoggerPtr logger, std::shared_ptr<storage::IdempotencyStore> store);

  // `next` wrapped so that it runs under the guard as `operation`. With `act_answer`, every
  // run names its act before it starts (Request::ActID) and a repeat whose first run left no
  // answer looks that act up first: under one key the act happens at most once.
  [[nodiscard]] http::Handler Wrap(std::string operation, http::Handler next,
                                   ActAnswer act_answer = nullptr) const;
  http::HandlerResult Run(http::Request& request, std::string_view operation,
                          const http::Handler& next, const ActAnswer& act_answer = nullptr) const;

 private:
  // A repeat that found an earlier run without an answer: the act's answer if it committed
  // (or a 409/503 when that cannot be had now), else a claim of its own to run afresh.
  std::expected<storage::IdempotencyClaim, http::Response> Resolve(
      http::Request& request, const storage::IdempotencyScope& scope, std::string_view operation,
      const storage::IdempotencyClaim& pending, const ActAnswer& act_answer) const;

  core::LoggerPtr logger_;
  std::shared_ptr<storage::IdempotencyStore> store_;
};

}  // namespace customer::api::rest
