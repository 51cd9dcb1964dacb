#pragma once

// Every key the stores write, in one table: the three collections and the documents embedded
// in them, so that every filter, update, pipeline and codec spells a key the same way.
namespace customer::models::fields {

struct Account {
  static constexpr const char* ID = "_id";
  static constexpr const char* UserID = "userId";
  static constexpr const char* Cart = "cart";
  static constexpr const char* Wallet = "wallet";
  static constexpr const char* Name = "name";
  static constexpr const char* Status = "status";
  static constexpr const char* IsDeleted = "isDeleted";
  static constexpr const char* CreatedAt = "createdAt";
  static constexpr const char* UpdatedAt = "updatedAt";
  static constexpr const char* DeletedAt = "deletedAt";
  static constexpr const char* CreditedPayments = "creditedPayments";
  // The user id again, carried by a live account only: a unique sparse index over it lets
  // the database refuse a second live account for one user. A soft delete removes it.
  static constexpr const char* LiveUserID = "liveUserId";
};

// Keys inside the embedded wallet document.
struct Wallet {
  static constexpr const char* Cash = "cash";
  static constexpr const char* Currency = "currency";
  static constexpr const char* Spent = "spent";
  static constexpr const char* PurchasesAmount = "purchasesAmount";
  static constexpr const char* Money = "money";
  static constexpr const char* LastPaymentID = "lastPaymentId";
};

// Keys inside the embedded name document.
struct Name {
  static constexpr const char* Middlename = "middlename";
  static constexpr const char* FirstName = "firstname";
  static constexpr const char* Orgname = "orgname";
  static constexpr const char* Secondname = "secondname";
};

struct CurrencyList {
  static constexpr const char* ID = "_id";
  static constexpr const char* Name = "name";
  static constexpr const char* Currencies = "currencies";
  static constexpr const char* IsDeleted = "isDeleted";
  static constexpr const char* CreatedAt = "createdAt";
  static constexpr const char* UpdatedAt = "updatedAt";
  static constexpr const char* DeletedAt = "deletedAt";
};

struct History {
  static constexpr const char* ID = "_id";
  static constexpr const char* UserID = "userId";
  static constexpr const char* Comment = "comment";
  static constexpr const char* Type = "key";
  static constexpr const char* RawDetails = "rawDetails";
  static constexpr const char* IsDeleted = "isDeleted";
  static constexpr const char* CreatedAt = "createdAt";
  static constexpr const char* UpdatedAt = "updatedAt";
  static constexpr const char* DeletedAt = "deletedAt";
};

// The values the lifetime-value aggregation computes on its way to the average.
struct LifetimeValue {
  static constexpr const char* FirstPayment = "firstPayment";
  static constexpr const char* LastPayment = "lastPayment";
  static constexpr const char* LifeTimeInDays = "lifeTimeInDays";
  static constexpr const char* AverageLTV = "averageLTV";
};

// The details of a paid cart ("rawDetails" of a purchase record) and the tariffs and
// privileges inside them, stored with lower-cased keys.
struct PaidCart {
  static constexpr const char* Tariffs = "tariffs";
  static constexpr const char* Price = "price";
};

struct PaidTariff {
  static constexpr const char* ID = "id";
  static constexpr const char* Name = "name";
  static constexpr const char* Price = "price";
  static constexpr const char* IsCustom = "iscustom";
  static constexpr const char* Privileges = "privileges";
  static constexpr const char* Deleted = "deleted";
  static constexpr const char* CreatedAt = "createdat";
  static constexpr const char* UpdatedAt = "updatedat";
  static constexpr const char* DeletedAt = "deletedat";
};

struct PaidPrivilege {
  static constexpr const char* ID = "id";
  static constexpr const char* Name = "name";
  static constexpr const char* PrivilegeID = "privilegeid";
  static constexpr const char* ServiceKey = "servicekey";
  static constexpr const char* Description = "description";
  static constexpr const char* Amount = "amount";
  static constexpr const char* Type = "type";
  static constexpr const char* Value = "value";
  static constexpr const char* Price = "price";
};

}  // namespace customer::models::fields
