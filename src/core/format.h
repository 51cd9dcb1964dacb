#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace customer::core {

// True when the text is empty or holds only white space (space, tab, line and page breaks).
[[nodiscard]] inline bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// A text in double quotes with every non-ASCII character escaped, as Go's "%+q" prints it.
[[nodiscard]] std::string QuoteASCII(std::string_view text);
// A list of texts in square brackets, each quoted as above, separated by single spaces.
[[nodiscard]] std::string QuoteList(const std::vector<std::string>& texts);

}  // namespace customer::core
