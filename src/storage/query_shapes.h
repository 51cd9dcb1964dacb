#pragma once

#include <boost/json/object.hpp>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/document.h"

namespace customer::storage {

// A key of a sort or an index with its direction (1 ascending, -1 descending).
struct KeyOrder {
  std::string_view field;
  int order = 1;
};

// A read as the database sees it: the keys it compares for equality, the order it asks for,
// and the keys it bounds by a range. Each store names every read it issues once, as a
// constant it builds the read from, and lists them in its table below; an index check walks
// those tables against the declared indexes, so a new read without an index that serves it
// fails a test rather than a production database.
struct QueryShape {
  std::string_view collection;
  std::string_view name;
  std::initializer_list<std::string_view> equality;
  std::initializer_list<KeyOrder> sort;
  std::initializer_list<std::string_view> range;
};

// An index the service creates at start.
struct IndexSpec {
  std::string_view collection;
  std::string_view name;
  std::initializer_list<KeyOrder> keys;
  bool unique_sparse = false;
};

// The filter of a declared read. A key compared for equality or bounded by a range must be
// one the read declares (anything else is a programming fault and throws std::logic_error);
// `Also` adds a condition checked on the documents the index has already narrowed down
// (the expected wallet of a conditional write, for instance), which no index needs to serve.
class ShapeFilter {
 public:
  explicit ShapeFilter(const QueryShape& shape) : shape_(shape) {}

  template <class Value>
  ShapeFilter& Eq(std::string_view key, Value&& value) {
    Require(shape_.equality, key, "equality");
    equal_.push_back(key);
    filter_.Append(key, std::forward<Value>(value));
    return *this;
  }
  // An object id compared for equality; false (nothing added) when `hex` is not one.
  bool EqObjectID(std::string_view key, std::string_view hex) {
    Require(shape_.equality, key, "equality");
    if (!filter_.AppendObjectID(key, hex)) return false;
    equal_.push_back(key);
    return true;
  }
  ShapeFilter& Range(std::string_view key, const Document& bounds);
  template <class Value>
  ShapeFilter& Also(std::string_view key, Value&& value) {
    filter_.Append(key, std::forward<Value>(value));
    return *this;
  }
  // Conditions outside the shape, all at once.
  ShapeFilter& AlsoAll(const Document& more) {
    filter_.Concat(more);
    return *this;
  }
  // An object id condition outside the shape; false (nothing added) when `hex` is not one.
  bool AlsoObjectID(std::string_view key, std::string_view hex) {
    return filter_.AppendObjectID(key, hex);
  }

  // The filter; throws std::logic_error when an equality key of the shape was left out.
  [[nodiscard]] Document Build() const;

 private:
  void Require(std::initializer_list<std::string_view> keys, std::string_view key,
               std::string_view what) const;

  const QueryShape& shape_;
  Document filter_;
  std::vector<std::string_view> equal_;
};

// The "$match" of an aggregation that begins with a declared read: the same keys as a
// ShapeFilter allows (every equality key, range keys the read declares), checked the same way.
[[nodiscard]] boost::json::object MatchOf(const QueryShape& shape, boost::json::object match);

// The sort document of a read, in its declared order.
[[nodiscard]] Document SortOf(const QueryShape& shape);

// The reads of each store.
[[nodiscard]] std::span<const QueryShape* const> AccountQueries();
[[nodiscard]] std::span<const QueryShape* const> HistoryQueries();
[[nodiscard]] std::span<const QueryShape* const> CurrencyQueries();
[[nodiscard]] std::span<const QueryShape* const> IdempotencyQueries();
[[nodiscard]] std::span<const QueryShape* const> BooksQueries();

// Every read of every store (a new store adds its table here) and every index the service
// creates; the index check reads exactly these.
[[nodiscard]] std::vector<const QueryShape*> AllQueries();
[[nodiscard]] std::span<const IndexSpec> DeclaredIndexes();

}  // namespace customer::storage
