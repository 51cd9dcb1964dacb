#include "app/books_route.h"

#include <boost/json.hpp>
#include <chrono>

namespace customer::app {
namespace {

// A user id longer than any the service stores is refused before it reaches the database.
constexpr std::size_t kMaxUserID = 255;
// The check runs on the listener's one thread, next to the probes.
constexpr std::chrono::seconds kCheckTimeout{5};

std::pair<int, std::string> Answer(int status, boost::json::value body) {
  return {status, boost::json::serialize(body)};
}

}  // namespace

admin::AdminRoute BooksRoute(std::shared_ptr<domain::books::BooksAudit> audit) {
  return admin::AdminRoute{
      .Method = "GET",
      .Path = "/books",
      .Handle = [audit = std::move(audit)](const std::map<std::string, std::string>& query) {
    const auto user = query.find("userId");
    if (user == query.end()) {
      const auto last = audit->LastPass();
      return Answer(
          200, boost::json::object{{"lastPass", last ? domain::books::ToJSON(*last) : nullptr}});
    }
    if (user->second.empty() || user->second.size() > kMaxUserID) {
      return Answer(400, boost::json::object{{"status", "userId must have 1 to 255 characters"}});
    }
    const auto ctx = core::Context::WithTimeout(core::Context::Background(), kCheckTimeout);
    auto books = audit->CheckUser(ctx, user->second);
    if (!books) {
      if (books.error().IsType(core::ErrNotFound)) {
        return Answer(404, boost::json::object{{"status", "account not found"}});
      }
      return Answer(503, boost::json::object{{"status", "books could not be read"},
                                             {"error", books.error().Text()}});
    }
    return Answer(200, domain::books::ToJSON(*books));
  }};
}

}  // namespace customer::app
