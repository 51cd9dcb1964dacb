/*
 * Parses a request body into a boost::json value while limiting how many members each object and
 * how many elements each array may hold. The parser reports each token to CountingBuilder, which
 * counts first and only then pushes onto stack_, so the item that exceeds a bound is not built.
 * When that happens the builder stores a readable message in problem_, sets ec and returns false,
 * and ParseJSONBody prefers that message to the parser's own.
 */
#include "http/detail/json_body.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <optional>
#include <vector>

namespace customer::http::detail {
namespace {

namespace json = boost::json;

// Builds the value as boost::json's own parser does, and counts the members or elements of every
// open container on the way: a body of a million members is refused at the first member past
// the bound, having built no more than that, for a counter per level of nesting (bounded by the
// parser's depth limit).
class CountingBuilder {
 public:
  // basic_parser requires these four limits of its handler. They are the library's own maxima and
  // independent of the two bounds given to the constructor.
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();

  CountingBuilder(std::size_t max_members, std::size_t max_elements)
      : max_members_(max_members), max_elements_(max_elements) {
    stack_.reset();
  }

  [[nodiscard]] const std::optional<std::string>& Problem() const { return problem_; }
  // Call once, after a complete document: only then does stack_ hold exactly the one finished
  // value.
  [[nodiscard]] json::value Release() { return stack_.release(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return Open(true, ec); }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return Close();
  }
  bool on_object_begin(json::error_code& ec) { return Open(false, ec); }
  bool on_object_end(std::size_t n, json::error_code&) {
    stack_.push_object(n);
    return Close();
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    // A string may arrive in pieces, which gather on stack_ until on_string adds the last one.
    // Counting happens only there, so a split string still counts once.
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!Value(ec)) return false;
    stack_.push_string(s);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    // Counts keys, repeated ones included: with max_members_ at 2, {"a":1,"a":2,"a":3} is refused
    // at the third key. open_ cannot be empty here, since a key occurs only inside an object.
    if (++open_.back().count > max_members_) {
      problem_ = fmt::format("JSON object has more than {} members", max_members_);
      ec = json::error::object_too_large;
      return false;
    }
    stack_.push_key(s);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    if (!Value(ec)) return false;
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    if (!Value(ec)) return false;
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code& ec) {
    if (!Value(ec)) return false;
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code& ec) {
    if (!Value(ec)) return false;
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code& ec) {
    if (!Value(ec)) return false;
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Level {
    bool is_array;
    std::size_t count;
  };

  // A value inside an array counts as one of its elements.
  bool Value(json::error_code& ec) {
    // A value inside an object was already counted by its key, and a top-level value has no
    // container to count in.
    if (open_.empty() || !open_.back().is_array) return true;
    if (++open_.back().count > max_elements_) {
      problem_ = fmt::format("JSON array has more than {} elements", max_elements_);
      ec = json::error::array_too_large;
      return false;
    }
    return true;
  }
  bool Open(bool is_array, json::error_code& ec) {
    // The new container must count as an element of its parent before its own level is pushed, or
    // it would be counted in itself. For [[1,2]] the outer count ends at 1 and the inner at 2.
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
  json::value_stack stack_;
};

}  // namespace

std::expected<json::value, std::string> ParseJSONBody(std::string_view text,
                                                      std::size_t max_members,
                                                      std::size_t max_elements) {
  json::basic_parser<CountingBuilder> parser(json::parse_options{}, max_members, max_elements);
  json::error_code ec;
  // The false says that no more input follows, so a document cut short is an error and not a
  // pause.
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  // write_some stops without an error after one complete value, so in "{} x" the leftover shows
  // only as read < text.size().
  if (!ec && read < text.size()) ec = json::error::extra_data;
  if (ec) {
    if (const auto& problem = parser.handler().Problem()) return std::unexpected(*problem);
    return std::unexpected(fmt::format("failed to decode request body: {}", ec.message()));
  }
  return parser.handler().Release();
}

}  // namespace customer::http::detail
