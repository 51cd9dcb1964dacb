#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace customer::core {

// True when the text is empty or holds only white space (space, tab, line and page breaks).
[[nodiscard]] inline bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The value of one hexadecimal digit of either case, or -1 for any other character.
[[nodiscard]] constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text in double quotes with every non-ASCII character escaped, as Go's "%+q" prints it.
[[nodiscard]] std::string QuoteASCII(std::string_view text);
// A list of texts in square brackets, each quoted as above, separated by single spaces.
[[nodiscard]] std::string QuoteList(const std::vector<std::string>& texts);

}  // namespace customer::core
