/*
 * Pins down the JSON form of the account, history, tariff, currency list and pagination records,
 * along with the helpers that prepare them. Sample builders supply filled records; the tests turn
 * them into JSON with value_from, compare text or single keys, and in several cases read them back
 * with FromJSON to check for equality. Other tests cover Sanitize, which resets a record in place,
 * the translation of privilege types to and from numbers, and PayCartRawDetails, which builds a
 * history record's details from tariffs and a price.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "models/account.h"
#include "models/currency_list.h"
#include "models/history.h"
#include "models/json.h"
#include "models/pagination.h"
#include "models/tariff.h"

namespace customer::models {
namespace {

using boost::json::parse;
using boost::json::value_from;

// The parse result is dereferenced without a check, so pass only valid RFC 3339 literals.
Timestamp T(const char* text) { return *ParseRFC3339(text); }

// Deleted and DeletedAt are left at their defaults; tests that need a deleted account set them on
// their own copy.
Account FullAccount() {
  Account a;
  a.ID = "65f0c0ffee0123456789abcd";
  a.UserID = "user-1";
  a.Cart = {"t1", "t2"};
  // The numbers all differ, so two swapped wallet fields would show up in the JSON: 3 is spent, 4
  // is purchasesAmount and 5 is money.
  a.Wallet = {100, "USD", 3, 4, 5, "pay-9"};
  // The order is middle name first, then first name, with the second name last; the empty third
  // part lets the tests see that an empty part gets no key.
  a.Name = {"Ivanovich", "Ivan", "", "Ivanov"};
  a.Status = "org";
  // One time has milliseconds and the next has none, which covers both written forms: ".678Z" is
  // kept and a whole second gets no fraction.
  a.CreatedAt = T("2024-01-02T03:04:05.678Z");
  a.UpdatedAt = T("2024-01-02T03:04:06Z");
  a.CreditedPayments = {"pay-1", "pay-9"};
  return a;
}

TEST(AccountJSONTest, WritesEveryKeyInOrderAndHidesCreditedPayments) {
  // Compared as text because equality of Boost.JSON objects ignores the order of keys, which is
  // part of what is tested here.
  const auto text = boost::json::serialize(value_from(FullAccount()));
  EXPECT_EQ(text,
            R"({"id":"65f0c0ffee0123456789abcd","userId":"user-1","cart":["t1","t2"],)"
            R"("wallet":{"cash":100,"currency":"USD","spent":3,"purchasesAmount":4,"money":5,)"
            R"("lastPaymentId":"pay-9"},"name":{"middlename":"Ivanovich","firstname":"Ivan",)"
            R"("secondname":"Ivanov"},"status":"org","isDeleted":false,)"
            R"("createdAt":"2024-01-02T03:04:05.678Z","updatedAt":"2024-01-02T03:04:06Z"})");
}

TEST(AccountJSONTest, EmptyNameIsAnEmptyObjectAndDeletedAtAppearsOnlyWhenSet) {
  Account a = FullAccount();
  a.Name = {};
  a.Cart.clear();
  auto v = value_from(a);
  // An empty name or cart still has its key, with an empty object or array as the value, while an
  // unset deletion time drops its key altogether.
  EXPECT_EQ(v.at("name"), parse("{}"));
  EXPECT_EQ(v.at("cart"), parse("[]"));
  EXPECT_FALSE(v.as_object().contains("deletedAt"));
  a.Deleted = true;
  a.DeletedAt = T("2024-05-06T07:08:09Z");
  v = value_from(a);
  EXPECT_EQ(v.at("deletedAt"), "2024-05-06T07:08:09Z");
  EXPECT_EQ(v.at("isDeleted"), true);
}

TEST(AccountJSONTest, ReadsBackWhatItWritesExceptTheCreditedPayments) {
  Account a = FullAccount();
  // Deleted stays false here, so the deletion time has to survive the round trip without help from
  // the flag.
  a.DeletedAt = T("2024-05-06T07:08:09.5Z");
  auto back = FromJSON<Account>(value_from(a));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The credited payments are never written, so the account read back has none; clearing them here
  // makes the two comparable.
  a.CreditedPayments.clear();
  EXPECT_EQ(*back, a);
}

TEST(AccountJSONTest, RefusesWrongTypesUnderKnownKeys) {
  // Numbers in strings are not converted, and 18446744073709551615 (2^64 - 1) is refused for cash
  // rather than wrapped to a negative value. The array case shows that the root must be an object.
  for (const char* text :
       {R"({"wallet":{"money":"10"}})", R"({"cart":"t1"})", R"({"createdAt":"yesterday"})",
        R"({"wallet":{"cash":18446744073709551615}})", R"([1,2])", R"({"name":{"firstname":1}})"}) {
    auto r = FromJSON<Account>(parse(text));
    EXPECT_FALSE(r.has_value()) << text;
  }
  // Absent and null keys keep the zero value.
  auto r = FromJSON<Name>(parse(R"({"firstname":"Ann","orgname":null})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Name{"", "Ann", "", ""}));
}

TEST(SanitizeTest, NewAccountKeepsOnlyTheUserID) {
  Account a = FullAccount();
  a.Deleted = true;
  a.DeletedAt = T("2024-05-06T07:08:09Z");
  const Timestamp now = T("2025-01-01T00:00:00.123456Z");
  // Sanitize changes its argument and returns a reference to that same object, not a copy.
  Account& same = Sanitize(a, now);
  EXPECT_EQ(&same, &a);
  // Starting from a default account means that any field Sanitize fails to reset, such as the
  // wallet or cart, breaks the final comparison.
  Account expected;
  expected.UserID = "user-1";
  expected.Status = "no";
  expected.CreatedAt = now;
  expected.UpdatedAt = now;
  EXPECT_EQ(a, expected);
}

TEST(SanitizeTest, HistoryAndCurrencyListKeepTheirContent) {
  History h{"id",
            "u",
            "comment",
            "payCart",
            AnyValue("100RUB"),
            true,
            T("2020-01-01T00:00:00Z"),
            T("2020-01-02T00:00:00Z"),
            T("2020-01-03T00:00:00Z")};
  const Timestamp now = T("2025-01-01T00:00:00Z");
  Sanitize(h, now);
  // The id, the deleted flag and the deletion time are reset and both other times become now,
  // while the user, comment, key and details stay.
  EXPECT_EQ(h, (History{"", "u", "comment", "payCart", AnyValue("100RUB"), false, now, now, {}}));

  CurrencyList l{"id", "currency_list", {"RUB", "USD"}, true, {}, {}, T("2020-01-03T00:00:00Z")};
  // This overload takes no time argument, so the test cannot know the exact value and asks only
  // that both times be equal.
  Sanitize(l);
  EXPECT_TRUE(l.ID.empty());
  EXPECT_FALSE(l.Deleted);
  EXPECT_FALSE(l.DeletedAt.has_value());
  EXPECT_EQ(l.CreatedAt, l.UpdatedAt);
  EXPECT_EQ(l.Currencies, (std::vector<std::string>{"RUB", "USD"}));
  EXPECT_EQ(l.Name, "currency_list");
}

// The price is a parameter so that tests can reach the edges: 0, the largest unsigned value and
// the first value beyond the signed range.
Tariff SampleTariff(std::uint64_t price) {
  Tariff t;
  t.ID = "tariff-1";
  t.Name = "Basic";
  t.Price = price;
  t.Privileges = {Privilege{"p1", "Pages", "pages", "templategen", "d", 10, "count", "v", 25}};
  t.CreatedAt = T("2024-01-01T00:00:00Z");
  t.UpdatedAt = T("2024-01-02T00:00:00Z");
  return t;
}

TEST(TariffJSONTest, PriceZeroIsLeftOutAndPeerKeysAreUsed) {
  auto v = value_from(SampleTariff(0));
  // The tariff has no price key because its price is 0; the only price in the text is the
  // privilege's 25. Ids are written as "_id", unlike the "id" of accounts.
  EXPECT_EQ(boost::json::serialize(v),
            R"({"_id":"tariff-1","name":"Basic","isCustom":false,"privileges":[{"_id":"p1",)"
            R"("name":"Pages","privilegeId":"pages","serviceKey":"templategen","description":"d",)"
            R"("amount":10,"type":"count","value":"v","price":25}],"isDeleted":false,)"
            R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00Z"})");
  EXPECT_EQ(value_from(SampleTariff(7)).at("price"), 7);
}

TEST(TariffJSONTest, ReadsPeerTariffsAndRefusesNegativeUnsignedValues) {
  // 2^64 - 1 must come back unchanged, so prices cannot pass through a signed integer or a double
  // on the way.
  auto good = FromJSON<Tariff>(value_from(SampleTariff(18446744073709551615ull)));
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(*good, SampleTariff(18446744073709551615ull));
  EXPECT_FALSE(FromJSON<Tariff>(parse(R"({"price":-1})")).has_value());
  EXPECT_FALSE(FromJSON<Tariff>(parse(R"({"privileges":[{"amount":1.5}]})")).has_value());
}

TEST(PrivilegeMapsTest, TranslateBothWaysWithFallbacks) {
  struct Case {
    std::int64_t number;
    std::string text;
  };
  for (const auto& c : {Case{0, "full"}, Case{1, "day"}, Case{2, "count"}}) {
    EXPECT_EQ(PrivilegeTypeFromBroker(c.number), c.text);
    EXPECT_EQ(PrivilegeTypeToBroker(c.text), c.number);
  }
  // Unknown input falls back instead of failing: a number gives empty text, and a text gives 0,
  // the same number as "full". Matching is case-sensitive, so "Count" is unknown too.
  EXPECT_EQ(PrivilegeTypeFromBroker(7), "");
  EXPECT_EQ(PrivilegeTypeToBroker("Count"), 0);
  EXPECT_EQ(PrivilegeTypeToBroker(""), 0);
}

TEST(HistoryJSONTest, DocumentDetailsAreWrittenAsKeyValueArrays) {
  // The 250 is the price of the whole cart and ends up as the second pair, separate from the price
  // inside each tariff.
  auto details = PayCartRawDetails({SampleTariff(0)}, 250);
  ASSERT_TRUE(details.has_value());
  History h{"",
            "u",
            "c",
            "payCart",
            *details,
            false,
            T("2024-01-01T00:00:00Z"),
            T("2024-01-01T00:00:00Z"),
            {}};
  auto v = value_from(h);
  const auto& raw = v.at("rawDetails").as_array();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].at("Key"), "tariffs");
  EXPECT_EQ(raw[1], parse(R"({"Key":"price","Value":250})"));
  // A document is an array of Key/Value pairs, so the "tariffs" value is an array of such arrays;
  // at(0) picks the first tariff.
  const auto& tariff = raw[0].at("Value").as_array().at(0).as_array();
  std::vector<std::string> keys;
  for (const auto& kv : tariff) keys.emplace_back(kv.at("Key").as_string());
  // Both names and order are checked, since the test reads pairs by position below. These keys are
  // all lower case and use "id", not the "_id" and "createdAt" of the tariff's own JSON.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "price", "iscustom", "privileges",
                                            "deleted", "createdat", "updatedat", "deletedat"}));
  // The price of the tariff is kept even when it is 0; an absent deletion is null.
  EXPECT_EQ(tariff[2], parse(R"({"Key":"price","Value":0})"));
  EXPECT_EQ(tariff[6], parse(R"({"Key":"createdat","Value":"2024-01-01T00:00:00Z"})"));
  EXPECT_EQ(tariff[8], parse(R"({"Key":"deletedat","Value":null})"));
  const auto& privilege = tariff[4].at("Value").as_array().at(0).as_array();
  std::vector<std::string> privilege_keys;
  for (const auto& kv : privilege) privilege_keys.emplace_back(kv.at("Key").as_string());
  EXPECT_EQ(privilege_keys,
            (std::vector<std::string>{"id", "name", "privilegeid", "servicekey", "description",
                                      "amount", "type", "value", "price"}));
  // The history record leaves out its own unset deletion time, whereas the tariff nested in its
  // details writes null.
  EXPECT_FALSE(v.as_object().contains("deletedAt"));
}

TEST(HistoryJSONTest, TextDetailsStayText) {
  History h;
  h.RawDetails = "1500USD";
  EXPECT_EQ(value_from(h).at("rawDetails"), "1500USD");
}

TEST(PayCartRawDetailsTest, RefusesUnsignedValuesAboveTheSignedRange) {
  // This is 2^63, the smallest value that does not fit a signed 64-bit integer. The cast comes
  // before the addition because adding 1 to the signed maximum would overflow.
  constexpr auto kTooBig = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto price = PayCartRawDetails({SampleTariff(kTooBig)}, 1);
  ASSERT_FALSE(price.has_value());
  // The error has to contain the id of the offending tariff.
  EXPECT_NE(price.error().Text().find("tariff-1"), std::string::npos);
  Tariff t = SampleTariff(1);
  t.Privileges[0].Amount = kTooBig;
  EXPECT_FALSE(PayCartRawDetails({t}, 1).has_value());
  // The amount goes back to a valid value so that only the privilege's price can cause the next
  // refusal.
  t.Privileges[0].Amount = 1;
  t.Privileges[0].Price = kTooBig;
  EXPECT_FALSE(PayCartRawDetails({t}, 1).has_value());
}

TEST(ReportHistoryJSONTest, DetailsAreARecordWithTariffsAndPrice) {
  ReportHistory h;
  h.ID = "65f0c0ffee0123456789abcd";
  h.Key = "payCart";
  // Unlike the details of History, these are a plain object with tariffs and price keys, and its
  // tariffs keep the usual "_id" form, which is what lets FromJSON restore an equal record.
  h.RawDetails = {{SampleTariff(0)}, 99};
  auto v = value_from(h);
  EXPECT_EQ(v.at("rawDetails").at("price"), 99);
  EXPECT_EQ(v.at("rawDetails").at("tariffs").at(0).at("_id"), "tariff-1");
  auto back = FromJSON<ReportHistory>(v);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, h);
}

TEST(CurrencyListJSONTest, KeysAndEmptyList) {
  CurrencyList l{"65f0c0ffee0123456789abcd", "currency_list",           {}, false,
                 T("2024-01-01T00:00:00Z"),  T("2024-01-01T00:00:00Z"), {}};
  // An empty currency list is written as [] rather than dropped, while the unset deletion time
  // leaves no key.
  EXPECT_EQ(boost::json::serialize(value_from(l)),
            R"({"id":"65f0c0ffee0123456789abcd","name":"currency_list","currencies":[],)"
            R"("isDeleted":false,"createdAt":"2024-01-01T00:00:00Z",)"
            R"("updatedAt":"2024-01-01T00:00:00Z"})");
}

TEST(PaginationResponseJSONTest, WritesTotalPagesAndRecords) {
  PaginationResponse<TariffID> p{3, {{"a"}, {"b"}}};
  EXPECT_EQ(boost::json::serialize(value_from(p)),
            R"({"totalPages":3,"records":[{"id":"a"},{"id":"b"}]})");
  // A default response must still carry both keys, with 0 pages and an empty array, so readers
  // never meet a missing or null records value.
  EXPECT_EQ(boost::json::serialize(value_from(PaginationResponse<TariffID>{})),
            R"({"totalPages":0,"records":[]})");
}

}  // namespace
}  // namespace customer::models
