/*
 * Converts an account, with its nested wallet and name, between the model structs and BSON.
 * Encoding builds a sub-document for each nested struct and appends it to the parent; decoding
 * resets the output, walks the stored keys once and sends each to the reader for its type. The
 * first reader that fails ends the walk and its status is returned, so the output may be partly
 * filled after an error. Keys that match no field are passed over, which lets a document carry
 * extra data.
 */
#include "storage/detail/account_codec.h"

#include "models/fields.h"
#include "storage/detail/field_codec.h"

namespace customer::storage::detail {

namespace {

namespace fields = models::fields;

// The reset comes before the null check, so a null wallet reads as an empty one and nothing
// survives from an earlier decode into the same object. A key absent from the document likewise
// leaves its field at the reset value.
core::Status ReadWallet(const bson_iter_t* it, const std::string& path, models::Wallet& out) {
  out = {};
  if (IsNull(it)) return {};
  return EachKeyOf(
      it, path,
      [&out](const bson_iter_t* f, std::string_view key, const std::string& p) -> core::Status {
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

}  // namespace

Bson EncodeWallet(const models::Wallet& wallet) {
  Bson doc;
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
  // An account without an ID gets no identifier field at all, rather than an empty string. A
  // 24-digit hexadecimal ID is stored as an object id, other text as a string.
  if (!account.ID.empty()) AppendID(doc, fields::Account::ID, account.ID);
  // Doc() takes over the ok flag of the sub-document, so a failed append inside the wallet or the
  // name also makes Ok() false for the whole account.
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

core::Status DecodeAccount(const bson_t* doc, models::Account& out) {
  out = {};
  return EachKey(doc, [&out](const bson_iter_t* f, std::string_view key) -> core::Status {
    // At the top level the key itself is the path; the nested readers extend it, so an error can
    // name the exact field.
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

}  // namespace customer::storage::detail
