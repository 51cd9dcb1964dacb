#pragma once

#include <bson/bson.h>

#include "core/error.h"
#include "models/currency_list.h"
#include "storage/detail/bson.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace customer::storage::detail {

Bson EncodeCurrencyList(const models::CurrencyList& list);
core::Status DecodeCurrencyList(const bson_t* doc, models::CurrencyList& out);

}  // namespace customer::storage::detail

#pragma GCC diagnostic pop
