/*
 * Stands in for repositories, peer clients, the tariff producer and domain services, so a unit
 * test can script their answers and check the calls made to them. A test sets ON_CALL or
 * EXPECT_CALL before the code under test runs, that code calls through the base class, and gMock
 * checks the expectations when the mock is destroyed. A call to a method with no expectation only
 * warns on a plain mock; once a method has one, a call matching none of its expectations fails the
 * test. Every method is marked override, so a signature changed in an interface must be changed
 * here too before this compiles.
 */
#pragma once

// One mock per interface, shared by every unit test that needs it.

#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/tariff_producer.h"
#include "domain/account/account_service.h"
#include "domain/callback/payment_callback_service.h"
#include "domain/cart/cart_service.h"
#include "domain/currency/currency_service.h"
#include "domain/history/history_service.h"
#include "domain/payment/payment_service.h"
#include "domain/wallet/wallet_service.h"
#include "peers/auth_client.h"
#include "peers/currency_client.h"
#include "peers/discount_client.h"
#include "peers/payment_client.h"
#include "peers/veltrin_client.h"
#include "storage/account_repository.h"
#include "storage/currency_repository.h"
#include "storage/history_repository.h"

namespace customer::testing {

// Nothing is stored between calls: after Insert, FindByUserID still answers only what the test
// scripted. A test of a read followed by a write has to script both, and use InSequence where
// their order matters.
class MockAccountRepository : public storage::AccountRepository {
 public:
  MOCK_METHOD(core::Result<models::Account>, FindByUserID, (const core::Context&, std::string_view),
              (override));
  MOCK_METHOD(core::Result<std::vector<models::Account>>, FindMany,
              (const core::Context&, std::int64_t, std::int64_t), (override));
  MOCK_METHOD(core::Result<std::int64_t>, CountAll, (const core::Context&), (override));
  MOCK_METHOD(core::Result<models::Account>, Insert, (const core::Context&, models::Account),
              (override));
  MOCK_METHOD(core::Result<models::Account>, Remove, (const core::Context&, std::string_view),
              (override));
  MOCK_METHOD(core::Result<models::Account>, Delete, (const core::Context&, std::string_view),
              (override));
  // Both string arguments are views into the caller's memory. Matchers see them during the call,
  // but an action that keeps one for later must copy it into a std::string.
  MOCK_METHOD(core::Result<models::Account>, AddItemToCart,
              (const core::Context&, std::string_view, std::string_view), (override));
  MOCK_METHOD(core::Result<models::Account>, RemoveItemFromCart,
              (const core::Context&, std::string_view, std::string_view), (override));
  MOCK_METHOD(core::Result<models::Account>, Checkout,
              (const core::Context&, std::string_view, const storage::CheckoutWrite&), (override));
  MOCK_METHOD(core::Result<models::Account>, Credit,
              (const core::Context&, std::string_view, const storage::CreditWrite&), (override));
  MOCK_METHOD(core::Result<models::Account>, ChangeCurrency,
              (const core::Context&, std::string_view, const storage::CurrencyChange&), (override));
  MOCK_METHOD(core::Result<storage::ActLookup>, FindWithAct,
              (const core::Context&, std::string_view, std::string_view), (override));
  // Three answers are possible: an error, a success holding nullopt and a success holding a
  // payment. The middle one is not an error, so tests of a caller should cover both layers.
  MOCK_METHOD(core::Result<std::optional<storage::PaymentOwed>>, FindOwingPayment,
              (const core::Context&, std::string_view), (override));
  // The last argument is a pointer the callee can write strings through. An expectation with
  // matchers has to cover all four arguments, even if a call leaves the last one to a default, and
  // an action may write through the pointer only when the caller passes a real vector.
  MOCK_METHOD(core::Result<std::vector<storage::OutboxEntry>>, DueOutboxEntries,
              (const core::Context&, models::Timestamp, std::int64_t, std::vector<std::string>*),
              (override));
  // Takes the same arguments as ClaimOutboxEntry below: two strings, then two timestamps.
  // Neighbours of one type can be swapped without a compile error, so tests should give them
  // different values and match each by position.
  MOCK_METHOD(core::Status, GiveBackOutboxEntry,
              (const core::Context&, std::string_view, std::string_view, models::Timestamp,
               models::Timestamp),
              (override));
  // Success and the bool are separate: a Result holding false still counts as a success, so
  // testing the Result itself does not read the answer.
  MOCK_METHOD(core::Result<bool>, ParkOutboxEntry,
              (const core::Context&, const storage::OutboxEntry&, models::Timestamp,
               std::string_view),
              (override));
  MOCK_METHOD(core::Result<std::vector<storage::ParkedOutboxEntry>>, ParkedOutboxEntries,
              (const core::Context&, std::int64_t), (override));
  MOCK_METHOD(core::Result<bool>, UnparkOutboxEntry,
              (const core::Context&, std::string_view, std::string_view, models::Timestamp),
              (override));
  MOCK_METHOD(core::Result<bool>, ClaimOutboxEntry,
              (const core::Context&, std::string_view, std::string_view, models::Timestamp,
               models::Timestamp),
              (override));
  MOCK_METHOD(core::Status, RemoveOutboxEntry,
              (const core::Context&, std::string_view, std::string_view), (override));
  MOCK_METHOD(core::Result<storage::OutboxBacklog>, CountOutbox, (const core::Context&),
              (override));
  MOCK_METHOD(core::Status, ForgetCreditedPayments,
              (const core::Context&, std::string_view, const std::vector<std::string>&),
              (override));
  MOCK_METHOD(core::Result<models::Account>, SetStatus,
              (const core::Context&, std::string_view, const models::AccountStatus&), (override));
  MOCK_METHOD(core::Result<models::Account>, UpdateName,
              (const core::Context&, std::string_view, const models::Name&), (override));
};

class MockHistoryRepository : public storage::HistoryRepository {
 public:
  MOCK_METHOD(core::Result<models::History>, Insert, (const core::Context&, models::History),
              (override));
  MOCK_METHOD(core::Result<bool>, InsertOnce, (const core::Context&, const storage::OutboxRecord&),
              (override));
  // HasTopUp, TopUpOf and RecordExists take the same arguments but answer with a bool, an optional
  // record and a bool, and gMock keeps no link between them. A test in which one reports a top-up
  // has to script the others to agree if its code path calls them.
  MOCK_METHOD(core::Result<bool>, HasTopUp, (const core::Context&, std::string_view), (override));
  MOCK_METHOD(core::Result<std::optional<storage::TopUpRecord>>, TopUpOf,
              (const core::Context&, std::string_view), (override));
  MOCK_METHOD(core::Result<bool>, RecordExists, (const core::Context&, std::string_view),
              (override));
  MOCK_METHOD(core::Result<std::vector<std::string>>, TopUpsRecordedBefore,
              (const core::Context&, const std::vector<std::string>&, models::Timestamp),
              (override));
  MOCK_METHOD(core::Result<std::vector<models::History>>, FindMany,
              (const core::Context&, const storage::GetHistories&), (override));
  MOCK_METHOD(core::Result<std::int64_t>, CountAll,
              (const core::Context&, const storage::GetHistories&), (override));
  // The optional wraps the whole vector, so nullopt and an empty list are different answers, and a
  // test of the caller can script each of them.
  MOCK_METHOD(core::Result<std::optional<std::vector<models::TariffID>>>, GetRecentTariffs,
              (const core::Context&, std::string_view), (override));
  MOCK_METHOD(core::Result<models::ReportHistory>, GetHistoryByID,
              (const core::Context&, std::string_view), (override));
  using DocNumbers = std::unordered_map<std::string, std::int64_t>;
  // The alias is needed because the preprocessor splits macro arguments at commas: written out,
  // the map's two template arguments would be taken as separate arguments of MOCK_METHOD.
  MOCK_METHOD(core::Result<DocNumbers>, GetDocNumber, (const core::Context&, std::string_view),
              (override));
  // Two integers of one type stand side by side. Give them different values, such as 10 and 20, so
  // that a swap in the caller fails the match.
  MOCK_METHOD(core::Result<std::int64_t>, CalculateCustomerLTV,
              (const core::Context&, std::int64_t, std::int64_t), (override));
};

class MockCurrencyRepository : public storage::CurrencyRepository {
 public:
  MOCK_METHOD(core::Result<models::CurrencyList>, FindCurrenciesList,
              (const core::Context&, std::string_view), (override));
  MOCK_METHOD(core::Result<models::CurrencyList>, ReplaceCurrencies,
              (const core::Context&, const models::CurrencyList&), (override));
  MOCK_METHOD(core::Result<models::CurrencyList>, Insert,
              (const core::Context&, models::CurrencyList), (override));
};

// GetUser is const in the interface, so const stands in the qualifiers; without it the method
// would override nothing and the class would not compile. gMock can still count calls made through
// a const reference, because the state it keeps is mutable.
class MockAuthClient : public peers::AuthClient {
 public:
  MOCK_METHOD(core::Result<models::User>, GetUser, (const core::Context&, const std::string&),
              (const, override));
};

class MockAccountService : public domain::account::AccountService {
 public:
  MOCK_METHOD(core::Result<models::Account>, GetAccountByUserID,
              (const core::Context&, const std::string&), (const, override));
  MOCK_METHOD(core::Result<models::PaginationResponse<models::Account>>, GetAccountsList,
              (const core::Context&, const std::optional<models::Pagination>&), (const, override));
  MOCK_METHOD(core::Result<models::Account>, CreateAccountByUserID,
              (const core::Context&, const std::string&), (const, override));
  MOCK_METHOD(core::Result<models::Account>, CreateAccount,
              (const core::Context&, const models::Account&), (const, override));
  MOCK_METHOD(core::Result<models::Account>, RemoveAccount,
              (const core::Context&, const std::string&), (const, override));
  MOCK_METHOD(core::Result<models::Account>, DeleteAccount,
              (const core::Context&, const std::string&), (const, override));
  MOCK_METHOD(core::Result<models::Account>, SetVerificationStatus,
              (const core::Context&, const std::string&, const models::AccountStatus&),
              (const, override));
  MOCK_METHOD(core::Result<models::Account>, UpdateAccountName,
              (const core::Context&, const std::string&, const models::Name&), (const, override));
};

class MockCurrencyService : public domain::currency::CurrencyService {
 public:
  MOCK_METHOD(core::Result<std::vector<std::string>>, GetCurrencies, (const core::Context&),
              (const, override));
  MOCK_METHOD(core::Result<std::vector<std::string>>, PutCurrencies,
              (const core::Context&, std::vector<std::string>), (const, override));
};

class MockWalletService : public domain::wallet::WalletService {
 public:
  MOCK_METHOD(core::Result<models::Account>, ReplenishAccountWallet,
              (const core::Context&, const domain::wallet::ReplenishAccountWallet&), (override));
  MOCK_METHOD(core::Result<models::Account>, WithdrawAccountWalletMoney,
              (const core::Context&, const domain::wallet::WithdrawAccountWallet&), (override));
  // Shares its name and return type with the repository's ChangeCurrency, but takes a plain second
  // string where the repository takes a storage::CurrencyChange.
  MOCK_METHOD(core::Result<models::Account>, ChangeCurrency,
              (const core::Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(core::Result<std::optional<models::Account>>, FindAct,
              (const core::Context&, const std::string&, const std::string&), (override));
};

class MockCartService : public domain::cart::CartService {
 public:
  MOCK_METHOD(core::Result<models::Account>, Add,
              (const core::Context&, const domain::cart::AddItemToCart&), (override));
  MOCK_METHOD(core::Result<models::Account>, Remove,
              (const core::Context&, const std::string&, const std::string&), (override));
  // Pay takes three strings in a row after the context. With equal test values a swapped pair
  // would still match, so use distinct ones.
  MOCK_METHOD(core::Result<models::Account>, Pay,
              (const core::Context&, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(core::Result<std::optional<models::Account>>, FindPaid,
              (const core::Context&, const std::string&, const std::string&), (override));
};

// GetTariff and GetTariffs are scripted separately: code switched from single reads to one batch
// read no longer meets expectations set on GetTariff.
class MockVeltrinClient : public peers::VeltrinClient {
 public:
  MOCK_METHOD(core::Result<models::Tariff>, GetTariff,
              (const core::Context&, const std::string&, const std::string&), (const, override));
  MOCK_METHOD(core::Result<std::vector<models::Tariff>>, GetTariffs,
              (const core::Context&, const std::string&, const std::vector<std::string>&),
              (const, override));
};

class MockCurrencyClient : public peers::CurrencyClient {
 public:
  MOCK_METHOD(core::Result<std::int64_t>, Translate,
              (const core::Context&, const peers::TranslateCurrency&), (const, override));
};

class MockDiscountClient : public peers::DiscountClient {
 public:
  MOCK_METHOD(core::Result<discount::ApplyDiscountResponse>, Apply,
              (const core::Context&, const discount::ApplyDiscountRequest&), (const, override));
};

// Four of the eight link methods take the phone request and two the plain body, so the request
// type does not identify the payment method. Tests must set the expectation on the exact method,
// and can give each a different link to show which one was called.
class MockPaymentClient : public peers::PaymentClient {
 public:
  MOCK_METHOD(core::Result<std::string>, GetPaymentLinkBankCard,
              (const core::Context&, const treasurer::GetBankCardPaymentLinkRequest&),
              (const, override));
  MOCK_METHOD(core::Result<std::string>, GetPaymentLinkYooMoney,
              (const core::Context&, const treasurer::GetPaymentLinkBody&), (const, override));
  MOCK_METHOD(core::Result<std::string>, GetPaymentLinkQIWI,
              (const core::Context&, const treasurer::GetPhonePaymentLinkRequest&),
              (const, override));
  MOCK_METHOD(core::Result<std::string>, GetPaymentLinkSberPay,
              (const core::Context&, const treasurer::GetPhonePaymentLinkRequest&),
              (const, override));
  MOCK_METHOD(core::Result<std::string>, GetPaymentLinkAlfaClick,
              (const core::Context&, const treasurer::GetLoginPaymentLinkRequest&),
              (const, override));
  MOCK_METHOD(core::Result<std::string>, GetPaymentLinkTinkoff,
              (const core::Context&, const treasurer::GetPaymentLinkBody&), (const, override));
  MOCK_METHOD(core::Result<std::string>, GetPaymentLinkMobile,
              (const core::Context&, const treasurer::GetPhonePaymentLinkRequest&),
              (const, override));
  MOCK_METHOD(core::Result<std::string>, GetPaymentLinkCash,
              (const core::Context&, const treasurer::GetPhonePaymentLinkRequest&),
              (const, override));
};

// Send takes one tariff, Publish a vector of publications. A Publish expectation with SizeIs can
// check how much went out in one call, which Send expectations can show only through their call
// count.
class MockTariffProducer : public broker::TariffProducer {
 public:
  MOCK_METHOD(core::Status, Send, (const core::Context&, const std::string&, const models::Tariff&),
              (const, override));
  MOCK_METHOD(core::Status, Publish,
              (const core::Context&, const std::vector<broker::Publication>&), (const, override));
};

class MockPaymentService : public domain::payment::PaymentService {
 public:
  MOCK_METHOD(core::Result<std::string>, GetPaymentLink,
              (const core::Context&, const domain::payment::GetPaymentLinkRequest&), (override));
};

// SuccessEvent and FailureEvent accept the same event type, so only the method called tells the
// outcomes apart; a test of the routing should also expect the other one Times(0).
class MockPaymentCallbackService : public domain::callback::PaymentCallbackService {
 public:
  MOCK_METHOD(core::Status, SuccessEvent,
              (const core::Context&, const domain::callback::PaymentEvent&), (override));
  MOCK_METHOD(core::Status, FailureEvent,
              (const core::Context&, const domain::callback::PaymentEvent&), (override));
};

class MockHistoryService : public domain::history::HistoryService {
 public:
  MOCK_METHOD(core::Result<models::History>, CreateHistory, (const core::Context&, models::History),
              (override));
  MOCK_METHOD(core::Result<models::PaginationResponse<models::History>>, GetHistoryList,
              (const core::Context&, const std::optional<storage::GetHistories>&), (override));
  MOCK_METHOD(core::Result<std::optional<std::vector<models::TariffID>>>, GetRecentTariffs,
              (const core::Context&, const std::string&), (override));
  MOCK_METHOD(core::Result<std::int64_t>, CalculateCustomerLTV,
              (const core::Context&, std::int64_t, std::int64_t), (override));
  // Unlike the repository's method of this name, which returns a models::ReportHistory, this one
  // returns only a Status, so scripted answers cannot be shared between the two mocks.
  MOCK_METHOD(core::Status, GetHistoryByID,
              (const core::Context&, const std::string&, const std::optional<std::string>&),
              (override));
};

}  // namespace customer::testing
