#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "models/account.h"
#include "models/history.h"
#include "models/timestamp.h"
#include "storage/books_reader.h"

namespace customer::domain::books {

struct AuditSettings {
  // Time from the end of one full pass to the start of the next; the first starts one
  // interval after Start. Zero runs no passes of its own (a single account can still be
  // checked on demand).
  std::chrono::milliseconds Interval{0};
  // Accounts read at once.
  std::int64_t Batch = 100;
  // Rest between two pages, so the walk never holds the database for long.
  std::chrono::milliseconds Pause{200};
  // An unfinished act older than this, and not set aside by the relay, is overdue.
  std::chrono::milliseconds Overdue{35000};
  // The reads of one page, or of one account on demand, end within this.
  std::chrono::milliseconds ReadTimeout{10000};
  // How often an account that changed while it was read is read again before it is left
  // for the next pass.
  int Rereads = 3;
};

// One check that failed: which ("money", "spent", "deposits", "overdue", "unreadable") and
// what was found.
struct Problem {
  std::string Check;
  std::string Text;
};

// The books of one account: its wallet against its purchase and top-up records (those stored
// and those its outbox still owes).
struct AccountBooks {
  std::string AccountID;
  std::string UserID;
  bool Deleted = false;
  models::Wallet Wallet;
  std::int64_t Purchases = 0;
  std::int64_t PurchasesSum = 0;
  std::int64_t TopUps = 0;
  std::int64_t TopUpsSum = 0;
  // A top-up record names the amount paid in the currency paid, not the amount credited in
  // roubles; when one was paid in another currency the deposits cannot be summed from the
  // records, and only the wallet's own sums and its purchases are checked.
  bool TopUpsInOtherCurrencies = false;
  // Purchase or top-up records whose details could not be read; left out of the sums.
  std::int64_t UnreadableRecords = 0;
  std::vector<std::string> OverdueActs;
  std::vector<std::string> ParkedActs;
  std::vector<Problem> Problems;
  // The account kept changing while it was read; nothing is said about it this time.
  bool Unsettled = false;

  [[nodiscard]] bool Off() const { return !Problems.empty(); }
};

// Judges one account's books from one read of the account and its user's records (records
// of other users are ignored). Every money act of the account shows as a stored record or as
// a record its outbox still owes, whichever, once: money = deposits − spent, spent = the sum of
// the purchase prices, deposits = the sum of the top-ups (roubles only); and no act is older
// than `overdue` unless the relay set it aside.
[[nodiscard]] AccountBooks Judge(const storage::BookAccount& account,
                                 const std::vector<models::History>& records, models::Timestamp now,
                                 std::chrono::milliseconds overdue);

// The end of one full walk over the accounts.
struct PassReport {
  models::Timestamp StartedAt{};
  models::Timestamp EndedAt{};
  std::int64_t Checked = 0;
  std::int64_t Off = 0;
  std::int64_t Unsettled = 0;
  std::int64_t Pages = 0;
  // Database reads issued (a cursor's further batches not counted).
  std::int64_t Reads = 0;
  // The accounts found off, the first ones only.
  std::vector<AccountBooks> OffAccounts;
};

[[nodiscard]] boost::json::value ToJSON(const AccountBooks& books);
[[nodiscard]] boost::json::value ToJSON(const PassReport& report);

// The service's own check of its books: walks every account in pages of Batch, in id order,
// one page at a time with a pause between, and checks each. A walk cut short (an error, the
// end of its time, a stop) resumes after the last account it checked, so every pass covers
// every account once, however often it is interrupted. Reports through the metrics and the
// last full pass.
class BooksAudit {
 public:
  // Refuses to build (std::invalid_argument) without a logger or the reader.
  BooksAudit(core::LoggerPtr logger, std::shared_ptr<storage::BooksReader> reader,
             AuditSettings settings, core::Metrics* metrics = nullptr);
  ~BooksAudit();
  BooksAudit(const BooksAudit&) = delete;
  BooksAudit& operator=(const BooksAudit&) = delete;

  // Starts the passes on a thread of their own; nothing when the interval is zero.
  void Start();
  // Ends the passes: a walk running stops before its next page; waits for it until `ctx` ends.
  [[nodiscard]] core::Status Stop(const core::Context& ctx);

  // Walks on from where the last walk stopped until every account was checked (true, and the
  // pass is reported) or `ctx` ends or a read fails (false; the next walk goes on from there).
  bool RunPass(const core::Context& ctx);
  // The books of the user's live account, read until they hold still; ErrNotFound when the
  // user has none.
  [[nodiscard]] core::Result<AccountBooks> CheckUser(const core::Context& ctx,
                                                     std::string_view user_id);
  [[nodiscard]] std::optional<PassReport> LastPass() const;

 private:
  // Reads the account again, with its records, until two reads around the records agree.
  core::Result<AccountBooks> Reread(const core::Context& ctx, std::string account_id,
                                    std::int64_t& reads);
  void Count(const AccountBooks& books);

  core::LoggerPtr logger_;
  std::shared_ptr<storage::BooksReader> reader_;
  AuditSettings settings_;
  core::Metrics* metrics_;
  core::Context stop_ = core::Context::WithCancel(core::Context::Background());

  // The walk in progress: one walker at a time.
  core::Mutex walk_mutex_;
  std::string cursor_ GUARDED_BY(walk_mutex_);
  std::optional<PassReport> current_ GUARDED_BY(walk_mutex_);

  mutable core::Mutex mutex_;
  std::optional<PassReport> last_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  std::condition_variable ended_cv_;
  std::thread thread_;
};

}  // namespace customer::domain::books
