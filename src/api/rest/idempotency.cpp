#include "api/rest/idempotency.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>

#include "core/refuse.h"

namespace customer::api::rest {
namespace {

constexpr const char* kInvalidKey = "Idempotency-Key must be 1 to 255 printable ASCII characters";
constexpr const char* kOtherBody =
    "Idempotency-Key has already been used with another request body";
constexpr const char* kStillRunning =
    "a request with this Idempotency-Key is still being processed";
constexpr const char* kNotKnownYet =
    "the outcome of the first request with this Idempotency-Key is not known yet; retry later";

// Keeping or releasing the key happens after the operation, whose request may have ended
// meanwhile (the client hung up, the deadline passed): the operation did run, so its answer
// is kept on a budget of its own.
constexpr auto kSettleTimeout = std::chrono::seconds(5);

http::Response ErrorAnswer(int status, std::string_view message) {
  return http::Response::JSON(status,
                              boost::json::object{{"statusCode", status}, {"message", message}});
}

// Which answers a repeat gets again. A 2xx is the operation's result and a 4xx a refusal of
// this very request (insufficient funds, a bad body): repeating the request would meet the
// same, so both are kept. A 5xx is not: the operations answer 5xx only for a failure of a
// peer, the broker or the database, where a retry is what the client should do; keeping it
// would make the key useless for 24 h, so the key is released and the retry runs afresh.
// The same holds for 408, 409 and 429, which say "not now" rather than "never": a write that
// lost a race, a cart that changed while it was priced. Releasing is safe because, for these
// answers, the operations move no money (a checkout answers 200 once its write has
// committed, nothing before the write changes anything, and a write whose outcome could not
// be told answers 503, which keeps the key: see Run).
bool KeepsAnswer(int status) {
  if (status >= 500) return false;
  return status != 408 && status != 409 && status != 429;
}

core::Context SettleContext() {
  return core::Context::WithTimeout(core::Context::Background(), kSettleTimeout);
}

}  // namespace

bool IsValidIdempotencyKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxIdempotencyKeyLength) return false;
  for (const char c : key) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string BodyHash(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // Only an unusable crypto library gets here; no hash must ever match another body.
    throw std::runtime_error("SHA-256 is not available");
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

IdempotencyGuard::IdempotencyGuard(core::LoggerPtr logger,
                                   std::shared_ptr<storage::IdempotencyStore> store)
    : logger_(std::move(logger)), store_(std::move(store)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (idempotency guard)>");
  if (!store_) core::RefuseToBuild("idempotency store is nil on <New (idempotency guard)>");
}

http::Handler IdempotencyGuard::Wrap(std::string operation, http::Handler next,
                                     ActAnswer act_answer) const {
  return [guard = *this, operation = std::move(operation), next = std::move(next),
          act_answer = std::move(act_answer)](http::Request& request) {
    return guard.Run(request, operation, next, act_answer);
  };
}

http::HandlerResult IdempotencyGuard::Run(http::Request& request, std::string_view operation,
                                          const http::Handler& next,
                                          const ActAnswer& act_answer) const {
  if (!request.HasHeader(kIdempotencyKeyHeader)) return next(request);
  const std::string_view key = request.Header(kIdempotencyKeyHeader);
  if (!IsValidIdempotencyKey(key)) return ErrorAnswer(400, kInvalidKey);
  const auto user_id = request.UserID();
  // Keys are scoped by the caller; an operation without one has nothing to scope them by.
  if (!user_id) return next(request);

  const storage::IdempotencyScope scope{std::string(*user_id), std::string(operation),
                                        std::string(key)};
  // The act is named before anything runs, so that whatever happens to this run, a repeat
  // can look for it.
  auto claim = store_->Claim(request.Context(), scope, BodyHash(request.Body()),
                             act_answer ? storage::NewObjectID() : std::string());
  if (!claim) {
    // Running the operation without its guard could do it twice; the client may retry.
    logger_->Error(
        "failed to claim idempotency key on <Run> of <IdempotencyGuard>",
        {{"operation", boost::json::string(operation)}, core::ErrorField(claim.error())});
    return http::Response::Error(
        core::Error::New(fmt::format("failed to check the Idempotency-Key of <{}>", operation),
                         claim.error(), core::ErrInternalError));
  }
  switch (claim->Outcome) {
    case storage::ClaimOutcome::kAnswered:
      logger_->Info(
          "replayed the first answer on <Run> of <IdempotencyGuard>",
          {{"operation", boost::json::string(operation)}, {"status", claim->Answer->Status}});
      return http::Response{claim->Answer->Status,
                            std::move(claim->Answer->Body),
                            std::move(claim->Answer->ContentType),
                            {}};
    case storage::ClaimOutcome::kOtherBody:
      return ErrorAnswer(422, kOtherBody);
    case storage::ClaimOutcome::kRunning:
      return ErrorAnswer(409, kStillRunning);
    case storage::ClaimOutcome::kPending: {
      auto taken = Resolve(request, scope, operation, *claim, act_answer);
      if (!taken) return std::move(taken.error());
      claim = std::move(*taken);
      break;
    }
    case storage::ClaimOutcome::kClaimed:
      break;
  }
  request.SetActID(claim->ActID);

  http::HandlerResult result;
  try {
    result = next(request);
  } catch (...) {
    (void)store_->Release(SettleContext(), scope, claim->Owner);
    throw;
  }
  // A failure the framework answers (a body it could not bind) is not the operation's answer.
  if (result && KeepsAnswer(result->status)) {
    (void)store_->Complete(
        SettleContext(), scope, claim->Owner,
        storage::StoredAnswer{
            .Status = result->status, .Body = result->body, .ContentType = result->content_type});
  } else if (result && result->status == 503 && !claim->ActID.empty()) {
    // The act may or may not have happened: the key stays taken, so the retry the 503 asks
    // for looks the act up instead of doing it again.
    (void)store_->MarkUnknown(SettleContext(), scope, claim->Owner);
  } else {
    (void)store_->Release(SettleContext(), scope, claim->Owner);
  }
  return result;
}

std::expected<storage::IdempotencyClaim, http::Response> IdempotencyGuard::Resolve(
    http::Request& request, const storage::IdempotencyScope& scope, std::string_view operation,
    const storage::IdempotencyClaim& pending, const ActAnswer& act_answer) const {
  if (!act_answer) return std::unexpected(ErrorAnswer(409, kStillRunning));
  auto committed = act_answer(request.Context(), scope.UserID, pending.ActID);
  if (!committed) {
    logger_->Error("failed to look up the act of an earlier run on <Run> of <IdempotencyGuard>",
                   {{"operation", boost::json::string(operation)},
                    {"actID", boost::json::string(pending.ActID)},
                    core::ErrorField(committed.error())});
    return std::unexpected(ErrorAnswer(503, kNotKnownYet));
  }
  if (*committed) {
    // The earlier run's act happened: its answer is this one, and nothing runs again.
    http::Response answer = std::move(**committed);
    logger_->Info("answered a repeat from its committed act on <Run> of <IdempotencyGuard>",
                  {{"operation", boost::json::string(operation)},
                   {"actID", boost::json::string(pending.ActID)}});
    if (answer.status >= 200 && answer.status < 300) {
      (void)store_->Complete(SettleContext(), scope, pending.Owner,
                             storage::StoredAnswer{.Status = answer.status,
                                                   .Body = answer.body,
                                                   .ContentType = answer.content_type});
    }
    return std::unexpected(std::move(answer));
  }
  if (!pending.Takeable) return std::unexpected(ErrorAnswer(409, kStillRunning));
  auto taken = store_->TakeOver(request.Context(), scope, pending.Owner, storage::NewObjectID());
  if (!taken) {
    return std::unexpected(http::Response::Error(
        core::Error::New(fmt::format("failed to check the Idempotency-Key of <{}>", operation),
                         taken.error(), core::ErrInternalError)));
  }
  if (taken->Outcome != storage::ClaimOutcome::kClaimed) {
    return std::unexpected(ErrorAnswer(409, kStillRunning));
  }
  return std::move(*taken);
}

}  // namespace customer::api::rest
