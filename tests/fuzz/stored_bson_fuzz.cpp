// Bytes from the database read as a stored document: framed and structurally checked as the
// driver does before it hands a document over, then decoded into every record the service
// reads from the store. A record that decodes must also encode, and read back the same, since
// the service writes what it read (a wallet update, a history record passed on).

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "models/account.h"
#include "models/currency_list.h"
#include "models/history.h"
#include "storage/codecs.h"
#include "storage/detail/bson.h"
#include "storage/document.h"

namespace {

namespace models = customer::models;
namespace storage = customer::storage;

template <typename T>
void RoundTrip(const storage::Document& stored) {
  T record;
  if (!storage::Decode(stored, record)) return;
  const storage::Document written = storage::Encode(record);
  FUZZ_CHECK(storage::detail::BsonOf(written).Ok(), "a decoded record does not encode");
  T again;
  FUZZ_CHECK(storage::Decode(written, again).has_value(), "an encoded record does not decode");
  // Compared in their stored form: a NaN read back is the same NaN, yet never equal to itself.
  FUZZ_CHECK(storage::Encode(again).ToCanonicalJSON() == written.ToCanonicalJSON(),
             "an encoded record decodes different");
}

template <typename T>
void DecodeOnly(const storage::Document& stored) {
  T record;
  (void)storage::Decode(stored, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bson_t view;
  if (!bson_init_static(&view, data, size)) return 0;
  // Structure only: nested lengths and terminators hold. Text is not checked for UTF-8, as
  // the driver does not check it either.
  std::size_t offset = 0;
  if (!bson_validate(&view, BSON_VALIDATE_NONE, &offset)) return 0;

  storage::Document stored;
  storage::detail::BsonOf(stored) = storage::detail::Bson::CopyOf(&view);
  (void)stored.Keys();
  (void)stored.ToCanonicalJSON();

  RoundTrip<models::Account>(stored);
  RoundTrip<models::History>(stored);
  RoundTrip<models::CurrencyList>(stored);
  DecodeOnly<models::ReportHistory>(stored);
  DecodeOnly<models::TariffID>(stored);
  DecodeOnly<storage::AverageLifetime>(stored);
  return 0;
}
