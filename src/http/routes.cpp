/*
 * Keeps one handler per operationId in an ordered map, so OperationIDs lists them sorted.
 */
#include "http/routes.h"

namespace customer::http {

void Routes::Add(std::string operation_id, Handler handler) {
  handlers_.insert_or_assign(std::move(operation_id), std::move(handler));
}

const Handler* Routes::Find(std::string_view operation_id) const {
  const auto found = handlers_.find(operation_id);
  // Map nodes do not move, so this pointer survives later Adds, though replacing the handler
  // changes what it points to.
  return found == handlers_.end() ? nullptr : &found->second;
}

std::vector<std::string> Routes::OperationIDs() const {
  std::vector<std::string> ids;
  ids.reserve(handlers_.size());
  for (const auto& [id, handler] : handlers_) ids.push_back(id);
  return ids;
}

}  // namespace customer::http
