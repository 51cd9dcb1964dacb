#include "http/detail/json_counts.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <vector>

namespace customer::http::detail {
namespace {

namespace json = boost::json;

// Counts the members or elements of every open container and stops the parse at the first
// one past its bound. It keeps no values, so a refused body costs its bytes and a counter per
// level of nesting (bounded by the parser's depth limit).
class Counter {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Counter(std::size_t max_members, std::size_t max_elements)
      : max_members_(max_members), max_elements_(max_elements) {}

  [[nodiscard]] const std::optional<std::string>& Problem() const { return problem_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return Open(true, ec); }
  bool on_array_end(std::size_t, json::error_code&) { return Close(); }
  bool on_object_begin(json::error_code& ec) { return Open(false, ec); }
  bool on_object_end(std::size_t, json::error_code&) { return Close(); }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code& ec) { return Value(ec); }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code& ec) {
    if (++open_.back().count > max_members_) {
      problem_ = fmt::format("JSON object has more than {} members", max_members_);
      ec = json::error::object_too_large;
      return false;
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return Value(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return Value(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return Value(ec); }
  bool on_bool(bool, json::error_code& ec) { return Value(ec); }
  bool on_null(json::error_code& ec) { return Value(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Level {
    bool is_array;
    std::size_t count;
  };

  // A value inside an array counts as one of its elements.
  bool Value(json::error_code& ec) {
    if (open_.empty() || !open_.back().is_array) return true;
    if (++open_.back().count > max_elements_) {
      problem_ = fmt::format("JSON array has more than {} elements", max_elements_);
      ec = json::error::array_too_large;
      return false;
    }
    return true;
  }
  bool Open(bool is_array, json::error_code& ec) {
    if (!Value(ec)) return false;
    open_.push_back(Level{is_array, 0});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  std::size_t max_members_;
  std::size_t max_elements_;
  std::vector<Level> open_;
  std::optional<std::string> problem_;
};

}  // namespace

std::optional<std::string> CheckJSONCounts(std::string_view text, std::size_t max_members,
                                           std::size_t max_elements) {
  // The same depth limit as the parse that builds the value.
  json::basic_parser<Counter> parser(json::parse_options{}, max_members, max_elements);
  json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  return parser.handler().Problem();
}

}  // namespace customer::http::detail
