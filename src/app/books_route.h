#pragma once

#include <memory>

#include "admin/server.h"
#include "domain/books/books_audit.h"

namespace customer::app {

// GET /books on the operator listener: without parameters the last full pass of the audit;
// with "userId" the books of that user's account, checked now.
[[nodiscard]] admin::AdminRoute BooksRoute(std::shared_ptr<domain::books::BooksAudit> audit);

}  // namespace customer::app
