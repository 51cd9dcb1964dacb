/*
 * Tests the currency service against a mocked repository, with no database involved. The service
 * works on a single list named "currency_list": reading it returns its codes, and writing it tries
 * a replacement first and inserts the list only when the replacement reports not found. The
 * helpers build the lists, the errors and the matcher shared by the tests. A captured log shows
 * which failures are recorded and which outcomes stay quiet.
 */
#include "domain/currency/currency_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ostream>
#include <stdexcept>

#include "storage/currency_repository.h"
#include "support/locked_log.h"
#include "support/mocks.h"

namespace customer::domain::currency {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StrictMock;

using Codes = std::vector<std::string>;

using MockRepository = testing::MockCurrencyRepository;

models::CurrencyList ListOf(Codes codes) {
  models::CurrencyList list;
  list.ID = "65a1b2c3d4e5f6a7b8c9d0e1";
  list.Name = "currency_list";
  list.Currencies = std::move(codes);
  return list;
}

// Carries core::ErrNotFound, the kind that the service treats as "no list yet" and not as a
// failure. DatabaseDown carries another kind and must be passed on to the caller.
core::Error NoList() {
  return core::Error::New(
      "failed to find list with <currency_list> on <FindCurrenciesList> of <CurrencyRepository>: "
      "no documents",
      core::ErrNotFound);
}

core::Error DatabaseDown() {
  return core::Error::New("failed on <CurrencyRepository>: connection refused",
                          core::ErrInternalError);
}

// Compares the name and the codes but not the ID. The codes are matched as a whole vector, so a
// changed order or a dropped duplicate fails the match.
auto IsTheListWith(const Codes& codes) {
  return AllOf(Field(&models::CurrencyList::Name, "currency_list"),
               Field(&models::CurrencyList::Currencies, codes));
}

class CurrencyServiceTest : public ::testing::Test {
 protected:
  testing::LockedLog log_;
  // A strict mock fails the test on a call that has no expectation, so a test that expects no
  // Insert needn't say so. This field and log_ must stay above service_, because fields are
  // initialised in declaration order and service_ is built from both.
  std::shared_ptr<StrictMock<MockRepository>> repository_ =
      std::make_shared<StrictMock<MockRepository>>();
  CurrencyServiceImpl service_{log_.Logger(), repository_};
  core::Context ctx_ = core::Context::Background();
};

TEST(CurrencyServiceConstruction, RefusesMissingDependenciesInOrder) {
  testing::LockedLog log;
  // Created before the constructors run, so that it can capture their messages. In the first case
  // there is no logger at all, yet the message must still show up here.
  testing::CapturedPlainLog plain;
  const std::pair<core::LoggerPtr, const char*> cases[] = {
      {nullptr, "logger is nil on <New (currency service)>"},
      {log.Logger(), "repository is nil on <New (currency service)>"},
  };
  for (const auto& [logger, message] : cases) {
    try {
      // The repository is null in both cases. The first case therefore lacks both dependencies,
      // and its logger message shows that the logger is checked before the repository.
      CurrencyServiceImpl service(logger, nullptr);
      ADD_FAILURE() << "built without a dependency, expected: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_TRUE(plain.HasLineEndingWith(message));
    }
  }
}

TEST_F(CurrencyServiceTest, GetCurrenciesReadsTheNamedList) {
  EXPECT_CALL(*repository_, FindCurrenciesList(_, "currency_list"))
      .WillOnce(Return(ListOf({"RUB", "USD"})));
  EXPECT_THAT(service_.GetCurrencies(ctx_).value(), ElementsAre("RUB", "USD"));
}

TEST_F(CurrencyServiceTest, GetCurrenciesReadsAMissingListAsEmpty) {
  // Not found turns into a successful empty result, and the empty log checked below shows that it
  // isn't recorded as an error either.
  EXPECT_CALL(*repository_, FindCurrenciesList(_, "currency_list"))
      .WillOnce(Return(core::Fail(NoList())));
  auto codes = service_.GetCurrencies(ctx_);
  ASSERT_TRUE(codes.has_value());
  EXPECT_THAT(*codes, IsEmpty());
  EXPECT_THAT(log_.Entries(), IsEmpty());
}

TEST_F(CurrencyServiceTest, GetCurrenciesPassesOtherFailuresOn) {
  const auto down = DatabaseDown();
  EXPECT_CALL(*repository_, FindCurrenciesList(_, _)).WillOnce(Return(core::Fail(down)));
  auto codes = service_.GetCurrencies(ctx_);
  ASSERT_FALSE(codes.has_value());
  // The repository's error must come back as it was, while the log entry holds its text in the
  // "error" field.
  EXPECT_TRUE(codes.error().SameAs(down));
  EXPECT_EQ(log_.FieldsOf("failed to get currencies on <GetCurrencies> of <CurrencyService>"),
            boost::json::value({{"error", down.Text()}}));
}

TEST_F(CurrencyServiceTest, PutCurrenciesReplacesAndAnswersTheStoredCodes) {
  // Codes are neither checked nor de-duplicated; they keep the order given.
  const Codes codes{"USD", "RUB", "USD"};
  EXPECT_CALL(*repository_, ReplaceCurrencies(_, IsTheListWith(codes)))
      .WillOnce(Return(ListOf(codes)));
  EXPECT_EQ(service_.PutCurrencies(ctx_, codes).value(), codes);
  EXPECT_THAT(log_.Entries(), IsEmpty());
}

TEST_F(CurrencyServiceTest, FirstPutCurrenciesCreatesTheList) {
  // Replacing finds no list, so the same name and codes go to Insert, and the answer comes from
  // the list that Insert returns.
  EXPECT_CALL(*repository_, ReplaceCurrencies(_, IsTheListWith({"EUR"})))
      .WillOnce(Return(core::Fail(NoList())));
  EXPECT_CALL(*repository_, Insert(_, IsTheListWith({"EUR"}))).WillOnce(Return(ListOf({"EUR"})));
  EXPECT_THAT(service_.PutCurrencies(ctx_, {"EUR"}).value(), ElementsAre("EUR"));
}

TEST_F(CurrencyServiceTest, PutCurrenciesWithNoCodesStoresAnEmptyList) {
  // An empty vector gets no shortcut: it takes the same replace and insert steps as real codes and
  // ends as a stored list without codes.
  EXPECT_CALL(*repository_, ReplaceCurrencies(_, IsTheListWith({})))
      .WillOnce(Return(core::Fail(NoList())));
  EXPECT_CALL(*repository_, Insert(_, IsTheListWith({}))).WillOnce(Return(ListOf({})));
  auto codes = service_.PutCurrencies(ctx_, {});
  ASSERT_TRUE(codes.has_value());
  EXPECT_THAT(*codes, IsEmpty());
}

TEST_F(CurrencyServiceTest, PutCurrenciesFailures) {
  const auto down = DatabaseDown();
  // A replacement that fails for another reason creates nothing.
  EXPECT_CALL(*repository_, ReplaceCurrencies(_, _)).WillOnce(Return(core::Fail(down)));
  auto replaced = service_.PutCurrencies(ctx_, {"USD"});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().SameAs(down));
  EXPECT_EQ(log_.FieldsOf("failed to put currencies on <PutCurrencies> of <CurrencyService>"),
            boost::json::value({{"error", down.Text()}}));

  // Here the replacement reports not found, so the service goes on to Insert, and that fails. The
  // log message differs from the one above, which tells the two failing steps apart.
  EXPECT_CALL(*repository_, ReplaceCurrencies(_, _)).WillOnce(Return(core::Fail(NoList())));
  EXPECT_CALL(*repository_, Insert(_, _)).WillOnce(Return(core::Fail(down)));
  auto inserted = service_.PutCurrencies(ctx_, {"USD"});
  ASSERT_FALSE(inserted.has_value());
  EXPECT_TRUE(inserted.error().SameAs(down));
  EXPECT_EQ(
      log_.FieldsOf("failed to insert new currency list on <PutCurrencies> of <CurrencyService>"),
      boost::json::value({{"error", down.Text()}}));
}

}  // namespace
}  // namespace customer::domain::currency
