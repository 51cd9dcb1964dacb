// Which payment link requests are refused before any peer is asked, and how the body of
// POST /wallet is read.
#include "models/payment_link.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "domain/payment/payment_methods.h"
#include "domain/payment/payment_service.h"
#include "http/openapi.h"

namespace customer::domain::payment {
namespace {

struct ValidationCase {
  std::string name;
  std::string body;                  // JSON
  std::optional<std::string> error;  // refusal text, none when accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ValidationCase. PrintToStringParamName builds the test names from it, hence case names must be
// unique and hold only letters, digits and underscores.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidateGetPaymentLinkBodyTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateGetPaymentLinkBodyTest, RefusesWhatTheMethodNeeds) {
  const auto& c = GetParam();
  // The body goes through the real JSON conversion first, so each case covers reading and
  // validation together, such as a null card being read as no card.
  const auto body = boost::json::value_to<models::GetPaymentLinkBody>(boost::json::parse(c.body));
  const auto valid = ValidateGetPaymentLinkBody(&body);
  if (!c.error) {
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // an accepted body.
    EXPECT_TRUE(valid.has_value()) << valid.error().Text();
    return;
  }
  ASSERT_FALSE(valid.has_value());
  // Every refusal in the table must be of this one kind; the cases differ only in the text.
  EXPECT_TRUE(valid.error().IsType(core::ErrInvalidArgs));
  EXPECT_EQ(valid.error().Text(), *c.error);
}

// A member without the surrounding braces, to be joined into a larger object. It is a std::string
// because two literals cannot be added with +.
const std::string kCard = R"("bankCard":{"number":"4111","expiryYear":"2030","expiryMonth":"12"})";

// Each method is held to its own field: alfabank with a phone but no login is refused, as is
// mobile with a login but no phone. Blank means whitespace too: the \t in the raw literal reaches
// the JSON parser as an escape and becomes a tab. An empty card object reports the number, which
// pins that number is checked before year and month.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateGetPaymentLinkBodyTest,
    ::testing::Values(
        ValidationCase{"CardComplete", R"({"type":"bankCard",)" + kCard + "}", std::nullopt},
        ValidationCase{"CardMissing", R"({"type":"bankCard"})", "bank card is empty"},
        ValidationCase{"CardNullIsMissing", R"({"type":"bankCard","bankCard":null})",
                       "bank card is empty"},
        ValidationCase{"CardNumberBlank",
                       R"({"type":"bankCard","bankCard":{"number":"  ","expiryYear":"2030",
                           "expiryMonth":"12"}})",
                       "bankcard number is empty"},
        ValidationCase{"CardYearMissing",
                       R"({"type":"bankCard","bankCard":{"number":"4111","expiryMonth":"12"}})",
                       "bankcard expiry year is empty"},
        ValidationCase{"CardMonthBlank",
                       R"({"type":"bankCard","bankCard":{"number":"4111","expiryYear":"2030",
                           "expiryMonth":"\t"}})",
                       "bankcard expiry month is empty"},
        ValidationCase{"CardCheckedInOrder", R"({"type":"bankCard","bankCard":{}})",
                       "bankcard number is empty"},
        ValidationCase{"QiwiPhone", R"({"type":"qiwi","phoneNumber":"+7900"})", std::nullopt},
        ValidationCase{"QiwiNoPhone", R"({"type":"qiwi"})", "phone number is empty"},
        ValidationCase{"SberbankBlankPhone", R"({"type":"sberbank","phoneNumber":" "})",
                       "phone number is empty"},
        ValidationCase{"MobileNoPhone", R"({"type":"mobile","login":"x"})",
                       "phone number is empty"},
        ValidationCase{"CashNoPhone", R"({"type":"cash"})", "phone number is empty"},
        ValidationCase{"AlfabankLogin", R"({"type":"alfabank","login":"me"})", std::nullopt},
        ValidationCase{"AlfabankNoLogin", R"({"type":"alfabank","phoneNumber":"+7900"})",
                       "login is empty"},
        ValidationCase{"Tinkoff", R"({"type":"tinkoffBank"})", std::nullopt},
        ValidationCase{"YooMoney", R"({"type":"yoomoney"})", std::nullopt},
        // Named by the API document but never opened: these two pass here and are refused
        // once the user is known; the third is refused here.
        ValidationCase{"Installments", R"({"type":"installments"})", std::nullopt},
        ValidationCase{"SBP", R"({"type":"sbp"})", std::nullopt},
        ValidationCase{"B2BSberbank", R"({"type":"b2bSberbank"})", "unknown payment type"},
        ValidationCase{"NotInTheDocument", R"({"type":"paypal"})", "unknown payment type"},
        ValidationCase{"CaseMatters", R"({"type":"BankCard",)" + kCard + "}",
                       "unknown payment type"},
        ValidationCase{"NoType", R"({})", "unknown payment type"}),
    ::testing::PrintToStringParamName());

// The API document names exactly the types of the table: a type it names but the table lacks
// would get the validator's "unknown payment type" where another answer is due, and one the
// table adds would be unreachable over the wire.
TEST(PaymentMethods, AreTheDocumentsPaymentTypes) {
  const auto document = boost::json::parse(http::kOpenAPIDocument);
  // at_pointer throws when the path is absent, so moving the enum within the document fails this
  // test rather than comparing against an empty list.
  const auto& names = document.at_pointer("/components/schemas/PaymentType/enum").as_array();
  std::set<std::string> documented;
  for (const auto& name : names) documented.emplace(name.as_string());
  // Sets make the order of the two lists irrelevant, but they also swallow repeats, which is why
  // the size is compared separately below.
  std::set<std::string> offered;
  for (const auto& method : kPaymentMethods) offered.emplace(method.type);
  EXPECT_EQ(documented, offered);
  // A type listed twice in the table would leave the set one smaller than the table, while the
  // comparison above would still pass.
  EXPECT_EQ(offered.size(), kPaymentMethods.size()) << "a type is listed twice";
}

// Kept out of the table because its cases always parse some JSON and pass a real body; the null
// pointer stands for a request without one.
TEST(ValidateGetPaymentLinkBody, NoBodyAtAll) {
  const auto valid = ValidateGetPaymentLinkBody(nullptr);
  ASSERT_FALSE(valid.has_value());
  EXPECT_TRUE(valid.error().IsType(core::ErrInvalidArgs));
  EXPECT_EQ(valid.error().Text(), "request body is empty");
}

TEST(GetPaymentLinkBodyJSON, ReadsEveryKey) {
  const auto body = boost::json::value_to<models::GetPaymentLinkBody>(boost::json::parse(
      R"({"type":"bankCard","currency":"USD","amount":-5,"returnUrl":"https://r","phoneNumber":"p",
          "login":"l","bankCard":{"number":"n","expiryYear":"y","expiryMonth":"m","csc":"123",
          "cardholder":"H"}})"));
  EXPECT_EQ(body.Type, "bankCard");
  EXPECT_EQ(body.Currency, "USD");
  EXPECT_EQ(body.Amount, -5);  // amounts are not judged here; the gateway decides
  EXPECT_EQ(body.ReturnURL, "https://r");
  EXPECT_EQ(body.PhoneNumber, "p");
  EXPECT_EQ(body.Login, "l");
  // Fatal on purpose: the lines below dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(body.BankCard.has_value());
  EXPECT_EQ(body.BankCard->CSC, "123");
  EXPECT_EQ(body.BankCard->CardHolder, "H");
}

TEST(GetPaymentLinkBodyJSON, RefusesAnAmountOutsideTheSignedRange) {
  // The number is one above the largest signed 64-bit value, 9223372036854775807. It still fits an
  // unsigned one, so parsing succeeds and the refusal has to come from the conversion; wrapping it
  // would give a negative amount.
  EXPECT_THROW((void)boost::json::value_to<models::GetPaymentLinkBody>(
                   boost::json::parse(R"({"type":"qiwi","amount":9223372036854775808})")),
               std::invalid_argument);
  // A fraction is refused rather than cut down to 1. The exception type matters as well:
  // Boost.JSON reports malformed text with a system_error, so a typo in the literal could not make
  // this pass.
  EXPECT_THROW((void)boost::json::value_to<models::GetPaymentLinkBody>(
                   boost::json::parse(R"({"type":"qiwi","amount":1.5})")),
               std::invalid_argument);
}

}  // namespace
}  // namespace customer::domain::payment
