/*
 * Splits a raw request path into segments and compares them with literals, decoding escapes only
 * after the split, so "%2F" inside a segment never separates two.
 */
#include "http/detail/path.h"

#include <fmt/format.h>

#include "core/format.h"

namespace customer::http::detail {

// The segments are views into `path`, whose text must outlive them. Empty ones are kept: "/a/"
// gives {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::expected<std::string, std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // -1 also stands for a digit beyond the end, so "%4" is refused like "%zz".
    const int high = i + 1 < text.size() ? core::HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? core::HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return std::unexpected(fmt::format(
          "invalid URL escape \"{}\"", text.substr(i, std::min<std::size_t>(3, text.size() - i))));
    }
    // "%2F" gives 2 * 16 + 15 = 47, the '/' character.
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

bool SegmentEquals(std::string_view raw_segment, std::string_view literal) {
  if (raw_segment == literal) return true;
  if (raw_segment.find('%') == std::string_view::npos) return false;
  auto decoded = PercentDecode(raw_segment);
  return decoded && *decoded == literal;
}

}  // namespace customer::http::detail
