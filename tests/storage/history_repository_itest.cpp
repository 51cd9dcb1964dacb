/*
 * Tests the purchase and top-up history repository: what it stores, how it pages, and the figures
 * it derives, such as recent tariffs, average customer lifetime and document numbers. Many tests
 * plant records through Put or PutPurchase, which write to the collection directly so that the
 * test picks the creation instants, then query through repo_. Alongside the records that should
 * count they often plant some that should not: deleted ones, other users' and other kinds. Insert
 * and InsertOnce are tested on their own, and damaged documents go in as raw JSON.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <set>

#include "models/history.h"
#include "storage/codecs.h"
#include "storage/errors.h"
#include "storage/history_repository.h"
#include "storage/outbox.h"
#include "storage/repositories.h"
#include "support/mongo_fixture.h"

namespace customer::storage {
namespace {

using boost::json::parse;
using boost::json::value;
using namespace std::chrono_literals;

// In milliseconds since the epoch this is 1709251200000, the number the stored form of a tariff is
// compared with below.
const models::Timestamp kBase = *models::ParseRFC3339("2024-03-01T00:00:00Z");

// Equal arguments give equal tariffs, since the times are fixed too; a test can build the expected
// value again with a second call.
models::Tariff TariffWithID(const std::string& id, std::uint64_t price = 0) {
  models::Tariff t;
  t.ID = id;
  t.Name = "tariff " + id;
  t.Price = price;
  t.Privileges = {
      models::Privilege{"p-" + id, "Pages", "pages", "templategen", "", 3, "count", "", 40}};
  t.CreatedAt = kBase;
  t.UpdatedAt = kBase + 1h;
  return t;
}

class HistoryRepositoryTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    MongoFixture::SetUp();
    repo_ = NewHistoryRepository({log_.Logger(), db_.GetCollection("histories")});
  }

  // Stores a record as it is, with the creation instant the test chooses.
  std::string Put(const std::string& user, const std::string& key, models::Timestamp created,
                  models::AnyValue details = "100RUB", bool deleted = false) {
    models::History h;
    h.UserID = user;
    h.Key = key;
    h.Comment = "c";
    h.RawDetails = std::move(details);
    h.Deleted = deleted;
    h.CreatedAt = created;
    h.UpdatedAt = created;
    // Counts across the tests of one process, so ids do not repeat: the first is 23 zeros and a 1.
    // Later records get larger ids whatever creation instant they carry.
    static int counter = 0;
    char hex[25];
    std::snprintf(hex, sizeof hex, "%024x", ++counter);
    Document doc;
    doc.AppendObjectID("_id", hex);
    doc.Concat(Encode(h));
    // Writes past repo_->Insert, which would replace the creation instant and the deletion flag.
    EXPECT_TRUE(db_.GetCollection("histories").InsertOne(ctx_, doc).has_value());
    return hex;
  }

  std::string PutPurchase(const std::string& user, models::Timestamp created,
                          const std::vector<std::string>& tariff_ids, bool deleted = false) {
    std::vector<models::Tariff> tariffs;
    for (const auto& id : tariff_ids) tariffs.push_back(TariffWithID(id));
    auto details = models::PayCartRawDetails(tariffs, 1000);
    EXPECT_TRUE(details.has_value());
    return Put(user, "payCart", created, *details, deleted);
  }

  std::shared_ptr<HistoryRepository> repo_;
};

TEST_F(HistoryRepositoryTest, InsertStoresAPurchaseInItsDocumentForm) {
  models::History sent;
  // The id, the deletion flag and both times are values that Insert must not keep.
  sent.ID = "65f0c0ffee0123456789abcd";
  sent.UserID = "u";
  sent.Comment = "Успешная оплата корзины";
  sent.Key = "payCart";
  sent.RawDetails = *models::PayCartRawDetails({TariffWithID("t1", 0)}, 120);
  sent.Deleted = true;
  sent.CreatedAt = kBase;
  sent.DeletedAt = kBase;

  auto inserted = repo_->Insert(ctx_, sent);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
  EXPECT_TRUE(std::regex_match(inserted->ID, std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(inserted->CreatedAt, inserted->UpdatedAt);
  EXPECT_GT(inserted->CreatedAt, kBase);
  EXPECT_FALSE(inserted->Deleted);
  EXPECT_EQ(inserted->RawDetails, sent.RawDetails);

  auto docs = ReadRaw("histories");
  ASSERT_EQ(docs.size(), 1u);
  const value& raw = docs[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : raw.as_object()) keys.emplace_back(k);
  // The order of the keys counts, and "deletedAt" must be missing although the sent record had
  // one.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "userId", "comment", "key", "rawDetails",
                                            "isDeleted", "createdAt", "updatedAt"}));
  EXPECT_EQ(raw.at("_id"), parse(R"({"$oid":")" + inserted->ID + "\"}"));
  EXPECT_EQ(raw.at("comment"), "Успешная оплата корзины");
  EXPECT_EQ(raw.at("isDeleted"), false);
  EXPECT_EQ(raw.at("createdAt"), raw.at("updatedAt"));
  EXPECT_EQ(raw.at("rawDetails").at("price"), parse(R"({"$numberLong":"120"})"));
  const value& tariff = raw.at("rawDetails").at("tariffs").at(0);
  // The nested tariff uses its own lower-case keys, and its integers are stored as int64 even when
  // small. The second date is one hour, 3600000 ms, after the first, as TariffWithID sets it.
  EXPECT_EQ(tariff, parse(R"({
      "id": "t1", "name": "tariff t1", "price": {"$numberLong": "0"}, "iscustom": false,
      "privileges": [{"id": "p-t1", "name": "Pages", "privilegeid": "pages",
                      "servicekey": "templategen", "description": "",
                      "amount": {"$numberLong": "3"}, "type": "count", "value": "",
                      "price": {"$numberLong": "40"}}],
      "deleted": false,
      "createdat": {"$date": {"$numberLong": "1709251200000"}},
      "updatedat": {"$date": {"$numberLong": "1709254800000"}},
      "deletedat": null})"));
}

TEST_F(HistoryRepositoryTest, TextDetailsAreStoredAsText) {
  auto inserted = repo_->Insert(
      ctx_, models::History{.UserID = "u", .Key = "replenishWallet", .RawDetails = "15000RUB"});
  ASSERT_TRUE(inserted.has_value());
  auto docs = ReadRaw("histories");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].at("rawDetails"), "15000RUB");
}

TEST_F(HistoryRepositoryTest, ListsPageNewestFirstThroughOneUsersRecordsOfOneKind) {
  std::vector<std::string> ids;  // oldest first
  // ids[i] was created i minutes after kBase, so reading the vector backwards gives the order
  // expected from the repository.
  for (int i = 0; i < 25; ++i) ids.push_back(Put("u", "k", kBase + std::chrono::minutes(i)));
  // These three are newer than the 25, so any that slipped through the filter would come first and
  // shift page 2.
  Put("u", "other", kBase + 1000min);
  Put("someone", "k", kBase + 1000min);
  Put("u", "k", kBase + 1000min, "x", /*deleted=*/true);

  GetHistories query{{2, 10}, "k", "u"};
  auto page = repo_->FindMany(ctx_, query);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  std::vector<std::string> got;
  for (const auto& h : *page) got.push_back(h.ID);
  // Skips the ten newest, ids[24] to ids[15], and takes ids[14] down to ids[5].
  std::vector<std::string> expected(ids.rbegin() + 10, ids.rbegin() + 20);
  EXPECT_EQ(got, expected);

  auto count = repo_->CountAll(ctx_, query);
  ASSERT_TRUE(count.has_value());
  // The count covers all matching records, although the same query asks for page 2 only.
  EXPECT_EQ(*count, 25);

  auto last = repo_->FindMany(ctx_, GetHistories{{3, 10}, "k", "u"});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 5u);

  // Without a kind every live record of the user is listed.
  auto every_kind = repo_->CountAll(ctx_, GetHistories{{1, 100}, std::nullopt, "u"});
  ASSERT_TRUE(every_kind.has_value());
  // The 25 plus the one of kind "other"; the deleted record is still left out.
  EXPECT_EQ(*every_kind, 26);

  auto none = repo_->FindMany(ctx_, GetHistories{{1, 10}, "k", "nobody"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(HistoryRepositoryTest, RecordsOfTheSameMillisecondArePagedInOneStableOrder) {
  std::set<std::string> ids;
  // Equal creation instants leave the order open if that is the only sort key, and each page is a
  // separate query, so without a tie-breaker a record could show up twice or not at all.
  for (int i = 0; i < 6; ++i) ids.insert(Put("u", "k", kBase));
  std::set<std::string> seen;
  for (std::int64_t page = 1; page <= 3; ++page) {
    auto records = repo_->FindMany(ctx_, GetHistories{{page, 2}, "k", "u"});
    ASSERT_TRUE(records.has_value());
    for (const auto& h : *records) EXPECT_TRUE(seen.insert(h.ID).second) << "twice: " << h.ID;
  }
  // The insert check above catches repeats; this one catches records that no page returned.
  EXPECT_EQ(seen, ids);
}

TEST_F(HistoryRepositoryTest, TheFilterDocumentNamesDeletionKindAndUser) {
  EXPECT_EQ(parse(GetHistories{{1, 10}, "payCart", "u"}.BSON().ToCanonicalJSON()),
            parse(R"({"isDeleted": false, "key": "payCart", "userId": "u"})"));
  EXPECT_EQ(parse(GetHistories{{1, 10}, std::nullopt, "u"}.BSON().ToCanonicalJSON()),
            parse(R"({"isDeleted": false, "userId": "u"})"));
}

std::set<std::string> IDsOf(const std::vector<models::TariffID>& ids) {
  std::set<std::string> out;
  // A set hides repeats, so the callers also check the size of the list itself.
  for (const auto& id : ids) out.insert(id.ID);
  return out;
}

TEST_F(HistoryRepositoryTest, RecentTariffsAreDistinctAndOnlyFromLivePurchases) {
  // "a" is bought twice and has to come back once. The others carry one reason each to be left
  // out: "d" is in a deleted purchase, "e" belongs to another user and the top-up is not a
  // purchase.
  PutPurchase("u", kBase, {"a", "b"});
  PutPurchase("u", kBase + 1h, {"a", "c"});
  PutPurchase("u", kBase + 2h, {"d"}, /*deleted=*/true);
  Put("u", "replenishWallet", kBase, "100RUB");
  PutPurchase("someone", kBase, {"e"});

  auto recent = repo_->GetRecentTariffs(ctx_, "u");
  ASSERT_TRUE(recent.has_value()) << recent.error().Text();
  // Two layers: the outer one tells of a failed query, the inner one of a user without purchases.
  ASSERT_TRUE(recent->has_value());
  EXPECT_EQ((*recent)->size(), 3u);
  EXPECT_EQ(IDsOf(**recent), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(HistoryRepositoryTest, RecentTariffsAreCappedAtAHundred) {
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back("t" + std::to_string(i));
  // Purchases of 80 and 70 tariffs, each below the cap, so it has to apply to the merged list: 150
  // distinct ids come down to 100.
  PutPurchase("u", kBase, std::vector<std::string>(ids.begin(), ids.begin() + 80));
  PutPurchase("u", kBase + 1h, std::vector<std::string>(ids.begin() + 80, ids.end()));
  auto recent = repo_->GetRecentTariffs(ctx_, "u");
  ASSERT_TRUE(recent.has_value()) << recent.error().Text();
  ASSERT_TRUE(recent->has_value());
  EXPECT_EQ((*recent)->size(), 100u);
  EXPECT_EQ(IDsOf(**recent).size(), 100u);
}

TEST_F(HistoryRepositoryTest, RecentTariffsOfAUserWithoutPurchasesAreAbsent) {
  Put("u", "replenishWallet", kBase);
  auto recent = repo_->GetRecentTariffs(ctx_, "u");
  ASSERT_TRUE(recent.has_value()) << recent.error().Text();
  EXPECT_FALSE(recent->has_value());
}

TEST_F(HistoryRepositoryTest, LifetimeIsTheTruncatedAverageOverPayingUsers) {
  // Zero for both bounds leaves the window open. The -1 keeps a failed call from passing for 0.
  EXPECT_EQ(repo_->CalculateCustomerLTV(ctx_, 0, 0).value_or(-1), 0) << "no purchases at all";

  PutPurchase("a", kBase, {"t"});
  PutPurchase("a", kBase + 36h, {"t"});  // 1.5 days
  PutPurchase("b", kBase, {"t"});
  PutPurchase("b", kBase + 24h, {"t"});
  PutPurchase("b", kBase + 72h, {"t"});  // 3 days
  // Neither of these may count: either would stretch the lifetime of "a" from 36 hours to more
  // than 16 days.
  Put("a", "replenishWallet", kBase + 400h);
  PutPurchase("a", kBase + 500h, {"t"}, /*deleted=*/true);
  auto two = repo_->CalculateCustomerLTV(ctx_, 0, 0);
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ(*two, 2);  // (1.5 + 3) / 2 = 2.25

  PutPurchase("c", kBase + 10h, {"t"});  // a single payment: 0 days
  auto one = repo_->CalculateCustomerLTV(ctx_, 0, 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 1);  // (1.5 + 3 + 0) / 3 = 1.5
}

TEST_F(HistoryRepositoryTest, LifetimeWindowBoundsAreInclusive) {
  const auto seconds = [](models::Timestamp t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  PutPurchase("a", kBase, {"t"});
  PutPurchase("a", kBase + 48h, {"t"});
  PutPurchase("a", kBase + 120h, {"t"});
  struct Case {
    const char* name;
    std::int64_t from;
    std::int64_t to;
    std::int64_t days;
  };
  // The purchases lie at 0, 48 and 120 hours. Starting exactly at the second leaves 120 - 48 = 72
  // hours, 3 days; with an exclusive bound only one purchase would remain and the answer would be
  // 0. Likewise an end at the second gives 48 hours, 2 days. Between 1 and 119 hours only the
  // second remains, hence 0.
  for (const auto& c : {Case{"unbounded", 0, 0, 5}, Case{"from the first", seconds(kBase), 0, 5},
                        Case{"from the second", seconds(kBase + 48h), 0, 3},
                        Case{"to the second", 0, seconds(kBase + 48h), 2},
                        Case{"between", seconds(kBase + 1h), seconds(kBase + 119h), 0},
                        Case{"after everything", seconds(kBase + 121h), 0, 0}}) {
    auto days = repo_->CalculateCustomerLTV(ctx_, c.from, c.to);
    ASSERT_TRUE(days.has_value()) << c.name << ": " << days.error().Text();
    EXPECT_EQ(*days, c.days) << c.name;
  }
  // The largest int64 taken as seconds overflows when turned into milliseconds, so it has to be
  // refused as a bad argument and not wrapped into some other instant.
  auto absurd = repo_->CalculateCustomerLTV(ctx_, std::numeric_limits<std::int64_t>::max(), 0);
  ASSERT_FALSE(absurd.has_value());
  EXPECT_TRUE(absurd.error().IsType(core::ErrInvalidArgs));
}

TEST_F(HistoryRepositoryTest, DocumentNumbersFollowCreationOrderIncludingDeletedRecords) {
  // Stored out of time order, so numbering by insertion or by id would give a different result.
  const auto second = Put("u", "k", kBase + 2min);
  const auto first = Put("u", "payCart", kBase + 1min, "x", /*deleted=*/true);
  const auto third = Put("u", "k", kBase + 3min);
  Put("someone", "k", kBase);
  auto numbers = repo_->GetDocNumber(ctx_, "u");
  ASSERT_TRUE(numbers.has_value()) << numbers.error().Text();
  // Numbers start at 0. The deleted record keeps its place, so a deletion does not renumber the
  // later ones, and the other user's earlier record takes no number here.
  EXPECT_EQ(*numbers,
            (std::unordered_map<std::string, std::int64_t>{{first, 0}, {second, 1}, {third, 2}}));
  auto none = repo_->GetDocNumber(ctx_, "nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(HistoryRepositoryTest, AHistoryReadByIDCarriesItsPurchaseDetails) {
  auto stored = repo_->Insert(
      ctx_, models::History{.UserID = "u",
                            .Key = "payCart",
                            .RawDetails = *models::PayCartRawDetails(
                                {TariffWithID("t1", 0), TariffWithID("t2", 990)}, 1110)});
  ASSERT_TRUE(stored.has_value());
  auto report = repo_->GetHistoryByID(ctx_, stored->ID);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_EQ(report->ID, stored->ID);
  EXPECT_EQ(report->Key, "payCart");
  // The total differs from the sum of the tariff prices, 0 + 990, so it must come from the stored
  // "price".
  EXPECT_EQ(report->RawDetails.Price, 1110);
  EXPECT_EQ(report->RawDetails.Tariffs,
            (std::vector<models::Tariff>{TariffWithID("t1", 0), TariffWithID("t2", 990)}));

  // The generic read gives the same document as ordered key/value pairs.
  auto listed = repo_->FindMany(ctx_, GetHistories{{1, 10}, "payCart", "u"});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().RawDetails, stored->RawDetails);
}

TEST_F(HistoryRepositoryTest, IDsThatNameNoRecordAreNotFound) {
  // In order: too short, well formed but unused, 24 characters with a "g" that is not hex, and
  // empty. An id that cannot be parsed gets the same answer as one that is absent.
  for (const std::string id : {"xyz", "65f0c0ffee0123456789abcd", "65f0c0ffee0123456789abcg", ""}) {
    auto report = repo_->GetHistoryByID(ctx_, id);
    ASSERT_FALSE(report.has_value()) << id;
    EXPECT_TRUE(report.error().IsType(core::ErrNotFound)) << id;
    EXPECT_EQ(report.error().Text(), "history not found with ID: " + id);
  }
  auto entry = log_.Find("failed to find by id in <GetHistoryById> of <HistoryRepository>");
  EXPECT_EQ(testing::LockedLog::FieldKeys(entry), (std::vector<std::string>{"historyID", "error"}));
}

TEST_F(HistoryRepositoryTest, AHistoryWithTextDetailsReadsWithEmptyPurchaseDetails) {
  const auto id = Put("u", "replenishWallet", kBase, "100RUB");
  auto report = repo_->GetHistoryByID(ctx_, id);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_EQ(report->Key, "replenishWallet");
  // Text where the typed form expects a document reads as no tariffs, not as an error.
  EXPECT_TRUE(report->RawDetails.Tariffs.empty());
}

TEST_F(HistoryRepositoryTest, CorruptedRecordsAreErrorsOfTheStore) {
  InsertRaw("histories",
            R"({"_id": {"$oid": "65f0c0ffee0123456789abcd"}, "userId": "u", "key": "k",
                "isDeleted": false, "createdAt": "yesterday"})");
  // One damaged record fails the whole page instead of being dropped from it.
  auto many = repo_->FindMany(ctx_, GetHistories{{1, 10}, "k", "u"});
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(many.error().IsType(core::ErrInternalError));
  EXPECT_EQ(many.error().Text(),
            "failed to find many histories on <FindMany> of <HistoryRepository>: "
            R"(cannot decode "createdAt": expected a date, found string)");
  EXPECT_EQ(testing::LockedLog::FieldKeys(
                log_.Find("failed to find many histories on <FindMany> of <HistoryRepository>")),
            (std::vector<std::string>{"page", "limit", "skip", "error"}));

  auto report = repo_->GetHistoryByID(ctx_, "65f0c0ffee0123456789abcd");
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().IsType(core::ErrInternalError));
  EXPECT_TRUE(report.error().Text().starts_with("failed to find by id: cannot decode"));

  // No "_id" is given, so the test reads the generated one back to look the record up.
  InsertRaw("histories", R"({"userId": "v", "key": "payCart", "isDeleted": false,
                             "createdAt": {"$date": "2024-01-01T00:00:00Z"},
                             "rawDetails": {"tariffs": [{"id": "t", "price": -5}], "price": 1}})");
  auto docs = ReadRaw("histories", R"({"userId": "v"})");
  ASSERT_EQ(docs.size(), 1u);
  auto negative =
      repo_->GetHistoryByID(ctx_, std::string(docs[0].at("_id").at("$oid").as_string()));
  ASSERT_FALSE(negative.has_value());
  // The price is unsigned, so a plain conversion would turn -5 into a huge number; the read must
  // fail instead.
  EXPECT_NE(negative.error().Text().find("-5 is not an unsigned integer"), std::string::npos);
}

// Storing an act's record again is "done"; a top-up whose payment id another act's record
// holds is one payment moving money twice, never taken for done.
TEST_F(HistoryRepositoryTest, APaymentRecordedByAnotherActIsAnErrorNotDone) {
  EnsureIndexes(ctx_, log_.Logger(), db_);
  // Each call makes a new record id for the same payment, so reusing `first` repeats one act while
  // calling again stands for another.
  const auto top_up = [](const std::string& user) {
    OutboxRecord record;
    record.Record.ID = NewObjectID();
    record.Record.UserID = user;
    record.Record.Key = "replenishWallet";
    record.Record.RawDetails = "100RUB";
    record.PaymentID = "pay-1";
    return record;
  };
  const auto first = top_up("u");
  // True means stored by this call, false that it was there already. A failed call equals neither,
  // so these comparisons catch errors as well.
  EXPECT_EQ(repo_->InsertOnce(ctx_, first), true);
  EXPECT_EQ(repo_->InsertOnce(ctx_, first), false) << "the same record again is done";
  auto found = repo_->TopUpOf(ctx_, "pay-1");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->ID, first.Record.ID);
  EXPECT_EQ((*found)->UserID, "u");
  EXPECT_EQ(repo_->RecordExists(ctx_, first.Record.ID), true);
  EXPECT_EQ(repo_->RecordExists(ctx_, NewObjectID()), false);

  // Tried with the same user too: a second record of the payment is refused no matter whose it is.
  for (const std::string user : {"u", "other"}) {
    SCOPED_TRACE(user);
    auto twice = repo_->InsertOnce(ctx_, top_up(user));
    ASSERT_FALSE(twice.has_value()) << "a second act's record of the payment passed as done";
    EXPECT_TRUE(twice.error().Is(ErrPaymentRecordedElsewhere));
    EXPECT_NE(twice.error().Text().find(first.Record.ID), std::string::npos)
        << twice.error().Text();
  }
  EXPECT_FALSE(log_.Find("payment recorded by another act on <InsertOnce> of <HistoryRepository>")
                   .is_null());
}

}  // namespace
}  // namespace customer::storage
