#pragma once

#include <string>

#include "models/account.h"
#include "storage/mongo.h"

namespace customer::testing {

// Puts `wallet` into the user's live account directly, as a test's starting balance; the
// service itself moves money only through its acts. Throws when there is no such account.
void SeedWallet(const storage::Collection& accounts, const std::string& user,
                const models::Wallet& wallet);

}  // namespace customer::testing
