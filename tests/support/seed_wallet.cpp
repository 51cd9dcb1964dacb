/*
 * Sets the wallet of one account with a single find-and-update, leaving its other fields as they
 * are. The filter asks for isDeleted false, so a deleted account of the same user is not matched;
 * a failed update throws.
 */
#include "support/seed_wallet.h"

#include <stdexcept>

#include "storage/codecs.h"
#include "storage/find.h"

namespace customer::testing {

void SeedWallet(const storage::Collection& accounts, const std::string& user,
                const models::Wallet& wallet) {
  storage::Document filter;
  filter.Append("userId", user).Append("isDeleted", false);
  storage::Document set;
  set.Append("wallet", storage::Encode(wallet));
  storage::Document update;
  update.Append("$set", set);
  auto seeded = storage::FindOneAndUpdate<models::Account>(
      core::Context::Background(), storage::RequestSettings{accounts, std::nullopt, filter},
      update);
  if (!seeded) throw std::runtime_error("cannot seed the wallet of " + user);
}

}  // namespace customer::testing
