/*
 * Tests the currency list repository against the test database, both through its own methods and
 * behind its back. The fixture builds a repository on the "currency_lists" collection; InsertRaw
 * plants documents the tests could not create through the repository, and ReadRaw shows what was
 * really stored. Failures are checked by error type, which tells a missing list from a damaged
 * one, and in places by the full text and the field names of the log entry.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "models/currency_list.h"
#include "storage/currency_repository.h"
#include "support/mongo_fixture.h"

namespace customer::storage {
namespace {

using boost::json::parse;

class CurrencyRepositoryTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    // The base SetUp runs first because the repository is built from log_ and db_.
    MongoFixture::SetUp();
    repo_ = NewCurrencyRepository({log_.Logger(), db_.GetCollection("currency_lists")});
  }
  std::shared_ptr<CurrencyRepository> repo_;
};

TEST_F(CurrencyRepositoryTest, InsertStartsAFreshListWhateverTheCallerSent) {
  const auto old = *models::ParseRFC3339("2020-01-01T00:00:00Z");
  // The id, the deletion flag and the three times are stale values; Insert has to replace or drop
  // them, which the checks below go through one by one.
  auto inserted = repo_->Insert(
      ctx_,
      models::CurrencyList{"65f0c0ffee0123456789abcd", "currency_list", {}, true, old, old, old});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Text();
  EXPECT_TRUE(std::regex_match(inserted->ID, std::regex("[0-9a-f]{24}")));
  EXPECT_NE(inserted->ID, "65f0c0ffee0123456789abcd");
  EXPECT_FALSE(inserted->Deleted);
  EXPECT_FALSE(inserted->DeletedAt.has_value());
  EXPECT_EQ(inserted->CreatedAt, inserted->UpdatedAt);
  EXPECT_GT(inserted->CreatedAt, old);

  auto docs = ReadRaw("currency_lists");
  ASSERT_EQ(docs.size(), 1u);
  const auto& raw = docs[0];
  std::vector<std::string> keys;
  // Boost.JSON objects keep insertion order, so this compares the order of the stored keys too;
  // "deletedAt" must be absent, not null.
  for (const auto& [k, v] : raw.as_object()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "name", "currencies", "isDeleted", "createdAt",
                                            "updatedAt"}));
  // A list without codes is stored as an empty array, not as null.
  EXPECT_EQ(raw.at("currencies"), parse("[]"));
  EXPECT_EQ(raw.at("isDeleted"), false);
}

TEST_F(CurrencyRepositoryTest, ReplaceChangesOnlyTheCodesAndTheUpdateInstant) {
  auto inserted =
      repo_->Insert(ctx_, models::CurrencyList{.Name = "currency_list", .Currencies = {"RUB"}});
  ASSERT_TRUE(inserted.has_value());
  auto replaced = repo_->ReplaceCurrencies(
      ctx_, models::CurrencyList{.Name = "currency_list", .Currencies = {"USD", "EUR", "RUB"}});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
  EXPECT_EQ(replaced->ID, inserted->ID);
  EXPECT_EQ(replaced->Currencies, (std::vector<std::string>{"USD", "EUR", "RUB"}));
  // Stored times keep milliseconds only, while the value Insert returned may be finer, so both
  // sides are compared in milliseconds.
  EXPECT_EQ(models::ToUnixMillis(replaced->CreatedAt), models::ToUnixMillis(inserted->CreatedAt));
  // Not strictly greater: both writes can fall into the same millisecond.
  EXPECT_GE(models::ToUnixMillis(replaced->UpdatedAt), models::ToUnixMillis(inserted->UpdatedAt));

  // No codes means an empty list, not "leave the codes as they are".
  auto emptied = repo_->ReplaceCurrencies(ctx_, models::CurrencyList{.Name = "currency_list"});
  ASSERT_TRUE(emptied.has_value());
  EXPECT_TRUE(emptied->Currencies.empty());
  EXPECT_EQ(ReadRaw("currency_lists").at(0).at("currencies"), parse("[]"));

  auto found = repo_->FindCurrenciesList(ctx_, "currency_list");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, inserted->ID);
}

TEST_F(CurrencyRepositoryTest, ReplacingAMissingListIsNotFoundAndCreatesNothing) {
  auto replaced = repo_->ReplaceCurrencies(
      ctx_, models::CurrencyList{.Name = "currency_list", .Currencies = {"USD"}});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().IsType(core::ErrNotFound));
  EXPECT_EQ(replaced.error().Text(),
            "failed to insert currencies <currency_list> on <InsertCurrenciesToList> of "
            "<CurrencyRepository>: no documents in result");
  // A replace must not fall back to creating the list it did not find.
  EXPECT_TRUE(ReadRaw("currency_lists").empty());
  auto entry =
      log_.Find("failed to insert currencies on <InsertCurrenciesToList> of <CurrencyRepository>");
  EXPECT_EQ(testing::LockedLog::FieldKeys(entry), (std::vector<std::string>{"name", "error"}));
}

TEST_F(CurrencyRepositoryTest, DeletedListsAreInvisible) {
  InsertRaw("currency_lists",
            R"({"name": "currency_list", "currencies": ["RUB"], "isDeleted": true})");
  auto found = repo_->FindCurrenciesList(ctx_, "currency_list");
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().IsType(core::ErrNotFound));
  EXPECT_EQ(found.error().Text(),
            "failed to find list with <currency_list> on <FindCurrenciesList> of "
            "<CurrencyRepository>: no documents in result");
  EXPECT_EQ(testing::LockedLog::FieldKeys(
                log_.Find("failed to find list on <FindCurrenciesList> of <CurrencyRepository>")),
            (std::vector<std::string>{"name", "error"}));

  auto replaced = repo_->ReplaceCurrencies(ctx_, models::CurrencyList{.Name = "currency_list"});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().IsType(core::ErrNotFound));
  // The refused replace asked for an empty list, so the code still being there shows that the
  // deleted document was not touched.
  EXPECT_EQ(ReadRaw("currency_lists").at(0).at("currencies"), parse(R"(["RUB"])"));
}

TEST_F(CurrencyRepositoryTest, ACorruptedListIsAnErrorOfTheStore) {
  // The 7 is the second element and the path counts from zero, hence "currencies.1" in the error.
  // One bad element fails the whole read instead of being skipped.
  InsertRaw("currency_lists",
            R"({"name": "currency_list", "currencies": ["RUB", 7], "isDeleted": false})");
  auto found = repo_->FindCurrenciesList(ctx_, "currency_list");
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().IsType(core::ErrInternalError));
  EXPECT_EQ(
      found.error().Text(),
      "failed to find list with <currency_list> on <FindCurrenciesList> of "
      R"(<CurrencyRepository>: cannot decode "currencies.1": expected a string, found int32)");
}

}  // namespace
}  // namespace customer::storage
