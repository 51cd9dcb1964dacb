/*
 * Relays MongoDB wire-protocol messages between clients and an upstream server and can hold back
 * one chosen reply. An acceptor thread opens an upstream connection for each client and starts two
 * pumps, one per direction. The request pump looks for the armed needles and notes the id of the
 * matching request; the reply pump drops the message that answers that id. State carries what the
 * threads share, and its mutex guards the armed needles, the noted ids and the lists of pumps and
 * sockets.
 */
#include "support/reply_dropper.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace customer::testing {

struct ReplyDropper::State {
  std::string host;
  int upstream_port = 0;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  std::mutex mutex;
  std::optional<std::vector<std::string>> armed;  // guarded by mutex
  std::set<std::int32_t> to_drop;                 // request ids, guarded by mutex
  std::vector<std::thread> pumps;                 // guarded by mutex
  std::vector<int> sockets;                       // guarded by mutex
  std::atomic<int> dropped{0};

  void Accept();
  void Serve(int client);
};

namespace {

// The wire protocol's message header: length, request id, the id it answers, operation.
constexpr std::size_t kHeader = 16;

// The bytes are copied out because the offset need not be aligned for an integer; the protocol's
// numbers are little-endian.
std::int32_t Int32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return static_cast<std::int32_t>(le32toh(value));
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a closed peer an error here instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads whole messages from `from` and hands each to `pass`, which says whether it goes on to
// `to`; ends when either side closes.
template <typename Pass>
void Pump(int from, int to, Pass&& pass) {
  std::string pending;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    // One read may hold several messages or a piece of one. With 40 bytes pending and a first
    // length of 30, one message is handed on and 10 bytes stay; that is less than a header, so the
    // loop reads again.
    while (pending.size() >= kHeader) {
      const auto length = static_cast<std::size_t>(Int32At(pending, 0));
      // The length counts the header too, so less than 16 is no message; a zero would erase
      // nothing and keep this loop turning forever.
      if (length < kHeader) return;
      if (pending.size() < length) break;
      std::string message = pending.substr(0, length);
      pending.erase(0, length);
      if (pass(message) && !SendAll(to, message.data(), message.size())) return;
    }
  }
  ::shutdown(to, SHUT_RDWR);
  ::shutdown(from, SHUT_RDWR);
}

}  // namespace

void ReplyDropper::State::Accept() {
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    // The timeout lets the thread see `stopping` within about 100 ms even when no client connects;
    // a bare accept would block the join in the destructor.
    const int ready = ::poll(&p, 1, 100);
    if (stopping) return;
    if (ready <= 0) continue;
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    Serve(client);
  }
}

void ReplyDropper::State::Serve(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  std::lock_guard lock(mutex);
  sockets.push_back(client);
  sockets.push_back(server);
  // The new thread may start at once, but its first message waits at the mutex until Serve has
  // released it.
  pumps.emplace_back([this, client, server] {
    Pump(client, server, [this](const std::string& message) {
      std::lock_guard lock(mutex);
      if (!armed) return true;
      // An empty list of needles matches any message, so arming with none picks the very next
      // request.
      const bool all = std::all_of(armed->begin(), armed->end(), [&](const std::string& needle) {
        return message.find(needle) != std::string::npos;
      });
      if (all) {
        // The id is noted before the request is sent on, so the reply cannot overtake it.
        // Disarming here limits the loss to one reply per Arm.
        to_drop.insert(Int32At(message, 4));
        armed.reset();
      }
      return true;
    });
  });
  pumps.emplace_back([this, client, server] {
    Pump(server, client, [this](const std::string& message) {
      std::lock_guard lock(mutex);
      // Bytes 8 to 11 of a reply name the request it answers. The erase both tests for the id and
      // forgets it.
      if (to_drop.erase(Int32At(message, 8)) > 0) {
        ++dropped;
        return false;
      }
      return true;
    });
  });
}

ReplyDropper::ReplyDropper(std::string upstream_host, int upstream_port)
    : state_(std::make_shared<State>()) {
  // inet_pton reads numeric addresses only, so this one name is translated; another host has to be
  // given as dotted IPv4.
  state_->host = upstream_host == "localhost" ? "127.0.0.1" : std::move(upstream_host);
  state_->upstream_port = upstream_port;
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(state_->listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays 0, which lets the system pick a free one; getsockname reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 64) != 0) {
    ::close(state_->listener);
    throw std::runtime_error("reply dropper: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length);
  state_->port = ntohs(address.sin_port);
  state_->acceptor = std::thread([state = state_.get()] { state->Accept(); });
}

ReplyDropper::~ReplyDropper() {
  // The order matters. Joining the acceptor first means no new pumps appear; shutdown then wakes
  // those blocked in recv. They are joined outside the lock, since a pump may need the mutex to
  // finish, and descriptors are closed last, so no running pump can meet a reused number.
  state_->stopping = true;
  state_->acceptor.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(state_->mutex);
    for (const int fd : state_->sockets) ::shutdown(fd, SHUT_RDWR);
    pumps = std::move(state_->pumps);
  }
  for (auto& pump : pumps) pump.join();
  std::lock_guard lock(state_->mutex);
  for (const int fd : state_->sockets) ::close(fd);
  ::close(state_->listener);
}

int ReplyDropper::Port() const { return state_->port; }

// Needles that have not matched yet are replaced, not added to.
void ReplyDropper::Arm(std::vector<std::string> needles) {
  std::lock_guard lock(state_->mutex);
  state_->armed = std::move(needles);
}

int ReplyDropper::Dropped() const { return state_->dropped; }

}  // namespace customer::testing
