#include "http/detail/header_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace customer::http::detail {
namespace {

TEST(EqualsIgnoreCaseTest, ComparesAsciiLettersWithoutCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"Transfer-Encoding", "transfer-encoding", true},
      {"chunkeD", "chunked", true},
      {"chunked", "chunke", false},
      {"chunked", "chunkex", false},
      {"", "", true},
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
      {"[", "{", false},                // neighbours of the letters do not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
  }
}

TEST(OriginFormTest, KeepsThePathOfAnAbsoluteTarget) {
  struct Case {
    std::string_view target;
    std::string_view origin;
  };
  const Case cases[] = {
      {"/account?x=1", "/account?x=1"},
      {"http://host/account?x=1", "/account?x=1"},
      {"HTTPS://host", "/"},
      {"hTtp://host?page=2", "?page=2"},
      // The scheme ending the target, with a case difference: the input that made the old
      // comparison read past the end of the target.
      {"hTtp://", "/"},
      {"ftp://host/a", "ftp://host/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A copy of exactly the target's bytes, so a read past its end leaves the allocation.
    const std::string bytes(c.target);
    EXPECT_EQ(OriginForm(std::string_view(bytes.data(), bytes.size())), c.origin);
  }
}

}  // namespace
}  // namespace customer::http::detail
