// The REST edge tried as an attacker and as a careless client would, over real sockets against
// the running service: endless chunk lines and trailers, header and parameter floods,
// connection caps and Transfer-Encoding variants.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/service_stack.h"
#include "support/wait.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Stack = testing::ServiceStack;

// A plain loopback connection that writes and reads raw bytes, for requests no client
// library would send. Writing never raises SIGPIPE.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool Connected() const { return connected_; }

  // False once the peer no longer takes data.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whatever arrived so far, without waiting; false once the peer closed or reset.
  bool Poll() {
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return false;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // Reads until one whole answer (headers and Content-Length body) arrived, the peer closed,
  // or the time is up. Returns everything received.
  const std::string& ReadAnswer(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!HasWholeAnswer() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (!Poll()) break;
    }
    return received_;
  }

  // True when the peer has closed the connection (reading gives end of stream or a reset).
  bool ClosedByPeer(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (!Poll()) return true;
    }
    return false;
  }

  [[nodiscard]] const std::string& Received() const { return received_; }
  void Forget() { received_.clear(); }

  // Sends `head`, then `filler` over and over (at most `limit` bytes in all) until the
  // service answers or stops taking data. Gives what it answered.
  std::string FloodUntilAnswered(std::string_view head, std::string_view filler,
                                 std::size_t limit) {
    if (!Send(head)) return ReadAnswer();
    std::string block;
    while (block.size() < (64u << 10)) block.append(filler);
    for (std::size_t sent = 0; sent < limit; sent += block.size()) {
      if (!Poll() || !received_.empty()) break;
      if (!Send(block)) break;
    }
    return ReadAnswer();
  }

  [[nodiscard]] static int StatusOf(std::string_view answer) {
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
    return std::stoi(std::string(answer.substr(9, 3)));
  }

  [[nodiscard]] static std::string BodyOf(std::string_view answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
  }

 private:
  [[nodiscard]] bool HasWholeAnswer() const {
    const auto end = received_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string headers = received_.substr(0, end);
    for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto length_at = headers.find("content-length:");
    if (length_at == std::string::npos) return true;
    const std::size_t length = std::stoul(headers.substr(length_at + 15));
    return received_.size() >= end + 4 + length;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Resident memory of a process from /proc, in KiB: the current figure and the peak.
struct Memory {
  std::int64_t resident_kib = 0;
  std::int64_t peak_kib = 0;
};

Memory MemoryOf(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) memory.resident_kib = std::stoll(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.peak_kib = std::stoll(line.substr(6));
  }
  return memory;
}

std::string Request(std::string_view method, std::string_view target, const std::string& token,
                    const std::vector<std::string>& headers = {},
                    std::string_view version = "1.1") {
  std::string text = fmt::format("{} {} HTTP/{}\r\nHost: 127.0.0.1\r\n", method, target, version);
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  text += "\r\n";
  return text;
}

class EdgeLimitsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(2); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  static Stack* stack_;
};
Stack* EdgeLimitsE2E::stack_ = nullptr;

struct FloodCase {
  const char* name;
  std::string head;
  std::string filler;
};

// Several connections at once each send framing that never ends. Each is answered 400 and
// closed, and the service's resident memory grows by far less than what was sent.
TEST_F(EdgeLimitsE2E, EndlessChunkLinesAndTrailersAreCutShort) {
  const auto token = stack_->Token("user-00");
  const std::vector<std::string> chunked = {"Transfer-Encoding: chunked",
                                            "Content-Type: application/json"};
  const FloodCase cases[] = {
      {"chunk_extension", Request("POST", "/account", token, chunked) + "1;a=", "a"},
      {"chunk_size", Request("POST", "/account", token, chunked), "0"},
      {"trailer", Request("POST", "/account", token, chunked) + "0\r\nX-Trailer: ", "t"},
      {"many_trailers", Request("POST", "/account", token, chunked) + "0\r\n", "X-T: t\r\n"},
  };
  constexpr int kConnectionsPerCase = 4;
  constexpr std::size_t kSendLimit = 32u << 20;
  constexpr std::int64_t kGrowthBoundKiB = 64 << 10;

  const Memory before = MemoryOf(stack_->Pid());
  ASSERT_GT(before.resident_kib, 0);
  std::vector<std::string> answers(std::size(cases) * kConnectionsPerCase);
  std::vector<std::thread> attackers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    attackers.emplace_back([&, i] {
      const auto& c = cases[i / kConnectionsPerCase];
      RawConnection connection(stack_->Port());
      if (!connection.Connected()) return;
      answers[i] = connection.FloodUntilAnswered(c.head, c.filler, kSendLimit);
    });
  }
  for (auto& attacker : attackers) attacker.join();
  const Memory after = MemoryOf(stack_->Pid());

  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i / kConnectionsPerCase].name);
    EXPECT_EQ(RawConnection::StatusOf(answers[i]), 400) << answers[i].substr(0, 200);
    EXPECT_THAT(answers[i], HasSubstr("Connection: close"));
  }
  EXPECT_LT(after.peak_kib - before.resident_kib, kGrowthBoundKiB)
      << "resident before " << before.resident_kib << " KiB, peak after " << after.peak_kib
      << " KiB";
  // The service goes on serving.
  EXPECT_EQ(stack_->Call("GET", "/currencies").status, 200);
}

TEST_F(EdgeLimitsE2E, HeaderAndParameterFloodsAreRefusedEarly) {
  const auto token = stack_->Token("user-00");
  {
    // A megabyte of empty headers: refused once the header count passes its cap.
    RawConnection connection(stack_->Port());
    ASSERT_TRUE(connection.Connected());
    std::string head = "GET /account HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const auto answer = connection.FloodUntilAnswered(head, "X:\r\n", (1u << 20) - 1024);
    EXPECT_EQ(RawConnection::StatusOf(answer), 431) << answer.substr(0, 200);
    EXPECT_TRUE(connection.ClosedByPeer());
  }
  {
    // A query of "a&a&a..." just under the header limit: refused before it is split.
    RawConnection connection(stack_->Port());
    ASSERT_TRUE(connection.Connected());
    std::string target = "/currencies?a";
    while (target.size() < (1u << 20) - 4096) target += "&a";
    ASSERT_TRUE(connection.Send(Request("GET", target, {})));
    const auto answer = connection.ReadAnswer();
    EXPECT_EQ(RawConnection::StatusOf(answer), 400) << answer.substr(0, 200);
    EXPECT_EQ(boost::json::parse(RawConnection::BodyOf(answer)),
              boost::json::parse(R"({"message":"too many query parameters"})"));
    // The refusal is an ordinary answer: the connection goes on.
    connection.Forget();
    ASSERT_TRUE(connection.Send(Request("GET", "/currencies", {})));
    EXPECT_EQ(RawConnection::StatusOf(connection.ReadAnswer()), 200);
  }
  {
    // At the caps themselves a request is served.
    RawConnection connection(stack_->Port());
    ASSERT_TRUE(connection.Connected());
    std::string target = "/currencies?a";
    for (int i = 1; i < 256; ++i) target += "&a";
    std::vector<std::string> headers;
    for (int i = 0; i < 255; ++i) headers.push_back(fmt::format("X-Filler-{}: x", i));
    ASSERT_TRUE(connection.Send(Request("GET", target, {}, headers)));  // Host is the 256th
    EXPECT_EQ(RawConnection::StatusOf(connection.ReadAnswer()), 200) << connection.Received();
  }
}

struct EncodingCase {
  const char* name;
  std::string version;
  std::vector<std::string> headers;
  std::string body;
};

// Only exactly "chunked" on HTTP/1.1 frames a body by chunks; anything else could be read
// differently by a proxy in front, so it is refused and nothing behind it is served.
TEST_F(EdgeLimitsE2E, TransferEncodingOtherThanChunkedIsRefused) {
  const auto manager = stack_->Token("manager", true);
  ASSERT_EQ(stack_->Call("PUT", "/currencies", manager, R"(["RUB"])").status, 200);
  // What a proxy that honours the header would take as a second request.
  const std::string smuggled = Request("PUT", "/currencies", manager,
                                       {"Content-Type: application/json", "Content-Length: 7"}) +
                               R"(["EUR"])";
  const std::string chunked_body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 7, R"(["USD"])");
  const EncodingCase cases[] = {
      {"chunked_then_identity", "1.1", {"Transfer-Encoding: chunked, identity"}, smuggled},
      {"gzip_with_length",
       "1.1",
       {"Transfer-Encoding: gzip", fmt::format("Content-Length: {}", smuggled.size())},
       smuggled},
      {"identity", "1.1", {"Transfer-Encoding: identity"}, smuggled},
      {"chunked_twice",
       "1.1",
       {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
       chunked_body + smuggled},
      {"http10_chunked", "1.0", {"Transfer-Encoding: chunked"}, chunked_body + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(stack_->Port());
    ASSERT_TRUE(connection.Connected());
    std::vector<std::string> headers = c.headers;
    headers.emplace_back("Content-Type: application/json");
    ASSERT_TRUE(
        connection.Send(Request("PUT", "/currencies", manager, headers, c.version) + c.body));
    const auto answer = connection.ReadAnswer();
    EXPECT_EQ(RawConnection::StatusOf(answer), 400) << answer.substr(0, 200);
    EXPECT_TRUE(connection.ClosedByPeer());
    EXPECT_EQ(connection.Received().find("HTTP/1.", 5), std::string::npos)
        << "a second answer followed: " << connection.Received();
  }
  EXPECT_EQ(stack_->Call("GET", "/currencies").body, boost::json::parse(R"(["RUB"])"));

  // Exactly "chunked" on HTTP/1.1 is served.
  RawConnection connection(stack_->Port());
  ASSERT_TRUE(connection.Connected());
  ASSERT_TRUE(
      connection.Send(Request("PUT", "/currencies", manager,
                              {"Transfer-Encoding: chunked", "Content-Type: application/json"}) +
                      chunked_body));
  const auto answer = connection.ReadAnswer();
  EXPECT_EQ(RawConnection::StatusOf(answer), 200) << answer;
  EXPECT_EQ(stack_->Call("GET", "/currencies").body, boost::json::parse(R"(["USD"])"));
}

struct CapCase {
  const char* name;
  std::map<std::string, std::string> env;
  int cap;
};

// With N connections open and busy, the N+1-th is refused at once while the first N are still
// served; once one closes, a new one is admitted again.
TEST(ConnectionCapE2E, TheConnectionBeyondTheCapIsRefusedAndTheOthersServed) {
  const CapCase cases[] = {
      {"per_client", {{"HTTP_MAX_CONNECTIONS_PER_CLIENT", "4"}}, 4},
      {"total", {{"HTTP_MAX_CONNECTIONS", "3"}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack::Options options;
    options.users = 1;
    options.env = c.env;
    Stack stack(options);

    // Each connection is busy with a request whose head was read (the interim 100 says so)
    // and whose body is still to come, so none is idle and none makes room for another.
    const std::string body = R"(["USD"])";
    const std::string head = Request("PUT", "/currencies", stack.Token("manager", true),
                                     {"Content-Type: application/json", "Expect: 100-continue",
                                      fmt::format("Content-Length: {}", body.size())});
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < c.cap; ++i) {
      open.push_back(std::make_unique<RawConnection>(stack.Port()));
      ASSERT_TRUE(open.back()->Connected());
      ASSERT_TRUE(open.back()->Send(head));
      ASSERT_EQ(RawConnection::StatusOf(open.back()->ReadAnswer()), 100);
      open.back()->Forget();
    }

    for (int attempt = 0; attempt < 3; ++attempt) {
      RawConnection refused(stack.Port());
      ASSERT_TRUE(refused.Connected());
      (void)refused.Send(Request("GET", "/currencies", {}));
      EXPECT_TRUE(refused.ClosedByPeer());
      // When the refusal got through before the connection closed, it reads 503.
      const auto& answer = refused.Received();
      if (!answer.empty()) EXPECT_EQ(RawConnection::StatusOf(answer), 503) << answer;
    }

    for (auto& connection : open) {
      ASSERT_TRUE(connection->Send(body));
      EXPECT_EQ(RawConnection::StatusOf(connection->ReadAnswer()), 200) << connection->Received();
      connection->Forget();
    }
    EXPECT_THAT(stack.Stderr(),
                HasSubstr("refused connection: too many open connections on <Listener> of <HTTP>"));

    open.pop_back();
    // The closed connection is counted out once the service has seen it go.
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          RawConnection again(stack.Port());
          return again.Connected() && again.Send(Request("GET", "/currencies", {})) &&
                 RawConnection::StatusOf(again.ReadAnswer(2s)) == 200;
        },
        10s, 100ms));
  }
}

// One JSON object of 200,000 members (3 MB) is refused while it is read: the service grows by
// little more than the body's bytes instead of building the whole object first.
TEST(JSONCountE2E, AHugeObjectIsRefusedWithoutBeingBuilt) {
  Stack stack(1);
  std::string body = R"({"from":1,"to":2)";
  for (int i = 0; i < 200'000; ++i) body += fmt::format(R"(,"k{}":1)", i);
  body += "}";
  ASSERT_GT(body.size(), 2u << 20);
  const Memory before = MemoryOf(stack.Pid());
  ASSERT_GT(before.resident_kib, 0);
  const auto answer = stack.Call("POST", "/history/ltv", stack.Token("user-00"), body,
                                 {{"Content-Type", "application/json"}});
  const Memory after = MemoryOf(stack.Pid());
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body,
            boost::json::parse(R"({"message":"request body has an error: JSON object has more )"
                               R"(than 10000 members"})"));
  // The body is held once as text (about 3 MB), and the read buffer around it; building the
  // object took some 30 MB.
  const std::int64_t growth_kib = after.peak_kib - before.resident_kib;
  std::printf("[ figure ] %zu-byte object of 200000 members: peak RSS growth %lld KiB\n",
              body.size(), static_cast<long long>(growth_kib));
  EXPECT_LT(growth_kib, std::int64_t(12) << 10);
}

// 200 connections from one address trickle their request heads (one byte every 500 ms), as a
// slow-header flood does, while a normal client on the same address keeps asking. The flood
// holds no slot for long (the longest idle connection makes room for a newcomer, and a head
// must arrive within its deadline), so every normal request is answered, at most after one
// retry of a connection closed before its head was read.
TEST(SlowClientE2E, ASlowHeaderFloodFromOneAddressDoesNotLockOutItsNeighbours) {
  Stack::Options options;
  options.users = 1;
  Stack stack(options);
  constexpr int kFlood = 200;
  constexpr auto kFloodTime = 12s;  // past the 10 s head deadline
  const std::string line = "GET /currencies HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

  std::atomic<bool> done{false};
  std::atomic<int> reconnects{0};
  std::atomic<bool> opened{false};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawConnection>> connections(kFlood);
    const auto open = [&](std::unique_ptr<RawConnection>& slot) {
      slot = std::make_unique<RawConnection>(stack.Port());
      if (slot->Connected()) (void)slot->Send(line);
    };
    for (auto& connection : connections) open(connection);
    opened = true;
    auto next_byte = std::chrono::steady_clock::now();
    while (!done) {
      const bool trickle = std::chrono::steady_clock::now() >= next_byte;
      if (trickle) next_byte += 500ms;
      for (auto& connection : connections) {
        // A closed connection comes back at once, as an attacker's would.
        if (!connection->Connected() || !connection->Poll() ||
            (trickle && !connection->Send("a"))) {
          ++reconnects;
          open(connection);
        }
      }
      std::this_thread::sleep_for(20ms);  // the flood's own pace
    }
  });

  int answered = 0;
  int asked = 0;
  std::vector<double> latencies_ms;
  const auto end = std::chrono::steady_clock::now() + kFloodTime;
  // The flood fills the address's slots before the normal client starts asking.
  ASSERT_TRUE(testing::WaitFor([&opened] { return opened.load(); }, 30s));
  int retried = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto started = std::chrono::steady_clock::now();
    ++asked;
    // A fresh connection may be closed to make room before its head is read; it then ends
    // without any answer, and a client retries an idempotent request once, as HTTP clients do.
    for (int attempt = 0; attempt < 2; ++attempt) {
      RawConnection client(stack.Port());
      if (!client.Connected() || !client.Send(Request("GET", "/currencies", {}))) continue;
      const std::string& got = client.ReadAnswer(5s);
      if (RawConnection::StatusOf(got) == 200) {
        ++answered;
        break;
      }
      if (!got.empty()) break;  // an answer other than 200: no retry
      ++retried;
    }
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    std::this_thread::sleep_for(100ms);  // the normal client's own pace
  }
  done = true;
  flood.join();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::printf(
      "[ figure ] slow-header flood of %d connections from one address for 12 s: %d of %d "
      "normal requests answered 200 (%d retried once); latency p50 %.1f ms, max %.1f ms; %d "
      "flood reconnects\n",
      kFlood, answered, asked, retried, latencies_ms[latencies_ms.size() / 2], latencies_ms.back(),
      reconnects.load());
  EXPECT_GT(asked, 20);
  EXPECT_EQ(answered, asked);
  EXPECT_GT(reconnects.load(), 0) << "the flood never lost a slot";
}

}  // namespace
}  // namespace customer
