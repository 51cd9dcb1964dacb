// valijson reports malformed schemas by exception only when asked to; otherwise it aborts.
#define VALIJSON_USE_EXCEPTIONS 1

#include "http/openapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "http/detail/path.h"

namespace customer::http {
namespace openapi {
namespace {

namespace json = boost::json;

// Counts references followed one after another, not how deeply the JSON nests.
constexpr int kMaxReferenceDepth = 64;
// Lower case, as the document keys them; ParseOperation converts them to upper case for matching
// requests.
constexpr std::array<std::string_view, 8> kMethods = {"get",     "put",  "post",  "delete",
                                                      "options", "head", "patch", "trace"};

core::Error Failure(std::string text) { return core::Error::Plain(std::move(text)); }

// Keeps the directory-free form of a reference's document part, as a lookup key would.
std::string CleanReferencePath(std::string_view ref) {
  // Cuts the fragment and then leading "./" parts: "./common.json#/Pet" gives "common.json".
  // Without a '#', find returns npos and the whole text is kept.
  std::string_view path = ref.substr(0, ref.find('#'));
  while (path.starts_with("./")) path.remove_prefix(2);
  return std::string(path);
}

// Resolves "$ref" members (recursively) against the document itself.
class Resolver {
 public:
  // Only a reference to the root is held, so the root must neither move nor die while the resolver
  // is in use.
  explicit Resolver(const json::value& root) : root_(root) {}

  // Returns a copy with references replaced by their targets. `depth` grows only when a reference
  // is followed, so a schema that contains itself ends in an error once the count passes 64,
  // rather than recursing forever.
  core::Result<json::value> Resolve(const json::value& node, int depth = 0) const {
    if (depth > kMaxReferenceDepth) {
      return core::Fail(Failure("reference chain is too deep or circular"));
    }
    if (node.is_array()) {
      json::array out;
      for (const auto& item : node.as_array()) {
        // Passes `depth` unchanged, so long or deeply nested plain data does not use up the
        // reference limit.
        auto resolved = Resolve(item, depth);
        if (!resolved) return resolved;
        out.push_back(std::move(*resolved));
      }
      return json::value(std::move(out));
    }
    if (!node.is_object()) return node;
    const auto& object = node.as_object();
    // Only a text counts as a reference; a property that happens to be called "$ref" and holds an
    // object is copied like other members. Members beside a real reference are discarded.
    if (const auto* ref = object.if_contains("$ref"); ref && ref->is_string()) {
      auto target = Lookup(ref->as_string());
      if (!target) return core::Fail(target.error());
      // The target may hold references of its own, so it is resolved in turn, one level deeper.
      return Resolve(**target, depth + 1);
    }
    json::object out;
    for (const auto& member : object) {
      auto resolved = Resolve(member.value(), depth);
      if (!resolved) return resolved;
      out.emplace(member.key(), std::move(*resolved));
    }
    return json::value(std::move(out));
  }

 private:
  // Strips the '#' and reads the rest as a JSON Pointer: "#/components/schemas/Pet" looks up
  // "/components/schemas/Pet". The result points into the root and is not a copy.
  core::Result<const json::value*> Lookup(std::string_view ref) const {
    if (!ref.starts_with("#")) {
      // No other documents are embedded, so any outside reference has nothing to point at.
      return core::Fail(Failure(fmt::format("path not found: {}", CleanReferencePath(ref))));
    }
    std::string_view pointer = ref.substr(1);
    json::error_code ec;
    const json::value* target = root_.find_pointer(pointer, ec);
    if (target == nullptr || ec) {
      return core::Fail(Failure(fmt::format("reference {} points at nothing", ref)));
    }
    return target;
  }

  const json::value& root_;
};

// Turns an OpenAPI schema into the JSON Schema that valijson reads: drops the keywords
// JSON Schema does not know (or that valijson would misread, like "format" on numbers) and
// turns "nullable" into a type that admits null. Walks keywords only, so a property that
// happens to be named "format" survives.
json::value ToJSONSchema(const json::value& node) {
  if (!node.is_object()) return node;
  static constexpr std::array<std::string_view, 9> kDropped = {
      "format", "example",      "nullable",   "readOnly",     "writeOnly",
      "xml",    "externalDocs", "deprecated", "discriminator"};
  const auto& in = node.as_object();
  json::object out;
  for (const auto& member : in) {
    const std::string_view key = member.key();
    // "nullable" is dropped here but still read from `in` after the loop, once the translated
    // "type" exists in `out`.
    if (std::find(kDropped.begin(), kDropped.end(), key) != kDropped.end()) continue;
    const json::value& value = member.value();
    if (key == "properties" && value.is_object()) {
      json::object properties;
      for (const auto& property : value.as_object()) {
        // Only the values are translated; the names are never compared with the dropped keywords.
        properties.emplace(property.key(), ToJSONSchema(property.value()));
      }
      out.emplace(key, std::move(properties));
    } else if ((key == "items" || key == "not" || key == "additionalProperties") &&
               value.is_object()) {
      out.emplace(key, ToJSONSchema(value));
    } else if ((key == "allOf" || key == "anyOf" || key == "oneOf") && value.is_array()) {
      json::array parts;
      for (const auto& part : value.as_array()) parts.push_back(ToJSONSchema(part));
      out.emplace(key, std::move(parts));
    } else {
      // Other members, such as "enum", "required" or a boolean "additionalProperties", are copied
      // unchanged.
      out.emplace(key, value);
    }
  }
  if (const auto* nullable = in.if_contains("nullable");
      nullable && nullable->is_bool() && nullable->as_bool()) {
    // {"type": "string", "nullable": true} becomes {"type": ["string", "null"]}. A schema without
    // a textual "type" gets nothing added.
    if (auto* type = out.if_contains("type"); type && type->is_string()) {
      *type = json::array{type->as_string(), "null"};
    }
  }
  return out;
}

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool IsUTF8(std::string_view text) {
  // Walks one character at a time: the lead byte fixes the length and narrows the range of the
  // second byte, and the remaining bytes need only be plain continuation bytes.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the byte after the lead
    // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
      // would encode a surrogate, such as ED A0 80 for U+D800.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one above 0x8F passes
      // U+10FFFF, as F4 90 80 80 would give U+110000.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Catches a sequence cut off by the end of the text before the loop below reads past it: E2 82
    // alone has 2 bytes where 3 are needed.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// valijson measures a string as NUL-terminated UTF-8: a NUL ends it early, so a long value
// would pass its maxLength, and a malformed sequence makes it read past its own tables. Such
// text is refused before any schema sees it; nothing this API carries contains either.
std::optional<std::string> UnmeasurableText(const json::value& value) {
  const auto check = [](std::string_view text) -> std::optional<std::string> {
    if (text.find('\0') != std::string_view::npos) return "text contains a NUL character";
    if (!IsUTF8(text)) return "text is not valid UTF-8";
    return std::nullopt;
  };
  // Descends through arrays and objects and returns the first problem found. Numbers, booleans and
  // null carry no text and pass.
  switch (value.kind()) {
    case json::kind::string:
      return check(value.get_string());
    case json::kind::array:
      for (const auto& item : value.get_array()) {
        if (auto problem = UnmeasurableText(item)) return problem;
      }
      return std::nullopt;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        // Member names are text as well, so they get the same test as the values.
        if (auto problem = check(member.key())) return problem;
        if (auto problem = UnmeasurableText(member.value())) return problem;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// {"<root>", "[address]", "[zip]"} gives "[address][zip]". A problem at the root gives an empty
// text, which Check uses to leave out the prefix.
std::string RenderContext(const std::vector<std::string>& context) {
  std::string where;
  // The first entry names the root; the rest are "[property]" or "[index]".
  for (std::size_t i = 1; i < context.size(); ++i) where += context[i];
  return where;
}

// Holds the schema twice: the definition as the document wrote it, for callers that read "type" or
// "default", and the form compiled for valijson. Instances are handed out as shared pointers to
// const, and Check builds its validator and results locally, so a check leaves the schema
// unchanged.
class CompiledSchema final : public Schema {
 public:
  static core::Result<std::shared_ptr<const Schema>> Compile(json::object definition) {
    // The definition is moved in before compiling, so the error text below has to print it from
    // the object. The private constructor rules out make_shared.
    auto compiled = std::shared_ptr<CompiledSchema>(new CompiledSchema(std::move(definition)));
    try {
      // The adapter only refers to this value, so it has to stay alive until populateSchema
      // returns.
      const json::value as_json_schema = ToJSONSchema(compiled->definition_);
      valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
      valijson::adapters::BoostJsonAdapter adapter(as_json_schema);
      parser.populateSchema(adapter, compiled->schema_);
    } catch (const std::exception& e) {
      return core::Fail(Failure(
          fmt::format("invalid schema {}: {}", json::serialize(compiled->definition_), e.what())));
    }
    return std::shared_ptr<const Schema>(std::move(compiled));
  }

  std::optional<std::string> Check(const json::value& value) const override {
    // Must come before validate, which relies on text without NULs and with valid UTF-8.
    if (auto problem = UnmeasurableText(value)) return problem;
    // Strong types mean no conversion between kinds: the text "5" does not satisfy an integer
    // schema.
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    valijson::adapters::BoostJsonAdapter adapter(value);
    if (validator.validate(schema_, adapter, &results)) return std::nullopt;
    valijson::ValidationResults::Error error;
    // Takes a single error from the results, so a value with several faults is reported by one of
    // them; the fixed text covers a failure that recorded none.
    if (!results.popError(error)) return std::string("value does not match the schema");
    const std::string where = RenderContext(error.context);
    if (where.empty()) return error.description;
    return fmt::format("{}: {}", where, error.description);
  }

  const json::object& Definition() const override { return definition_; }

 private:
  explicit CompiledSchema(json::object definition) : definition_(std::move(definition)) {}
  json::object definition_;
  valijson::Schema schema_;
};

core::Result<std::shared_ptr<const Schema>> CompileSchema(const Resolver& resolver,
                                                          const json::value* node) {
  // A missing schema is a success that holds a null pointer, so callers must test the pointer
  // before using it.
  if (node == nullptr) return std::shared_ptr<const Schema>();
  // References are expanded before compiling, so valijson never has to follow one.
  auto resolved = resolver.Resolve(*node);
  if (!resolved) return core::Fail(resolved.error());
  if (!resolved->is_object()) return core::Fail(Failure("a schema must be an object"));
  return CompiledSchema::Compile(std::move(resolved->as_object()));
}

// A missing member and one of another type both give an empty text, so callers cannot tell them
// apart from a member that is really empty.
std::string TextOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// A member that is not a boolean counts as missing: the text "true" yields the fallback.
bool BoolOf(const json::object& object, std::string_view key, bool fallback) {
  const auto* value = object.if_contains(key);
  return value && value->is_bool() ? value->as_bool() : fallback;
}

// The text a query string would carry for a default value.
std::optional<std::string> DefaultText(const json::value& value) {
  // The number 10 becomes "10" and true becomes "true"; a string is taken without JSON quotes.
  // Null, arrays and objects have no such text and give nothing.
  switch (value.kind()) {
    case json::kind::string:
      return std::string(value.as_string());
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
    case json::kind::bool_:
      return json::serialize(value);
    default:
      return std::nullopt;
  }
}

// Resolves the node, reads its plain fields, then compiles the schema and copies type, item type
// and default from it, so later code need not search the definition again.
core::Result<Parameter> ParseParameter(const Resolver& resolver, const json::value& node) {
  auto resolved = resolver.Resolve(node);
  if (!resolved) return core::Fail(resolved.error());
  if (!resolved->is_object()) return core::Fail(Failure("a parameter must be an object"));
  const auto& object = resolved->as_object();
  Parameter parameter;
  parameter.name = TextOf(object, "name");
  parameter.in = TextOf(object, "in");
  if (parameter.name.empty() || parameter.in.empty()) {
    return core::Fail(Failure("a parameter needs a name and a location"));
  }
  // A path parameter is required whatever the document says, since the path would not match
  // without it.
  parameter.required = parameter.in == "path" || BoolOf(object, "required", false);
  // The style itself is not kept; it only supplies the default for `explode`. Query and cookie
  // parameters default to "form" and so explode, while others default to "simple" and do not.
  std::string style = TextOf(object, "style");
  if (style.empty())
    style = (parameter.in == "query" || parameter.in == "cookie") ? "form" : "simple";
  parameter.explode = BoolOf(object, "explode", style == "form");
  parameter.allow_empty_value = BoolOf(object, "allowEmptyValue", false);
  if (const auto* schema = object.if_contains("schema")) {
    auto compiled = CompileSchema(resolver, schema);
    if (!compiled) {
      return core::Fail(compiled.error().Wrap(fmt::format("parameter {}", parameter.name)));
    }
    parameter.schema = std::move(*compiled);
    // Safe to dereference: the schema member exists here, so CompileSchema returned either an
    // error or a real schema. The definition is the one before translation, so a nullable type is
    // still the plain text "string".
    const auto& definition = parameter.schema->Definition();
    parameter.type = TextOf(definition, "type");
    if (const auto* items = definition.if_contains("items"); items && items->is_object()) {
      parameter.item_type = TextOf(items->as_object(), "type");
    }
    if (const auto* fallback = definition.if_contains("default")) {
      parameter.default_text = DefaultText(*fallback);
    }
  }
  return parameter;
}

core::Result<RequestBody> ParseRequestBody(const Resolver& resolver, const json::value& node) {
  auto resolved = resolver.Resolve(node);
  if (!resolved) return core::Fail(resolved.error());
  if (!resolved->is_object()) return core::Fail(Failure("a request body must be an object"));
  const auto& object = resolved->as_object();
  RequestBody body;
  body.required = BoolOf(object, "required", false);
  if (const auto* content = object.if_contains("content"); content && content->is_object()) {
    for (const auto& entry : content->as_object()) {
      MediaType media;
      media.name = entry.key();
      // Lower-cases the name so that a lookup in lower case finds it however the document spells
      // it. The lambda takes unsigned char because tolower is undefined for negative values.
      std::transform(media.name.begin(), media.name.end(), media.name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (entry.value().is_object()) {
        // if_contains gives null when the entry has no "schema", which CompileSchema turns into an
        // empty pointer, so the media type is kept without a check.
        auto compiled = CompileSchema(resolver, entry.value().as_object().if_contains("schema"));
        if (!compiled) return core::Fail(compiled.error());
        media.schema = std::move(*compiled);
      }
      body.content.push_back(std::move(media));
    }
  }
  return body;
}

core::Result<std::vector<Response>> ParseResponses(const Resolver& resolver,
                                                   const json::value& node) {
  if (!node.is_object()) return core::Fail(Failure("responses must be an object"));
  std::vector<Response> responses;
  for (const auto& entry : node.as_object()) {
    auto resolved = resolver.Resolve(entry.value());
    if (!resolved) return core::Fail(resolved.error());
    if (!resolved->is_object()) return core::Fail(Failure("a response must be an object"));
    Response response;
    // The key stays text because it may be "200", a range such as "4XX" or "default";
    // CheckResponse compares it in that form.
    response.status = std::string(entry.key());
    if (const auto* content = resolved->as_object().if_contains("content");
        content && content->is_object()) {
      for (const auto& media_entry : content->as_object()) {
        MediaType media;
        media.name = media_entry.key();
        if (media_entry.value().is_object()) {
          auto compiled =
              CompileSchema(resolver, media_entry.value().as_object().if_contains("schema"));
          // Adds the status to the error, and ParseOperation then puts the method and path around
          // it.
          if (!compiled) return core::Fail(compiled.error().Wrap(response.status));
          media.schema = std::move(*compiled);
        }
        response.content.push_back(std::move(media));
      }
    }
    responses.push_back(std::move(response));
  }
  return responses;
}

// The outer list holds alternatives, and each inner list holds the schemes named together in one
// of them. An empty object gives an alternative without schemes, and an empty list gives no
// alternatives.
core::Result<std::vector<SecurityRequirement>> ParseSecurity(const json::value& node) {
  if (!node.is_array()) return core::Fail(Failure("security must be a list"));
  std::vector<SecurityRequirement> alternatives;
  for (const auto& alternative : node.as_array()) {
    if (!alternative.is_object())
      return core::Fail(Failure("a security requirement must be an object"));
    SecurityRequirement requirement;
    for (const auto& scheme : alternative.as_object()) {
      std::vector<std::string> scopes;
      // A scheme whose value is not a list still counts, with no scopes; list members that are not
      // texts are skipped.
      if (scheme.value().is_array()) {
        for (const auto& scope : scheme.value().as_array()) {
          if (scope.is_string()) scopes.emplace_back(scope.as_string());
        }
      }
      requirement.emplace_back(std::string(scheme.key()), std::move(scopes));
    }
    alternatives.push_back(std::move(requirement));
  }
  return alternatives;
}

// Replaces in place, so an overridden parameter keeps its position. Two entries with the same name
// and place in one list merge the same way, and the later one wins.
void MergeParameter(std::vector<Parameter>& into, Parameter parameter) {
  for (auto& existing : into) {
    // An operation's own parameter overrides the path item's one of the same name and place.
    if (existing.name == parameter.name && existing.in == parameter.in) {
      existing = std::move(parameter);
      return;
    }
  }
  into.push_back(std::move(parameter));
}

// The "parameters" list of a path item or an operation, merged over `inherited` (an
// operation's own parameter overrides the path item's one of the same name and place).
core::Result<std::vector<Parameter>> ParseParameters(const Resolver& resolver,
                                                     const json::object& object,
                                                     std::vector<Parameter> inherited) {
  // `inherited` is the caller's copy, so merging here leaves the path item's list intact for its
  // other operations.
  if (const auto* parameters = object.if_contains("parameters");
      parameters && parameters->is_array()) {
    for (const auto& node : parameters->as_array()) {
      auto parameter = ParseParameter(resolver, node);
      if (!parameter) return core::Fail(parameter.error());
      MergeParameter(inherited, std::move(*parameter));
    }
  }
  return inherited;
}

// The security schemes of "components"; each one an operation may name.
core::Result<std::vector<SecurityScheme>> ParseSecuritySchemes(const Resolver& resolver,
                                                               const json::object& root) {
  std::vector<SecurityScheme> schemes;
  const auto* components = root.if_contains("components");
  // Absent components or schemes give an empty list, not an error; an operation that names a
  // scheme then fails in ParseOperation.
  if (components == nullptr || !components->is_object()) return schemes;
  const auto* declared = components->as_object().if_contains("securitySchemes");
  if (declared == nullptr || !declared->is_object()) return schemes;
  for (const auto& entry : declared->as_object()) {
    auto resolved = resolver.Resolve(entry.value());
    if (!resolved) return core::Fail(resolved.error());
    if (!resolved->is_object()) continue;
    schemes.push_back(SecurityScheme{std::string(entry.key()),
                                     TextOf(resolved->as_object(), "type"),
                                     TextOf(resolved->as_object(), "scheme")});
  }
  return schemes;
}

// Where an operation stands in the document, and what it inherits from there.
struct OperationSite {
  std::string_view method;  // lower case, as the document keys it
  // These references borrow from locals of Document::Parse, so a site is valid only while its path
  // is being handled.
  const std::string& path;
  const std::vector<Parameter>& shared;  // the path item's parameters
  const std::vector<SecurityRequirement>& global_security;
};

core::Result<Operation> ParseOperation(const Resolver& resolver, const OperationSite& site,
                                       const json::object& object,
                                       const std::vector<SecurityScheme>& schemes) {
  Operation operation;
  operation.method = std::string(site.method);
  // FindOperation compares methods exactly, so the stored form has to match the upper case used in
  // requests.
  std::transform(operation.method.begin(), operation.method.end(), operation.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  operation.path = site.path;
  operation.operation_id = TextOf(object, "operationId");
  // Names the operation in the errors below: "get" on "/pets" gives "GET /pets".
  const std::string where = fmt::format("{} {}", operation.method, site.path);
  auto parameters = ParseParameters(resolver, object, site.shared);
  if (!parameters) return core::Fail(parameters.error().Wrap(where));
  operation.parameters = std::move(*parameters);
  if (const auto* body = object.if_contains("requestBody")) {
    auto parsed = ParseRequestBody(resolver, *body);
    if (!parsed) return core::Fail(parsed.error().Wrap(where));
    operation.request_body = std::move(*parsed);
  }
  if (const auto* responses = object.if_contains("responses")) {
    auto parsed = ParseResponses(resolver, *responses);
    if (!parsed) return core::Fail(parsed.error().Wrap(where));
    operation.responses = std::move(*parsed);
  }
  // A "security" member replaces the document's list rather than adding to it, so even an empty
  // one takes effect. Only its absence brings in the global list.
  if (const auto* security = object.if_contains("security")) {
    auto parsed = ParseSecurity(*security);
    if (!parsed) return core::Fail(parsed.error().Wrap(where));
    operation.security = std::move(*parsed);
  } else {
    operation.security = site.global_security;
  }
  // Runs after the global list has been taken over, so inherited schemes are checked too, and a
  // misspelt name fails the parse instead of a later request.
  for (const auto& requirement : operation.security) {
    for (const auto& [scheme, scopes] : requirement) {
      const bool declared = std::ranges::any_of(
          schemes, [&scheme](const SecurityScheme& known) { return known.name == scheme; });
      if (!declared) {
        return core::Fail(
            Failure(fmt::format("{}: security scheme \"{}\" is not declared", where, scheme)));
      }
    }
  }
  return operation;
}

}  // namespace

// Reads the document in dependency order: the global security and the schemes come first because
// each operation is checked against them, then the paths with their operations, and at the end the
// sorting and the move of the root. The first error ends the parse, so a caller never receives a
// half-built document.
core::Result<std::shared_ptr<const Document>> Document::Parse(std::string_view text) {
  json::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return core::Fail(Failure(fmt::format("invalid JSON: {}", ec.message())));
  if (!root.is_object()) return core::Fail(Failure("the document is not a JSON object"));
  const auto& object = root.as_object();
  const std::string version = TextOf(object, "openapi");
  // Accepts the 3.x line: "3.0.3" passes, while "2.0" or a missing version, read as empty text, is
  // refused.
  if (!version.starts_with("3.")) {
    return core::Fail(Failure(fmt::format("unsupported OpenAPI version \"{}\"", version)));
  }

  auto document = std::shared_ptr<Document>(new Document());
  // The resolver and `object` both refer to `root`, so it must stay where it is until the paths
  // are done.
  const Resolver resolver(root);

  std::vector<SecurityRequirement> global_security;
  if (const auto* security = object.if_contains("security")) {
    auto parsed = ParseSecurity(*security);
    if (!parsed) return core::Fail(parsed.error());
    global_security = std::move(*parsed);
  }
  auto schemes = ParseSecuritySchemes(resolver, object);
  if (!schemes) return core::Fail(schemes.error());
  document->security_schemes_ = std::move(*schemes);

  const auto* paths = object.if_contains("paths");
  if (paths == nullptr || !paths->is_object())
    return core::Fail(Failure("the document has no paths"));
  for (const auto& path_entry : paths->as_object()) {
    const std::string path(path_entry.key());
    if (!path.starts_with("/")) {
      return core::Fail(Failure(fmt::format("path \"{}\" does not begin with a slash", path)));
    }
    // A path item may itself be a reference. The result is a separate copy, and `item_object`
    // below points into it.
    auto item = resolver.Resolve(path_entry.value());
    if (!item) return core::Fail(item.error());
    if (!item->is_object()) continue;
    const auto& item_object = item->as_object();

    auto shared = ParseParameters(resolver, item_object, {});
    if (!shared) return core::Fail(shared.error().Wrap(path));

    PathTemplate entry;
    for (std::string_view segment : detail::SplitPath(path)) {
      // Only a whole segment in braces with a name inside is a parameter: "{id}" stores "id",
      // while "{}" and "{id}.json" remain literals. "/pets/{id}" has one literal more than
      // "/{kind}/{id}" and therefore sorts ahead of it.
      if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
        entry.segments.push_back(Segment{std::string(segment.substr(1, segment.size() - 2)), true});
      } else {
        entry.segments.push_back(Segment{std::string(segment), false});
        ++entry.literals;
      }
    }

    for (std::string_view method : kMethods) {
      const auto* node = item_object.if_contains(method);
      // Looking up only known methods passes over members such as "parameters" or "summary".
      if (node == nullptr || !node->is_object()) continue;
      const OperationSite site{method, path, *shared, global_security};
      auto operation =
          ParseOperation(resolver, site, node->as_object(), document->security_schemes_);
      if (!operation) return core::Fail(operation.error());
      // Stores an index, not a pointer, because the vector may move its elements as it grows. It
      // is taken before push_back, so it equals the new element's position, and sorting the paths
      // does not disturb it.
      entry.operations.push_back(document->operations_.size());
      document->operations_.push_back(std::move(*operation));
    }
    document->paths_.push_back(std::move(entry));
  }
  // A literal segment is a closer match than a template, so "/history/ltv" wins over
  // "/history/{id}"; ties keep the document's order.
  std::stable_sort(
      document->paths_.begin(), document->paths_.end(),
      [](const PathTemplate& a, const PathTemplate& b) { return a.literals > b.literals; });
  // Has to come last: moving the root empties what the resolver and `object` refer to.
  document->root_ = std::move(root.as_object());
  return std::shared_ptr<const Document>(std::move(document));
}

// Tries the templates in their sorted order, closest first, and returns the first one that fits
// both path and method. The match points into this document, which must outlive it, but carries
// its own copies of the parameter texts.
std::expected<OperationMatch, LookupFailure> Document::FindOperation(
    std::string_view method, std::string_view raw_path) const {
  const auto segments = detail::SplitPath(raw_path);
  bool path_matched = false;
  for (const auto& candidate : paths_) {
    // Equal lengths let the loops below index both lists together; a parameter therefore covers
    // exactly one segment.
    if (candidate.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const auto& segment = candidate.segments[i];
      // An empty segment does not satisfy a parameter, so a path with nothing in that place does
      // not match.
      matches = segment.is_param ? !segments[i].empty()
                                 : detail::SegmentEquals(segments[i], segment.text);
    }
    if (!matches) continue;
    // The search goes on when the method is missing: if "/history/ltv" has only GET, a POST may
    // still match "/history/{id}". The flag then separates a known path with a wrong method from
    // an unknown path.
    path_matched = true;
    for (std::size_t index : candidate.operations) {
      const Operation& operation = operations_[index];
      if (operation.method != method) continue;
      OperationMatch match;
      match.operation = &operation;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (candidate.segments[i].is_param) {
          match.path_params.emplace_back(candidate.segments[i].text, std::string(segments[i]));
        }
      }
      return match;
    }
  }
  return std::unexpected(path_matched ? LookupFailure::kMethodNotAllowed
                                      : LookupFailure::kNoMatchingPath);
}

// Returns nothing when the answer fits the document, otherwise a text that names the operation and
// the mismatch. A null `body` stands for an answer without one.
std::optional<std::string> CheckResponse(const Operation& operation, int status,
                                         const json::value* body) {
  // An exact status wins over its range ("4XX"), which wins over "default".
  const std::string exact = std::to_string(status);
  // Integer division keeps the first digit: 404 / 100 is 4, which gives "4XX".
  const std::string range = fmt::format("{}XX", status / 100);
  const Response* documented = nullptr;
  // The keys form the outer loop, so precedence follows this list and not the order of responses
  // in the document.
  for (const auto& key : {exact, range, std::string("default")}) {
    for (const auto& response : operation.responses) {
      if (response.status == key) {
        documented = &response;
        break;
      }
    }
    if (documented != nullptr) break;
  }
  const std::string where =
      fmt::format("{} {} ({})", operation.method, operation.path, operation.operation_id);
  if (documented == nullptr) {
    return fmt::format("{}: status {} is not documented", where, status);
  }
  // No documented content means that a body is itself a mismatch; below, the opposite case is
  // refused as well.
  if (documented->content.empty()) {
    if (body == nullptr) return std::nullopt;
    return fmt::format("{}: status {} is documented without a body", where, status);
  }
  if (body == nullptr) {
    return fmt::format("{}: status {} is documented with a JSON body, answered without one", where,
                       status);
  }
  for (const auto& media : documented->content) {
    // Without a schema there is nothing to test, so the body is accepted as it is.
    if (!media.schema) return std::nullopt;
    auto problem = media.schema->Check(*body);
    if (!problem) return std::nullopt;
    return fmt::format("{}: status {}: {}: {}", where, status, *problem, json::serialize(*body));
  }
  return std::nullopt;
}

// Null means the name is not declared. The pointer belongs to the document and is valid only as
// long as it lives.
const SecurityScheme* Document::FindSecurityScheme(std::string_view name) const {
  for (const auto& scheme : security_schemes_) {
    if (scheme.name == name) return &scheme;
  }
  return nullptr;
}

}  // namespace openapi

// Each call parses the embedded text again and builds a separate document, so keep the result
// instead of calling this per request.
core::Result<std::shared_ptr<const openapi::Document>> GetSwagger() {
  return openapi::Document::Parse(kOpenAPIDocument);
}

}  // namespace customer::http
