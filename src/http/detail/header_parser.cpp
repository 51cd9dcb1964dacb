#include "http/detail/header_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace customer::http::detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;

bool IsMalformedRequest(const beast::error_code& ec) {
  static const auto& http_category = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != http_category) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

std::string_view OriginForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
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

std::string_view RequestParser::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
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

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
  headers.emplace_back(std::string(name), std::string(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  if (content_length)
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, 1 << 20)));
}

std::size_t RequestParser::on_body_impl(string_view data, error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

}  // namespace customer::http::detail
