#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace customer::http {

using Handler = std::function<HandlerResult(Request& request)>;

// Method and path to handler. Paths are literal segments and ":name" parameters
// ("/account/:userId"). Routes are added during start-up, before the server serves;
// lookups afterwards only read.
class Router {
 public:
  enum class Miss { kNotFound, kMethodNotAllowed };

  struct Match {
    const Handler* handler = nullptr;
    Request::Pairs params;  // raw (still percent-encoded) path parameters
  };

  void Add(std::string method, std::string_view path, Handler handler);

  [[nodiscard]] std::expected<Match, Miss> Find(std::string_view method,
                                                std::string_view raw_path) const;
  [[nodiscard]] std::size_t Size() const { return routes_.size(); }

  struct Route {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, bool>> segments;  // text, is parameter
    Handler handler;
  };
  [[nodiscard]] const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace customer::http
