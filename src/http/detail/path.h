#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace customer::http::detail {

// The segments of a path after its leading slash: "/a/b" gives {"a", "b"}, "/" gives {""}.
[[nodiscard]] std::vector<std::string_view> SplitPath(std::string_view path);

// Decodes %XX escapes (a '+' stays a '+'); the error names the malformed escape.
[[nodiscard]] std::expected<std::string, std::string> PercentDecode(std::string_view text);

// A segment compared with a literal: by its decoded form when it decodes, else as written.
[[nodiscard]] bool SegmentEquals(std::string_view raw_segment, std::string_view literal);

}  // namespace customer::http::detail
