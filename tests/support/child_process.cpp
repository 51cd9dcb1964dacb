/*
 * Runs a program as a child process with its output sent to two files, and lets a test signal it,
 * wait for its end or wait for a text. The constructor forks and execs; the other methods share
 * pid_ and status_. Only WaitExit records the status, and from then on Signal and the destructor
 * leave the pid alone. FreePort is independent of all this.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

namespace customer::testing {
namespace {

// A file that is missing or still empty gives an empty string, so output can be polled before the
// child has created its files.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& workdir) {
  std::filesystem::create_directories(workdir);
  static int counter = 0;
  // The pid and counter keep names distinct between test processes and between children of one
  // process, as in child_4711_0.out.
  const std::string stem = "child_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  out_path_ = workdir / (stem + ".out");
  err_path_ = workdir / (stem + ".err");

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child must see the default signal mask, whatever the test runner blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Both files are opened before chdir, because a relative workdir would no longer resolve
    // afterwards. A relative program path, by contrast, is looked up from workdir.
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stream buffers copied from the parent. A failed execve
    // also ends in 127.
    if (out < 0 || err < 0 || in < 0 || ::chdir(workdir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Waiting after the kill reaps the child, so no zombie is left.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::Signal(int signo) const {
  // Once reaped the pid may belong to another process.
  if (!status_) ::kill(pid_, signo);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return status_;
  (void)WaitFor(
      [this] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Exit code 3 gives 3, while death by SIGKILL gives -9.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
      },
      timeout, std::chrono::milliseconds(20));
  return status_;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        // The whole output is searched on each poll, so text printed before the call counts too.
        return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos;
      },
      timeout, std::chrono::milliseconds(50));
}

std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back. Closing the socket ends the
  // reservation.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace customer::testing
