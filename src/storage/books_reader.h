#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/account.h"
#include "models/history.h"
#include "storage/mongo.h"
#include "storage/outbox.h"

namespace customer::storage {

// An unfinished act as the books see it: its entry, and why the relay set it aside when it
// did (empty while it is still worked on).
struct BookEntry {
  OutboxEntry Entry;
  std::string ParkedReason;
};

// One stored account as the books audit reads it.
struct BookAccount {
  // Always set, also for a document that could not be read.
  std::string ID;
  models::Account Account;
  std::vector<BookEntry> Outbox;
  // Why the stored document could not be read; empty when it was.
  std::string Unreadable;
};

// The reads of the books audit: accounts in pages, and the purchase and top-up records of
// their users. It writes nothing.
class BooksReader {
 public:
  virtual ~BooksReader() = default;

  // Accounts, soft-deleted ones included, whose id comes after `after_id` (from the first
  // when empty), in id order, at most `limit`. A document that cannot be read comes back
  // with its id and why, so a walk passes over it.
  virtual core::Result<std::vector<BookAccount>> AccountsAfter(const core::Context& ctx,
                                                               std::string_view after_id,
                                                               std::int64_t limit) = 0;
  // The account with this id; ErrNotFound when there is none.
  virtual core::Result<BookAccount> AccountByID(const core::Context& ctx,
                                                std::string_view account_id) = 0;
  // The live account of the user; ErrNotFound when there is none.
  virtual core::Result<BookAccount> LiveAccount(const core::Context& ctx,
                                                std::string_view user_id) = 0;
  // Hands every purchase ("payCart", with only its price in the details) and top-up
  // ("replenishWallet") record of these users to `sink`; a record that cannot be read is
  // handed on with an empty key. One read per kind, whatever the number of users.
  virtual core::Status EachMoneyRecord(const core::Context& ctx,
                                       const std::vector<std::string>& user_ids,
                                       const std::function<void(const models::History&)>& sink) = 0;
};

struct BooksReaderDeps {
  core::LoggerPtr Logger;
  Collection Accounts;
  Collection Histories;
};

class MongoBooksReader final : public BooksReader {
 public:
  // Throws std::invalid_argument when a dependency is missing.
  explicit MongoBooksReader(BooksReaderDeps deps);

  core::Result<std::vector<BookAccount>> AccountsAfter(const core::Context& ctx,
                                                       std::string_view after_id,
                                                       std::int64_t limit) override;
  core::Result<BookAccount> AccountByID(const core::Context& ctx,
                                        std::string_view account_id) override;
  core::Result<BookAccount> LiveAccount(const core::Context& ctx,
                                        std::string_view user_id) override;
  core::Status EachMoneyRecord(const core::Context& ctx, const std::vector<std::string>& user_ids,
                               const std::function<void(const models::History&)>& sink) override;

 private:
  core::LoggerPtr logger_;
  Collection accounts_;
  Collection histories_;
};

[[nodiscard]] std::shared_ptr<BooksReader> NewBooksReader(BooksReaderDeps deps);

}  // namespace customer::storage
