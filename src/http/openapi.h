#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace customer::http {

// The API document compiled into the binary (generated from api/openapi.json).
extern const std::string_view kOpenAPIDocument;

namespace openapi {

// A JSON schema of the document, with its references resolved, ready to test values.
class Schema {
 public:
  virtual ~Schema() = default;
  // The first reason the value does not satisfy the schema, or nothing when it does.
  [[nodiscard]] virtual std::optional<std::string> Check(const boost::json::value& value) const = 0;
  // The schema as written, references resolved ("type", "default", "enum" ...).
  [[nodiscard]] virtual const boost::json::object& Definition() const = 0;
};

struct Parameter {
  std::string name;
  std::string in;  // "path", "query", "header" or "cookie"
  bool required = false;
  bool explode = true;
  bool allow_empty_value = false;
  std::string type;       // the schema's "type": "string", "integer", "number", "boolean", "array"
  std::string item_type;  // for arrays: the items' "type"
  // The schema's default in the text form a query string carries ("1", "100").
  std::optional<std::string> default_text;
  std::shared_ptr<const Schema> schema;
};

struct MediaType {
  std::string name;  // "application/json", possibly with wildcards ("application/*")
  std::shared_ptr<const Schema> schema;  // may be null: anything goes
};

struct RequestBody {
  bool required = false;
  std::vector<MediaType> content;
};

// One documented answer of an operation: its status ("200", a range such as "4XX", or
// "default") and the bodies it may carry.
struct Response {
  std::string status;
  std::vector<MediaType> content;  // empty: the answer carries no body
};

// One alternative of a security requirement: every named scheme with its scopes must pass.
using SecurityRequirement = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Operation {
  std::string method;  // upper case
  std::string path;    // the template as written, "/account/{userId}"
  std::string operation_id;
  std::vector<Parameter> parameters;  // path item's first, then the operation's own
  std::optional<RequestBody> request_body;
  // Alternatives; empty when the operation needs no security.
  std::vector<SecurityRequirement> security;
  std::vector<Response> responses;
};

// Why an answer disagrees with its operation's documented responses: a status the operation
// does not document, or a body its schema refuses; nothing when they agree. `body` is null
// for an answer without a body or one that is no JSON.
[[nodiscard]] std::optional<std::string> CheckResponse(const Operation& operation, int status,
                                                       const boost::json::value* body);

struct SecurityScheme {
  std::string name;
  std::string type;    // "http", "apiKey", ...
  std::string scheme;  // "bearer" for http schemes
};

// Which operation a request names, with the raw (still percent-encoded) path parameters.
struct OperationMatch {
  const Operation* operation = nullptr;
  std::vector<std::pair<std::string, std::string>> path_params;
};

enum class LookupFailure { kNoMatchingPath, kMethodNotAllowed };

// The parsed API document: operations by method and path template, security schemes.
class Document {
 public:
  // Parses an OpenAPI 3 document. References into the document itself are resolved; any
  // reference to another document fails with "path not found: <path>".
  [[nodiscard]] static core::Result<std::shared_ptr<const Document>> Parse(std::string_view text);

  [[nodiscard]] std::expected<OperationMatch, LookupFailure> FindOperation(
      std::string_view method, std::string_view raw_path) const;

  [[nodiscard]] const std::vector<Operation>& Operations() const { return operations_; }
  [[nodiscard]] const SecurityScheme* FindSecurityScheme(std::string_view name) const;
  [[nodiscard]] const boost::json::object& Root() const { return root_; }

 private:
  Document() = default;

  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool is_param = false;
  };
  struct PathTemplate {
    std::vector<Segment> segments;
    std::size_t literals = 0;
    std::vector<std::size_t> operations;  // indices into operations_
  };

  boost::json::object root_;
  std::vector<Operation> operations_;
  std::vector<PathTemplate> paths_;  // most literal segments first
  std::vector<SecurityScheme> security_schemes_;
};

}  // namespace openapi

// The embedded API document, parsed; called once at start-up.
[[nodiscard]] core::Result<std::shared_ptr<const openapi::Document>> GetSwagger();

}  // namespace customer::http
