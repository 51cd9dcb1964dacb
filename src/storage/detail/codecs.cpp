/*
 * Turns the service's records into BSON documents and back: accounts, histories, currency lists
 * and the outbox entries kept inside an account. Encoders append fields one by one and carry
 * append failures in the document's ok flag. Decoders walk the stored keys, match each to a field
 * and hand it to a typed reader, usually with a dotted path for error messages; the first failure
 * stops the walk. Outbox decoding gathers data from several keys of the account and joins it by
 * entry id once the walk is over. The Encode and Decode overloads at the end wrap this for the
 * Document type.
 */
#include "storage/detail/codecs.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

#include "core/format.h"
#include "models/fields.h"
#include "models/json.h"
#include "storage/codecs.h"

namespace customer::storage::detail {

namespace {

namespace fields = models::fields;

// ---------------------------------------------------------------------------------------
// Encoding

void AppendTimes(Bson& doc, bool deleted, models::Timestamp created, models::Timestamp updated,
                 const std::optional<models::Timestamp>& deleted_at, const char* is_deleted_key,
                 const char* created_key, const char* updated_key, const char* deleted_key) {
  doc.Bool(is_deleted_key, deleted);
  doc.Time(created_key, created);
  doc.Time(updated_key, updated);
  // The deletion time is left out when unset. On reading, the missing key leaves the optional
  // empty, which is also what a stored null gives.
  if (deleted_at) doc.Time(deleted_key, *deleted_at);
}

// ---------------------------------------------------------------------------------------
// Decoding

const char* TypeName(bson_type_t type) {
  // These names go into error texts only. A type without a case here, such as JavaScript code, is
  // reported as "unsupported type".
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    default:
      return "unsupported type";
  }
}

// For a value of the wrong type. With path "a.b", a wanted integer and a stored string, the text
// is: cannot decode "a.b": expected an integer, found string.
core::Error DecodeError(const std::string& path, std::string_view expected, const bson_iter_t* it) {
  return core::Error::Plain(fmt::format("cannot decode \"{}\": expected {}, found {}", path,
                                        expected, TypeName(bson_iter_type(it))));
}

// For a value whose type is accepted but whose content is not, such as a negative number where an
// unsigned one is needed.
core::Error RangeError(const std::string& path, std::string_view what) {
  return core::Error::Plain(fmt::format("cannot decode \"{}\": {}", path, what));
}

// The deprecated BSON undefined type counts as null, so the readers treat both alike.
bool IsNull(const bson_iter_t* it) {
  const auto type = bson_iter_type(it);
  return type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED;
}

// An empty prefix adds no leading dot: "" and "a" give "a", while "a" and "b" give "a.b".
std::string Join(const std::string& prefix, const char* key) {
  return prefix.empty() ? std::string(key) : prefix + "." + key;
}

core::Status ReadString(const bson_iter_t* it, const std::string& path, std::string& out) {
  // Null reads as the empty string, so after decoding the two can't be told apart.
  if (IsNull(it)) {
    out.clear();
    return {};
  }
  if (!BSON_ITER_HOLDS_UTF8(it)) return core::Fail(DecodeError(path, "a string", it));
  uint32_t length = 0;
  const char* text = bson_iter_utf8(it, &length);
  // The stored length is used instead of the terminator, so text with embedded NUL characters is
  // kept whole.
  out.assign(text, length);
  return {};
}

// An identifier: an object id becomes its hexadecimal text; a text stays as it is.
core::Status ReadID(const bson_iter_t* it, const std::string& path, std::string& out) {
  if (BSON_ITER_HOLDS_OID(it)) {
    out = ObjectIDHex(*bson_iter_oid(it));
    return {};
  }
  // Null is let through to ReadString, which clears the output. Other types are refused here so
  // that the error asks for an object id and not for a string.
  if (IsNull(it) || BSON_ITER_HOLDS_UTF8(it)) return ReadString(it, path, out);
  return core::Fail(DecodeError(path, "an object id", it));
}

// Accepts each stored width of a whole number and widens it to 64 bits; null gives 0. The output
// is left untouched when the value is refused.
core::Status ReadInt64(const bson_iter_t* it, const std::string& path, std::int64_t& out) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT64:
      out = bson_iter_int64(it);
      return {};
    case BSON_TYPE_INT32:
      out = bson_iter_int32(it);
      return {};
    case BSON_TYPE_DOUBLE: {
      // Whole numbers written by other tools as doubles are accepted; fractions and values
      // outside the signed range are not (money is never rounded).
      const double d = bson_iter_double(it);
      // The cast below is undefined for a double outside the target range, so the range is tested
      // first. -2^63 is a valid int64 and passes; 2^63 is one past the maximum, hence >= on the
      // upper side. 5.0 is read as 5, while 5.5, infinity and NaN are refused.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
          d >= 9223372036854775808.0) {
        return core::Fail(RangeError(path, fmt::format("{} is not a 64-bit integer", d)));
      }
      out = static_cast<std::int64_t>(d);
      return {};
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = 0;
      return {};
    default:
      return core::Fail(DecodeError(path, "an integer", it));
  }
}

core::Status ReadUint64(const bson_iter_t* it, const std::string& path, std::uint64_t& out) {
  // Reading goes through the signed reader and shares its rules for doubles and null. The largest
  // value that can be read is therefore 2^63 - 1, and -1 is refused instead of wrapping round to a
  // huge number.
  std::int64_t value = 0;
  auto status = ReadInt64(it, path, value);
  if (!status) return status;
  if (value < 0) {
    return core::Fail(RangeError(path, fmt::format("{} is not an unsigned integer", value)));
  }
  out = static_cast<std::uint64_t>(value);
  return {};
}

core::Status ReadBool(const bson_iter_t* it, const std::string& path, bool& out) {
  // Null means false, but numbers are not taken as booleans: a stored 1 is an error.
  if (IsNull(it)) {
    out = false;
    return {};
  }
  if (!BSON_ITER_HOLDS_BOOL(it)) return core::Fail(DecodeError(path, "a boolean", it));
  out = bson_iter_bool(it);
  return {};
}

core::Status ReadTime(const bson_iter_t* it, const std::string& path, models::Timestamp& out) {
  // Null gives the default timestamp. A field that must tell "no date" from a real one uses
  // ReadOptionalTime instead.
  if (IsNull(it)) {
    out = {};
    return {};
  }
  if (!BSON_ITER_HOLDS_DATE_TIME(it)) return core::Fail(DecodeError(path, "a date", it));
  // The stored milliseconds may lie beyond what the timestamp type can hold; the conversion then
  // yields no value and the read fails.
  auto t = models::FromUnixMillis(bson_iter_date_time(it));
  if (!t) return core::Fail(RangeError(path, "date out of range"));
  out = *t;
  return {};
}

core::Status ReadOptionalTime(const bson_iter_t* it, const std::string& path,
                              std::optional<models::Timestamp>& out) {
  // Null must be handled before the call to ReadTime, which would turn it into a default
  // timestamp. A record stored with a null deletion time would then come back with a deletion
  // date.
  if (IsNull(it)) {
    out.reset();
    return {};
  }
  models::Timestamp t{};
  auto status = ReadTime(it, path, t);
  if (!status) return status;
  out = t;
  return {};
}

// Walks the elements of the sub-document or array at `it`.
template <typename Fn>
core::Status EachChild(const bson_iter_t* it, const std::string& path, bool array, Fn&& fn) {
  // The flag picks both the type that is required and the form of the child paths. There is no
  // null case here, so a caller that accepts null has to test for it first.
  const bool holds = array ? BSON_ITER_HOLDS_ARRAY(it) : BSON_ITER_HOLDS_DOCUMENT(it);
  if (!holds) return core::Fail(DecodeError(path, array ? "an array" : "a document", it));
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return core::Fail(RangeError(path, "malformed value"));
  std::size_t index = 0;
  // The same iterator object moves along the elements, so `fn` must take what it needs from it
  // before returning. The third element of an array at "a" gets the path "a.2"; a key "b" of a
  // document at "a" gets "a.b".
  while (bson_iter_next(&child)) {
    auto status =
        fn(&child, array ? fmt::format("{}.{}", path, index) : Join(path, bson_iter_key(&child)));
    // The first failure ends the walk. What `fn` stored for earlier elements stays where it is.
    if (!status) return status;
    ++index;
  }
  return {};
}

core::Status ReadStrings(const bson_iter_t* it, const std::string& path,
                         std::vector<std::string>& out) {
  // Cleared before the null check, so null gives an empty list and not the previous content.
  out.clear();
  if (IsNull(it)) return {};
  return EachChild(it, path, true, [&out](const bson_iter_t* item, const std::string& item_path) {
    std::string value;
    // A null element becomes an empty string and keeps its place, so positions in the list match
    // those in the stored array.
    auto status = ReadString(item, item_path, value);
    if (!status) return status;
    out.push_back(std::move(value));
    return core::Status{};
  });
}

// Walks the top-level keys of a document, handing each to `fn` with its key.
template <typename Fn>
core::Status EachKey(const bson_t* doc, Fn&& fn) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return core::Fail(core::Error::Plain("malformed document"));
  // Fields are handled in stored order, whatever that is. If a key occurs twice, a plain field
  // ends up with the later value, because each occurrence is read in turn.
  while (bson_iter_next(&it)) {
    auto status = fn(&it, std::string_view(bson_iter_key(&it)));
    if (!status) return status;
  }
  return {};
}

template <typename Fn>
core::Status EachKeyOf(const bson_iter_t* it, const std::string& path, Fn&& fn) {
  // Adapts EachChild to callbacks that dispatch on the key. The bare key is passed for comparing
  // and the full path for errors, so neither has to be worked out from the other.
  return EachChild(it, path, false, [&fn](const bson_iter_t* child, const std::string& child_path) {
    return fn(child, std::string_view(bson_iter_key(child)), child_path);
  });
}

core::Status ReadWallet(const bson_iter_t* it, const std::string& path, models::Wallet& out) {
  // Reset first: a null wallet, or one lacking some keys, must not keep values from an earlier
  // read.
  out = {};
  if (IsNull(it)) return {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        // Amounts pass through ReadInt64, so a stored int32 50 and a double 50.0 both read as 50,
        // while 50.5 fails the whole decode.
        if (key == fields::Wallet::Cash) return ReadInt64(f, p, out.Cash);
        if (key == fields::Wallet::Currency) return ReadString(f, p, out.Currency);
        if (key == fields::Wallet::Spent) return ReadInt64(f, p, out.Spent);
        if (key == fields::Wallet::PurchasesAmount) return ReadInt64(f, p, out.PurchasesAmount);
        if (key == fields::Wallet::Money) return ReadInt64(f, p, out.Money);
        if (key == fields::Wallet::LastPaymentID) return ReadString(f, p, out.LastPaymentID);
        return {};
      });
}

core::Status ReadName(const bson_iter_t* it, const std::string& path, models::Name& out) {
  // The reset makes a null name, and each part missing from the document, read as unset.
  out = {};
  if (IsNull(it)) return {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == fields::Name::Middlename) return ReadString(f, p, out.Middlename);
        if (key == fields::Name::FirstName) return ReadString(f, p, out.FirstName);
        if (key == fields::Name::Orgname) return ReadString(f, p, out.Orgname);
        if (key == fields::Name::Secondname) return ReadString(f, p, out.Secondname);
        return {};
      });
}

// A privilege inside a stored paid cart: lower-cased field names.
core::Status ReadPrivilege(const bson_iter_t* it, const std::string& path, models::Privilege& out) {
  // Unlike a wallet or a name, a privilege can't be null: EachKeyOf refuses it with "expected a
  // document, found null", and that error fails the tariff it belongs to.
  out = {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == fields::PaidPrivilege::ID) return ReadString(f, p, out.ID);
        if (key == fields::PaidPrivilege::Name) return ReadString(f, p, out.Name);
        if (key == fields::PaidPrivilege::PrivilegeID) return ReadString(f, p, out.PrivilegeID);
        if (key == fields::PaidPrivilege::ServiceKey) return ReadString(f, p, out.ServiceKey);
        if (key == fields::PaidPrivilege::Description) return ReadString(f, p, out.Description);
        if (key == fields::PaidPrivilege::Amount) return ReadUint64(f, p, out.Amount);
        if (key == fields::PaidPrivilege::Type) return ReadString(f, p, out.Type);
        if (key == fields::PaidPrivilege::Value) return ReadString(f, p, out.Value);
        if (key == fields::PaidPrivilege::Price) return ReadUint64(f, p, out.Price);
        return {};
      });
}

// A tariff inside a stored paid cart: lower-cased field names.
core::Status ReadTariff(const bson_iter_t* it, const std::string& path, models::Tariff& out) {
  // A null tariff is refused in the same way as a null privilege. Missing keys leave the reset
  // values.
  out = {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == fields::PaidTariff::ID) return ReadString(f, p, out.ID);
        if (key == fields::PaidTariff::Name) return ReadString(f, p, out.Name);
        if (key == fields::PaidTariff::Price) return ReadUint64(f, p, out.Price);
        if (key == fields::PaidTariff::IsCustom) return ReadBool(f, p, out.IsCustom);
        if (key == fields::PaidTariff::Privileges) {
          out.Privileges.clear();
          // A null list counts as no privileges. The test is needed because EachChild would refuse
          // null as not being an array.
          if (IsNull(f)) return {};
          return EachChild(f, p, true, [&out](const bson_iter_t* item, const std::string& ip) {
            // Each element is read into a fresh object and added once it is complete, so a failed
            // element is never in the list.
            models::Privilege privilege;
            auto status = ReadPrivilege(item, ip, privilege);
            if (!status) return status;
            out.Privileges.push_back(std::move(privilege));
            return core::Status{};
          });
        }
        if (key == fields::PaidTariff::Deleted) return ReadBool(f, p, out.Deleted);
        if (key == fields::PaidTariff::CreatedAt) return ReadTime(f, p, out.CreatedAt);
        if (key == fields::PaidTariff::UpdatedAt) return ReadTime(f, p, out.UpdatedAt);
        if (key == fields::PaidTariff::DeletedAt) return ReadOptionalTime(f, p, out.DeletedAt);
        return {};
      });
}

core::Status ReadRawDetails(const bson_iter_t* it, const std::string& path,
                            models::RawDetails& out) {
  out = {};
  // A purchase that another service reported over gRPC carries its details as the JSON text
  // it sent: {"tariffs": [<tariff as the catalogue describes it>, ...], "price": N}. Any
  // other text has no tariffs and no price to report.
  if (BSON_ITER_HOLDS_UTF8(it)) {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(it, &length);
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(std::string_view(text, length), ec);
    // The error code overload of the parser reports bad JSON without throwing. Text that isn't a
    // JSON object, such as "[1]" or "paid", ends here as a success with empty details.
    if (ec || !parsed.is_object()) return {};
    // If the object doesn't convert to details, the output keeps its reset value and the read
    // still succeeds.
    if (auto details = models::FromJSON<models::RawDetails>(parsed)) out = std::move(*details);
    return {};
  }
  // Other types, null among them, also read as empty details. Once the value is a document its
  // content is checked strictly, and a wrongly typed price or tariff is returned as an error.
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == fields::PaidCart::Tariffs) {
          out.Tariffs.clear();
          if (IsNull(f)) return {};
          return EachChild(f, p, true, [&out](const bson_iter_t* item, const std::string& ip) {
            models::Tariff tariff;
            auto status = ReadTariff(item, ip, tariff);
            if (!status) return status;
            out.Tariffs.push_back(std::move(tariff));
            return core::Status{};
          });
        }
        if (key == fields::PaidCart::Price) return ReadInt64(f, p, out.Price);
        return {};
      });
}

// Reads the fields every history form shares; `details` handles "rawDetails".
template <typename Record, typename Details>
core::Status ReadHistoryLike(const bson_t* doc, Record& out, Details&& details) {
  // The reset happens before the walk, and so before `details` runs. The callers' callbacks write
  // into this same object, and a later reset would wipe what they stored.
  out = {};
  return EachKey(doc, [&](const bson_iter_t* f, std::string_view key) -> core::Status {
    const std::string p(key);
    if (key == fields::History::ID) return ReadID(f, p, out.ID);
    if (key == fields::History::UserID) return ReadString(f, p, out.UserID);
    if (key == fields::History::Comment) return ReadString(f, p, out.Comment);
    // The stored type field is held in the member Key; EncodeHistory makes the same crossing in
    // the other direction, and the two must stay in step.
    if (key == fields::History::Type) return ReadString(f, p, out.Key);
    if (key == fields::History::RawDetails) return details(f, p);
    if (key == fields::History::IsDeleted) return ReadBool(f, p, out.Deleted);
    if (key == fields::History::CreatedAt) return ReadTime(f, p, out.CreatedAt);
    if (key == fields::History::UpdatedAt) return ReadTime(f, p, out.UpdatedAt);
    if (key == fields::History::DeletedAt) return ReadOptionalTime(f, p, out.DeletedAt);
    return {};
  });
}

}  // namespace

Bson EncodeWallet(const models::Wallet& wallet) {
  Bson doc;
  // Zero amounts and empty strings are written too, so a stored wallet has all its fields and
  // replacing it leaves no old value behind.
  doc.Int64(fields::Wallet::Cash, wallet.Cash)
      .Str(fields::Wallet::Currency, wallet.Currency)
      .Int64(fields::Wallet::Spent, wallet.Spent)
      .Int64(fields::Wallet::PurchasesAmount, wallet.PurchasesAmount)
      .Int64(fields::Wallet::Money, wallet.Money)
      .Str(fields::Wallet::LastPaymentID, wallet.LastPaymentID);
  return doc;
}

Bson EncodeName(const models::Name& name) {
  // All four parts are always stored, so a name change clears the parts not given.
  Bson doc;
  doc.Str(fields::Name::Middlename, name.Middlename)
      .Str(fields::Name::FirstName, name.FirstName)
      .Str(fields::Name::Orgname, name.Orgname)
      .Str(fields::Name::Secondname, name.Secondname);
  return doc;
}

Bson EncodeAccount(const models::Account& account) {
  Bson doc;
  // Without an ID the field is omitted, not stored as an empty string.
  if (!account.ID.empty()) AppendID(doc, fields::Account::ID, account.ID);
  // The sub-documents are temporaries, which is fine because the append copies their bytes. A
  // failed append in either one clears the ok flag of this document as well.
  doc.Str(fields::Account::UserID, account.UserID)
      .Strings(fields::Account::Cart, account.Cart)
      .Doc(fields::Account::Wallet, EncodeWallet(account.Wallet))
      .Doc(fields::Account::Name, EncodeName(account.Name))
      .Str(fields::Account::Status, account.Status);
  AppendTimes(doc, account.Deleted, account.CreatedAt, account.UpdatedAt, account.DeletedAt,
              fields::Account::IsDeleted, fields::Account::CreatedAt, fields::Account::UpdatedAt,
              fields::Account::DeletedAt);
  doc.Strings(fields::Account::CreditedPayments, account.CreditedPayments);
  return doc;
}

// Appends a value of a type known only at run time. Each alternative has its own overload, and the
// two container overloads call back into this function, so nesting can go as deep as the data
// does. For key "k" and the array [1, true], a document {"0": 1, "1": true} is built first and
// then appended under "k" as an array.
void AppendAny(Bson& doc, std::string_view key, const models::AnyValue& value) {
  struct Visitor {
    Bson& doc;
    std::string_view key;
    void operator()(std::nullptr_t) const { doc.Null(key); }
    void operator()(bool b) const { doc.Bool(key, b); }
    void operator()(std::int64_t i) const { doc.Int64(key, i); }
    void operator()(double d) const { doc.Double(key, d); }
    void operator()(const std::string& s) const { doc.Str(key, s); }
    void operator()(const models::Timestamp& t) const { doc.Time(key, t); }
    void operator()(const models::AnyArray& a) const {
      Bson array;
      for (std::size_t i = 0; i < a.size(); ++i) AppendAny(array, Bson::IndexKey(i), a[i]);
      doc.Array(key, array);
    }
    void operator()(const models::AnyDocument& d) const {
      Bson sub;
      // Entries are appended in their own order and a repeated key is written twice, since nothing
      // here merges them.
      for (const auto& kv : d) AppendAny(sub, kv.Key, kv.Value);
      doc.Doc(key, sub);
    }
  };
  std::visit(Visitor{doc, key}, value.Value());
}

Bson EncodeHistory(const models::History& history) {
  Bson doc;
  // A history without an ID gets no identifier field, as with accounts.
  if (!history.ID.empty()) AppendID(doc, fields::History::ID, history.ID);
  doc.Str(fields::History::UserID, history.UserID)
      .Str(fields::History::Comment, history.Comment)
      .Str(fields::History::Type, history.Key);
  // The details may have any shape AnyValue can hold. A null value is written as an explicit null,
  // so the key is present either way.
  AppendAny(doc, fields::History::RawDetails, history.RawDetails);
  AppendTimes(doc, history.Deleted, history.CreatedAt, history.UpdatedAt, history.DeletedAt,
              fields::History::IsDeleted, fields::History::CreatedAt, fields::History::UpdatedAt,
              fields::History::DeletedAt);
  return doc;
}

Bson EncodeCurrencyList(const models::CurrencyList& list) {
  Bson doc;
  // The ID is optional here too; an empty one leaves the field out.
  if (!list.ID.empty()) AppendID(doc, fields::CurrencyList::ID, list.ID);
  doc.Str(fields::CurrencyList::Name, list.Name)
      .Strings(fields::CurrencyList::Currencies, list.Currencies);
  AppendTimes(doc, list.Deleted, list.CreatedAt, list.UpdatedAt, list.DeletedAt,
              fields::CurrencyList::IsDeleted, fields::CurrencyList::CreatedAt,
              fields::CurrencyList::UpdatedAt, fields::CurrencyList::DeletedAt);
  return doc;
}

core::Status DecodeAccount(const bson_t* doc, models::Account& out) {
  // Clearing the whole account first gives keys missing from the document their default, so the
  // same object can be decoded into repeatedly.
  out = {};
  return EachKey(doc, [&out](const bson_iter_t* f, std::string_view key) -> core::Status {
    const std::string p(key);
    if (key == fields::Account::ID) return ReadID(f, p, out.ID);
    if (key == fields::Account::UserID) return ReadString(f, p, out.UserID);
    if (key == fields::Account::Cart) return ReadStrings(f, p, out.Cart);
    if (key == fields::Account::Wallet) return ReadWallet(f, p, out.Wallet);
    if (key == fields::Account::Name) return ReadName(f, p, out.Name);
    if (key == fields::Account::Status) return ReadString(f, p, out.Status);
    if (key == fields::Account::IsDeleted) return ReadBool(f, p, out.Deleted);
    if (key == fields::Account::CreatedAt) return ReadTime(f, p, out.CreatedAt);
    if (key == fields::Account::UpdatedAt) return ReadTime(f, p, out.UpdatedAt);
    if (key == fields::Account::DeletedAt) return ReadOptionalTime(f, p, out.DeletedAt);
    if (key == fields::Account::CreditedPayments) return ReadStrings(f, p, out.CreditedPayments);
    return {};
  });
}

// Keeps the details in generic form, whatever their structure. DecodeReportHistory reads the same
// field into typed tariffs and a price instead.
core::Status DecodeHistory(const bson_t* doc, models::History& out) {
  return ReadHistoryLike(doc, out, [&out](const bson_iter_t* f, const std::string& p) {
    auto value = DecodeAny(f, p);
    // DecodeAny returns a result with a value, so its error is repacked as a status. The explicit
    // core::Status gives both return statements of the lambda one type, which its deduced return
    // type requires.
    if (!value) return core::Status(core::Fail(value.error()));
    out.RawDetails = std::move(*value);
    return core::Status{};
  });
}

// A detail value that is neither text nor a document yields empty details here, where
// DecodeHistory would keep it as it is.
core::Status DecodeReportHistory(const bson_t* doc, models::ReportHistory& out) {
  return ReadHistoryLike(doc, out, [&out](const bson_iter_t* f, const std::string& p) {
    return ReadRawDetails(f, p, out.RawDetails);
  });
}

core::Status DecodeCurrencyList(const bson_t* doc, models::CurrencyList& out) {
  // Starts from an empty list, so a document without the currencies key decodes to no currencies.
  out = {};
  return EachKey(doc, [&out](const bson_iter_t* f, std::string_view key) -> core::Status {
    const std::string p(key);
    if (key == fields::CurrencyList::ID) return ReadID(f, p, out.ID);
    if (key == fields::CurrencyList::Name) return ReadString(f, p, out.Name);
    if (key == fields::CurrencyList::Currencies) return ReadStrings(f, p, out.Currencies);
    if (key == fields::CurrencyList::IsDeleted) return ReadBool(f, p, out.Deleted);
    if (key == fields::CurrencyList::CreatedAt) return ReadTime(f, p, out.CreatedAt);
    if (key == fields::CurrencyList::UpdatedAt) return ReadTime(f, p, out.UpdatedAt);
    if (key == fields::CurrencyList::DeletedAt) return ReadOptionalTime(f, p, out.DeletedAt);
    return {};
  });
}

core::Status DecodeTariffID(const bson_t* doc, models::TariffID& out) {
  out = {};
  return EachKey(doc, [&out](const bson_iter_t* f, std::string_view key) -> core::Status {
    // Other keys are skipped unread, so their types don't matter. A document without "_id"
    // succeeds with an empty ID.
    if (key == "_id") return ReadID(f, "_id", out.ID);
    return {};
  });
}

// The reverse of AppendAny, except that some types are folded together: int32 widens to int64,
// while object ids and decimals become text. Encoding the result again therefore stores the wider
// or textual form, not the original type.
core::Result<models::AnyValue> DecodeAny(const bson_iter_t* it, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return models::AnyValue(nullptr);
    case BSON_TYPE_BOOL:
      return models::AnyValue(bson_iter_bool(it));
    case BSON_TYPE_INT32:
      return models::AnyValue(static_cast<std::int64_t>(bson_iter_int32(it)));
    case BSON_TYPE_INT64:
      return models::AnyValue(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE:
      return models::AnyValue(bson_iter_double(it));
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(it, &length);
      return models::AnyValue(std::string(text, length));
    }
    case BSON_TYPE_OID:
      return models::AnyValue(ObjectIDHex(*bson_iter_oid(it)));
    case BSON_TYPE_DATE_TIME: {
      auto t = models::FromUnixMillis(bson_iter_date_time(it));
      // A date that can't be represented fails the whole value, including the arrays and documents
      // around it.
      if (!t) return core::Fail(RangeError(path, "date out of range"));
      return models::AnyValue(*t);
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t value;
      bson_iter_decimal128(it, &value);
      // The buffer size is libbson's own constant for the longest decimal text. Text keeps the
      // digits exact, which a conversion to double would not.
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&value, text);
      return models::AnyValue(std::string(text));
    }
    case BSON_TYPE_ARRAY: {
      models::AnyArray items;
      auto status =
          EachChild(it, path, true, [&items](const bson_iter_t* item, const std::string& ip) {
            // Recurses with the element's own path, so an error deep inside a nested value names
            // its full position, for example "a.2.b".
            auto value = DecodeAny(item, ip);
            if (!value) return core::Status(core::Fail(value.error()));
            items.push_back(std::move(*value));
            return core::Status{};
          });
      if (!status) return core::Fail(status.error());
      return models::AnyValue(std::move(items));
    }
    case BSON_TYPE_DOCUMENT: {
      models::AnyDocument entries;
      auto status =
          EachChild(it, path, false, [&entries](const bson_iter_t* item, const std::string& ip) {
            auto value = DecodeAny(item, ip);
            if (!value) return core::Status(core::Fail(value.error()));
            // Entries keep their stored order and repeated keys, matching what AppendAny writes.
            entries.push_back(models::KeyValue{bson_iter_key(item), std::move(*value)});
            return core::Status{};
          });
      if (!status) return core::Fail(status.error());
      return models::AnyValue(std::move(entries));
    }
    default:
      return core::Fail(DecodeError(path, "a value the service can read", it));
  }
}

// Null is an error here, not zero, so a caller that allows it must test beforehand. Large int64
// values lose precision: above 2^53 a double can't hold each whole number.
core::Result<double> ReadNumber(const bson_iter_t* it, const std::string& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_INT32:
      return static_cast<double>(bson_iter_int32(it));
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(it));
    default:
      return core::Fail(DecodeError(path, "a number", it));
  }
}

// The stored form of an outbox entry. Publications are kept as hexadecimal text: the
// encoded records are bytes, and a text field keeps the entry readable in any tool.
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string ToHex(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  // The loop variable must be unsigned. With a signed char the byte 0xff would be -1, and the
  // shifted value would index before the digit table. Here 0x4f gives index 4 and then 15, so
  // "4f".
  for (const unsigned char c : bytes) {
    text.push_back(kHexDigits[c >> 4]);
    text.push_back(kHexDigits[c & 0xf]);
  }
  return text;
}

bool FromHex(std::string_view text, std::string& bytes) {
  // Two digits make one byte, so an odd length can't be valid. This is checked before the output
  // is cleared; a bad digit found later leaves the bytes decoded so far.
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = core::HexValue(text[i]);
    const int low = core::HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // The high digit comes first, as ToHex wrote it: "4f" gives 4 << 4 | 15 = 79. Both digits are
    // known to be non-negative by now.
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// Reads one history record of an outbox entry along with the payment id stored among its fields.
core::Status ReadOutboxRecord(const bson_iter_t* it, const std::string& path, OutboxRecord& out) {
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return core::Fail(DecodeError(path, "a document", it));
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(it, &length, &data);
  bson_t record;
  // The record is viewed in place over the parent's bytes, without a copy, because DecodeHistory
  // needs a whole document and not an iterator. The view is valid only as long as the parent
  // document is.
  if (!bson_init_static(&record, data, length)) {
    return core::Fail(RangeError(path, "malformed value"));
  }
  auto decoded = DecodeHistory(&record, out.Record);
  if (!decoded) return decoded;
  bson_iter_t payment;
  // DecodeHistory doesn't read the payment id, so a second lookup fetches it. It is optional:
  // EncodeOutboxEntry omits it when empty, and then the member is left as it was.
  if (bson_iter_init_find(&payment, &record, kOutboxPaymentID)) {
    return ReadString(&payment, path + "." + kOutboxPaymentID, out.PaymentID);
  }
  return {};
}

core::Status ReadOutboxEntry(const bson_iter_t* it, const std::string& path, OutboxEntry& out) {
  // The output isn't reset, so it must be a fresh entry; otherwise records and publications would
  // be added to the old ones. Unknown keys are skipped, which lets DecodeParked store its
  // additional fields in the same document.
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
        if (key == kOutboxID) return ReadString(f, p, out.ID);
        if (key == kOutboxCreatedAt) return ReadTime(f, p, out.CreatedAt);
        if (key == kOutboxLeaseUntil) return ReadTime(f, p, out.LeaseUntil);
        if (key == kOutboxTraceID) return ReadString(f, p, out.TraceID);
        if (key == kOutboxRecords) {
          return EachChild(f, p, true, [&out](const bson_iter_t* item, const std::string& ip) {
            // The new record is added first and filled in place. A failure can leave a half-read
            // one at the end, but DecodeEntries then drops its whole local list.
            return ReadOutboxRecord(item, ip, out.Records.emplace_back());
          });
        }
        if (key == kOutboxPublications) {
          std::vector<std::string> texts;
          // All texts are read before the first is converted, so a publication of the wrong type
          // is reported with its own index. A text that isn't hexadecimal is reported with the
          // path of the list.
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

// Attempts, AccountID and UserID are not written here. DecodeEntries fills the latter two from the
// surrounding account, and the attempts from the map kept beside the entries.
Bson EncodeOutboxEntry(const OutboxEntry& entry) {
  Bson records;
  for (std::size_t i = 0; i < entry.Records.size(); ++i) {
    Bson record = EncodeHistory(entry.Records[i].Record);
    if (!entry.Records[i].PaymentID.empty()) {
      // The payment id is placed directly among the history's fields, where ReadOutboxRecord looks
      // for it.
      record.Str(kOutboxPaymentID, entry.Records[i].PaymentID);
    }
    records.Doc(Bson::IndexKey(i), record);
  }
  std::vector<std::string> publications;
  publications.reserve(entry.Publications.size());
  for (const auto& value : entry.Publications) publications.push_back(ToHex(value));
  Bson doc;
  doc.Str(kOutboxID, entry.ID)
      .Time(kOutboxCreatedAt, entry.CreatedAt)
      .Time(kOutboxLeaseUntil, entry.LeaseUntil)
      .Array(kOutboxRecords, records)
      .Strings(kOutboxPublications, publications);
  // An empty trace id is left out, and the reader then leaves the member untouched.
  if (!entry.TraceID.empty()) doc.Str(kOutboxTraceID, entry.TraceID);
  return doc;
}

namespace {

// An outbox-like array of an account (`key`), each element read by `read`, plus the leases
// and attempts kept beside the outbox, under each entry's id.
template <typename Item, typename Read>
core::Status DecodeEntries(const bson_t* account, const char* key, std::vector<Item>& out,
                           Read&& read) {
  // Everything is collected locally first. The leases may be stored before or after the entries,
  // so they can't be applied during the walk, and a failure must leave `out` as the caller passed
  // it.
  std::string account_id;
  std::string user_id;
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
                       [&attempts](const bson_iter_t* a, std::string_view id,
                                   const std::string& ap) -> core::Status {
                         return ReadInt64(a, ap, attempts[std::string(id)]);
                       });
    }
    if (k == fields::Account::ID) return ReadID(f, p, account_id);
    if (k == fields::Account::UserID) return ReadString(f, p, user_id);
    // `key` selects which array is read, so the live and the parked entries share this walk. An
    // account without that array succeeds and adds nothing.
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
    // A reference has to be bound when it is declared, hence the lambda called on the spot. The
    // branch is chosen at compile time: an OutboxEntry has no member Entry, so the other return
    // wouldn't compile for it.
    OutboxEntry& entry = [&item]() -> OutboxEntry& {
      if constexpr (std::is_same_v<Item, OutboxEntry>) {
        return item;
      } else {
        return item.Entry;
      }
    }();
    // The lease beside the outbox wins over the one inside the entry. If the entry says 10:00 and
    // the map says 10:05 for its id, the result is 10:05; without a map item 10:00 stays. Leases
    // whose id matches no entry are ignored.
    if (auto lease = leases.find(entry.ID); lease != leases.end()) entry.LeaseUntil = lease->second;
    if (auto tried = attempts.find(entry.ID); tried != attempts.end()) {
      // Likewise, a count in the map replaces one read from the entry itself, and otherwise that
      // one is kept.
      entry.Attempts = tried->second;
    }
    entry.AccountID = account_id;
    entry.UserID = user_id;
    // The move has to be the last step, since `entry` refers into `item`. Results are added after
    // whatever `out` already held.
    out.push_back(std::move(item));
  }
  return {};
}

}  // namespace

core::Status DecodeOutbox(const bson_t* account, std::vector<OutboxEntry>& out) {
  return DecodeEntries(account, kOutbox, out, ReadOutboxEntry);
}

Bson EncodeParkedEntry(const ParkedOutboxEntry& parked) {
  // A parked entry is the normal stored form with fields added at the end, so ReadOutboxEntry can
  // read both.
  Bson doc = EncodeOutboxEntry(parked.Entry);
  doc.Str(kParkedReason, parked.Reason)
      .Time(kParkedAt, parked.ParkedAt)
      .Int64(kOutboxAttempts, parked.Entry.Attempts);
  return doc;
}

core::Status DecodeParked(const bson_t* account, std::vector<ParkedOutboxEntry>& out) {
  return DecodeEntries(
      account, kOutboxParked, out,
      [](const bson_iter_t* it, const std::string& path, ParkedOutboxEntry& parked) {
        // The element is walked twice: first for the common entry fields, then for those of the
        // parked form. Each pass skips the keys of the other.
        auto entry = ReadOutboxEntry(it, path, parked.Entry);
        if (!entry) return entry;
        return EachKeyOf(
            it, path,
            [&parked](const bson_iter_t* f, std::string_view key,
                      const std::string& p) -> core::Status {
              if (key == kParkedReason) return ReadString(f, p, parked.Reason);
              if (key == kParkedAt) return ReadTime(f, p, parked.ParkedAt);
              // This count is provisional: DecodeEntries overwrites it afterwards if the account's
              // attempts map still has the entry's id.
              if (key == kOutboxAttempts) return ReadInt64(f, p, parked.Entry.Attempts);
              return {};
            });
      });
}

}  // namespace customer::storage::detail

namespace customer::storage {

namespace {
Document FromBson(detail::Bson bson) {
  Document doc;
  // BsonOf gives access to the document held inside `doc`, which the move replaces. The ok flag
  // moves with it, so an encoding failure is still visible to whoever sends the document.
  detail::BsonOf(doc) = std::move(bson);
  return doc;
}
}  // namespace

Document Encode(const models::Account& account) { return FromBson(detail::EncodeAccount(account)); }
Document Encode(const models::Wallet& wallet) { return FromBson(detail::EncodeWallet(wallet)); }
Document Encode(const models::Name& name) { return FromBson(detail::EncodeName(name)); }
Document Encode(const models::History& history) { return FromBson(detail::EncodeHistory(history)); }
Document Encode(const models::CurrencyList& list) {
  return FromBson(detail::EncodeCurrencyList(list));
}

core::Status Decode(const Document& doc, models::Account& out) {
  return detail::DecodeAccount(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, models::History& out) {
  return detail::DecodeHistory(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, models::ReportHistory& out) {
  return detail::DecodeReportHistory(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, models::CurrencyList& out) {
  return detail::DecodeCurrencyList(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, models::TariffID& out) {
  return detail::DecodeTariffID(detail::BsonOf(doc).get(), out);
}
core::Status Decode(const Document& doc, AverageLifetime& out) {
  // Days keeps its default when the average is missing or null. The null test must precede
  // ReadNumber, which would refuse it.
  out = {};
  const auto* key = models::fields::LifetimeValue::AverageLTV;
  bson_iter_t it;
  // No average at all (the server's $avg over no numbers) reads as nothing, not as an error.
  if (!bson_iter_init_find(&it, detail::BsonOf(doc).get(), key) || BSON_ITER_HOLDS_NULL(&it))
    return {};
  auto number = detail::ReadNumber(&it, key);
  if (!number) return core::Fail(number.error());
  out.Days = *number;
  return {};
}
core::Status Decode(const Document& doc, Document& out) {
  // The target is itself a document, so it is copied unchanged, without checks, and this overload
  // can't report a failure.
  out = doc;
  return {};
}

}  // namespace customer::storage
