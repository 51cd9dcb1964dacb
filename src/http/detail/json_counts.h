#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace customer::http::detail {

// Why `text` holds a JSON object with more than `max_members` members or an array with more
// than `max_elements` elements, found while reading it, before any value is built; nothing
// when it stays within both. Text that is not JSON passes here (the real parse says why).
[[nodiscard]] std::optional<std::string> CheckJSONCounts(std::string_view text,
                                                         std::size_t max_members,
                                                         std::size_t max_elements);

}  // namespace customer::http::detail
