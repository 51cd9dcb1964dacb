#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace customer::http {

// Answers one request the validator has matched and completed (see Request).
using Handler = std::function<HandlerResult(Request& request)>;

// Handlers by the operationId the API document gives each operation. The document alone says
// which method and path reach an operation, so a route is one line: its operationId and the
// controller operation that answers it. An operation without a handler answers 501.
class Routes {
 public:
  // During start-up only; a second handler for the same operation replaces the first.
  void Add(std::string operation_id, Handler handler);

  // A controller operation that takes the completed request.
  template <typename Controller>
  void Add(std::string operation_id, std::shared_ptr<Controller> controller,
           Response (Controller::*operation)(const Request&)) {
    Add(std::move(operation_id),
        [controller = std::move(controller), operation](Request& request) -> HandlerResult {
          return ((*controller).*operation)(request);
        });
  }

  [[nodiscard]] const Handler* Find(std::string_view operation_id) const;
  [[nodiscard]] std::vector<std::string> OperationIDs() const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace customer::http
