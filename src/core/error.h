#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace customer::core {

// A kind of failure. Kinds are compared by identity (the address of one of the
// objects below), never by their text.
class ErrorType {
 public:
  explicit constexpr ErrorType(std::string_view text) : text_(text) {}
  ErrorType(const ErrorType&) = delete;
  ErrorType& operator=(const ErrorType&) = delete;

  [[nodiscard]] constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

extern const ErrorType ErrInternalError;
extern const ErrorType ErrInvalidArgs;
extern const ErrorType ErrMethodNotImplemented;
extern const ErrorType ErrNotFound;
extern const ErrorType ErrNoAccess;
extern const ErrorType ErrConflict;
extern const ErrorType ErrInsufficientFunds;
// A money write whose outcome could not be told: it may or may not have happened. Answered
// 503 so a client retries (under the same Idempotency-Key), and the retry looks the act up.
extern const ErrorType ErrOutcomeUnknown;

// Identity of a well-known plain error (for example "arguments are empty"), so that
// callers can recognise it anywhere in a cause chain without comparing texts.
class ErrorTag {
 public:
  explicit constexpr ErrorTag(std::string_view text) : text_(text) {}
  ErrorTag(const ErrorTag&) = delete;
  ErrorTag& operator=(const ErrorTag&) = delete;
  [[nodiscard]] constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// One link of a cause chain: its full text and the cause it wraps, if any.
struct Cause {
  std::string text;
  std::shared_ptr<const Cause> inner;
  const ErrorTag* tag = nullptr;
};

// A failure: a kind plus a cause chain. It is a handle to shared state, so Wrap and
// SetType made through one copy are seen by every other copy of the same error.
class [[nodiscard]] Error {
 public:
  // A failure of the given kind whose text is `cause`.
  static Error New(std::string cause, const ErrorType& kind);
  // A failure of the given kind that wraps another failure's chain: its text is
  // `message`, a colon, a space and the wrapped text.
  static Error New(std::string message, const Error& wrapped, const ErrorType& kind);
  // A plain failure without a kind of its own (it answers as an internal error).
  static Error Plain(std::string text);
  // A plain failure carrying a well-known identity.
  static Error Tagged(const ErrorTag& tag);
  static Error Tagged(const ErrorTag& tag, std::string text);

  // The text of the cause chain; the kind's text is not part of it.
  [[nodiscard]] const std::string& Text() const;
  // The kind, or nullptr for a plain failure.
  [[nodiscard]] const ErrorType* Type() const;
  [[nodiscard]] bool IsType(const ErrorType& kind) const { return Type() == &kind; }
  Error& SetType(const ErrorType& kind);
  // Puts `message` in front of the cause in place and returns this same error.
  Error& Wrap(std::string_view message);

  // True when the tag sits anywhere in the cause chain.
  [[nodiscard]] bool Is(const ErrorTag& tag) const;
  [[nodiscard]] std::shared_ptr<const Cause> CauseChain() const;
  [[nodiscard]] bool SameAs(const Error& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit Error(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string cause, const ErrorType& kind) {
  return std::unexpected<Error>(Error::New(std::move(cause), kind));
}

// The HTTP status and gRPC code a kind answers with; unknown kinds answer 500 / 13.
[[nodiscard]] int HTTPStatusOf(const ErrorType* kind);
[[nodiscard]] int GRPCCodeOf(const ErrorType* kind);
// The kind a failed call to an HTTP peer takes from the status the peer answered.
[[nodiscard]] const ErrorType& KindOfPeerStatus(int status);

// The JSON body {"statusCode":..., "message":...} written for a failure, with its status.
struct HTTPErrorResponse {
  int status;
  std::string body;
};
[[nodiscard]] HTTPErrorResponse HTTP(const Error& error);

// The status of a failed gRPC reply, free of any gRPC header so every layer can use it.
struct GRPCErrorStatus {
  int code;
  std::string message;
};
[[nodiscard]] GRPCErrorStatus GRPC(std::string_view message, const Error& error);

}  // namespace customer::core
