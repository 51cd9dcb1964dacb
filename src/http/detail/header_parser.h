#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace customer::http::detail {

// ASCII case-insensitive equality that reads nothing outside either view (Beast's iequals
// reads one byte past both ends once a case differs).
[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Malformed requests, as opposed to a connection that ended or timed out mid-request.
[[nodiscard]] bool IsMalformedRequest(const boost::beast::error_code& ec);

// A request target may come in absolute form ("http://host/path?query"); only the part from
// the path on names the resource.
[[nodiscard]] std::string_view OriginForm(std::string_view target);

// How many query parameters the target carries at most ("&"-separated parts after "?"),
// counted without splitting or copying anything.
[[nodiscard]] std::size_t QueryParameterCount(std::string_view target);

// What a chunk-size line may hold beyond its extensions (the size in hex, white space, the
// line ends) and a trailer beyond the extension bound, in the read buffer at a time.
inline constexpr std::size_t kChunkLineSlack = 1 << 10;

// Parses one request into plain strings. Beast's own message type cannot hold a header
// value above 64 KiB, while the server admits a megabyte of headers in any shape.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // More header fields than this fail the parse with header_limit; chunk extensions longer
  // than `max_chunk_extension` (from their first ";") fail it with bad_chunk_extension.
  explicit RequestParser(std::size_t max_fields, std::size_t max_chunk_extension = std::size_t(8)
                                                                                   << 10)
      : max_fields_(max_fields), max_chunk_extension_(max_chunk_extension) {}

  std::string method;
  std::string target;
  unsigned version = 11;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  std::vector<std::pair<std::string, std::string>> headers;  // as Request::Pairs
  std::string body;

  [[nodiscard]] std::string_view Header(std::string_view name) const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb verb_in, string_view method_in,
                       string_view target_in, int version_in, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  // Refuses any Transfer-Encoding but exactly "chunked" on HTTP/1.1: a request whose body
  // framing this server and a proxy in front of it could read differently is not served.
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code&) override;
  std::size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::size_t max_fields_;
  std::size_t max_chunk_extension_;
};

}  // namespace customer::http::detail
