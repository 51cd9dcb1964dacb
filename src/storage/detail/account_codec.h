#pragma once

#include <bson/bson.h>

#include "core/error.h"
#include "models/account.h"
#include "storage/detail/bson.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace customer::storage::detail {

Bson EncodeAccount(const models::Account& account);
Bson EncodeWallet(const models::Wallet& wallet);
Bson EncodeName(const models::Name& name);
core::Status DecodeAccount(const bson_t* doc, models::Account& out);

}  // namespace customer::storage::detail

#pragma GCC diagnostic pop
