/*
 * Checks that models survive the trip through the storage codecs and that stored values of the
 * wrong kind are refused with a message naming the field. The decoding tests write a document as
 * extended JSON, parse it with Document::FromJSON and pass it to Decode, because that notation can
 * fix the BSON type of a number. The round-trip tests encode a filled model and decode the result
 * into a fresh one. Two parameterised suites each run a table of inputs, where an empty error text
 * marks a row that must decode.
 */
#include "storage/codecs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "support/matchers.h"

namespace customer::storage {
namespace {

// Returns the account even when Decode fails, so a caller reads its fields only after finding
// `error` empty.
models::Account DecodeAccountJSON(const std::string& json, std::string* error = nullptr) {
  auto doc = Document::FromJSON(json);
  EXPECT_TRUE(doc.has_value()) << json;
  models::Account account;
  auto status = Decode(*doc, account);
  if (error != nullptr) *error = status ? "" : status.error().Text();
  return account;
}

struct MoneyCase {
  const char* name;
  const char* stored;
  std::int64_t money;  // expected when error is empty
  const char* error;
};

class StoredMoneyTest : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(StoredMoneyTest, WholeNumbersOfAnyNumericTypeReadAndNothingIsRounded) {
  std::string error;
  // The stored value is spliced in as JSON, not as text: "null" gives {"wallet": {"money": null}},
  // and a string has to bring its own quotes.
  auto account =
      DecodeAccountJSON(std::string(R"({"wallet": {"money": )") + GetParam().stored + "}}", &error);
  EXPECT_EQ(error, GetParam().error);
  if (error.empty()) EXPECT_EQ(account.Wallet.Money, GetParam().money);
}

// The largest int64 has no exact double, so that row fails if the value passes through one. 1e19
// is whole but lies above that maximum of about 9.22e18, and 250.0 is accepted because it has no
// fraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredMoneyTest,
    ::testing::Values(
        MoneyCase{"Int64", R"({"$numberLong": "9223372036854775807"})", 9223372036854775807, ""},
        MoneyCase{"Int32", R"({"$numberInt": "-5"})", -5, ""},
        MoneyCase{"WholeDouble", R"({"$numberDouble": "250.0"})", 250, ""},
        MoneyCase{"Null", "null", 0, ""},
        MoneyCase{"Fraction", R"({"$numberDouble": "0.5"})", 0,
                  R"(cannot decode "wallet.money": 0.5 is not a 64-bit integer)"},
        MoneyCase{"DoubleOutOfRange", R"({"$numberDouble": "1e19"})", 0,
                  R"(cannot decode "wallet.money": 1e+19 is not a 64-bit integer)"},
        MoneyCase{"Text", R"("100")", 0,
                  R"(cannot decode "wallet.money": expected an integer, found string)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountCodecTest, UnknownKeysAreIgnoredAndAbsentKeysKeepZeroValues) {
  std::string error;
  auto account = DecodeAccountJSON(
      R"({"_id": {"$oid": "65f0c0ffee0123456789abcd"}, "userId": "u", "extra": {"x": 1},
          "deletedAt": null, "name": {"firstname": "Ann", "nickname": "A"}})",
      &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(account.ID, "65f0c0ffee0123456789abcd");
  EXPECT_EQ(account.UserID, "u");
  // The unknown "nickname" inside the nested document is skipped as well, and the name parts that
  // were not stored stay empty.
  EXPECT_EQ(account.Name, (models::Name{.FirstName = "Ann"}));
  EXPECT_FALSE(account.DeletedAt.has_value());
  EXPECT_TRUE(account.Cart.empty());
}

TEST(AccountCodecTest, EncodeThenDecodeKeepsEveryStoredField) {
  models::Account account;
  account.ID = "65f0c0ffee0123456789abcd";
  account.UserID = "u";
  account.Cart = {"a", "b"};
  // The numbers differ from one another, so two swapped wallet fields would break the final
  // comparison.
  account.Wallet = {1, "USD", 2, 3, 4, "p"};
  account.Name = {"m", "f", "o", "s"};
  account.Status = "nko";
  account.Deleted = true;
  account.CreatedAt = *models::ParseRFC3339("2024-01-01T00:00:00.123Z");
  account.UpdatedAt = *models::ParseRFC3339("2024-01-02T00:00:00Z");
  account.DeletedAt = *models::ParseRFC3339("2024-01-03T00:00:00Z");
  account.CreditedPayments = {"p"};
  models::Account back;
  ASSERT_TRUE(Decode(Encode(account), back).has_value());
  EXPECT_EQ(back, account);
}

TEST(AccountCodecTest, StoredTimesKeepMillisecondsOnly) {
  models::Account account;
  account.CreatedAt = *models::ParseRFC3339("2024-01-01T00:00:00.123999Z");
  models::Account back;
  ASSERT_TRUE(Decode(Encode(account), back).has_value());
  // Cut, not rounded: .123999 would round to .124.
  EXPECT_EQ(back.CreatedAt, *models::ParseRFC3339("2024-01-01T00:00:00.123Z"));
}

TEST(HistoryCodecTest, AnyDetailsComeBackAsTheSameGenericValue) {
  models::History history;
  history.Key = "k";
  history.RawDetails = models::AnyValue(models::AnyDocument{
      {"text", "x"},
      {"number", std::int64_t{-7}},
      {"real", 1.25},
      {"flag", true},
      {"nothing", nullptr},
      {"when", *models::ParseRFC3339("2024-01-01T00:00:00.5Z")},
      {"list", models::AnyArray{std::int64_t{1}, "two", models::AnyDocument{{"z", false}}}},
  });
  models::History back;
  ASSERT_TRUE(Decode(Encode(history), back).has_value());
  EXPECT_EQ(back.RawDetails, history.RawDetails);
  // A document is written as an array of Key/Value pairs at each depth, which keeps the order of
  // its keys; a list stays a plain array.
  EXPECT_EQ(
      boost::json::serialize(boost::json::value_from(back.RawDetails)),
      R"([{"Key":"text","Value":"x"},{"Key":"number","Value":-7},{"Key":"real","Value":1.25E0},)"
      R"({"Key":"flag","Value":true},{"Key":"nothing","Value":null},)"
      R"({"Key":"when","Value":"2024-01-01T00:00:00.5Z"},)"
      R"({"Key":"list","Value":[1,"two",[{"Key":"z","Value":false}]]}])");
}

struct AverageCase {
  const char* name;
  const char* result;
  std::optional<double> days;  // expected when error is empty
  const char* error;
};

class AverageLifetimeTest : public ::testing::TestWithParam<AverageCase> {};

// The lifetime-value aggregation's result: any numeric type reads, a missing or null average
// reads as none, anything else fails instead of turning into a number.
TEST_P(AverageLifetimeTest, ResultDecodes) {
  auto doc = Document::FromJSON(GetParam().result);
  ASSERT_TRUE(doc.has_value()) << GetParam().result;
  // Starts at a value no row expects, so the null and absent rows pass only if Decode resets it to
  // none.
  AverageLifetime average{.Days = -1.0};
  auto status = Decode(*doc, average);
  if (*GetParam().error == '\0') {
    ASSERT_THAT(status, customer::testing::IsOk());
    EXPECT_EQ(average.Days, GetParam().days);
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), GetParam().error);
  }
}

// The text row holds "12", which could be parsed as a number but must be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, AverageLifetimeTest,
    ::testing::Values(
        AverageCase{"Double", R"({"_id": null, "averageLTV": {"$numberDouble": "12.75"}})", 12.75,
                    ""},
        AverageCase{"Int32", R"({"averageLTV": {"$numberInt": "3"}})", 3.0, ""},
        AverageCase{"Int64", R"({"averageLTV": {"$numberLong": "40"}})", 40.0, ""},
        AverageCase{"Null", R"({"_id": null, "averageLTV": null})", std::nullopt, ""},
        AverageCase{"Absent", R"({"_id": null})", std::nullopt, ""},
        AverageCase{"Text", R"({"averageLTV": "12"})", std::nullopt,
                    R"(cannot decode "averageLTV": expected a number, found string)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace customer::storage
