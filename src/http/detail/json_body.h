#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace customer::http::detail {

// The value of a JSON body, built in one pass over `text` that also counts: an object with more
// than `max_members` members or an array with more than `max_elements` elements stops the read
// where the bound is passed, before the rest is built. The refusal is the reason, as the
// request's answer states it.
[[nodiscard]] std::expected<boost::json::value, std::string> ParseJSONBody(
    std::string_view text, std::size_t max_members, std::size_t max_elements);

}  // namespace customer::http::detail
