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
// every answer closes its connection. Handlers must return before the server is destroyed.
class StubHTTPServer {
 public:
  struct Request {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit StubHTTPServer(Handler handler);
  ~StubHTTPServer();
  StubHTTPServer(const StubHTTPServer&) = delete;
  StubHTTPServer& operator=(const StubHTTPServer&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string BaseURL() const;
  [[nodiscard]] int Port() const;
  // Every request received so far, in order of arrival.
  [[nodiscard]] std::vector<Request> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace customer::testing
