/*
 * Checks that QuoteList prints strings in brackets, quoted and separated by spaces, using ASCII
 * alone.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace customer::core {
namespace {

TEST(QuoteListTest, PrintsBracketedQuotedASCII) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[]"},
      {{"localhost:9092"}, R"(["localhost:9092"])"},
      {{"a:1", "b:2"}, R"(["a:1" "b:2"])"},
      {{"кафка:9092"}, R"(["\u043a\u0430\u0444\u043a\u0430:9092"])"},
      {{"q\"uote\\"}, R"(["q\"uote\\"])"},
      {{"tab\there\n"}, R"(["tab\there\n"])"},
      {{"\x01"}, R"(["\x01"])"},
      {{"\xff"}, R"(["\xff"])"},
      {{"\xF0\x9F\x98\x80"}, R"(["\U0001f600"])"},
  };
  // Characters past U+FFFF take eight hex digits, other non-ASCII ones four; the invalid byte 0xff
  // stays a two-digit byte escape.
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(QuoteList(input), expected);
  }
}

}  // namespace
}  // namespace customer::core
