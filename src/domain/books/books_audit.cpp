/*
 * Checks that the money in an account's wallet agrees with the purchases and top-ups recorded for
 * it, counting those its outbox still owes. Judge makes the comparison from data it is handed and
 * reads nothing itself; Reread gathers that data for one account so that it belongs to one moment.
 * CheckUser does this for one user on request, and RunPass walks the accounts page by page, called
 * from the thread that Start launches. The walk's position and partial report are kept under
 * walk_mutex_ and outlive a failed pass, so the next one resumes there; mutex_ guards the last
 * finished report and the running flag.
 */
#include "domain/books/books_audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <set>
#include <utility>

#include "core/refuse.h"
#include "domain/wallet/wallet_service.h"

namespace customer::domain::books {

using core::TextField;
namespace {

// The off accounts a pass report lists; the rest are counted and logged only.
constexpr std::size_t kListedOff = 100;

// Adds `value` to `sum`; false, and `sum` unchanged, when it would leave the signed 64-bit range.
bool AddChecked(std::int64_t& sum, std::int64_t value) {
  // The builtin stores the wrapped sum even when it reports an overflow, so it writes to a local
  // and `sum` changes only after the check.
  std::int64_t total = 0;
  if (__builtin_add_overflow(sum, value, &total)) return false;
  sum = total;
  return true;
}

// Sorts out the outbox records before Add sees them, since Add returns false for other keys and
// the caller would count them as unreadable.
bool IsMoneyRecord(const models::History& record) {
  return record.Key == models::kHistoryKeyPayCart ||
         record.Key == models::kHistoryKeyReplenishWallet;
}

// "<amount><currency>", the text of a top-up record; nothing when it is not one.
std::optional<std::pair<std::int64_t, std::string>> ParseTopUp(std::string_view text) {
  // "250EUR" gives 250 and "EUR". "EUR" has no number and "250" no currency, so both give nothing,
  // as does an amount too large for the type. from_chars skips no leading blanks and takes no plus
  // sign, and whatever follows the digits is the currency, a blank included.
  std::int64_t amount = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), amount);
  if (err != std::errc() || end == text.data()) return std::nullopt;
  std::string currency(end, text.data() + text.size());
  if (currency.empty()) return std::nullopt;
  return std::make_pair(amount, std::move(currency));
}

// Adds one purchase or top-up record to the books; false when its details cannot be read.
bool Add(AccountBooks& books, const models::History& record) {
  // The price must be held as a 64-bit integer. The sum is tried first, so a purchase that would
  // overflow it is not counted among the purchases either.
  if (record.Key == models::kHistoryKeyPayCart) {
    const models::AnyValue* price = record.RawDetails.Find("price");
    const std::int64_t* amount = price != nullptr ? price->Get<std::int64_t>() : nullptr;
    if (amount == nullptr || !AddChecked(books.PurchasesSum, *amount)) return false;
    ++books.Purchases;
    return true;
  }
  if (record.Key == models::kHistoryKeyReplenishWallet) {
    const std::string* text = record.RawDetails.Get<std::string>();
    const auto top_up = text != nullptr ? ParseTopUp(*text) : std::nullopt;
    if (!top_up) return false;
    // A top-up counts once its text parses, before its currency or the sum is looked at. One in
    // another currency is left out of the sum and sets the flag that makes Judge skip the deposits
    // check.
    ++books.TopUps;
    if (top_up->second != wallet::kInternalCurrency) {
      books.TopUpsInOtherCurrencies = true;
      return true;
    }
    return AddChecked(books.TopUpsSum, top_up->first);
  }
  return false;
}

bool Within(const models::Account& account, models::Timestamp at) {
  // A user's earlier account and a later one share the history; each counts its own span.
  if (at < account.CreatedAt) return false;
  // Both ends belong to the span: for an account created at 10 and deleted at 20, records at 10
  // and 20 count and those at 9 and 21 do not.
  return !account.DeletedAt || at <= *account.DeletedAt;
}

// Two reads of one account saw the same state of its money.
bool Same(const storage::BookAccount& a, const storage::BookAccount& b) {
  if (a.Account.UpdatedAt != b.Account.UpdatedAt || a.Account.Wallet != b.Account.Wallet ||
      a.Outbox.size() != b.Outbox.size()) {
    return false;
  }
  // Entries are compared by position, so the same acts in another order count as a change. The
  // sizes were found equal above, which keeps the index inside both lists.
  for (std::size_t i = 0; i < a.Outbox.size(); ++i) {
    if (a.Outbox[i].Entry.ID != b.Outbox[i].Entry.ID) return false;
  }
  return true;
}

boost::json::array Texts(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

// The outbox is gone through before the stored records, because the ids it collects decide which
// of those are skipped. `records` may hold those of many users, as a pass hands over a whole
// page's worth, so they are filtered by user here.
AccountBooks Judge(const storage::BookAccount& account, const std::vector<models::History>& records,
                   models::Timestamp now, std::chrono::milliseconds overdue) {
  AccountBooks books;
  books.AccountID = account.ID;
  books.UserID = account.Account.UserID;
  books.Deleted = account.Account.Deleted;
  books.Wallet = account.Account.Wallet;
  // The money checks are not run on an account that could not be read; it gets this one problem
  // and no sums.
  if (!account.Unreadable.empty()) {
    books.Problems.push_back(
        {"unreadable", fmt::format("the account cannot be read: {}", account.Unreadable)});
    return books;
  }

  // What the outbox still owes counts as recorded; a record stored meanwhile, under the same
  // id, counts once.
  std::set<std::string> owed;
  // With `now` at 12:00:00 and `overdue` at 60000 ms, an act created before 11:59:00 is overdue,
  // and one created exactly then is not.
  const auto due_before = now - std::chrono::duration_cast<models::Timestamp::duration>(overdue);
  for (const auto& [entry, parked] : account.Outbox) {
    // These records skip the Within check, since they hang on this very account. An id met twice
    // in the outbox is added once.
    for (const auto& owed_record : entry.Records) {
      // A credit also owes the gateway's own event record, which moves no money.
      if (!IsMoneyRecord(owed_record.Record) || !owed.insert(owed_record.Record.ID).second) {
        continue;
      }
      if (!Add(books, owed_record.Record)) ++books.UnreadableRecords;
    }
    // A parked act is listed as parked whatever its age, and never as overdue as well. Parked acts
    // and unreadable records add no problem by themselves, but an unreadable record is missing
    // from the sums compared below.
    if (!parked.empty()) {
      books.ParkedActs.push_back(entry.ID);
    } else if (entry.CreatedAt < due_before) {
      books.OverdueActs.push_back(entry.ID);
    }
  }
  for (const auto& record : records) {
    if (record.UserID != books.UserID || owed.contains(record.ID)) continue;
    // Tested before the time span, so such a record counts as unreadable for each account its user
    // has had.
    if (record.Key.empty()) {
      ++books.UnreadableRecords;
      continue;
    }
    if (!Within(account.Account, record.CreatedAt)) continue;
    if (!Add(books, record)) ++books.UnreadableRecords;
  }

  const auto& wallet = books.Wallet;
  // Deposits of 500 less 180 spent must leave money at 320. The difference of two 64-bit values
  // may need one bit more, hence the wider type.
  const __int128 balance = static_cast<__int128>(wallet.PurchasesAmount) - wallet.Spent;
  if (balance != wallet.Money) {
    books.Problems.push_back(
        {"money", fmt::format("money {} is not deposits {} less spent {}", wallet.Money,
                              wallet.PurchasesAmount, wallet.Spent)});
  }
  // The text gives the number of purchases beside both sums, which helps tell a missing record
  // from a wrong amount.
  if (wallet.Spent != books.PurchasesSum) {
    books.Problems.push_back(
        {"spent", fmt::format("spent {} but the {} purchases recorded come to {}", wallet.Spent,
                              books.Purchases, books.PurchasesSum)});
  }
  // One top-up in another currency makes the recorded sum incomparable with the deposits. The
  // other checks still apply.
  if (!books.TopUpsInOtherCurrencies && wallet.PurchasesAmount != books.TopUpsSum) {
    books.Problems.push_back(
        {"deposits", fmt::format("deposits {} but the {} top-ups recorded come to {}",
                                 wallet.PurchasesAmount, books.TopUps, books.TopUpsSum)});
  }
  if (!books.OverdueActs.empty()) {
    books.Problems.push_back({"overdue", fmt::format("{} acts unfinished for more than {} ms",
                                                     books.OverdueActs.size(), overdue.count())});
  }
  return books;
}

// Wallet and recorded sums are written side by side, so a reader can redo the comparison. Books
// that never settled carry just the account id and the flag; their other values are defaults.
boost::json::value ToJSON(const AccountBooks& books) {
  boost::json::array problems;
  for (const auto& problem : books.Problems) {
    problems.push_back(boost::json::object{{"check", problem.Check}, {"text", problem.Text}});
  }
  return boost::json::object{
      {"accountId", books.AccountID},
      {"userId", books.UserID},
      {"isDeleted", books.Deleted},
      {"off", books.Off()},
      {"unsettled", books.Unsettled},
      {"wallet", boost::json::object{{"money", books.Wallet.Money},
                                     {"spent", books.Wallet.Spent},
                                     {"purchasesAmount", books.Wallet.PurchasesAmount}}},
      {"records", boost::json::object{{"purchases", books.Purchases},
                                      {"purchasesSum", books.PurchasesSum},
                                      {"topUps", books.TopUps},
                                      {"topUpsSum", books.TopUpsSum},
                                      {"topUpsInOtherCurrencies", books.TopUpsInOtherCurrencies},
                                      {"unreadable", books.UnreadableRecords}}},
      {"overdueActs", Texts(books.OverdueActs)},
      {"parkedActs", Texts(books.ParkedActs)},
      {"problems", std::move(problems)},
  };
}

// accountsOff may be larger than the list: with 130 accounts off it says 130 while offAccounts
// holds the first 100.
boost::json::value ToJSON(const PassReport& report) {
  boost::json::array off;
  for (const auto& books : report.OffAccounts) off.push_back(ToJSON(books));
  return boost::json::object{
      {"startedAt", models::FormatRFC3339(report.StartedAt)},
      {"endedAt", models::FormatRFC3339(report.EndedAt)},
      {"accountsChecked", report.Checked},
      {"accountsOff", report.Off},
      {"accountsUnsettled", report.Unsettled},
      {"pages", report.Pages},
      {"reads", report.Reads},
      {"offAccounts", std::move(off)},
  };
}

// `metrics` may be null, and then nothing is counted. It is a plain pointer that is not deleted
// here, so it must outlive the audit.
BooksAudit::BooksAudit(core::LoggerPtr logger, std::shared_ptr<storage::BooksReader> reader,
                       AuditSettings settings, core::Metrics* metrics)
    : logger_(std::move(logger)),
      reader_(std::move(reader)),
      settings_(settings),
      metrics_(metrics) {
  if (!logger_) core::RefuseToBuild("logger is nil on <New (books audit)>");
  if (!reader_) core::RefuseToBuild("BooksReader is nil on <New (books audit)>");
  // At least 1, because with a batch of 0 an empty page would pass for a full one and the walk in
  // RunPass would not end. Rereads of at least 1 makes Reread compare the account once or more.
  settings_.Batch = std::clamp<std::int64_t>(settings_.Batch, 1, 10000);
  settings_.Rereads = std::max(settings_.Rereads, 1);
}

// Waits without a limit, unlike Stop: the thread uses this object, and destroying a std::thread
// still joinable ends the program.
BooksAudit::~BooksAudit() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

// An interval of zero or less means no background passes; CheckUser and RunPass can still be
// called directly.
void BooksAudit::Start() {
  if (settings_.Interval <= std::chrono::milliseconds::zero()) return;
  {
    core::MutexLock lock(mutex_);
    // The flag is set before the thread exists, so a Stop that follows Start waits for it even if
    // it has not yet begun to run.
    if (running_ || thread_.joinable()) return;
    running_ = true;
  }
  // The first pass comes one interval after the start. The result of RunPass is ignored, since an
  // unfinished pass is resumed at the next interval.
  thread_ = std::thread([this] {
    while (!stop_.WaitFor(settings_.Interval)) RunPass(stop_);
    core::MutexLock lock(mutex_);
    running_ = false;
    ended_cv_.notify_all();
  });
}

// Cancels first, then waits. If `ctx` ends before the thread does, the thread is left to finish
// and the destructor joins it.
core::Status BooksAudit::Stop(const core::Context& ctx) {
  stop_.Cancel();
  core::MutexLock lock(mutex_);
  while (running_) {
    if (ctx.Done()) {
      return core::Fail("books audit still running at the end of the wait", core::ErrInternalError);
    }
    // The short slices let the loop notice that `ctx` has ended even when no notification comes.
    lock.WaitFor(ended_cv_, std::chrono::milliseconds(20));
  }
  // With running_ false the thread has nothing left to do but return, so the join is brief. If
  // none was started there is nothing to join.
  lock.Unlock();
  if (thread_.joinable()) thread_.join();
  return {};
}

// Holds only finished passes: one that failed or is still walking does not show, and before the
// first has ended this is empty. The report is copied under the lock, as RunPass may replace it.
std::optional<PassReport> BooksAudit::LastPass() const {
  core::MutexLock lock(mutex_);
  return last_;
}

// An account gets exactly one label, with unsettled ahead of off, while its problems are counted
// one by one under their check's name.
void BooksAudit::Count(const AccountBooks& books) {
  if (!metrics_) return;
  metrics_->BooksAccountChecked(books.Unsettled ? "unsettled" : books.Off() ? "off" : "ok");
  for (const auto& problem : books.Problems) metrics_->BooksProblem(problem.Check);
}

// Gives up after Rereads unequal pairs and returns books marked unsettled, not an error. `reads`
// is the caller's tally and grows even when a read fails. An attempt adds up to 4, so with Rereads
// at 3 an account that keeps changing adds 12.
core::Result<AccountBooks> BooksAudit::Reread(const core::Context& ctx, std::string account_id,
                                              std::int64_t& reads) {
  for (int attempt = 0; attempt < settings_.Rereads; ++attempt) {
    // The records are read between two reads of the account: an act that commits in
    // between changes the account, so two equal reads mean the records belong to exactly
    // the acts the account shows.
    auto before = reader_->AccountByID(ctx, account_id);
    ++reads;
    if (!before) return core::Fail(before.error());
    std::vector<models::History> records;
    // Without a readable account the records are not needed, because Judge returns before it uses
    // them.
    if (before->Unreadable.empty()) {
      auto read = reader_->EachMoneyRecord(
          ctx, {before->Account.UserID},
          [&records](const models::History& record) { records.push_back(record); });
      reads += 2;
      if (!read) return core::Fail(read.error());
    }
    auto after = reader_->AccountByID(ctx, account_id);
    ++reads;
    if (!after) return core::Fail(after.error());
    if (Same(*before, *after)) {
      return Judge(*before, records, models::Now(), settings_.Overdue);
    }
  }
  // Neither right nor off: no problem is entered, since no two reads agreed on what to judge.
  AccountBooks books;
  books.AccountID = std::move(account_id);
  books.Unsettled = true;
  return books;
}

// LiveAccount serves only to find the account's id; the verdict comes from Reread's own reads.
// This neither takes walk_mutex_ nor touches the pass report, so it can run beside a pass.
core::Result<AccountBooks> BooksAudit::CheckUser(const core::Context& ctx,
                                                 std::string_view user_id) {
  auto account = reader_->LiveAccount(ctx, user_id);
  if (!account) return core::Fail(account.error());
  std::int64_t reads = 1;
  auto books = Reread(ctx, account->ID, reads);
  if (!books) return books;
  Count(*books);
  if (books->Off()) {
    logger_->Error("books off on <CheckUser> of <BooksAudit>",
                   {TextField("userID", books->UserID), {"books", ToJSON(*books)}});
  }
  return books;
}

// True only when the walk reached the last page. On false, current_ and cursor_ stay as they are
// and the next call goes on with the same report. The lock is held through the pauses too, so a
// second caller waits for the whole walk.
bool BooksAudit::RunPass(const core::Context& ctx) {
  core::MutexLock walk(walk_mutex_);
  if (!current_) {
    current_.emplace();
    current_->StartedAt = models::Now();
    cursor_.clear();
  }
  PassReport& pass = *current_;
  for (;;) {
    if (ctx.Done()) return false;
    // One time limit covers the page, its money records and the second reads of its accounts.
    const auto page_ctx = core::Context::WithTimeout(ctx, settings_.ReadTimeout);
    auto page = reader_->AccountsAfter(page_ctx, cursor_, settings_.Batch);
    ++pass.Reads;
    if (!page) {
      logger_->Warn(
          "failed to read a page of accounts on <RunPass> of <BooksAudit>; the next "
          "pass goes on from there",
          {TextField("after", cursor_), core::ErrorField(page.error())});
      return false;
    }
    std::vector<std::string> users;
    for (const auto& account : *page) {
      if (account.Unreadable.empty()) users.push_back(account.Account.UserID);
    }
    // An earlier and a later account of one user can share a page. The user is asked for once,
    // because Judge looks for doubles only against the outbox and would add a record handed over
    // twice to the sums twice.
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    std::vector<models::History> records;
    auto read = reader_->EachMoneyRecord(
        page_ctx, users, [&records](const models::History& record) { records.push_back(record); });
    pass.Reads += users.empty() ? 0 : 2;
    if (!read) {
      logger_->Warn(
          "failed to read money records on <RunPass> of <BooksAudit>; the next pass "
          "goes on from there",
          {TextField("after", cursor_), core::ErrorField(read.error())});
      return false;
    }
    const auto now = models::Now();
    for (const auto& account : *page) {
      auto books = Judge(account, records, now, settings_.Overdue);
      // An unreadable account is not read again; it is reported as the page showed it.
      if (books.Off() && account.Unreadable.empty()) {
        // Acts that committed after the page was read may already have their records: the
        // account is read again on its own before it is called off.
        auto again = Reread(page_ctx, account.ID, pass.Reads);
        if (!again && again.error().IsType(core::ErrNotFound)) {
          // Deleted for good since the page was read: nothing left to check.
          cursor_ = account.ID;
          continue;
        }
        // cursor_ still names the account before this one, so the next pass starts again with this
        // account and does not count the earlier ones twice.
        if (!again) {
          logger_->Warn("failed to read an account again on <RunPass> of <BooksAudit>",
                        {TextField("accountID", account.ID), core::ErrorField(again.error())});
          return false;
        }
        books = std::move(*again);
      }
      Count(books);
      ++pass.Checked;
      if (books.Unsettled) ++pass.Unsettled;
      if (books.Off()) {
        ++pass.Off;
        logger_->Error("books off on <RunPass> of <BooksAudit>",
                       {TextField("accountID", books.AccountID),
                        TextField("userID", books.UserID),
                        {"books", ToJSON(books)}});
        if (pass.OffAccounts.size() < kListedOff) pass.OffAccounts.push_back(books);
      }
      // Moved on after each account, not each page, so that a failure in the middle of a page
      // repeats none already counted.
      cursor_ = account.ID;
    }
    ++pass.Pages;
    // A page shorter than the batch is the last. When the last one happens to be full, one more
    // empty page is read: 200 accounts at a batch of 100 make 3 pages.
    if (static_cast<std::int64_t>(page->size()) < settings_.Batch) break;
    // A cancel during the pause loses nothing, as the cursor already stands at the end of the
    // page.
    if (ctx.WaitFor(settings_.Pause)) return false;
  }
  pass.EndedAt = models::Now();
  // Counted from the first start, so for a resumed pass it includes the time between the failure
  // and the resumption.
  const double duration = std::chrono::duration<double>(pass.EndedAt - pass.StartedAt).count();
  if (metrics_) {
    metrics_->BooksPassEnded(pass.Checked, pass.Off,
                             static_cast<double>(models::ToUnixMillis(pass.EndedAt)) / 1000.0,
                             duration);
  }
  logger_->Info("books audit pass ended on <RunPass> of <BooksAudit>",
                {{"accountsChecked", pass.Checked},
                 {"accountsOff", pass.Off},
                 {"accountsUnsettled", pass.Unsettled},
                 {"reads", pass.Reads},
                 {"seconds", duration}});
  {
    // `pass` refers to the value inside current_, so it is moved out only after the metrics and
    // the log line have used it. Clearing current_ and the cursor makes the next call start from
    // the first account.
    core::MutexLock lock(mutex_);
    last_ = std::move(pass);
  }
  current_.reset();
  cursor_.clear();
  return true;
}

}  // namespace customer::domain::books
