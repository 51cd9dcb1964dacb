/*
 * Turns text into a quoted, printable ASCII form. Bytes are decoded as UTF-8 one sequence at a
 * time, and the result is copied, given a short escape or written in hex. Bytes that do not decode
 * still appear in the output, one escape per byte.
 */
#include "core/format.h"

#include <fmt/format.h>

#include <cstdint>

namespace customer::core {
namespace {

// Decodes one UTF-8 sequence at `pos`; returns false for an invalid one.
bool DecodeRune(std::string_view s, std::size_t& pos, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  int len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    ++pos;
    return true;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text is invalid. `pos` moves only on success.
  if (pos + len > s.size()) return false;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  rune = value;
  pos += len;
  return true;
}

}  // namespace

std::string QuoteASCII(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t rune = 0;
    const std::size_t start = pos;
    if (!DecodeRune(text, pos, rune)) {
      // One byte is escaped and decoding resumes at the next: E2 82 at the end of the text gives
      // \xe2\x82.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
      pos = start + 1;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        // Goes to the next rune, past the numeric escapes below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (rune >= 0x20 && rune < 0x7F) {
      out.push_back(static_cast<char>(rune));
    } else if (rune < 0x80) {
      // Control characters without a short escape, and 0x7F: 0x1B becomes \x1b.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
    } else if (rune < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += QuoteASCII(texts[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace customer::core
