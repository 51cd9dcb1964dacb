/*
 * Parses a KEY=VALUE file and copies its entries into the process environment in two stages.
 * ReadDotenv goes line by line, checks the name with ValidKey, passes the text after the first
 * equals sign to ParseValue and collects the pairs in file order. LoadDotenv touches the
 * environment only once that whole list has come back without an error.
 */
#include "config/dotenv.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace customer::config {
namespace {

// The empty test comes first because front() needs a character. A.1 passes, 1A does not. isalnum
// and isdigit are undefined for negative values, hence the casts.
bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(key.front()));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // getline leaves the carriage return of a CRLF file at the end of the line, so it is dropped
  // here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

core::Result<std::string> ParseValue(std::string_view raw, int line_no) {
  raw = Trim(raw);
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  if (quote == '\'' || quote == '"') {
    std::string value;
    std::size_t i = 1;
    for (; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == quote) break;
      // Escapes count only inside double quotes, and a backslash before any other character yields
      // that character, so an escaped quote does not close the value.
      if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
        const char next = raw[++i];
        switch (next) {
          case 'n':
            value.push_back('\n');
            break;
          case 't':
            value.push_back('\t');
            break;
          case 'r':
            value.push_back('\r');
            break;
          default:
            value.push_back(next);
        }
        continue;
      }
      value.push_back(c);
    }
    if (i >= raw.size()) {
      return core::Fail(fmt::format("line {}: unterminated quoted value", line_no),
                        core::ErrInvalidArgs);
    }
    std::string_view rest = Trim(raw.substr(i + 1));
    if (!rest.empty() && rest.front() != '#') {
      return core::Fail(fmt::format("line {}: unexpected text after quoted value", line_no),
                        core::ErrInvalidArgs);
    }
    return value;
  }
  // The space is part of the mark: a#b #c gives a#b.
  const auto comment = raw.find(" #");
  if (comment != std::string_view::npos) raw = Trim(raw.substr(0, comment));
  return std::string(raw);
}

}  // namespace

core::Result<std::vector<std::pair<std::string, std::string>>> ReadDotenv(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return core::Fail(fmt::format("open {}: {}", path, std::strerror(errno)),
                      core::ErrInternalError);
  }
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::string_view view = Trim(line);
    if (view.empty() || view.front() == '#') continue;
    if (view.starts_with("export ")) view = Trim(view.substr(7));
    const auto eq = view.find('=');
    if (eq == std::string_view::npos) {
      return core::Fail(fmt::format("{}: line {}: expected KEY=VALUE", path, line_no),
                        core::ErrInvalidArgs);
    }
    const std::string_view key = Trim(view.substr(0, eq));
    if (!ValidKey(key)) {
      return core::Fail(fmt::format("{}: line {}: invalid variable name", path, line_no),
                        core::ErrInvalidArgs);
    }
    auto value = ParseValue(view.substr(eq + 1), line_no);
    if (!value) return std::unexpected(value.error().Wrap(path));
    entries.emplace_back(std::string(key), std::move(*value));
  }
  // The loop ends at end of file as well as on a read error; bad() tells the second.
  if (in.bad()) {
    return core::Fail(fmt::format("read {}: {}", path, std::strerror(errno)),
                      core::ErrInternalError);
  }
  return entries;
}

core::Status LoadDotenv(const std::string& path) {
  auto entries = ReadDotenv(path);
  if (!entries) return std::unexpected(entries.error());
  // A key repeated in the file keeps its first value, since the second round finds it already set.
  // setenv must not race with getenv in another thread, so load before such threads start.
  for (const auto& [key, value] : *entries) {
    // Variables given by the caller always win over the file.
    if (std::getenv(key.c_str()) != nullptr) continue;
    if (::setenv(key.c_str(), value.c_str(), 0) != 0) {
      return core::Fail(fmt::format("setenv {}: {}", key, std::strerror(errno)),
                        core::ErrInternalError);
    }
  }
  return {};
}

}  // namespace customer::config
