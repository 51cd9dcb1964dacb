/*
 * Splits a raw request target into path and query, then answers lookups over the parts a request
 * holds. The constructor fills the path and the query pairs; headers, path parameters, converted
 * parameters and the identity arrive later through setters, and the getters read whatever has been
 * stored by then. Pairs live in plain vectors searched from the front, so order and duplicates are
 * kept. Many getters return views into the request, which are valid only while it lives and the
 * stored strings stay unchanged.
 */
#include "http/request.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

#include "http/detail/path.h"

namespace customer::http {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Strips one leading "[" and one trailing "]" (a bracketed IPv6 address).
std::string_view StripBrackets(std::string_view text) {
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return text;
}

}  // namespace

Request::Request(std::string method, std::string_view target)
    : method_(std::move(method)), context_(core::Context::Background()) {
  const auto question = target.find('?');
  path_ = std::string(target.substr(0, question));
  // Without a question mark the substr above took the whole target as path, and the query stays
  // empty.
  if (question == std::string_view::npos) return;
  const std::string_view query = target.substr(question + 1);
  // Parse the query alone so that a path the URL grammar dislikes does not hide it.
  std::string as_url = "/?";
  as_url.append(query);
  auto parsed = boost::urls::parse_origin_form(as_url);
  if (parsed) {
    for (const auto& param : parsed->params()) {
      // "a" and "a=" are both stored as an empty value, so the pair list does not tell them apart.
      query_.emplace_back(param.key, param.has_value ? param.value : std::string());
    }
    return;
  }
  // A character outside the URL grammar somewhere: split by hand and decode each part on its
  // own, so one odd parameter does not leave the others undecoded. A part whose escapes are
  // malformed stays as sent rather than being lost.
  const auto decoded = [](std::string_view part) {
    std::string spaced(part);
    // Plus signs are replaced before decoding, so an escaped "%2B" still comes out as a real plus.
    std::ranges::replace(spaced, '+', ' ');
    auto text = detail::PercentDecode(spaced);
    // The fallback returns the untouched part, not the spaced copy: "a+%zz" stays "a+%zz".
    return text ? std::move(*text) : std::string(part);
  };
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pieces are dropped: "a=1&&b" gives a with "1" and b with an empty value.
    if (pair.empty()) continue;
    // Only the first equals sign separates, so "a=b=c" is named "a" with value "b=c".
    const auto eq = pair.find('=');
    query_.emplace_back(decoded(pair.substr(0, eq)), eq == std::string_view::npos
                                                         ? std::string()
                                                         : decoded(pair.substr(eq + 1)));
  }
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

// Tells a header sent with an empty value from an absent one, which Header returns alike.
bool Request::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualsIgnoreCase(key, name)) return true;
  }
  return false;
}

void Request::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

std::string Request::MediaType() const {
  std::string_view type = Header("Content-Type");
  // With no semicolon, find gives npos and substr keeps everything. "Application/JSON ;
  // charset=utf-8" is cut and trimmed to "Application/JSON", then lowered.
  type = TrimSpace(type.substr(0, type.find(';')));
  std::string lowered(type);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

std::vector<std::string_view> Request::QueryValues(std::string_view name) const {
  // The views point into query_, so a later AddQuery may leave them dangling.
  std::vector<std::string_view> values;
  for (const auto& [key, value] : query_) {
    if (key == name) values.emplace_back(value);
  }
  return values;
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& [key, value] : query_) {
    if (key == name) return true;
  }
  return false;
}

void Request::AddQuery(std::string name, std::string value) {
  query_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Request::PathParam(std::string_view name) const {
  for (const auto& [key, value] : path_params_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

const boost::json::value& Request::Param(std::string_view name) const {
  // One shared null serves every miss, so a reference can be returned without adding an entry to
  // params_.
  static const boost::json::value kAbsent;
  const auto* value = params_.if_contains(name);
  return value != nullptr ? *value : kAbsent;
}

std::optional<std::string_view> Request::UserID() const {
  if (!identity_) return std::nullopt;
  return std::string_view(identity_->user_id);
}

std::optional<std::string_view> Request::AccessToken() const {
  if (!identity_) return std::nullopt;
  return std::string_view(identity_->access_token);
}

std::string Request::RealIP() const {
  if (const std::string_view forwarded = Header("X-Forwarded-For"); !forwarded.empty()) {
    const auto comma = forwarded.find(',');
    if (comma != std::string_view::npos && comma > 0) {
      return std::string(StripBrackets(TrimSpace(forwarded.substr(0, comma))));
    }
    return std::string(forwarded);
  }
  if (const std::string_view real = Header("X-Real-Ip"); !real.empty()) {
    return std::string(StripBrackets(real));
  }
  std::string_view address = remote_address_;
  // The last colon separates the port: "[a::b]:80" gives host "[a::b]" and finally "a::b". An
  // unbracketed "a::b" gives host "a:", which still holds a colon and yields an empty result.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    // An IPv6 host must come bracketed, otherwise host and port cannot be told apart.
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return {};
  }
  return std::string(StripBrackets(host));
}

}  // namespace customer::http
