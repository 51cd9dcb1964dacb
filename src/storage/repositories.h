#pragma once

#include <memory>

#include "core/context.h"
#include "core/logger.h"
#include "storage/account_repository.h"
#include "storage/currency_repository.h"
#include "storage/history_repository.h"
#include "storage/idempotency_store.h"
#include "storage/mongo.h"

namespace customer::storage {

struct Repositories {
  std::shared_ptr<::customer::storage::AccountRepository> AccountRepository;
  std::shared_ptr<::customer::storage::CurrencyRepository> CurrencyRepository;
  std::shared_ptr<::customer::storage::HistoryRepository> HistoryRepository;
  std::shared_ptr<::customer::storage::IdempotencyStore> IdempotencyStore;
};

// Creates, if missing, the indexes that keep every per-user query independent of the size
// of its collection. Creating an existing index changes nothing. A server that refuses an
// index is logged and the service goes on without it.
void EnsureIndexes(const core::Context& ctx, const core::LoggerPtr& logger, const Database& db);

// Logs a warning naming the users (up to 100 of them) that hold more than one live account,
// as a database from before the unique index may. Changes nothing.
void ReportDuplicateAccounts(const core::Context& ctx, const core::LoggerPtr& logger,
                             const Database& db);

// The stores on "accounts", "currency_lists", "histories" and "idempotency_keys" of the connected
// database, after EnsureIndexes. Throws std::invalid_argument when the logger or the
// database is missing.
[[nodiscard]] Repositories NewRepositories(const core::Context& ctx, const core::LoggerPtr& logger,
                                           const Database& db);

}  // namespace customer::storage
