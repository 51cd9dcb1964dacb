#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "http/request.h"
#include "http/response.h"
#include "http/routes.h"
#include "storage/idempotency_store.h"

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
  // Refuses to build (std::invalid_argument) without a logger or a store, in that order.
  IdempotencyGuard(core::LoggerPtr logger, std::shared_ptr<storage::IdempotencyStore> store);

  // `next` wrapped so that it runs under the guard as `operation`.
  [[nodiscard]] http::Handler Wrap(std::string operation, http::Handler next) const;
  http::HandlerResult Run(http::Request& request, std::string_view operation,
                          const http::Handler& next) const;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<storage::IdempotencyStore> store_;
};

}  // namespace customer::api::rest
