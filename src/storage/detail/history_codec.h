#pragma once

#include <bson/bson.h>

#include "core/error.h"
#include "models/history.h"
#include "storage/detail/bson.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace customer::storage::detail {

Bson EncodeHistory(const models::History& history);
core::Status DecodeHistory(const bson_t* doc, models::History& out);
core::Status DecodeReportHistory(const bson_t* doc, models::ReportHistory& out);
core::Status DecodeTariffID(const bson_t* doc, models::TariffID& out);

}  // namespace customer::storage::detail

#pragma GCC diagnostic pop
