// Any text as a .env file. A file that reads gives valid variable names, and its entries,
// written back double-quoted with escapes, read as the same entries: what the reader accepts
// it reads one way only.

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/dotenv.h"
#include "fuzz/fuzz_check.h"

namespace {

// The reader takes a path; an in-memory file gives it one without touching the disk.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("dotenv-fuzz", 0)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  const std::string& Holding(std::string_view text) {
    FUZZ_CHECK(::ftruncate(fd_, 0) == 0, "cannot truncate the memory file");
    FUZZ_CHECK(::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
               "cannot write the memory file");
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

bool ValidName(std::string_view key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front()))) return false;
  for (const char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = customer::config::ReadDotenv(file.Holding(text));
  if (!entries) return 0;
  std::string written;
  for (const auto& [key, value] : *entries) {
    FUZZ_CHECK(ValidName(key), "an invalid variable name was read");
    written += key + "=" + Quoted(value) + "\n";
  }
  auto again = customer::config::ReadDotenv(file.Holding(written));
  FUZZ_CHECK(again.has_value(), "entries written back do not read");
  FUZZ_CHECK(*again == *entries, "entries written back read different");
  return 0;
}
