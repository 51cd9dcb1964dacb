#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace customer::http {
struct WorkerClass;
namespace openapi {
class Document;
struct Operation;
}  // namespace openapi
}  // namespace customer::http

namespace customer::http::detail {

// The bulkheads between operations: each worker class has a pool of its own, and an
// operation outside every class runs on the shared pool. A handler that waits on a hanging
// peer then holds a thread of its class only, and plain reads keep their threads.
class WorkerClasses {
 public:
  // Fails with ErrInvalidArgs when a class names an operation the document lacks, names one
  // that another class already holds or that is answered on the I/O threads, or has no
  // thread; and when an operation to answer on the I/O threads is not in the document.
  [[nodiscard]] static core::Result<std::unique_ptr<WorkerClasses>> New(
      const openapi::Document& document, const std::vector<WorkerClass>& classes,
      boost::asio::thread_pool& shared, const std::vector<std::string>& inline_operations = {});

  WorkerClasses(const WorkerClasses&) = delete;
  WorkerClasses& operator=(const WorkerClasses&) = delete;

  // The pool that runs `operation`'s handler.
  [[nodiscard]] boost::asio::thread_pool& For(const openapi::Operation* operation) const;
  // Whether `operation`'s handler runs on the I/O thread that read its request.
  [[nodiscard]] bool Inline(const openapi::Operation* operation) const;
  // Waits for the handlers still running on the class pools (the shared pool is the
  // server's own to join).
  void Join();

 private:
  WorkerClasses(const openapi::Document& document, boost::asio::thread_pool& shared);

  const openapi::Operation* first_;  // the document's operations, in order
  boost::asio::thread_pool& shared_;
  std::vector<std::unique_ptr<boost::asio::thread_pool>> pools_;
  std::vector<boost::asio::thread_pool*> by_operation_;  // by index into the document
  std::vector<bool> inline_;                             // by index into the document
};

}  // namespace customer::http::detail
