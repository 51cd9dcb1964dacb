/*
 * Builds the filter, aggregation match and sort of a read from its QueryShape, throwing
 * std::logic_error when keys and shape disagree. ShapeFilter checks declared keys as they are
 * added and looks for missing ones in Build, while MatchOf checks a finished object both ways.
 */
#include "storage/query_shapes.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace customer::storage {

ShapeFilter& ShapeFilter::Range(std::string_view key, const Document& bounds) {
  Require(shape_.range, key, "range");
  filter_.Append(key, bounds);
  return *this;
}

// Only keys added through Eq or EqObjectID count: with equality keys userId and isDeleted, giving
// isDeleted through Also still throws. Range keys may be left out.
Document ShapeFilter::Build() const {
  for (const auto key : shape_.equality) {
    if (std::find(equal_.begin(), equal_.end(), key) == equal_.end()) {
      throw std::logic_error(fmt::format("read <{}> on <{}> built without its key <{}>",
                                         shape_.name, shape_.collection, key));
    }
  }
  return filter_;
}

void ShapeFilter::Require(std::initializer_list<std::string_view> keys, std::string_view key,
                          std::string_view what) const {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    throw std::logic_error(fmt::format("read <{}> on <{}> declares no {} key <{}>", shape_.name,
                                       shape_.collection, what, key));
  }
}

boost::json::object MatchOf(const QueryShape& shape, boost::json::object match) {
  const auto declared = [&](std::string_view key) {
    return std::find(shape.equality.begin(), shape.equality.end(), key) != shape.equality.end() ||
           std::find(shape.range.begin(), shape.range.end(), key) != shape.range.end();
  };
  // Only top-level keys are compared, so an operator such as "$or" there is refused unless the
  // shape declares it.
  for (const auto& entry : match) {
    if (!declared(entry.key())) {
      throw std::logic_error(fmt::format("read <{}> on <{}> declares no key <{}>", shape.name,
                                         shape.collection, std::string_view(entry.key())));
    }
  }
  for (const auto key : shape.equality) {
    if (!match.contains(key)) {
      throw std::logic_error(fmt::format("read <{}> on <{}> built without its key <{}>", shape.name,
                                         shape.collection, key));
    }
  }
  return match;
}

Document SortOf(const QueryShape& shape) {
  Document sort;
  // Append order is sort precedence: createdAt -1 then _id -1 uses _id only to break ties.
  for (const auto& [field, order] : shape.sort) sort.Append(field, std::int32_t{order});
  return sort;
}

std::vector<const QueryShape*> AllQueries() {
  std::vector<const QueryShape*> all;
  // The result points at the stores' own shapes and copies none of them.
  for (const auto table : {AccountQueries(), HistoryQueries(), CurrencyQueries(),
                           IdempotencyQueries(), BooksQueries()}) {
    all.insert(all.end(), table.begin(), table.end());
  }
  return all;
}

}  // namespace customer::storage
