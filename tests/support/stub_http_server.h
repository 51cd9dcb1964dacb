#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace customer::testing {

// A real HTTP/1.1 server on 127.0.0.1 (a free port) whose answers a test scripts. Each
// connection gets a thread of its own, so a handler may block without stopping the others;
// every answer closes its connection unless the server keeps connections alive. Handlers must
// return before the server is destroyed, which closes every connection still open.
class StubHTTPServer {
 public:
  struct Request {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int connection = 0;  // which connection carried it: 1 for the first accepted, and so on
  };
  struct Reply {
    int status = 200;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Handler = std::function<Reply(const Request&)>;

  struct Options {
    bool keep_alive = false;  // answer on and keep the connection while the client asks to
    int port = 0;             // 0 picks a free one
  };

  explicit StubHTTPServer(Handler handler) : StubHTTPServer(std::move(handler), Options{}) {}
  StubHTTPServer(Handler handler, Options options);
  ~StubHTTPServer();
  StubHTTPServer(const StubHTTPServer&) = delete;
  StubHTTPServer& operator=(const StubHTTPServer&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string BaseURL() const;
  [[nodiscard]] int Port() const;
  // Every request received so far, in order of arrival.
  [[nodiscard]] std::vector<Request> Requests() const;
  // How many connections were accepted so far.
  [[nodiscard]] int Connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace customer::testing
