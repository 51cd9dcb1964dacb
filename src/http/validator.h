#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "http/identity.h"
#include "http/openapi.h"
#include "http/request.h"
#include "http/response.h"

namespace customer::http {

// Counts a JSON body may not pass; checked while it is read, before any value is built.
struct JSONLimits {
  std::size_t max_object_members = 10'000;
  std::size_t max_array_elements = 10'000;
};

// Checks every request against the API document before any handler sees it: the operation
// exists, its security requirements pass (the authentication function runs here), its
// parameters and body fit their schemas. It also completes the request, so handlers never
// match, convert or parse again: the identity of a secured operation with the document's
// scopes, the operationId, the decoded path parameters, the query values converted to their
// types (document defaults included) and the parsed JSON body.
class RequestValidator {
 public:
  RequestValidator(std::shared_ptr<const openapi::Document> document,
                   AuthenticationFunc authenticate, JSONLimits json_limits = {});

  // The operation the request names, or the framework error to answer:
  //   400 "no matching operation was found" / "method not allowed";
  //   403 "security requirements failed: <failures joined by " | ">";
  //   400 "parameter \"<name>\" in <place> has an error: <reason>";
  //   400 "request body has an error: <reason>" (a JSON object or array past its count is
  //       refused here too);
  //   400 "Invalid format for parameter <name>: <reason>" for a path parameter that does not
  //       decode, or a single-value query parameter given twice or as a list;
  //   500 "error validating route: ..." / "error validating request: ..." otherwise.
  [[nodiscard]] std::expected<const openapi::Operation*, HTTPError> Validate(
      Request& request) const;

  // The first step of Validate alone: the operation the method and raw path name, or the
  // 400 above. It reads nothing else and never blocks, so the I/O thread can answer a
  // request that names no operation without handing it to a worker.
  [[nodiscard]] std::expected<openapi::OperationMatch, HTTPError> Route(
      const Request& request) const;
  // The rest of Validate, for a request Route has matched.
  [[nodiscard]] std::expected<const openapi::Operation*, HTTPError> Validate(
      Request& request, const openapi::OperationMatch& match) const;

  [[nodiscard]] bool HasOperation(std::string_view operation_id) const;

 private:
  std::expected<void, HTTPError> CheckSecurity(const openapi::Operation& operation,
                                               Request& request) const;
  std::expected<void, HTTPError> CheckParameters(const openapi::Operation& operation,
                                                 const openapi::OperationMatch& match,
                                                 Request& request) const;
  std::expected<void, HTTPError> CheckBody(const openapi::Operation& operation,
                                           Request& request) const;
  std::expected<void, HTTPError> Complete(const openapi::Operation& operation,
                                          const openapi::OperationMatch& match,
                                          Request& request) const;

  std::shared_ptr<const openapi::Document> document_;
  AuthenticationFunc authenticate_;
  JSONLimits json_limits_;
};

}  // namespace customer::http
