#include "storage/query_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/idempotency_store.h"
#include "storage/mongo.h"

namespace customer::storage {
namespace {

// Every collection carries the server's own unique index on "_id".
const IndexSpec kIDIndexes[] = {
    {kAccountsCollection, "_id_", {{"_id", 1}}},
    {kHistoriesCollection, "_id_", {{"_id", 1}}},
    {kCurrencyListsCollection, "_id_", {{"_id", 1}}},
    {kIdempotencyKeysCollection, "_id_", {{"_id", 1}}},
};

// True when the index's keys are the read's equality keys (in any order), then its sort keys
// in their order (all in their direction, or all reversed, which the server walks backwards),
// then its range keys. Keys after those do not matter.
bool Serves(const IndexSpec& index, const QueryShape& read) {
  if (index.collection != read.collection) return false;
  const std::vector<KeyOrder> keys(index.keys);
  std::size_t at = 0;
  const auto take_set = [&](std::initializer_list<std::string_view> wanted) {
    if (keys.size() < at + wanted.size()) return false;
    std::set<std::string_view> need(wanted.begin(), wanted.end());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (need.erase(keys[at + i].field) != 1) return false;
    }
    at += wanted.size();
    return true;
  };
  if (!take_set(read.equality)) return false;
  if (keys.size() < at + read.sort.size()) return false;
  int direction = 0;
  for (const auto& [field, order] : read.sort) {
    const auto& key = keys[at++];
    if (key.field != field) return false;
    const int same = key.order == order ? 1 : -1;
    if (direction != 0 && same != direction) return false;
    direction = same;
  }
  // A range on a key the read also sorts by is walked by that same key of the index.
  std::vector<std::string_view> range;
  for (const auto key : read.range) {
    const bool sorted = std::ranges::any_of(
        read.sort, [key](const auto& sort) { return std::string_view(sort.field) == key; });
    if (!sorted) range.push_back(key);
  }
  if (keys.size() < at + range.size()) return false;
  std::set<std::string_view> need(range.begin(), range.end());
  for (std::size_t i = 0; i < range.size(); ++i) {
    if (need.erase(keys[at + i].field) != 1) return false;
  }
  return true;
}

std::string Describe(const QueryShape& read) {
  std::string text = std::string(read.collection) + " \"" + std::string(read.name) + "\": eq {";
  for (const auto key : read.equality) text += std::string(key) + " ";
  text += "} sort {";
  for (const auto& [field, order] : read.sort) {
    text += std::string(field) + ":" + std::to_string(order) + " ";
  }
  text += "} range {";
  for (const auto key : read.range) text += std::string(key) + " ";
  return text + "}";
}

// What keeps every read flat on a large collection: the test database cannot show which
// index a read uses, so each read the stores issue is held against the indexes they create.
TEST(QueryShapesTest, EveryReadOfEveryStoreHasAnIndexThatServesIt) {
  const auto reads = AllQueries();
  ASSERT_FALSE(reads.empty());
  for (const QueryShape* read : reads) {
    const auto served = [read](const IndexSpec& index) { return Serves(index, *read); };
    EXPECT_TRUE(std::ranges::any_of(DeclaredIndexes(), served) ||
                std::ranges::any_of(kIDIndexes, served))
        << "no index serves " << Describe(*read);
  }
}

TEST(QueryShapesTest, EveryReadIsNamedOnce) {
  std::set<std::pair<std::string_view, std::string_view>> names;
  for (const QueryShape* read : AllQueries()) {
    EXPECT_TRUE(names.emplace(read->collection, read->name).second) << Describe(*read);
  }
}

// The check itself: the index orders that do not serve a read are told apart from those that
// do.
struct ServeCase {
  const char* name;
  IndexSpec index;
  bool serves;
};

const QueryShape kRead{"c", "read", {"a", "b"}, {{"t", -1}, {"id", -1}}, {"r"}};

const ServeCase kServeCases[] = {
    {"EqualityThenSortThenRange",
     {"c", "i", {{"a", 1}, {"b", 1}, {"t", -1}, {"id", -1}, {"r", 1}}},
     true},
    {"EqualityInAnotherOrder",
     {"c", "i", {{"b", 1}, {"a", -1}, {"t", -1}, {"id", -1}, {"r", 1}}},
     true},
    {"SortWalkedBackwards", {"c", "i", {{"a", 1}, {"b", 1}, {"t", 1}, {"id", 1}, {"r", 1}}}, true},
    {"MoreKeysAfter",
     {"c", "i", {{"a", 1}, {"b", 1}, {"t", -1}, {"id", -1}, {"r", 1}, {"z", 1}}},
     true},
    {"OtherCollection", {"d", "i", {{"a", 1}, {"b", 1}, {"t", -1}, {"id", -1}, {"r", 1}}}, false},
    {"EqualityKeyMissing", {"c", "i", {{"a", 1}, {"t", -1}, {"id", -1}, {"r", 1}}}, false},
    {"ForeignKeyBetweenEqualities",
     {"c", "i", {{"a", 1}, {"x", 1}, {"b", 1}, {"t", -1}, {"id", -1}, {"r", 1}}},
     false},
    {"SortBeforeEquality",
     {"c", "i", {{"t", -1}, {"id", -1}, {"a", 1}, {"b", 1}, {"r", 1}}},
     false},
    {"SortKeysSwapped", {"c", "i", {{"a", 1}, {"b", 1}, {"id", -1}, {"t", -1}, {"r", 1}}}, false},
    {"SortDirectionsMixed",
     {"c", "i", {{"a", 1}, {"b", 1}, {"t", -1}, {"id", 1}, {"r", 1}}},
     false},
    {"RangeBeforeSort", {"c", "i", {{"a", 1}, {"b", 1}, {"r", 1}, {"t", -1}, {"id", -1}}}, false},
    {"RangeMissing", {"c", "i", {{"a", 1}, {"b", 1}, {"t", -1}, {"id", -1}}}, false},
};

class ServeTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeTest, TellsWhetherTheIndexServesTheRead) {
  EXPECT_EQ(Serves(GetParam().index, kRead), GetParam().serves);
}

INSTANTIATE_TEST_SUITE_P(Orders, ServeTest, ::testing::ValuesIn(kServeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A store builds its filters from the read it declares, so a filter cannot quietly drift from
// the table the index check reads.
TEST(ShapeFilterTest, RefusesAKeyTheReadDoesNotDeclareOrLeavesOut) {
  EXPECT_THROW(ShapeFilter(kRead).Eq("x", true), std::logic_error);
  EXPECT_THROW(ShapeFilter(kRead).Range("a", Document{}), std::logic_error);
  EXPECT_THROW((void)ShapeFilter(kRead).Eq("a", true).Build(), std::logic_error);
  const Document built = ShapeFilter(kRead).Eq("a", true).Eq("b", "x").Also("w", 1).Build();
  EXPECT_EQ(boost::json::parse(built.ToCanonicalJSON()),
            boost::json::parse(R"({"a": true, "b": "x", "w": {"$numberInt": "1"}})"));
  EXPECT_THROW((void)MatchOf(kRead, {{"a", 1}}), std::logic_error);
  EXPECT_THROW((void)MatchOf(kRead, {{"a", 1}, {"b", 1}, {"x", 1}}), std::logic_error);
  EXPECT_NO_THROW((void)MatchOf(kRead, {{"a", 1}, {"b", 1}, {"r", 1}}));
}

TEST(ShapeFilterTest, SortFollowsTheDeclaredOrder) {
  EXPECT_EQ(boost::json::parse(SortOf(kRead).ToCanonicalJSON()),
            boost::json::parse(R"({"t": {"$numberInt": "-1"}, "id": {"$numberInt": "-1"}})"));
}

}  // namespace
}  // namespace customer::storage
