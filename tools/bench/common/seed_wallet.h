#pragma once
// The load tools' starting balances. The service moves money only through its acts, so a
// run's wallets are put straight into the stored accounts.

#include <string>

#include "core/context.h"
#include "models/account.h"
#include "storage/codecs.h"
#include "storage/find.h"
#include "storage/mongo.h"

namespace bench_common {

// False when the user has no live account or the write failed.
inline bool SeedWallet(const customer::core::Context& ctx,
                       const customer::storage::Collection& accounts, const std::string& user,
                       const customer::models::Wallet& wallet) {
  customer::storage::Document filter;
  filter.Append("userId", user).Append("isDeleted", false);
  customer::storage::Document set;
  set.Append("wallet", customer::storage::Encode(wallet));
  customer::storage::Document update;
  update.Append("$set", set);
  return customer::storage::FindOneAndUpdate<customer::models::Account>(
             ctx, customer::storage::RequestSettings{accounts, std::nullopt, filter}, update)
      .has_value();
}

}  // namespace bench_common
