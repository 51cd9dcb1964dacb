#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace customer::config {

// Reads a file of KEY=VALUE lines: blank lines and "#" comments are skipped, an optional
// "export " prefix is allowed, values may be single-quoted (literal) or double-quoted
// (\n, \t, \", \\ escapes), and an unquoted value ends at " #". Any malformed line fails
// the whole file so a half-read file never reaches the environment.
[[nodiscard]] core::Result<std::vector<std::pair<std::string, std::string>>> ReadDotenv(
    const std::string& path);

// Puts the file's keys into the process environment unless already present there.
[[nodiscard]] core::Status LoadDotenv(const std::string& path);

}  // namespace customer::config
