/*
 * Accepts documents posted as multipart forms, checks them and keeps the latest for inspection.
 * Handle sends a POST to Receive, which finds the boundary, splits the body, decodes the "data"
 * part as the service's own type and then either answers with a seeded failure or stores a
 * summary. A GET of the documents path returns the stored summaries as JSON. The list and the
 * counter change inside const methods that may run on several threads, so both are used only under
 * mutex_.
 */
#include "templategen_peer.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "models/json.h"
#include "peers/template_client.h"

namespace customer::sandbox {
namespace {

namespace http = boost::beast::http;

// Beyond this many the oldest summary is dropped. The counter goes on, so a document's number is
// not its position in the list.
constexpr std::size_t kKeptDocuments = 1000;

// One part of a form. The strings are copies and do not depend on the request body; filename stays
// unset when the header has none.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

// The value of `param` in a header such as `form-data; name="data"; filename="x"`.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view param) {
  std::size_t at = 0;
  while ((at = header.find(param, at)) != std::string_view::npos) {
    // A match counts only at the start of a parameter. In `form-data; filename="x"; name="data"`
    // the first "name" found lies inside "filename", after an "e", so it is skipped and the search
    // goes on to the real one.
    const bool starts = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';';
    const auto after = at + param.size();
    if (starts && after < header.size() && header[after] == '=') {
      auto value = header.substr(after + 1);
      if (!value.empty() && value.front() == '"') {
        // A quoted value runs to the next quote, with no handling of backslash escapes. Without a
        // closing quote the parameter counts as missing.
        const auto end = value.find('"', 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(value.substr(1, end - 1));
      }
      // An unquoted value ends at the next semicolon or at the end of the header: "boundary=abc;
      // charset=x" gives "abc".
      return std::string(value.substr(0, value.find(';')));
    }
    at = after;
  }
  return std::nullopt;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of a multipart/form-data body, or nothing when it is not well formed.
std::optional<std::vector<Part>> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<Part> parts;
  // Text before the first delimiter is skipped. From here on, each pass of the loop starts with
  // `at` on the first dash of a delimiter.
  auto at = body.find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  while (true) {
    at += delimiter.size();
    // Two more dashes mark the closing delimiter, and whatever follows it is ignored. A body of
    // just "--abc--" is well formed and gives an empty list, which Receive then refuses for its
    // missing parts.
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    const auto headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) return std::nullopt;
    Part part;
    bool named = false;
    for (auto line_start = at; line_start < headers_end;) {
      auto line_end = body.find("\r\n", line_start);
      if (line_end == std::string_view::npos || line_end > headers_end) line_end = headers_end;
      const auto line = body.substr(line_start, line_end - line_start);
      const auto colon = line.find(':');
      // A line without a colon is ignored, as are headers other than the two handled here. Header
      // names are compared in lower case because their case carries no meaning.
      if (colon != std::string_view::npos) {
        const auto name = Lower(line.substr(0, colon));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-disposition") {
          if (auto n = HeaderParam(value, "name")) {
            part.name = *n;
            named = true;
          }
          part.filename = HeaderParam(value, "filename");
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      line_start = line_end + 2;
    }
    const auto content_start = headers_end + 4;
    // The line break before a delimiter belongs to the delimiter and not to the data. With
    // boundary "abc", the content "hi\r\n--abc" gives "hi", and line breaks inside the content are
    // kept.
    const auto next = body.find("\r\n" + delimiter, content_start);
    // One part without a name, or one that no delimiter ends, makes the whole body malformed.
    if (next == std::string_view::npos || !named) return std::nullopt;
    part.data = std::string(body.substr(content_start, next - content_start));
    parts.push_back(std::move(part));
    // Skips the line break so that `at` is on the delimiter again, as the top of the loop expects.
    at = next + 2;
  }
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  // Padding to two digits keeps the length at 64 characters: the byte 10 becomes "0a" and not "a".
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace

TemplategenPeer::TemplategenPeer(std::map<std::string, Failure> failures_by_name)
    : failures_(std::move(failures_by_name)) {}

Response TemplategenPeer::Handle(const Request& request) const {
  auto target = boost::urls::parse_origin_form(request.target());
  // A target that cannot be parsed gives an empty path, which ends in the 404 below. The path
  // excludes the query, so "?x=1" does not change the route.
  const std::string_view path =
      target ? std::string_view(target->encoded_path()) : std::string_view();
  if (request.method() == http::verb::post && (path == BasePath() || path == "/templategen/")) {
    return Receive(request);
  }
  if (request.method() == http::verb::get && path == "/templategen/documents") {
    // Held until the list is copied and serialized, so a document arriving meanwhile waits.
    std::lock_guard lock(mutex_);
    boost::json::array list;
    for (const auto& document : documents_) list.push_back(document);
    return JSONResponse(request, 200, boost::json::serialize(list));
  }
  return RouteNotFound(request);
}

Response TemplategenPeer::Receive(const Request& request) const {
  const std::string_view content_type = request[http::field::content_type];
  // Only the comparison uses the lower-case copy. The boundary is taken from the original header,
  // because its case must match the body. A missing header reads as empty and gets 415.
  if (!Lower(content_type).starts_with("multipart/form-data")) {
    return ErrorResponse(request, 415, "multipart/form-data expected");
  }
  const auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return ErrorResponse(request, 400, "no boundary");
  const auto parts = ParseMultipart(request.body(), *boundary);
  if (!parts) return ErrorResponse(request, 400, "malformed multipart body");

  // These point into the parsed list, which stays unchanged until the method returns. If a name
  // occurs twice, the last part wins.
  const Part* data = nullptr;
  const Part* file = nullptr;
  const Part* email = nullptr;
  for (const auto& part : *parts) {
    if (part.name == "data") data = &part;
    if (part.name == "file") file = &part;
    if (part.name == "email") email = &part;
  }
  if (data == nullptr || file == nullptr || email == nullptr) {
    return ErrorResponse(request, 400, "the parts \"data\", \"file\" and \"email\" are required");
  }
  if (file->data.empty() || email->data.empty()) {
    return ErrorResponse(request, 400, "the template and the e-mail must not be empty");
  }
  boost::system::error_code ec;
  auto document = boost::json::parse(data->data, ec);
  // The object test is needed because as_object is called on the document below.
  if (ec || !document.is_object()) return ErrorResponse(request, 400, "\"data\" is not JSON");
  if (auto decoded = models::FromJSON<peers::RespGeneratorService>(document); !decoded) {
    return ErrorResponse(request, 400, "\"data\" cannot be read: " + decoded.error().Text());
  }

  const auto* name = document.as_object().if_contains("name");
  if (name != nullptr && name->is_string()) {
    // Seeded failures come after all checks, so a malformed request gets 400 even when its name is
    // listed. A refused document is not numbered, logged or kept.
    if (const auto failure = failures_.find(std::string(name->get_string()));
        failure != failures_.end()) {
      return ErrorResponse(request, failure->second.status, failure->second.message);
    }
  }

  // Holds the template's size and hash in place of its bytes, so a test can compare the file
  // without the list growing by its content. The inner braces become a JSON object because each
  // element is a pair that starts with a string.
  boost::json::object kept{
      {"data", document},
      {"email", email->data},
      {"file",
       {{"name", file->filename.value_or("")},
        {"contentType", file->content_type},
        {"size", file->data.size()},
        {"sha256", SHA256Hex(file->data)}}},
      {"traceparent", std::string(request["traceparent"])},
  };
  {
    // Numbering, logging and storing share one lock, so the list and the log follow the order of
    // the numbers even when two requests arrive together.
    std::lock_guard lock(mutex_);
    kept["number"] = ++received_;
    std::cerr << "templategen: document " << received_ << " for " << email->data << ": "
              << boost::json::serialize(document) << std::endl;
    documents_.push_back(std::move(kept));
    if (documents_.size() > kKeptDocuments) documents_.pop_front();
  }
  return JSONResponse(request, 200, R"({"status":"sent"})");
}

}  // namespace customer::sandbox
