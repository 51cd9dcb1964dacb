/*
 * Collects one request from Beast's parser callbacks into plain strings and refuses it on the way
 * when it breaks a limit or a framing rule. The callbacks follow the order on the wire, so
 * on_header_impl can rely on version and headers being filled. Setting ec in a callback makes the
 * parse fail.
 */
#include "http/detail/header_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace customer::http::detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Beast reports bad syntax in its HTTP error category, so socket and timeout errors drop out
// first. The four codes excluded below share that category but describe an unfinished message or a
// buffer state.
bool IsMalformedRequest(const beast::error_code& ec) {
  static const auto& http_category = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != http_category) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

std::string_view OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        EqualsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      const auto slash = target.find('/', scheme.size());
      if (slash == std::string_view::npos) {
        const auto question = target.find('?', scheme.size());
        return question == std::string_view::npos ? std::string_view("/") : target.substr(question);
      }
      return target.substr(slash);
    }
  }
  return target;
}

std::size_t QueryParameterCount(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return 0;
  const auto query = target.substr(question + 1);
  // One more than the number of "&": "/x?a=1&b=2" counts 2, and "/x?" still counts 1.
  return static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1;
}

std::string_view RequestParser::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins when a field is repeated. An absent field and an empty value look the
    // same to the caller.
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

void RequestParser::on_request_impl(bhttp::verb verb_in, string_view method_in,
                                    string_view target_in, int version_in, error_code&) {
  verb = verb_in;
  method = std::string(method_in);
  target = std::string(target_in);
  version = static_cast<unsigned>(version_in);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value,
                                  error_code& ec) {
  // Tested before storing, so exactly max_fields_ fields are accepted and the next one fails.
  if (headers.size() >= max_fields_) {
    ec = bhttp::error::header_limit;
    return;
  }
  headers.emplace_back(std::string(name), std::string(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  std::size_t codings = 0;
  bool chunked_only = true;
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    ++codings;
    std::string_view coding = value;
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
      coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
      coding.remove_suffix(1);
    }
    if (!EqualsIgnoreCase(coding, "chunked")) chunked_only = false;
  }
  if (codings == 0) return;
  // Two fields fail even if both say "chunked", and "gzip, chunked" fails because the whole value
  // is compared. HTTP/1.1 is version 11, so 1.0 (10) is refused too.
  if (codings > 1 || !chunked_only || version < 11) ec = bhttp::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  // Content-Length is only the client's claim, so the advance allocation stops at 1 MiB; a longer
  // body grows as its data arrives.
  if (content_length)
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, 1 << 20)));
}

std::size_t RequestParser::on_body_impl(string_view data, error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  // The parser hands over the white space before the first ";" too; the bound counts from
  // the ";".
  const auto semicolon = extensions.find(';');
  // For " ;a=b" the semicolon is at 1, so 5 - 1 = 4 characters count towards the bound.
  if (semicolon != string_view::npos && extensions.size() - semicolon > max_chunk_extension_) {
    ec = bhttp::error::bad_chunk_extension;
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

}  // namespace customer::http::detail
