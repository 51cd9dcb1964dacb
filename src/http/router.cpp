/*
 * Matches a method and a raw path against a table of routes. Add cuts each route's path into
 * segments once; Find cuts the request path the same way, keeps the matching route with the most
 * literal segments and copies out its parameters. A failed lookup tells an unknown path from a
 * known path with another method.
 */
#include "http/router.h"

#include "http/detail/path.h"

namespace customer::http {

void Router::Add(std::string method, std::string_view path, Handler handler) {
  Route route{std::move(method), std::string(path), {}, std::move(handler)};
  for (std::string_view segment : detail::SplitPath(path)) {
    // A lone ":" has no name, so it is kept as a literal.
    if (segment.size() > 1 && segment.front() == ':') {
      route.segments.emplace_back(std::string(segment.substr(1)), true);
    } else {
      route.segments.emplace_back(std::string(segment), false);
    }
  }
  routes_.push_back(std::move(route));
}

std::expected<Router::Match, Router::Miss> Router::Find(std::string_view method,
                                                        std::string_view raw_path) const {
  const auto segments = detail::SplitPath(raw_path);
  const Route* best = nullptr;
  std::size_t best_literals = 0;
  bool path_known = false;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::size_t literals = 0;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const auto& [text, is_param] = route.segments[i];
      if (is_param) {
        matches = !segments[i].empty();
      } else {
        matches = detail::SegmentEquals(segments[i], text);
        ++literals;
      }
    }
    if (!matches) continue;
    // Set before the method test, so a path that exists only under other methods gives
    // kMethodNotAllowed.
    path_known = true;
    if (route.method != method) continue;
    // The route with more literal segments is the closer match.
    if (best == nullptr || literals > best_literals) {
      // "/account/me" beats "/account/:userId" by one literal; at equal counts the route added
      // first stays.
      best = &route;
      best_literals = literals;
    }
  }
  if (best == nullptr)
    return std::unexpected(path_known ? Miss::kMethodNotAllowed : Miss::kNotFound);
  Match match;
  // Points into routes_, so a later Add that grows the vector would leave it dangling.
  match.handler = &best->handler;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].second)
      match.params.emplace_back(best->segments[i].first, std::string(segments[i]));
  }
  return match;
}

}  // namespace customer::http
