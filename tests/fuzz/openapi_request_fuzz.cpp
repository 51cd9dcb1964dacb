// A request as the server hands it to the validator, checked against the embedded API
// document; an accepted one is then read as the handlers read it (converted query values,
// the bound JSON body, pagination).
//
// Input: "METHOD TARGET" on the first line, "Name: value" header lines up to an empty line,
// the body after it. The token check has a harness of its own; here "Bearer user" and
// "Bearer manager" are the two valid credentials, so the fuzzer reaches secured operations.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/bind.h"
#include "http/detail/header_parser.h"
#include "http/openapi.h"
#include "http/request.h"
#include "http/server.h"
#include "http/validator.h"
#include "models/account.h"
#include "models/payment_link.h"

namespace {

namespace http = customer::http;
namespace core = customer::core;

core::Result<http::Identity> Authenticate(const core::Context&,
                                          const http::AuthenticationInput& input) {
  if (input.authorization == "Bearer user") {
    return http::Identity{"6560f1a2b3c4d5e6f7a8b901", "user", input.scopes, false};
  }
  if (input.authorization == "Bearer manager") {
    return http::Identity{"6560f1a2b3c4d5e6f7a8b902", "manager", input.scopes, true};
  }
  return core::Fail("token refused", core::ErrNoAccess);
}

const http::RequestValidator& Validator() {
  static const auto* validator = [] {
    auto document = http::GetSwagger();
    if (!document) {
      std::fprintf(stderr, "embedded document: %s\n", document.error().Text().c_str());
      std::abort();
    }
    return new http::RequestValidator(*document, Authenticate);
  }();
  return *validator;
}

std::string_view NextLine(std::string_view& text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The handlers count on the validator for the types of the query values they read.
void CheckConvertedParameters(const http::openapi::Operation& operation,
                              const http::Request& request) {
  for (const auto& parameter : operation.parameters) {
    if (parameter.in != "query") continue;
    const auto& value = request.Param(parameter.name);
    if (value.is_null()) continue;
    const auto& type = parameter.type;
    if (type == "integer") FUZZ_CHECK(value.is_int64(), "an integer parameter of another type");
    if (type == "number") FUZZ_CHECK(value.is_double(), "a number parameter of another type");
    if (type == "boolean") FUZZ_CHECK(value.is_bool(), "a boolean parameter of another type");
    if (type == "string") FUZZ_CHECK(value.is_string(), "a string parameter of another type");
    if (type == "array") FUZZ_CHECK(value.is_array(), "an array parameter of another type");
  }
}

void ReadAsHandlersDo(const http::openapi::Operation& operation, const http::Request& request) {
  const std::string& id = operation.operation_id;
  if (id == "ChangeAccount") (void)http::Bind<customer::models::Name>(request);
  if (id == "RequestMoney") (void)http::Bind<customer::models::GetPaymentLinkBody>(request);
  if (id == "UpdateCurrencies") (void)http::Bind<std::vector<std::string>>(request);
  if (id == "PaginationAccounts" || id == "GetHistory") {
    const auto page = http::PaginationOf(request);
    FUZZ_CHECK(page.Page >= 1, "a page before the first");
    FUZZ_CHECK(page.Limit >= 1 && page.Limit <= 100, "a page size outside 1..100");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::ServerOptions limits;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view request_line = NextLine(text);
  const auto space = request_line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string method(request_line.substr(0, space));
  const std::string_view raw_target = request_line.substr(space + 1);

  // As the connection builds it: the origin form, the query count bound, then the request.
  const std::string_view target = http::detail::OriginForm(raw_target);
  if (http::detail::QueryParameterCount(target) > limits.max_query_params) return 0;
  http::Request request(std::move(method), target);
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.AddHeader(std::string(line.substr(0, colon)), std::string(value));
  }
  request.SetBody(std::string(text));

  auto operation = Validator().Validate(request);
  if (!operation) {
    const int status = operation.error().status;
    // A 500 here means validation itself threw on some input: every request the client can
    // send is answered as a client error.
    FUZZ_CHECK(status == 400 || status == 403, "validation failed other than 400 or 403");
    FUZZ_CHECK(operation.error().message.find('\n') == std::string::npos,
               "a multi-line error message");
    return 0;
  }
  FUZZ_CHECK(*operation != nullptr, "an accepted request without its operation");
  FUZZ_CHECK(request.OperationID() == (*operation)->operation_id, "operation id not recorded");
  if (!(*operation)->security.empty()) {
    FUZZ_CHECK(request.Identity().has_value(), "a secured operation passed without identity");
  }
  CheckConvertedParameters(**operation, request);
  ReadAsHandlersDo(**operation, request);
  return 0;
}
