/*
 * Builds failures from a changeable State, holding the kind and the head of a cause chain, over
 * immutable Cause links, and turns them into HTTP and gRPC answers. Each link stores the full text
 * from there down, so Text needs the head alone, while Is walks the links for a tag. Wrapping adds
 * a link in front and leaves the old ones as they were, so errors can share a chain. The kind sits
 * outside the chain and alone picks the status code.
 */
#include "core/error.h"

#include <boost/json.hpp>

namespace customer::core {

const ErrorType ErrInternalError{"internal error"};
const ErrorType ErrInvalidArgs{"invalid arguments"};
const ErrorType ErrMethodNotImplemented{"method is not implemented"};
const ErrorType ErrNotFound{"record not found"};
const ErrorType ErrNoAccess{"no access"};
const ErrorType ErrConflict{"record already exist"};
const ErrorType ErrInsufficientFunds{"insufficient funds"};
const ErrorType ErrOutcomeUnknown{"outcome unknown"};

// Kinds and tags are kept by address, so the objects passed in must outlive the error.
struct Error::State {
  const ErrorType* type = nullptr;
  std::shared_ptr<const Cause> cause;
};

Error Error::New(std::string cause, const ErrorType& kind) {
  auto state = std::make_shared<State>();
  state->type = &kind;
  state->cause = std::make_shared<const Cause>(Cause{std::move(cause), nullptr, nullptr});
  return Error(std::move(state));
}

// Takes the wrapped chain but not its kind: "load" around "timeout" reads "load: timeout". A later
// Wrap of the inner error moves only that error's head and does not show here.
Error Error::New(std::string message, const Error& wrapped, const ErrorType& kind) {
  auto state = std::make_shared<State>();
  state->type = &kind;
  auto inner = wrapped.CauseChain();
  std::string text = std::move(message);
  text += ": ";
  text += inner->text;
  state->cause = std::make_shared<const Cause>(Cause{std::move(text), std::move(inner), nullptr});
  return Error(std::move(state));
}

Error Error::Plain(std::string text) {
  auto state = std::make_shared<State>();
  state->cause = std::make_shared<const Cause>(Cause{std::move(text), nullptr, nullptr});
  return Error(std::move(state));
}

Error Error::Tagged(const ErrorTag& tag) { return Tagged(tag, std::string(tag.Text())); }

Error Error::Tagged(const ErrorTag& tag, std::string text) {
  auto state = std::make_shared<State>();
  state->cause = std::make_shared<const Cause>(Cause{std::move(text), nullptr, &tag});
  return Error(std::move(state));
}

const std::string& Error::Text() const { return state_->cause->text; }

const ErrorType* Error::Type() const { return state_->type; }

Error& Error::SetType(const ErrorType& kind) {
  state_->type = &kind;
  return *this;
}

// The old head becomes the inner link, so Is still finds its tag, and a reference taken earlier
// from Text stays valid but lacks the new prefix.
Error& Error::Wrap(std::string_view message) {
  std::string text(message);
  text += ": ";
  text += state_->cause->text;
  state_->cause = std::make_shared<const Cause>(Cause{std::move(text), state_->cause, nullptr});
  return *this;
}

bool Error::Is(const ErrorTag& tag) const {
  for (const Cause* c = state_->cause.get(); c != nullptr; c = c->inner.get()) {
    if (c->tag == &tag) return true;
  }
  return false;
}

std::shared_ptr<const Cause> Error::CauseChain() const { return state_->cause; }

// A plain error arrives as nullptr, matches no kind and reaches the final 500.
int HTTPStatusOf(const ErrorType* kind) {
  if (kind == &ErrInternalError) return 500;
  if (kind == &ErrInvalidArgs) return 400;
  if (kind == &ErrMethodNotImplemented) return 501;
  if (kind == &ErrNotFound) return 404;
  if (kind == &ErrNoAccess) return 403;
  if (kind == &ErrConflict) return 409;
  if (kind == &ErrInsufficientFunds) return 402;
  if (kind == &ErrOutcomeUnknown) return 503;
  return 500;
}

int GRPCCodeOf(const ErrorType* kind) {
  if (kind == &ErrInternalError) return 13;
  if (kind == &ErrInvalidArgs) return 3;
  if (kind == &ErrMethodNotImplemented) return 12;
  if (kind == &ErrNotFound) return 5;
  if (kind == &ErrNoAccess) return 14;
  if (kind == &ErrConflict) return 6;
  if (kind == &ErrInsufficientFunds) return 14;
  if (kind == &ErrOutcomeUnknown) return 14;
  return 13;
}

// Not the inverse of HTTPStatusOf: a peer's 409 falls to the default and is answered as 500.
const ErrorType& KindOfPeerStatus(int status) {
  switch (status) {
    case 400:
      return ErrInvalidArgs;
    case 403:
      return ErrNoAccess;
    case 404:
      return ErrNotFound;
    case 501:
      return ErrMethodNotImplemented;
    default:
      return ErrInternalError;
  }
}

HTTPErrorResponse HTTP(const Error& error) {
  const int status = HTTPStatusOf(error.Type());
  boost::json::object body;
  body["statusCode"] = status;
  body["message"] = error.Text();
  return {status, boost::json::serialize(body)};
}

// Joins the texts in a new string, because Wrap would change the error for every holder. With
// "get", a not-found error reading "x" gives code 5 and "get: x".
GRPCErrorStatus GRPC(std::string_view message, const Error& error) {
  std::string text(message);
  text += ": ";
  text += error.Text();
  return {GRPCCodeOf(error.Type()), std::move(text)};
}

}  // namespace customer::core
