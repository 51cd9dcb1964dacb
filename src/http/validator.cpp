/*
 * Checks a request against an OpenAPI document and leaves the converted values on the request for
 * the handler. Route finds the operation; Validate then runs security, parameters, body and
 * completion in that order and stops at the first failure, which comes back as an HTTPError. The
 * stages share the request: CheckSecurity sets the identity, CheckParameters adds query defaults
 * that Complete reads again, CheckBody stores the parsed JSON, and Complete stores the typed query
 * parameters and decoded path parameters. The helpers at the top turn text into JSON values so
 * that parameters and bodies go through the same schema check.
 */
#include "http/validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdlib>
#include <exception>

#include "http/detail/json_body.h"
#include "http/detail/path.h"

namespace customer::http {
namespace {

namespace json = boost::json;

constexpr std::string_view kSecurityFailed = "security requirements failed: ";

// Answers carry one line of text; a multi-line reason keeps its first line.
std::string FirstLine(std::string text) {
  if (const auto newline = text.find('\n'); newline != std::string::npos) text.resize(newline);
  return text;
}

// Returns the unexpected wrapper rather than an expected, so the same helper serves functions with
// different success types.
std::unexpected<HTTPError> BadRequest(std::string message) {
  return std::unexpected(HTTPError{400, FirstLine(std::move(message)), {}});
}

// Converts one text value by its schema type name. The error is plain text without the parameter's
// name, because CheckParameters and Complete each wrap it in their own wording.
std::expected<json::value, std::string> ConvertScalar(std::string_view text,
                                                      std::string_view type) {
  if (type == "integer") {
    std::string_view digits = text;
    // std::from_chars accepts a leading minus but no plus, so one plus is dropped first: "+5"
    // becomes 5, while "++5" leaves "+5" and is refused below.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole text must be consumed: "12x" stops at the x and is refused. This runs before the
    // range check, which still gets its turn because from_chars consumes all the digits of an
    // overflowing number, so "9223372036854775808" passes here and is reported as out of range.
    if (digits.empty() || end != digits.data() + digits.size() || digits.front() == '+') {
      return std::unexpected(fmt::format("value \"{}\" is not an integer", text));
    }
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected(fmt::format("value \"{}\" is out of the integer range", text));
    }
    if (ec != std::errc())
      return std::unexpected(fmt::format("value \"{}\" is not an integer", text));
    return json::value(number);
  }
  if (type == "number") {
    // std::strtod needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double number = std::strtod(copy.c_str(), &end);
    // Trailing text leaves end short of the copy's end, as in "1.5kg". Empty text needs its own
    // test, because there end equals both the start and the end of the copy.
    if (copy.empty() || end != copy.c_str() + copy.size()) {
      return std::unexpected(fmt::format("value \"{}\" is not a number", text));
    }
    return json::value(number);
  }
  if (type == "boolean") {
    if (text == "true") return json::value(true);
    if (text == "false") return json::value(false);
    return std::unexpected(fmt::format("value \"{}\" is not a boolean", text));
  }
  // Any other type name, "string" included, takes the text unchanged and cannot fail.
  return json::value(json::string(text));
}

// The parameter's text values as the JSON value its schema describes.
std::expected<json::value, std::string> ConvertParameter(
    const openapi::Parameter& parameter, const std::vector<std::string_view>& values) {
  // Needs at least one value, since front() is read without a check; both callers skip parameters
  // that have none. For a type other than array, values after the first are ignored here, and
  // Complete refuses them for query parameters.
  if (parameter.type != "array") return ConvertScalar(values.front(), parameter.type);
  std::vector<std::string_view> items;
  if (parameter.explode) {
    items = values;
  } else {
    std::string_view rest = values.front();
    // Splits at each comma and keeps empty items: "1,,3" gives "1", "" and "3", and an empty text
    // gives one empty item. An empty item then fails as an integer, number or boolean but is a
    // valid string.
    while (true) {
      const auto comma = rest.find(',');
      items.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  json::array array;
  for (std::string_view item : items) {
    auto converted = ConvertScalar(item, parameter.item_type);
    if (!converted) return std::unexpected(converted.error());
    array.push_back(std::move(*converted));
  }
  return json::value(std::move(array));
}

std::unexpected<HTTPError> InvalidFormat(std::string_view name, std::string_view reason) {
  return BadRequest(fmt::format("Invalid format for parameter {}: {}", name, reason));
}

bool IsJSONMediaType(std::string_view media_type) {
  return media_type == "application/json" || media_type.ends_with("+json");
}

const openapi::MediaType* FindMediaType(const openapi::RequestBody& body,
                                        std::string_view media_type) {
  const auto slash = media_type.find('/');
  const std::string family_wildcard = slash == std::string_view::npos
                                          ? std::string()
                                          : std::string(media_type.substr(0, slash)) + "/*";
  const openapi::MediaType* family = nullptr;
  const openapi::MediaType* any = nullptr;
  for (const auto& entry : body.content) {
    if (entry.name == media_type) return &entry;
    if (!family_wildcard.empty() && entry.name == family_wildcard) family = &entry;
    if (entry.name == "*/*") any = &entry;
  }
  return family != nullptr ? family : any;
}

}  // namespace

RequestValidator::RequestValidator(std::shared_ptr<const openapi::Document> document,
                                   AuthenticationFunc authenticate, JSONLimits json_limits)
    : document_(std::move(document)),
      authenticate_(std::move(authenticate)),
      json_limits_(json_limits) {}

std::expected<const openapi::Operation*, HTTPError> RequestValidator::Validate(
    Request& request) const {
  auto match = Route(request);
  if (!match) return std::unexpected(std::move(match.error()));
  return Validate(request, *match);
}

std::expected<openapi::OperationMatch, HTTPError> RequestValidator::Route(
    const Request& request) const {
  auto match = document_->FindOperation(request.Method(), request.Path());
  if (match) return std::move(*match);
  // Both lookup failures answer 400 and differ only in their message. The return after the switch
  // covers a value outside these two cases.
  switch (match.error()) {
    case openapi::LookupFailure::kNoMatchingPath:
      return BadRequest("no matching operation was found");
    case openapi::LookupFailure::kMethodNotAllowed:
      return BadRequest("method not allowed");
  }
  return std::unexpected(HTTPError{500, "error validating route: unknown lookup failure", {}});
}

std::expected<const openapi::Operation*, HTTPError> RequestValidator::Validate(
    Request& request, const openapi::OperationMatch& match) const {
  const openapi::Operation& operation = *match.operation;
  request.SetOperationID(operation.operation_id);

  // Security comes first, so a request that fails it gets its 403 without learning whether its
  // parameters or body were valid.
  if (auto secured = CheckSecurity(operation, request); !secured) {
    return std::unexpected(std::move(secured.error()));
  }
  // An exception thrown while checking or converting becomes a 500 answer here instead of leaving
  // this method.
  try {
    if (auto checked = CheckParameters(operation, match, request); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (auto checked = CheckBody(operation, request); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (auto completed = Complete(operation, match, request); !completed) {
      return std::unexpected(std::move(completed.error()));
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        HTTPError{500, FirstLine(fmt::format("error validating request: {}", e.what())), {}});
  }
  return &operation;
}

bool RequestValidator::HasOperation(std::string_view operation_id) const {
  return std::ranges::any_of(document_->Operations(), [&](const openapi::Operation& operation) {
    return operation.operation_id == operation_id;
  });
}

// The outer list is a choice and each inner list a conjunction: one alternative passes when all
// its schemes do, and the first that passes ends the search. A failing scheme ends its
// alternative, so each failed alternative adds one text. With failures "a" and "b" the answer
// reads "security requirements failed: a | b". An operation with no security list is open to all.
std::expected<void, HTTPError> RequestValidator::CheckSecurity(const openapi::Operation& operation,
                                                               Request& request) const {
  if (operation.security.empty()) return {};
  std::vector<std::string> failures;
  for (const auto& alternative : operation.security) {
    std::optional<Identity> identity;
    bool passed = true;
    for (const auto& [scheme, scopes] : alternative) {
      AuthenticationInput input{scheme, request.Header("Authorization"), scopes};
      auto result = authenticate_(request.Context(), input);
      if (!result) {
        failures.push_back(result.error().Text());
        passed = false;
        break;
      }
      // With several schemes in one alternative, the identity of the first is kept and the later
      // ones only have to pass.
      if (!identity) identity = std::move(*result);
    }
    if (!passed) continue;
    // An empty alternative makes security optional: the request goes on without an identity.
    if (identity) {
      // The identity is set only inside the scheme loop, so the alternative has a first entry
      // here. Its scopes are the ones listed for that first scheme.
      identity->scopes = alternative.front().second;
      request.SetIdentity(std::move(*identity));
    }
    return {};
  }
  std::string message(kSecurityFailed);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) message += " | ";
    message += failures[i];
  }
  return std::unexpected(HTTPError{403, FirstLine(std::move(message)), {}});
}

std::expected<void, HTTPError> RequestValidator::CheckParameters(
    const openapi::Operation& operation, const openapi::OperationMatch& match,
    Request& request) const {
  for (const auto& parameter : operation.parameters) {
    const auto fail = [&parameter](std::string_view reason) {
      return BadRequest(fmt::format("parameter \"{}\" in {} has an error: {}", parameter.name,
                                    parameter.in, reason));
    };
    std::vector<std::string_view> values;
    // Declared outside the branch because values holds a view into it that is read until the
    // schema check at the end of this iteration.
    std::string decoded_path_value;
    if (parameter.in == "path") {
      for (const auto& [name, raw] : match.path_params) {
        if (name != parameter.name) continue;
        // A malformed escape is reported once the request is otherwise valid.
        auto decoded = detail::PercentDecode(raw);
        decoded_path_value = decoded ? std::move(*decoded) : raw;
        values.emplace_back(decoded_path_value);
      }
    } else if (parameter.in == "query") {
      values = request.QueryValues(parameter.name);
      if (values.empty() && parameter.default_text) {
        // Later stages see the default as if the client had sent it.
        request.AddQuery(parameter.name, *parameter.default_text);
        values = request.QueryValues(parameter.name);
      }
    } else if (parameter.in == "header") {
      // Presence is tested apart from the value, so a header sent empty is reported as empty
      // rather than missing.
      if (request.HasHeader(parameter.name)) values.emplace_back(request.Header(parameter.name));
    } else {
      continue;  // cookies are not used by this API
    }

    if (values.empty()) {
      if (parameter.required) return fail("value is required but missing");
      continue;
    }
    if (values.front().empty() && !parameter.allow_empty_value) {
      return fail("empty value is not allowed");
    }
    // Without a schema nothing is converted here; for a query parameter a bad value then surfaces
    // in Complete.
    if (!parameter.schema) continue;
    auto converted = ConvertParameter(parameter, values);
    if (!converted) return fail(converted.error());
    if (auto problem = parameter.schema->Check(*converted)) return fail(*problem);
  }
  return {};
}

std::expected<void, HTTPError> RequestValidator::CheckBody(const openapi::Operation& operation,
                                                           Request& request) const {
  if (!operation.request_body) return {};
  const auto fail = [](std::string_view reason) {
    return BadRequest(fmt::format("request body has an error: {}", reason));
  };
  const openapi::RequestBody& body = *operation.request_body;
  // An empty body is settled before the Content-Type is looked at, so an optional body may be left
  // out with no header at all.
  if (request.Body().empty()) {
    if (body.required) return fail("value is required but missing");
    return {};
  }
  const std::string media_type = request.MediaType();
  const openapi::MediaType* declared = FindMediaType(body, media_type);
  if (declared == nullptr) {
    return fail(fmt::format("header Content-Type has unexpected value \"{}\"",
                            request.Header("Content-Type")));
  }
  // Other declared media types are accepted without parsing, so no JSON body is set on the request
  // for them.
  if (!IsJSONMediaType(media_type)) return {};

  // Read once: the counts are checked while the value is built, so a body of a million members
  // is refused at the first member past the bound instead of being built whole first. The
  // handler binds from this value and never parses the body again.
  auto parsed = detail::ParseJSONBody(request.Body(), json_limits_.max_object_members,
                                      json_limits_.max_array_elements);
  if (!parsed) return fail(parsed.error());
  json::value value = std::move(*parsed);
  if (declared->schema) {
    if (auto problem = declared->schema->Check(value)) {
      return fail(fmt::format("doesn't match schema: {}", *problem));
    }
  }
  // Stored only after the schema check, so a value that fails it does not reach the request.
  request.SetJSONBody(std::move(value));
  return {};
}

// Runs last and reports what the earlier stages let through: malformed path escapes and repeated
// single-value query parameters. Only parameters declared by the operation are stored, path values
// as decoded text and query values as typed JSON; header parameters are checked earlier but not
// stored here.
std::expected<void, HTTPError> RequestValidator::Complete(const openapi::Operation& operation,
                                                          const openapi::OperationMatch& match,
                                                          Request& request) const {
  Request::Pairs path_params;
  for (const auto& parameter : operation.parameters) {
    if (parameter.in == "path") {
      for (const auto& [name, raw] : match.path_params) {
        if (name != parameter.name) continue;
        auto decoded = detail::PercentDecode(raw);
        if (!decoded) return InvalidFormat(name, decoded.error());
        path_params.emplace_back(name, std::move(*decoded));
      }
    } else if (parameter.in == "query") {
      const auto values = request.QueryValues(parameter.name);
      // An absent optional parameter is left unset; one with a default already has its value from
      // CheckParameters.
      if (values.empty()) continue;
      // Schema checks read the first value only; a repetition or a list of a single-value
      // parameter is refused here.
      if (parameter.type != "array" &&
          (values.size() > 1 ||
           (!parameter.explode && values.front().find(',') != std::string_view::npos))) {
        return InvalidFormat(
            parameter.name,
            fmt::format("multiple values for single value parameter '{}'", parameter.name));
      }
      // Converts again because CheckParameters discards its result. By now a non-array parameter
      // has a single value, so "?limit=5&limit=6" has already been refused rather than read as 5.
      auto converted = ConvertParameter(parameter, values);
      if (!converted) return InvalidFormat(parameter.name, converted.error());
      request.SetParam(parameter.name, std::move(*converted));
    }
  }
  request.SetPathParams(std::move(path_params));
  return {};
}

}  // namespace customer::http
