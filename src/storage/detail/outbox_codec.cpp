/*
 * Converts outbox entries, waiting or parked, to and from the BSON kept inside an account
 * document. Encoding turns history records into sub-documents and publications into hexadecimal
 * text. Decoding goes through DecodeEntries, which DecodeOutbox and DecodeParked call with their
 * own array key and element reader: it gathers the entries, leases, attempt counts and account ids
 * in one pass, then joins them by entry id. An entry straight from ReadOutboxEntry is therefore
 * not yet complete.
 */
#include "storage/detail/outbox_codec.h"

#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/format.h"
#include "models/fields.h"
#include "storage/detail/field_codec.h"
#include "storage/detail/history_codec.h"
#include "storage/outbox.h"

namespace customer::storage::detail {

namespace fields = models::fields;

// The stored form of an outbox entry. Publications are kept as hexadecimal text: the
// encoded records are bytes, and a text field keeps the entry readable in any tool.
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string ToHex(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  // Taken as unsigned because a signed byte of 0x80 or more would shift to a negative index. The
  // byte 0x1f splits into 1 and 15 and gives "1f".
  for (const unsigned char c : bytes) {
    text.push_back(kHexDigits[c >> 4]);
    text.push_back(kHexDigits[c & 0xf]);
  }
  return text;
}

bool FromHex(std::string_view text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = core::HexValue(text[i]);
    const int low = core::HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // The high digit comes first: "a7" gives 10 << 4 | 7 = 167. After a bad digit the function
    // returns false and bytes holds what was decoded before it.
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

core::Status ReadOutboxRecord(const bson_iter_t* it, const std::string& path, OutboxRecord& out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return core::Fail(DecodeError(path, "a document", it));
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(it, &length, &data);
  bson_t record;
  // DecodeHistory needs a bson_t, not an iterator, so record becomes a read-only view over bytes
  // inside the account document. Nothing is copied, so it is valid only as long as that document.
  if (!bson_init_static(&record, data, length)) {
    return core::Fail(RangeError(path, "malformed value"));
  }
  auto decoded = DecodeHistory(&record, out.Record);
  if (!decoded) return decoded;
  bson_iter_t payment;
  // The payment id lies among the history fields, where DecodeHistory passes over it, so it takes
  // a second lookup. A record without one is valid.
  if (bson_iter_init_find(&payment, &record, kOutboxPaymentID)) {
    return ReadString(&payment, path + "." + kOutboxPaymentID, out.PaymentID);
  }
  return {};
}

core::Status ReadOutboxEntry(const bson_iter_t* it, const std::string& path, OutboxEntry& out) {
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == kOutboxID) return ReadString(f, p, out.ID);
        if (key == kOutboxCreatedAt) return ReadTime(f, p, out.CreatedAt);
        if (key == kOutboxLeaseUntil) return ReadTime(f, p, out.LeaseUntil);
        if (key == kOutboxTraceID) return ReadString(f, p, out.TraceID);
        if (key == kOutboxRecords) {
          return EachChild(f, p, true, [&out](const bson_iter_t* item, const std::string& ip) {
            // Records and publications are appended without clearing, so out has to be a fresh
            // entry.
            return ReadOutboxRecord(item, ip, out.Records.emplace_back());
          });
        }
        if (key == kOutboxPublications) {
          std::vector<std::string> texts;
          // Null publications are read as none, while null records fail in EachChild.
          auto status = ReadStrings(f, p, texts);
          if (!status) return status;
          for (const auto& text : texts) {
            if (!FromHex(text, out.Publications.emplace_back())) {
              return core::Fail(RangeError(p, "publication is not hexadecimal"));
            }
          }
        }
        return {};
      });
}

}  // namespace

Bson EncodeOutboxEntry(const OutboxEntry& entry) {
  Bson records;
  for (std::size_t i = 0; i < entry.Records.size(); ++i) {
    Bson record = EncodeHistory(entry.Records[i].Record);
    // The id is added to the finished history record, and only when there is one, so other records
    // lack the key instead of sharing an empty value.
    if (!entry.Records[i].PaymentID.empty()) {
      record.Str(kOutboxPaymentID, entry.Records[i].PaymentID);
    }
    records.Doc(Bson::IndexKey(i), record);
  }
  std::vector<std::string> publications;
  publications.reserve(entry.Publications.size());
  for (const auto& value : entry.Publications) publications.push_back(ToHex(value));
  Bson doc;
  // Attempts, AccountID and UserID are not written here; DecodeEntries takes them from the account
  // around the entry.
  doc.Str(kOutboxID, entry.ID)
      .Time(kOutboxCreatedAt, entry.CreatedAt)
      .Time(kOutboxLeaseUntil, entry.LeaseUntil)
      .Array(kOutboxRecords, records)
      .Strings(kOutboxPublications, publications);
  if (!entry.TraceID.empty()) doc.Str(kOutboxTraceID, entry.TraceID);
  return doc;
}

namespace {

// An outbox-like array of an account (`key`), each element read by `read`, plus the leases
// and attempts kept beside the outbox, under each entry's id.
template <typename Item, typename Read>
core::Status DecodeEntries(const bson_t* account, const char* key, std::vector<Item>& out,
                           Read&& read) {
  std::string account_id;
  std::string user_id;
  // Entries wait here because leases and attempts may come before or after the array in the
  // document. It also means out is unchanged when any field fails.
  std::vector<Item> items;
  std::map<std::string, models::Timestamp> leases;
  std::map<std::string, std::int64_t> attempts;
  auto status = EachKey(account, [&](const bson_iter_t* f, std::string_view k) -> core::Status {
    const std::string p(k);
    if (k == kOutboxLeases) {
      if (IsNull(f)) return {};
      return EachKeyOf(f, p,
                       [&leases](const bson_iter_t* l, std::string_view id, const std::string& lp)
                           -> core::Status { return ReadTime(l, lp, leases[std::string(id)]); });
    }
    if (k == kOutboxAttempts) {
      if (IsNull(f)) return {};
      return EachKeyOf(f, p,
                       [&attempts](const bson_iter_t* a, std::string_view id, const std::string& ap)
                           -> core::Status { return ReadInt64(a, ap, attempts[std::string(id)]); });
    }
    if (k == fields::Account::ID) return ReadID(f, p, account_id);
    if (k == fields::Account::UserID) return ReadString(f, p, user_id);
    if (k == key) {
      if (IsNull(f)) return {};
      return EachChild(f, p, true, [&items, &read](const bson_iter_t* item, const std::string& ip) {
        return read(item, ip, items.emplace_back());
      });
    }
    return {};
  });
  if (!status) return status;
  for (auto& item : items) {
    // A parked item wraps its entry, so the type decides at compile time where the entry is. The
    // lambda returns a reference, so the values set below reach item before it is moved.
    OutboxEntry& entry = [&item]() -> OutboxEntry& {
      if constexpr (std::is_same_v<Item, OutboxEntry>) {
        return item;
      } else {
        return item.Entry;
      }
    }();
    // The lease beside the outbox wins over the one in the entry: with 10:00 in the entry and
    // 10:05 under its id, LeaseUntil becomes 10:05. With no match the entry's own lease stays, and
    // a lease whose id fits no entry is ignored.
    if (auto lease = leases.find(entry.ID); lease != leases.end()) entry.LeaseUntil = lease->second;
    if (auto tried = attempts.find(entry.ID); tried != attempts.end()) {
      entry.Attempts = tried->second;
    }
    entry.AccountID = account_id;
    entry.UserID = user_id;
    out.push_back(std::move(item));
  }
  return {};
}

}  // namespace

core::Status DecodeOutbox(const bson_t* account, std::vector<OutboxEntry>& out) {
  return DecodeEntries(account, kOutbox, out, ReadOutboxEntry);
}

Bson EncodeParkedEntry(const ParkedOutboxEntry& parked) {
  Bson doc = EncodeOutboxEntry(parked.Entry);
  // EncodeOutboxEntry leaves the attempts out, so they are added here and a parked entry carries
  // its own count.
  doc.Str(kParkedReason, parked.Reason)
      .Time(kParkedAt, parked.ParkedAt)
      .Int64(kOutboxAttempts, parked.Entry.Attempts);
  return doc;
}

core::Status DecodeParked(const bson_t* account, std::vector<ParkedOutboxEntry>& out) {
  return DecodeEntries(
      account, kOutboxParked, out,
      [](const bson_iter_t* it, const std::string& path, ParkedOutboxEntry& parked) {
        // The same document is walked twice: this pass skips the parking keys as unknown, and the
        // next takes just those and the attempts. A count under this entry's id in the account
        // still replaces the one read here.
        auto entry = ReadOutboxEntry(it, path, parked.Entry);
        if (!entry) return entry;
        return EachKeyOf(it, path,
                         [&parked](const bson_iter_t* f, std::string_view key,
                                   const std::string& p) -> core::Status {
                           if (key == kParkedReason) return ReadString(f, p, parked.Reason);
                           if (key == kParkedAt) return ReadTime(f, p, parked.ParkedAt);
                           if (key == kOutboxAttempts)
                             return ReadInt64(f, p, parked.Entry.Attempts);
                           return {};
                         });
      });
}
}  // namespace customer::storage::detail
