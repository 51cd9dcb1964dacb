/*
 * Builds the table that maps each operation of the document to a thread pool and an inline flag,
 * then answers lookups by the operation's position. Positions come from subtracting first_ from
 * the operation's address, so callers must pass pointers into the same document, and its operation
 * list must stay in place as long as this object is used.
 */
#include "http/detail/worker_classes.h"

#include <fmt/format.h>

#include <algorithm>

#include "http/openapi.h"
#include "http/server.h"

namespace customer::http::detail {

WorkerClasses::WorkerClasses(const openapi::Document& document, boost::asio::thread_pool& shared)
    : first_(document.Operations().data()),
      shared_(shared),
      by_operation_(document.Operations().size(), &shared),
      inline_(document.Operations().size(), false) {}

core::Result<std::unique_ptr<WorkerClasses>> WorkerClasses::New(
    const openapi::Document& document, const std::vector<WorkerClass>& classes,
    boost::asio::thread_pool& shared, const std::vector<std::string>& inline_operations) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<WorkerClasses> built(new WorkerClasses(document, shared));
  const auto& operations = document.Operations();
  // Marked before the classes are read, since the class loop refuses an operation that already has
  // its inline flag set.
  for (const auto& id : inline_operations) {
    // Blank ids are skipped here and in the classes below, not reported as unknown.
    if (id.empty()) continue;
    const auto found = std::ranges::find(operations, id, &openapi::Operation::operation_id);
    if (found == operations.end()) {
      return core::Fail(fmt::format("failed to init http server: operation <{}> to answer on the "
                                    "I/O threads is unknown <NewHTTP>",
                                    id),
                        core::ErrInvalidArgs);
    }
    built->inline_[static_cast<std::size_t>(found - operations.begin())] = true;
  }
  for (const auto& worker_class : classes) {
    const auto refuse = [&](const std::string& why) {
      return core::Fail(fmt::format("failed to init http server: worker class <{}> {} <NewHTTP>",
                                    worker_class.name, why),
                        core::ErrInvalidArgs);
    };
    if (worker_class.threads == 0) return refuse("has no thread");
    auto pool = std::make_unique<boost::asio::thread_pool>(worker_class.threads);
    for (const auto& id : worker_class.operations) {
      if (id.empty()) continue;
      const auto found = std::ranges::find(operations, id, &openapi::Operation::operation_id);
      if (found == operations.end()) return refuse(fmt::format("names unknown operation <{}>", id));
      const auto index = static_cast<std::size_t>(found - operations.begin());
      if (built->inline_[index]) {
        return refuse(fmt::format("names operation <{}> that is answered on the I/O threads", id));
      }
      auto& slot = built->by_operation_[index];
      // Every slot starts at the shared pool, so any other value means the operation is already
      // taken, and a repeat within one class is refused too.
      if (slot != &shared) {
        return refuse(fmt::format("names operation <{}> that another class holds", id));
      }
      slot = pool.get();
    }
    // Moving the owner leaves the pool at its address, so the raw pointers stored in by_operation_
    // stay valid.
    built->pools_.push_back(std::move(pool));
  }
  return built;
}

boost::asio::thread_pool& WorkerClasses::For(const openapi::Operation* operation) const {
  if (operation == nullptr) return shared_;
  // With the document's third operation the distance from first_ is 2, the index its slot was
  // filled under.
  const auto index = static_cast<std::size_t>(operation - first_);
  return index < by_operation_.size() ? *by_operation_[index] : shared_;
}

bool WorkerClasses::Inline(const openapi::Operation* operation) const {
  if (operation == nullptr) return false;
  const auto index = static_cast<std::size_t>(operation - first_);
  return index < inline_.size() && inline_[index];
}

void WorkerClasses::Join() {
  // Pools are joined one after another, so this returns only when the slowest has finished its
  // work.
  for (auto& pool : pools_) pool->join();
}

}  // namespace customer::http::detail
