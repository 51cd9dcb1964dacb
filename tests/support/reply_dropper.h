#pragma once

#include <memory>
#include <string>
#include <vector>

namespace customer::testing {

// A TCP proxy on 127.0.0.1 (a free port) in front of a MongoDB wire-protocol server that can
// lose one reply: once armed, the first request whose bytes hold every one of `needles` is
// passed on to the server, and the server's reply to it is dropped, as a network that fails
// between the two does. The client sees its request go out and no answer come back; the
// server did the work. Each connection gets two threads of its own.
class ReplyDropper {
 public:
  ReplyDropper(std::string upstream_host, int upstream_port);
  ~ReplyDropper();
  ReplyDropper(const ReplyDropper&) = delete;
  ReplyDropper& operator=(const ReplyDropper&) = delete;

  [[nodiscard]] int Port() const;
  // Drops the reply to the next request holding all of `needles` (once).
  void Arm(std::vector<std::string> needles);
  // Replies dropped so far.
  [[nodiscard]] int Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace customer::testing
