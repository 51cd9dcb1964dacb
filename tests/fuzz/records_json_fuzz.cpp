// JSON text as peers and clients send it, read into every record the service reads from JSON.
// A record that reads must also write: its JSON form reads back as the same record, since
// the service passes records on (to the store, to peers, to its own clients) in that form.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "models/account.h"
#include "models/currency_list.h"
#include "models/history.h"
#include "models/json.h"
#include "models/payment_link.h"
#include "models/tariff.h"
#include "models/user.h"
#include "models/verification.h"

namespace {

namespace json = boost::json;
namespace models = customer::models;

// Reads `value` as T; when it reads, the written form must read back equal.
template <typename T>
void RoundTrip(const json::value& value) {
  auto record = models::FromJSON<T>(value);
  if (!record) return;
  const std::string text = models::ToJSONText(*record);
  json::error_code ec;
  const json::value written = json::parse(text, ec);
  FUZZ_CHECK(!ec, "a record wrote JSON that does not parse");
  auto again = models::FromJSON<T>(written);
  FUZZ_CHECK(again.has_value(), "a record's own JSON does not read back");
  FUZZ_CHECK(*again == *record, "a record's own JSON reads back different");
}

// Records only ever read (request bodies): reading must not fail other than by refusal.
template <typename T>
void ReadOnly(const json::value& value) {
  (void)models::FromJSON<T>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::error_code ec;
  // The validator's and the peer clients' parser: default options.
  json::parser parser;
  parser.write(reinterpret_cast<const char*>(data), size, ec);
  if (ec) return 0;
  const json::value value = parser.release();

  RoundTrip<models::Account>(value);
  RoundTrip<models::Wallet>(value);
  RoundTrip<models::Name>(value);
  RoundTrip<models::CurrencyList>(value);
  RoundTrip<models::Tariff>(value);
  RoundTrip<models::Privilege>(value);
  RoundTrip<models::RawDetails>(value);
  RoundTrip<models::ReportHistory>(value);
  RoundTrip<models::TariffID>(value);
  RoundTrip<models::User>(value);
  RoundTrip<models::Verification>(value);
  RoundTrip<models::VerificationFile>(value);
  ReadOnly<models::GetPaymentLinkBody>(value);
  ReadOnly<models::BankCard>(value);
  return 0;
}
