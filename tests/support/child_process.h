#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace customer::testing {

// A program started by a test, with its output captured to files. The child gets exactly the
// environment given (nothing inherited) and is killed if the test forgets it.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& workdir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signo) const;
  // Exit status once the child ended by itself, or nothing after the timeout; -signo when a
  // signal ended it.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Waits until standard output or standard error holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;
  [[nodiscard]] pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

}  // namespace customer::testing
