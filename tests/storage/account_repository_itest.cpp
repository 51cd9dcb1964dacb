/*
 * Runs AccountRepository against a MongoDB database and checks the returned accounts, the raw
 * stored documents and the log entries. The fixture builds a repository over the "accounts"
 * collection for each test; accounts are created through it or planted as raw JSON, and raw reads
 * bypass its decoding. A table of single-account operations runs once on missing and removed
 * accounts and once on live ones. The wallet tests follow a read, compute, write cycle: the wallet
 * that was read goes in as From, the new one as To, and a refused write means reading again. The
 * checkout test then takes an outbox entry through being due, claimed and removed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <limits>
#include <regex>
#include <thread>

#include "models/account.h"
#include "storage/account_repository.h"
#include "storage/errors.h"
#include "support/mongo_fixture.h"

namespace customer::storage {
namespace {

using boost::json::parse;
using boost::json::value;

class AccountRepositoryTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    // The base goes first, because the repository is built from the log_ and db_ members it
    // provides.
    MongoFixture::SetUp();
    repo_ = NewAccountRepository({log_.Logger(), db_.GetCollection("accounts")});
  }

  // Returns a value, so a failed insert can be recorded only as a non-fatal failure; the test then
  // goes on with a default account.
  models::Account MustInsert(const std::string& user_id) {
    auto account = repo_->Insert(ctx_, models::Account{.UserID = user_id});
    EXPECT_TRUE(account.has_value()) << account.error().Text();
    return account.value_or(models::Account{});
  }

  // Filters by userId alone, so soft-deleted accounts are found too. The id is pasted into the
  // JSON as it is and must not contain quotes or backslashes. When nothing matches, the failure is
  // recorded and a null value returned, as front() on an empty vector would be undefined.
  value RawAccount(const std::string& user_id) {
    auto docs = ReadRaw("accounts", R"({"userId": ")" + user_id + "\"}");
    EXPECT_EQ(docs.size(), 1u);
    return docs.empty() ? value() : docs.front();
  }

  std::shared_ptr<AccountRepository> repo_;
};

// regex_match has to cover the whole string, so exactly 24 lower-case hex digits pass and a longer
// id does not.
bool IsObjectIDHex(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-f]{24}"));
}

TEST_F(AccountRepositoryTest, InsertStoresANewAccountWhateverTheCallerSent) {
  // Every field set here except UserID must be replaced by the insert, so each gets a value that
  // differs from the one a new account is stored with.
  models::Account sent;
  sent.ID = "65f0c0ffee0123456789abcd";
  sent.UserID = "user-1";
  sent.Cart = {"t1"};
  sent.Wallet = {10, "USD", 1, 2, 3, "pay"};
  sent.Name = {"a", "b", "c", "d"};
  sent.Status = "org";
  sent.Deleted = true;
  sent.DeletedAt = models::Now();
  sent.CreditedPayments = {"pay"};

  auto inserted = repo_->Insert(ctx_, sent);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
  EXPECT_TRUE(IsObjectIDHex(inserted->ID)) << inserted->ID;
  EXPECT_NE(inserted->ID, sent.ID);
  EXPECT_EQ(inserted->CreatedAt, inserted->UpdatedAt);

  const value raw = RawAccount("user-1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : raw.as_object()) keys.emplace_back(k);
  // Boost.JSON objects keep insertion order, so this pins the order of the stored fields as well
  // as their names. There is no deletedAt, although the caller sent one, and no outbox yet.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "userId", "cart", "wallet", "name", "status",
                                            "isDeleted", "createdAt", "updatedAt",
                                            "creditedPayments", "liveUserId"}));
  EXPECT_EQ(raw.at("_id"), parse(R"({"$oid":")" + inserted->ID + "\"}"));
  EXPECT_EQ(raw.at("cart"), parse("[]"));
  // The zeros are compared as $numberLong, which makes the 64-bit type part of the expectation: a
  // plain 0 would not match.
  EXPECT_EQ(raw.at("wallet"),
            parse(R"({"cash":{"$numberLong":"0"},"currency":"","spent":{"$numberLong":"0"},)"
                  R"("purchasesAmount":{"$numberLong":"0"},"money":{"$numberLong":"0"},)"
                  R"("lastPaymentId":""})"));
  EXPECT_EQ(raw.at("name"),
            parse(R"({"middlename":"","firstname":"","orgname":"","secondname":""})"));
  EXPECT_EQ(raw.at("status"), "no");
  EXPECT_EQ(raw.at("isDeleted"), false);
  EXPECT_EQ(raw.at("createdAt"), raw.at("updatedAt"));
  // Ties the stored date to the returned one at millisecond precision, which is all a MongoDB date
  // holds.
  EXPECT_EQ(raw.at("createdAt"),
            parse(R"({"$date":{"$numberLong":")" +
                  std::to_string(models::ToUnixMillis(inserted->CreatedAt)) + "\"}}"));
  EXPECT_EQ(raw.at("creditedPayments"), parse("[]"));
  EXPECT_EQ(raw.at("liveUserId"), "user-1");

  auto found = repo_->FindByUserID(ctx_, "user-1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, inserted->ID);
  EXPECT_EQ(found->Status, "no");
}

TEST_F(AccountRepositoryTest, AFailedInsertIsLoggedWithTheAccount) {
  // A timeout of zero has run out before Insert is called, so the operation fails with the
  // deadline error whatever state the database is in.
  auto expired = core::Context::WithTimeout(ctx_, std::chrono::milliseconds(0));
  auto inserted = repo_->Insert(expired, models::Account{.UserID = "late"});
  ASSERT_FALSE(inserted.has_value());
  EXPECT_TRUE(inserted.error().IsType(core::ErrInternalError));
  EXPECT_EQ(
      inserted.error().Text(),
      "failed to insert account on <Insert> of <AccountRepository>: context deadline exceeded");
  auto entry = log_.Find("failed to insert account on <Insert> of <AccountRepository>");
  ASSERT_TRUE(entry.is_object());
  // FieldKeys leaves out the level, which the entry also carries and which is checked separately
  // below.
  EXPECT_EQ(testing::LockedLog::FieldKeys(entry), (std::vector<std::string>{"account", "error"}));
  EXPECT_EQ(entry.at("account").at("userId"), "late");
  EXPECT_EQ(entry.at("level"), "error");
}

// One single-account operation, how its failure reads and what it logs.
struct SingleOp {
  const char* name;
  std::function<core::Result<models::Account>(AccountRepository&, const core::Context&,
                                              const std::string&)>
      run;
  // Builds the error text up to the cause, with the user id in it; the test appends ": " and the
  // cause.
  std::function<std::string(const std::string&)> error_prefix;
  // Unlike the error text, the log message is the same for every user, so it can serve as the
  // search key. The id goes into the log fields.
  const char* log_message;
  // Compared as a vector, so the order of the fields counts. It differs between operations: some
  // start with the id, others with the error.
  std::vector<std::string> log_fields;
};

// Each row fixes the remaining arguments of one method, which gives them all the same signature,
// and repeats the texts it must produce word for word. A new single-account operation needs a row
// here to be covered by both tests that walk the table.
std::vector<SingleOp> SingleOps() {
  using Repo = AccountRepository;
  using Ctx = core::Context;
  return {
      {"FindByUserID",
       [](Repo& r, const Ctx& c, const std::string& u) { return r.FindByUserID(c, u); },
       [](const std::string& u) {
         return "failed to find account with <" + u + "> on <FindByUserID> of <AccountRepository>";
       },
       "failed to find account by userID on <FindByUserID> of <AccountRepository>",
       {"id", "error"}},
      {"Remove",
       [](Repo& r, const Ctx& c, const std::string& u) { return r.Remove(c, u); },
       [](const std::string& u) {
         return "failed to remove account with <" + u + "> on <Remove> of <AccountRepository>";
       },
       "failed to set 'deleted=true' on <Delete> of <AccountRepository>",
       {"id", "error"}},
      {"Delete",
       [](Repo& r, const Ctx& c, const std::string& u) { return r.Delete(c, u); },
       [](const std::string& u) {
         return "failed to remove account with <" + u + "> on <Delete> of <AccountRepository>";
       },
       "failed delete account on <Delete> of <AccountRepository>",
       {"id", "error"}},
      {"AddItemToCart",
       [](Repo& r, const Ctx& c, const std::string& u) { return r.AddItemToCart(c, u, "t9"); },
       [](const std::string& u) {
         return "failed to add item <t9> account with <" + u +
                "> on <AddItemToCart> of <AccountRepository>";
       },
       "failed to add item on <AddItemToCart> of <AccountRepository>",
       {"userID", "itemID", "error"}},
      {"RemoveItemFromCart",
       [](Repo& r, const Ctx& c, const std::string& u) { return r.RemoveItemFromCart(c, u, "t9"); },
       [](const std::string& u) {
         return "failed to remove item <t9> account with <" + u +
                "> on <RemoveItemFromCart> of <AccountRepository>";
       },
       "failed to remove item on <RemoveItemFromCart> of <AccountRepository>",
       {"userID", "itemID", "error"}},
      {"Checkout",
       [](Repo& r, const Ctx& c, const std::string& u) {
         // From and Cart are left at their defaults, which match the zero wallet and empty cart of
         // a fresh account. The write therefore goes through on a live account, and the money may
         // drop below zero.
         return r.Checkout(c, u, CheckoutWrite{.To = {.Money = -5}});
       },
       [](const std::string& u) {
         return "failed to change wallet of account <" + u +
                "> on <Checkout> of <AccountRepository>";
       },
       "failed to change wallet on <Checkout> of <AccountRepository>",
       {"error", "userID"}},
      {"Credit",
       [](Repo& r, const Ctx& c, const std::string& u) {
         // This also relies on the default From matching a fresh wallet, so the row works only on
         // an account whose wallet has not been changed.
         return r.Credit(c, u, CreditWrite{.To = {.Money = 5}, .PaymentID = "pay-1"});
       },
       [](const std::string& u) {
         return "failed to change wallet of account <" + u + "> on <Credit> of <AccountRepository>";
       },
       "failed to change wallet on <Credit> of <AccountRepository>",
       {"error", "userID"}},
      {"ChangeCurrency",
       [](Repo& r, const Ctx& c, const std::string& u) {
         return r.ChangeCurrency(c, u, CurrencyChange{.Cash = 5, .Currency = "USD"});
       },
       [](const std::string& u) {
         return "failed to change wallet of account <" + u +
                "> on <ChangeCurrency> of <AccountRepository>";
       },
       "failed to change wallet on <ChangeCurrency> of <AccountRepository>",
       {"error", "userID"}},
      {"SetStatus",
       [](Repo& r, const Ctx& c, const std::string& u) { return r.SetStatus(c, u, "nko"); },
       [](const std::string& u) {
         return "failed to set status <nko> to account <" + u +
                "> on <SetStatus> of <AccountRepository>";
       },
       "failed to set status on <SetStatus> of <AccountRepository>",
       {"error", "userID", "status"}},
      {"UpdateName",
       [](Repo& r, const Ctx& c, const std::string& u) {
         return r.UpdateName(c, u, models::Name{.FirstName = "Ann"});
       },
       [](const std::string& u) {
         return "failed to change name of account <" + u +
                "> on <UpdateName> of <AccountRepository>";
       },
       "failed to change name on <UpdateName> of <AccountRepository>",
       {"error", "userID", "name"}},
  };
}

TEST_F(AccountRepositoryTest, EveryOperationAnswersNotFoundForMissingAndSoftDeletedAccounts) {
  MustInsert("removed");
  ASSERT_TRUE(repo_->Remove(ctx_, "removed").has_value());
  for (const auto& op : SingleOps()) {
    // "missing" was never inserted and "removed" is soft-deleted; both must give the same answer,
    // including from a second Remove.
    for (const std::string user : {"missing", "removed"}) {
      SCOPED_TRACE(std::string(op.name) + " on " + user);
      auto result = op.run(*repo_, ctx_, user);
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().IsType(core::ErrNotFound));
      // This holds for the conditional writes too: Checkout and Credit on an absent account report
      // that it was not found, not that it changed concurrently.
      EXPECT_EQ(result.error().Text(), op.error_prefix(user) + ": no documents in result");
      auto entry = log_.Find(op.log_message);
      ASSERT_TRUE(entry.is_object());
      EXPECT_EQ(entry.at("level"), "error");
      EXPECT_EQ(testing::LockedLog::FieldKeys(entry), op.log_fields);
    }
  }
  // The soft-deleted account is still stored, untouched by any of the operations.
  const value raw = RawAccount("removed");
  // Read raw because the repository no longer returns this account. The table tried to add t9 to
  // the cart and set the status to "nko", and neither may show.
  EXPECT_EQ(raw.at("isDeleted"), true);
  EXPECT_EQ(raw.at("cart"), parse("[]"));
  EXPECT_EQ(raw.at("status"), "no");
}

TEST_F(AccountRepositoryTest, EveryOperationWorksOnALiveAccount) {
  for (const auto& op : SingleOps()) {
    SCOPED_TRACE(op.name);
    // Each operation gets its own account, as some of them spoil it for the next. After Checkout
    // the money is -5, so the default From of Credit would no longer match, and after Delete there
    // is no account at all.
    const std::string user = std::string("live-") + op.name;
    const auto inserted = MustInsert(user);
    auto result = op.run(*repo_, ctx_, user);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->ID, inserted.ID);
    EXPECT_EQ(result->UserID, user);
  }
}

TEST_F(AccountRepositoryTest, ChangesReturnTheAccountAfterTheChange) {
  const auto inserted = MustInsert("u");
  auto wallet = repo_->Credit(
      ctx_, "u",
      CreditWrite{
          .From = inserted.Wallet, .To = models::Wallet{7, "USD", 1, 2, 3, "p"}, .PaymentID = "p"});
  ASSERT_TRUE(wallet.has_value());
  EXPECT_EQ(wallet->Wallet, (models::Wallet{7, "USD", 1, 2, 3, "p"}));
  // Stored times hold whole milliseconds, so the insert time is cut to the same precision first.
  // If it were 5.7 ms and the update fell in the same millisecond, the stored 5 would otherwise
  // look earlier than the insert.
  EXPECT_GE(wallet->UpdatedAt, models::FromUnixMillis(models::ToUnixMillis(inserted.UpdatedAt)));

  auto status = repo_->SetStatus(ctx_, "u", "org");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status, "org");
  // Money is the fifth member of the wallet, so this is the 3 credited above: setting the status
  // leaves the wallet alone.
  EXPECT_EQ(status->Wallet.Money, 3);

  auto removed = repo_->Remove(ctx_, "u");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->Deleted);
  ASSERT_TRUE(removed->DeletedAt.has_value());
  // Removing does not count as an update.
  EXPECT_EQ(removed->UpdatedAt, status->UpdatedAt);
  EXPECT_EQ(RawAccount("u").at("isDeleted"), true);
}

TEST_F(AccountRepositoryTest, DeleteRemovesTheDocumentAndReturnsItAsItWas) {
  MustInsert("u");
  ASSERT_TRUE(repo_->AddItemToCart(ctx_, "u", "t1").has_value());
  auto deleted = repo_->Delete(ctx_, "u");
  ASSERT_TRUE(deleted.has_value());
  // The item added before the delete is in the answer, so the account comes back in its last state
  // even though the document is gone.
  EXPECT_EQ(deleted->Cart, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(ReadRaw("accounts").empty());
}

TEST_F(AccountRepositoryTest, CartItemsAreASet) {
  MustInsert("u");
  models::Account last;
  // The second "t1" is a duplicate: adding it succeeds and leaves the cart at t1, t2 in the order
  // of first insertion.
  for (const char* item : {"t1", "t2", "t1"}) {
    auto added = repo_->AddItemToCart(ctx_, "u", item);
    ASSERT_TRUE(added.has_value()) << added.error().Text();
    EXPECT_GE(added->UpdatedAt, last.UpdatedAt);
    last = *added;
  }
  EXPECT_EQ(last.Cart, (std::vector<std::string>{"t1", "t2"}));

  // Removing an item the cart does not hold is no error; it returns the cart unchanged.
  auto absent = repo_->RemoveItemFromCart(ctx_, "u", "t7");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->Cart, (std::vector<std::string>{"t1", "t2"}));

  auto removed = repo_->RemoveItemFromCart(ctx_, "u", "t1");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->Cart, (std::vector<std::string>{"t2"}));

  // From and To are the same wallet, so this checkout only empties the cart. Cart has to repeat
  // the stored items, here t2, or the write would be refused.
  auto cleared = repo_->Checkout(
      ctx_, "u",
      CheckoutWrite{.From = removed->Wallet, .To = removed->Wallet, .Cart = removed->Cart});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->Cart.empty());
  EXPECT_EQ(RawAccount("u").at("cart"), parse("[]"));
  EXPECT_EQ(RawAccount("u").at("outbox").as_array().size(), 1u) << "the checkout's entry is kept";
}

TEST_F(AccountRepositoryTest, RemoveItemTakesOutEveryOccurrence) {
  // Planted raw because AddItemToCart would not store "a" twice. The document has no wallet, name
  // or dates, so this also shows that an account without them can still be decoded.
  InsertRaw("accounts", R"({"userId": "u", "isDeleted": false, "cart": ["a", "b", "a"]})");
  auto removed = repo_->RemoveItemFromCart(ctx_, "u", "a");
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(removed->Cart, (std::vector<std::string>{"b"}));
}

TEST_F(AccountRepositoryTest, UpdateNameReplacesAllFourParts) {
  MustInsert("u");
  ASSERT_TRUE(repo_->UpdateName(ctx_, "u", models::Name{"M", "F", "O", "S"}).has_value());
  // Only the first name is given, so the other three parts set by the call above must become empty
  // strings instead of keeping "M", "O" and "S".
  auto renamed = repo_->UpdateName(ctx_, "u", models::Name{.FirstName = "Ann"});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->Name, (models::Name{.FirstName = "Ann"}));
  EXPECT_EQ(RawAccount("u").at("name"),
            parse(R"({"middlename":"","firstname":"Ann","orgname":"","secondname":""})"));
}

TEST_F(AccountRepositoryTest, PagingSkipsWholePagesOfLiveAccountsOnly) {
  std::vector<std::string> live;
  for (int i = 0; i < 7; ++i) {
    const std::string user = "u" + std::to_string(i);
    MustInsert(user);
    // Of the seven accounts u2 and u5 are removed, which leaves five live ones: u0, u1, u3, u4 and
    // u6. The gaps lie inside the range, so a page that counted removed accounts would come out
    // short.
    if (i == 2 || i == 5) {
      ASSERT_TRUE(repo_->Remove(ctx_, user).has_value());
    } else {
      live.push_back(user);
    }
  }
  auto count = repo_->CountAll(ctx_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 5);

  auto all = repo_->FindMany(ctx_, 1, 100);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> all_users;
  for (const auto& a : *all) all_users.push_back(a.UserID);
  // Sorted by user id to compare with live, which is already ascending because the loop runs from
  // u0 to u6. This check is about which accounts come back; their order is checked further down.
  std::sort(all_users.begin(), all_users.end());
  EXPECT_EQ(all_users, live);

  // Pages follow the accounts' ids, so the same page is the same accounts however often it is
  // read; together they cover every live account once.
  std::vector<std::string> paged;
  std::vector<std::string> ids;
  // Pages count from 1. Five live accounts at two per page make pages of 2, 2 and 1.
  for (std::int64_t page = 1; page <= 3; ++page) {
    auto accounts = repo_->FindMany(ctx_, page, 2);
    ASSERT_TRUE(accounts.has_value());
    EXPECT_EQ(accounts->size(), page < 3 ? 2u : 1u);
    for (const auto& a : *accounts) {
      paged.push_back(a.UserID);
      ids.push_back(a.ID);
    }
  }
  std::vector<std::string> natural;
  for (const auto& a : *all) natural.push_back(a.UserID);
  // The three pages joined must equal the one large page item by item, so an account that was
  // repeated or skipped at a page border would show here.
  EXPECT_EQ(paged, natural);
  // The ids are hex strings of equal length in lower case, so comparing them as text orders them
  // as the database does.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "pages out of id order";

  // Page 4 would start after six accounts and there are five: a page past the end is empty, not an
  // error.
  auto past = repo_->FindMany(ctx_, 4, 2);
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->empty());
}

TEST_F(AccountRepositoryTest, PagesThatCannotBeAddressedAreRefusedAsInvalid) {
  struct Case {
    std::int64_t page;
    std::int64_t limit;
  };
  // With the largest page and a limit of 100, (page - 1) * limit does not fit in 64 bits; page 0
  // with limit 10 would mean skipping -10; the last case has a negative limit.
  for (const auto& c :
       {Case{std::numeric_limits<std::int64_t>::max(), 100}, Case{0, 10}, Case{2, -1}}) {
    auto accounts = repo_->FindMany(ctx_, c.page, c.limit);
    ASSERT_FALSE(accounts.has_value()) << c.page << " " << c.limit;
    EXPECT_TRUE(accounts.error().IsType(core::ErrInvalidArgs));
    // Only the common start is compared, leaving the cause after the colon free to differ between
    // the cases.
    EXPECT_TRUE(accounts.error().Text().starts_with(
        "failed to find many accounts on <FindMany> of <AccountRepository>: "));
  }
  auto entry = log_.Find("failed to find many accounts on <FindMany> of <AccountRepository>");
  EXPECT_EQ(testing::LockedLog::FieldKeys(entry),
            (std::vector<std::string>{"page", "limit", "skip", "error"}));
}

TEST_F(AccountRepositoryTest, ACorruptedAccountIsAnErrorOfTheStore) {
  // The cart is a string where an array is expected. The account is live and matches the filter,
  // so the failure comes from decoding and must not read as "not found".
  InsertRaw("accounts", R"({"userId": "broken", "isDeleted": false, "cart": "t1"})");
  auto found = repo_->FindByUserID(ctx_, "broken");
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().IsType(core::ErrInternalError));
  EXPECT_EQ(found.error().Text(),
            "failed to find account with <broken> on <FindByUserID> of <AccountRepository>: "
            R"(cannot decode "cart": expected an array, found string)");
  // One unreadable account fails the whole page; it is not dropped from the result.
  auto many = repo_->FindMany(ctx_, 1, 10);
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(many.error().IsType(core::ErrInternalError));
}

class ConditionalWalletTest : public AccountRepositoryTest {};

TEST_F(ConditionalWalletTest, OfTwoWritersFromTheSameReadExactlyOneWins) {
  MustInsert("u");
  auto read = repo_->FindByUserID(ctx_, "u");
  ASSERT_TRUE(read.has_value());
  // Both targets are computed from the same read, where the money is 0. To holds the complete new
  // wallet and not a difference, so an unconditional second write would leave 50 and lose the 100.
  models::Wallet plus_100 = read->Wallet;
  plus_100.Money += 100;
  models::Wallet plus_50 = read->Wallet;
  plus_50.Money += 50;

  auto first =
      repo_->Credit(ctx_, "u", CreditWrite{.From = read->Wallet, .To = plus_100, .PaymentID = "a"});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Wallet.Money, 100);

  auto second =
      repo_->Credit(ctx_, "u", CreditWrite{.From = read->Wallet, .To = plus_50, .PaymentID = "b"});
  ASSERT_FALSE(second.has_value());
  // ErrConflict is the broad kind, shared with a payment that was already credited. Is() tells the
  // two apart, which matters because only a concurrent change can be cured by reading again.
  EXPECT_TRUE(second.error().IsType(core::ErrConflict));
  EXPECT_TRUE(second.error().Is(ErrChangedConcurrently));
  EXPECT_EQ(second.error().Text(),
            "failed to change wallet of account <u> on <Credit> of <AccountRepository>: "
            "account changed concurrently");
  EXPECT_EQ(RawAccount("u").at("wallet").at("money"), parse(R"({"$numberLong":"100"})"));
}

TEST_F(ConditionalWalletTest, EveryWalletFieldTakesPartInTheMatch) {
  const auto inserted = MustInsert("u");
  // Every field gets a value different from that of a fresh wallet, so a match that ignored one of
  // them could not pass by comparing defaults.
  const models::Wallet stored{1, "USD", 2, 3, 4, "p0"};
  ASSERT_TRUE(
      repo_
          ->Credit(ctx_, "u", CreditWrite{.From = inserted.Wallet, .To = stored, .PaymentID = "p0"})
          .has_value());
  // Each function spoils exactly one field, which makes that field the sole reason for the
  // refusal. A field added to the wallet needs an entry here.
  const std::vector<std::function<void(models::Wallet&)>> stale = {
      [](models::Wallet& w) { w.Cash += 1; },  [](models::Wallet& w) { w.Currency = "RUB"; },
      [](models::Wallet& w) { w.Spent += 1; }, [](models::Wallet& w) { w.PurchasesAmount += 1; },
      [](models::Wallet& w) { w.Money -= 1; }, [](models::Wallet& w) { w.LastPaymentID = "p1"; },
  };
  for (std::size_t i = 0; i < stale.size(); ++i) {
    models::Wallet from = stored;
    stale[i](from);
    // The empty Cart is the account's real cart, so the cart cannot cause the refusal. If the
    // write went through, the empty To would overwrite the stored wallet and the check after the
    // loop would fail.
    auto changed = repo_->Checkout(ctx_, "u", CheckoutWrite{.From = from, .To = {}, .Cart = {}});
    ASSERT_FALSE(changed.has_value()) << "field " << i;
    EXPECT_TRUE(changed.error().Is(ErrChangedConcurrently)) << "field " << i;
  }
  auto current = repo_->FindByUserID(ctx_, "u");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->Wallet, stored);
  // A concurrent change is logged under a message of its own, separate from the "failed to change
  // wallet" used when the account is not found.
  EXPECT_FALSE(
      log_.Find("account changed concurrently on <Checkout> of <AccountRepository>").is_null());
}

TEST_F(ConditionalWalletTest, APaymentIsCreditedOnce) {
  MustInsert("u");
  auto read = repo_->FindByUserID(ctx_, "u");
  ASSERT_TRUE(read.has_value());
  models::Wallet credited = read->Wallet;
  credited.Money += 500;
  credited.LastPaymentID = "pay-1";
  auto first = repo_->Credit(
      ctx_, "u", CreditWrite{.From = read->Wallet, .To = credited, .PaymentID = "pay-1"});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->CreditedPayments, (std::vector<std::string>{"pay-1"}));

  // A second delivery of the same payment, even computed from the current wallet.
  models::Wallet again = first->Wallet;
  again.Money += 500;
  // From is the current wallet, so the wallet match alone would let this through and raise 500 to
  // 1000. It is the remembered payment id that stops it.
  auto second = repo_->Credit(
      ctx_, "u", CreditWrite{.From = first->Wallet, .To = again, .PaymentID = "pay-1"});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().IsType(core::ErrConflict));
  EXPECT_TRUE(second.error().Is(ErrPaymentAlreadyCredited));
  // A caller that retries on ErrChangedConcurrently must not see it here: reading again would
  // never make this payment acceptable.
  EXPECT_FALSE(second.error().Is(ErrChangedConcurrently));
  EXPECT_EQ(second.error().Text(),
            "failed to change wallet of account <u> on <Credit> of <AccountRepository>: "
            "payment <pay-1> already credited");

  // Another payment goes through and is remembered next to the first.
  auto third = repo_->Credit(ctx_, "u",
                             CreditWrite{.From = first->Wallet, .To = again, .PaymentID = "pay-2"});
  // The refused write changed nothing, so the wallet from the first credit is still current and
  // the same target of 1000 can be used. Its LastPaymentID is still "pay-1", which shows that the
  // remembered id comes from PaymentID and not from the wallet.
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_EQ(third->Wallet.Money, 1000);
  EXPECT_EQ(RawAccount("u").at("creditedPayments"), parse(R"(["pay-1","pay-2"])"));
}

TEST_F(ConditionalWalletTest, ConcurrentWritersWithRetriesLoseNothing) {
  MustInsert("u");
  constexpr int kThreads = 4;
  constexpr int kCreditsEach = 25;
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those locals go
    // away. All threads share repo_ and ctx_.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCreditsEach; ++i) {
        const std::string payment = "pay-" + std::to_string(t) + "-" + std::to_string(i);
        // Each attempt reads again, since From must be the wallet as it is now. The payment id
        // stays the same between attempts: a refused write does not record it, so the retry is not
        // taken for a second delivery.
        for (;;) {
          auto read = repo_->FindByUserID(ctx_, "u");
          if (!read) {
            ADD_FAILURE() << read.error().Text();
            return;
          }
          models::Wallet next = read->Wallet;
          next.Money += 1;
          next.LastPaymentID = payment;
          auto written = repo_->Credit(
              ctx_, "u", CreditWrite{.From = read->Wallet, .To = next, .PaymentID = payment});
          if (written) break;
          // Only a concurrent change is worth another attempt; retrying any other error could loop
          // forever.
          if (!written.error().Is(ErrChangedConcurrently)) {
            ADD_FAILURE() << written.error().Text();
            return;
          }
          ++conflicts;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto account = repo_->FindByUserID(ctx_, "u");
  ASSERT_TRUE(account.has_value());
  // 4 threads with 25 credits of 1 each must add up to 100. A smaller sum would mean that one
  // write had overwritten another, and the count of payment ids below confirms that each was
  // recorded once.
  EXPECT_EQ(account->Wallet.Money, kThreads * kCreditsEach);
  EXPECT_EQ(account->CreditedPayments.size(), static_cast<std::size_t>(kThreads * kCreditsEach));
}

// A checkout's write matches the cart it priced as well as the wallet, and carries what the
// act owes; the outbox entry comes back for the relay whole, is claimed by one holder at a
// time and goes once finished.
TEST_F(ConditionalWalletTest, ACheckoutMatchesItsCartAndKeepsItsEntryForTheRelay) {
  MustInsert("u");
  ASSERT_TRUE(repo_->AddItemToCart(ctx_, "u", "t1").has_value());
  auto read = repo_->FindByUserID(ctx_, "u");
  ASSERT_TRUE(read.has_value());

  OutboxEntry entry;
  entry.ID = NewObjectID();
  entry.CreatedAt = models::Now();
  // The entry starts out held by the request that writes it: until these 30 seconds are over, it
  // must not be handed out as due.
  entry.LeaseUntil = entry.CreatedAt + std::chrono::seconds(30);
  models::History purchase;
  purchase.ID = NewObjectID();
  purchase.UserID = "u";
  purchase.Key = "payCart";
  entry.Records.push_back({.Record = purchase, .PaymentID = {}});
  // The explicit length keeps the bytes after the zero. With 0xff in it the string is not valid
  // UTF-8 either, so publications have to be stored as binary and come back byte for byte.
  entry.Publications = {std::string("\x0a\x00\xff bytes", 9), "second"};
  entry.TraceID = "4bf92f3577b34da6a3ce929d0e0e4736";

  // The wallet matches and only the cart differs, t2 against the stored t1, so the refusal can
  // come from nothing but the cart.
  auto stale = repo_->Checkout(
      ctx_, "u",
      CheckoutWrite{.From = read->Wallet, .To = read->Wallet, .Cart = {"t2"}, .Entry = entry});
  ASSERT_FALSE(stale.has_value()) << "a checkout of another cart went through";
  EXPECT_TRUE(stale.error().Is(ErrChangedConcurrently));

  models::Wallet debited = read->Wallet;
  debited.Money -= 10;
  // The same entry, with the same ID, can be sent again because the refused checkout stored
  // nothing.
  auto paid = repo_->Checkout(
      ctx_, "u",
      CheckoutWrite{.From = read->Wallet, .To = debited, .Cart = read->Cart, .Entry = entry});
  ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  EXPECT_TRUE(paid->Cart.empty());
  EXPECT_EQ(paid->Wallet.Money, -10);

  auto early = repo_->DueOutboxEntries(ctx_, models::Now(), 10);
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->empty()) << "an entry still held by its request is due";
  // The time is passed in as an argument, so the test can step past the 30-second lease without
  // waiting.
  const auto later = models::Now() + std::chrono::minutes(1);
  auto due = repo_->DueOutboxEntries(ctx_, later, 10);
  ASSERT_TRUE(due.has_value()) << due.error().Text();
  ASSERT_EQ(due->size(), 1u);
  const auto& back = due->front();
  EXPECT_EQ(back.ID, entry.ID);
  // The entry was sent without an account or user id; both come from the account it is stored in.
  EXPECT_EQ(back.AccountID, paid->ID);
  EXPECT_EQ(back.UserID, "u");
  EXPECT_EQ(back.Publications, entry.Publications);
  EXPECT_EQ(back.TraceID, entry.TraceID);
  ASSERT_EQ(back.Records.size(), 1u);
  EXPECT_EQ(back.Records[0].Record.ID, purchase.ID);
  EXPECT_EQ(back.Records[0].Record.Key, "payCart");

  const auto until = later + std::chrono::minutes(1);
  // The three claims differ in time. At later the request's lease is over, so the first succeeds
  // and holds the entry until one minute after that; the second asks at the same moment and gets
  // false, which is an answer and not an error; the third asks one second after the lease ends and
  // takes over.
  EXPECT_EQ(repo_->ClaimOutboxEntry(ctx_, back.AccountID, back.ID, later, until), true);
  EXPECT_EQ(repo_->ClaimOutboxEntry(ctx_, back.AccountID, back.ID, later, until), false)
      << "an entry held under a lease was claimed again";
  EXPECT_EQ(repo_->ClaimOutboxEntry(ctx_, back.AccountID, back.ID, until + std::chrono::seconds(1),
                                    until + std::chrono::minutes(1)),
            true)
      << "a lease that ran out was not taken over";

  auto backlog = repo_->CountOutbox(ctx_);
  ASSERT_TRUE(backlog.has_value());
  // The entry is under a lease at this point and is still counted: the backlog covers held entries
  // as well as due ones.
  EXPECT_EQ(backlog->Entries, 1);
  ASSERT_TRUE(repo_->RemoveOutboxEntry(ctx_, back.AccountID, back.ID).has_value());
  // Removing an entry that is already gone succeeds too, so finishing the same entry twice does no
  // harm.
  ASSERT_TRUE(repo_->RemoveOutboxEntry(ctx_, back.AccountID, back.ID).has_value());
  // An hour on, the last lease has run out as well, so an empty answer means that the entry is
  // gone and not merely held.
  auto after = repo_->DueOutboxEntries(ctx_, later + std::chrono::hours(1), 10);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  // Accepts either form of an empty outbox: no field at all or an empty array.
  EXPECT_FALSE(RawAccount("u").as_object().contains("outbox") &&
               !RawAccount("u").at("outbox").as_array().empty());
}

}  // namespace
}  // namespace customer::storage
