#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "http/identity.h"

namespace customer::http {

// One REST request as handlers and controllers see it. The server fills it and the validator
// completes it (operation, decoded path parameters, converted query values, parsed body), so
// no handler matches, converts or parses again; tests of controllers use the setters.
class Request {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  Request() : context_(core::Context::Background()) {}
  // `target` is the request target as sent ("/account/a%20b?page=2"); the path stays raw and
  // the query is split into percent-decoded name/value pairs ('+' reads as a space).
  Request(std::string method, std::string_view target);

  [[nodiscard]] const std::string& Method() const { return method_; }
  // The raw (still percent-encoded) path.
  [[nodiscard]] const std::string& Path() const { return path_; }

  // The first value of a header (names are case-insensitive), empty when absent.
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
  void AddHeader(std::string name, std::string value);
  // The media type of the body, lower-cased, without parameters ("application/json").
  [[nodiscard]] std::string MediaType() const;

  [[nodiscard]] const std::string& Body() const { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }

  // Every value of a query parameter, in the order sent.
  [[nodiscard]] std::vector<std::string_view> QueryValues(std::string_view name) const;
  [[nodiscard]] bool HasQuery(std::string_view name) const;
  void AddQuery(std::string name, std::string value);
  [[nodiscard]] const Pairs& Query() const { return query_; }

  // The operationId of the operation the request matched.
  [[nodiscard]] const std::string& OperationID() const { return operation_id_; }
  void SetOperationID(std::string id) { operation_id_ = std::move(id); }

  // A path parameter ("{userId}"), percent-decoded.
  [[nodiscard]] std::optional<std::string_view> PathParam(std::string_view name) const;
  void SetPathParams(Pairs params) { path_params_ = std::move(params); }

  // A query parameter the document declares, converted to its schema's type (an integer
  // parameter is an int64); document defaults count as sent. Null when absent.
  [[nodiscard]] const boost::json::value& Param(std::string_view name) const;
  [[nodiscard]] const boost::json::object& Params() const { return params_; }
  void SetParam(std::string_view name, boost::json::value value) {
    params_[name] = std::move(value);
  }

  // The JSON body, parsed once; absent when the body is empty or was not JSON.
  [[nodiscard]] const std::optional<boost::json::value>& JSONBody() const { return json_body_; }
  void SetJSONBody(boost::json::value body) { json_body_ = std::move(body); }

  // Ends when the client goes away, the request outlives its deadline or the server stops.
  [[nodiscard]] const core::Context& Context() const { return context_; }
  void SetContext(core::Context context) { context_ = std::move(context); }

  // The caller established by the token check; absent on routes without security.
  [[nodiscard]] const std::optional<http::Identity>& Identity() const { return identity_; }
  void SetIdentity(http::Identity identity) { identity_ = std::move(identity); }
  [[nodiscard]] std::optional<http::Identity>& MutableIdentity() { return identity_; }
  // "userID": the token's "id" claim; absent without a checked token.
  [[nodiscard]] std::optional<std::string_view> UserID() const;
  // "access-token": the raw token; absent without a checked token.
  [[nodiscard]] std::optional<std::string_view> AccessToken() const;
  [[nodiscard]] bool IsManager() const { return identity_ && identity_->is_manager; }

  // The peer address of the connection ("host:port" or "[v6]:port"); empty when unknown.
  [[nodiscard]] const std::string& RemoteAddress() const { return remote_address_; }
  void SetRemoteAddress(std::string address) { remote_address_ = std::move(address); }
  // The client's address as proxies report it: the first entry of X-Forwarded-For, else
  // X-Real-Ip, else the host of the connection's peer address. No proxy list is trusted.
  [[nodiscard]] std::string RealIP() const;

  // The act a money operation does under an Idempotency-Key, named before it runs so a repeat
  // can look it up; empty without a key.
  [[nodiscard]] const std::string& ActID() const { return act_id_; }
  void SetActID(std::string id) { act_id_ = std::move(id); }

 private:
  std::string method_;
  std::string path_;
  Pairs headers_;
  Pairs query_;
  Pairs path_params_;
  std::string operation_id_;
  boost::json::object params_;
  std::optional<boost::json::value> json_body_;
  std::string body_;
  std::string remote_address_;
  std::string act_id_;
  core::Context context_;
  std::optional<http::Identity> identity_;
};

}  // namespace customer::http
