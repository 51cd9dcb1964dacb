#pragma once

// Document keys of the three collections, so that every filter and update spells a key the
// same way as the record it addresses.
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

}  // namespace customer::models::fields
