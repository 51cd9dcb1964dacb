#include "storage/repositories.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <initializer_list>
#include <utility>

#include "core/refuse.h"
#include "models/fields.h"
#include "storage/detail/common.h"
#include "storage/detail/driver.h"

namespace customer::storage {

namespace {

namespace fields = models::fields;
using detail::Bson;

struct IndexSpec {
  std::string_view collection;
  const char* name;
  std::initializer_list<std::pair<const char*, int>> keys;
};

// accounts: the live-account filter of every single-account operation.
// histories: one user's records of one kind, newest first (lists, counts, recent tariffs,
//            document numbers), and every purchase in a time window (customer lifetime).
// currency_lists: the live-list filter.
const IndexSpec kIndexes[] = {
    {kAccountsCollection,
     "userId_1_isDeleted_1",
     {{fields::Account::UserID, 1}, {fields::Account::IsDeleted, 1}}},
    {kHistoriesCollection,
     "userId_1_key_1_isDeleted_1_createdAt_-1__id_-1",
     {{fields::History::UserID, 1},
      {fields::History::Type, 1},
      {fields::History::IsDeleted, 1},
      {fields::History::CreatedAt, -1},
      {fields::History::ID, -1}}},
    {kHistoriesCollection,
     "key_1_isDeleted_1_createdAt_1",
     {{fields::History::Type, 1},
      {fields::History::IsDeleted, 1},
      {fields::History::CreatedAt, 1}}},
    {kCurrencyListsCollection,
     "name_1_isDeleted_1",
     {{fields::CurrencyList::Name, 1}, {fields::CurrencyList::IsDeleted, 1}}},
};

}  // namespace

void EnsureIndexes(const core::Context& ctx, const core::LoggerPtr& logger, const Database& db) {
  for (const auto& spec : kIndexes) {
    Bson key;
    for (const auto& [field, order] : spec.keys) key.Int32(field, order);
    Bson index;
    index.Doc("key", key).Str("name", spec.name);
    Bson indexes;
    indexes.Doc("0", index);
    Bson command;
    command.Str("createIndexes", spec.collection).Array("indexes", indexes);
    detail::AppendMaxTime(command, ctx);
    auto reply = detail::RunCommand(ctx, db.GetCollection(spec.collection), command);
    if (!reply) {
      logger->Warn("failed to create index on <EnsureIndexes> of <Repositories>",
                   {{"collection", boost::json::string(spec.collection)},
                    {"index", spec.name},
                    core::ErrorField(reply.error())});
    }
  }
}

Repositories NewRepositories(const core::Context& ctx, const core::LoggerPtr& logger,
                             const Database& db) {
  if (!logger) core::RefuseToBuild("logger is nil on <NewRepositories>");
  if (!db) core::RefuseToBuild("mongodb is nil on <NewRepositories>");
  EnsureIndexes(ctx, logger, db);
  return Repositories{
      NewAccountRepository({logger, db.GetCollection(kAccountsCollection)}),
      NewCurrencyRepository({logger, db.GetCollection(kCurrencyListsCollection)}),
      NewHistoryRepository({logger, db.GetCollection(kHistoriesCollection)}),
  };
}

}  // namespace customer::storage
