// The history service against the real database and the stand-in auth, verification and
// document generator peers: listing, recent tariffs, lifetime value and purchase reports.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "domain/history/history_service.h"
#include "models/history.h"
#include "peers/request.h"
#include "storage/history_repository.h"
#include "support/mongo_fixture.h"
#include "support/peer_seeds.h"
#include "support/sandbox_peers.h"
#include "support/test_env.h"

namespace customer::domain::history {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kBuyer = "buyer";
constexpr const char* kOther = "other";
constexpr const char* kUnverified = "unverified";
// Seeded as a user but given no verification, so a report for this user gets a not-found error
// from the verification lookup.
constexpr const char* kUnknownToVerification = "stranger";
constexpr const char* kTaxNumber = "7701234567";
// The seed ties a generator failure to this tariff name, so a test triggers it just by putting a
// tariff with this name in a purchase.
constexpr const char* kBrokenTariff = "Broken tariff";

// Builds the data that the peers start with. All four users exist for auth, but only three have a
// verification, and one of those is not accepted. Keep these differences when changing the seed,
// because the refusal cases depend on them.
std::filesystem::path WriteSeed() {
  boost::json::array users;
  for (const char* id : {kBuyer, kOther, kUnverified, kUnknownToVerification}) {
    users.push_back(testing::SeedUser(id));
  }
  const boost::json::array verifications = {testing::SeedVerification(kBuyer, true, kTaxNumber),
                                            testing::SeedVerification(kOther, true, "500100732259"),
                                            testing::SeedVerification(kUnverified, false, "")};
  boost::json::object seed{
      {"auth", {{"users", users}}},
      {"verification", {{"verifications", verifications}}},
      {"templategen",
       {{"failures",
         boost::json::array{
             {{"name", kBrokenTariff}, {"status", 503}, {"message", "generator is down"}}}}}}};
  return testing::WriteSeedFile(seed, "history_seed");
}

// Makes one privilege per amount, so {10, 20} gives two privileges and an empty list gives a
// tariff with none. The prices are fixed at 100 and 10, which keeps them distinct from the
// purchase prices that the report tests look for.
models::Tariff MakeTariff(const std::string& name, std::vector<std::uint64_t> amounts) {
  models::Tariff tariff;
  // The ID follows from the name, so two tariffs made with the same name also share an ID.
  tariff.ID = "t-" + name;
  tariff.Name = name;
  tariff.Price = 100;
  for (const auto amount : amounts) {
    models::Privilege privilege;
    privilege.ID = "p";
    privilege.Name = "pages";
    privilege.Amount = amount;
    privilege.Type = "count";
    privilege.Price = 10;
    tariff.Privileges.push_back(privilege);
  }
  tariff.CreatedAt = models::Now();
  tariff.UpdatedAt = tariff.CreatedAt;
  return tariff;
}

// Today's date in the local time zone, as the report is expected to print it. tm_year counts from
// 1900 and tm_mon from 0, so 124 and 0 become 2024-01.
std::string LocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  // Two digits per byte with a leading zero, so 0x0a becomes "0a" and the 32-byte digest always
  // gives 64 characters.
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Runs the real service, repository and peer clients against a test database and sandbox peers.
// Tests create records through the service, ask it for a report or a listing, and then read back
// from the generator what was sent.
class HistoryServiceTest : public testing::MongoFixture {
 protected:
  void SetUp() override {
    MongoFixture::SetUp();
    // The peers must be running before their base URLs are read below, since the clients are built
    // from those URLs.
    peers_ = std::make_unique<testing::SandboxPeers>(
        WriteSeed(), std::vector<std::string>{"auth", "verification", "templategen"});
    // A unique directory for each set-up keeps the template of one test apart from those of
    // others, and lets TearDown remove it as a whole.
    template_dir_ = std::filesystem::temp_directory_path() / testing::UniqueName("report");
    std::filesystem::create_directories(template_dir_);
    template_path_ = template_dir_ / "report.docx";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it. Binary mode keeps the bytes unchanged, as the hash comparison
    // needs.
    std::ofstream(template_path_, std::ios::binary) << kTemplate;

    auth_settings_.User = peers_->BaseURL("auth");
    verification_settings_.Verification = peers_->BaseURL("verification");
    repository_ = storage::NewHistoryRepository({log_.Logger(), db_.GetCollection("histories")});
    service_ = std::make_shared<HistoryServiceImpl>(
        log_.Logger(), repository_, peers::NewAuthClient(log_.Logger(), auth_settings_),
        peers::NewVerificationClient(log_.Logger(), verification_settings_),
        peers::NewTemplateClient(log_.Logger(),
                                 peers::TemplateClientSettings{peers_->BaseURL("templategen")}),
        HistoryServiceSettings{.TemplatePath = template_path_});
  }

  void TearDown() override {
    std::filesystem::remove_all(template_dir_);
    MongoFixture::TearDown();
  }

  // Goes through the service, not straight to the collection. If creation fails, the test is
  // marked as failed but goes on with an empty ID.
  std::string Create(const std::string& user, const std::string& key, models::AnyValue details) {
    models::History history;
    history.UserID = user;
    history.Key = key;
    history.Comment = "event";
    history.RawDetails = std::move(details);
    auto created = service_->CreateHistory(ctx_, history);
    EXPECT_TRUE(created.has_value());
    return created ? created->ID : std::string();
  }

  // Stores a "payCart" record, the kind that can be reported. The price belongs to the purchase as
  // a whole and is independent of the tariffs' own prices.
  std::string Purchase(const std::string& user, const std::vector<models::Tariff>& tariffs,
                       std::int64_t price) {
    auto details = models::PayCartRawDetails(tariffs, price);
    EXPECT_TRUE(details.has_value());
    return Create(user, "payCart", *details);
  }

  // What the stand-in generator received so far, oldest first.
  boost::json::array Documents() const {
    // A failed request also returns an empty array, but the expectation has by then failed the
    // test, so a check that nothing was sent can't pass by accident.
    peers::RequestSettings settings;
    settings.URL = peers_->BaseURL("templategen") + "/documents";
    auto response = peers::MakeRequest(core::Context::Background(), settings);
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    return boost::json::parse(response->Body).as_array();
  }

  // Used both to write the template file and to compute the expected hash, so the two can't drift
  // apart.
  static constexpr std::string_view kTemplate = "PK\x03\x04 template bytes of the test";

  std::unique_ptr<testing::SandboxPeers> peers_;
  std::filesystem::path template_dir_;
  std::filesystem::path template_path_;
  // Kept as fields because the construction test builds further clients from the same settings.
  peers::AuthClientSettings auth_settings_;
  peers::VerificationClientSettings verification_settings_;
  std::shared_ptr<storage::HistoryRepository> repository_;
  std::shared_ptr<HistoryServiceImpl> service_;
};

TEST_F(HistoryServiceTest, APurchaseOfThreeTariffsSendsThreeDocumentsInOrder) {
  // Two earlier records of other kinds make the purchase the user's third record.
  Create(kBuyer, "replenishWallet", "1000RUB");
  Create(kBuyer, "somethingElse", "text");
  // Belongs to another user and must not count: a number taken over all users would be 4 here, not
  // the expected 3.
  Create(kOther, "replenishWallet", "5RUB");
  const auto id = Purchase(
      kBuyer, {MakeTariff("Tariff A", {10, 20}), MakeTariff("Tariff B", {5}), MakeTariff("C", {})},
      12345);

  auto sent = service_->GetHistoryByID(ctx_, id, std::string(kBuyer));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();

  const auto documents = Documents();
  ASSERT_EQ(documents.size(), 3u);
  // The amount of a document is the sum over the tariff's privileges: 10 + 20 = 30 for the first,
  // 5 for the second, and 0 for the one without privileges.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"Tariff A", 30}, {"Tariff B", 5}, {"C", 0}};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto& document = documents[i].as_object();
    const auto& data = document.at("data").as_object();
    EXPECT_EQ(data.at("name").as_string(), expected[i].first);
    EXPECT_EQ(data.at("amount").to_number<std::uint64_t>(), expected[i].second);
    // The document number is the purchase's position among the user's records and not an index
    // within the report, so all three documents carry 3.
    EXPECT_EQ(data.at("docnumber"), 3);
    EXPECT_EQ(data.at("date").as_string(), LocalDate());
    EXPECT_EQ(data.at("orgtaxnum"), kTaxNumber);
    EXPECT_EQ(data.at("orgname"), boost::json::object{});
    // Each document repeats the price of the whole purchase. It is neither split over the three
    // tariffs nor replaced by the tariff price of 100.
    EXPECT_EQ(data.at("price"), 12345);
    EXPECT_EQ(data.at("sum"), 12345);
    EXPECT_EQ(document.at("email"), "buyer@example.com");
    EXPECT_EQ(document.at("file").at("name"), "report.docx");
    // The generator reports a hash of the file it received, so a match shows that the template
    // arrived byte for byte.
    EXPECT_EQ(document.at("file").at("sha256").as_string(), SHA256Hex(kTemplate));
  }
}

TEST_F(HistoryServiceTest, AGeneratorFailureStopsTheReportAtThatDocument) {
  // The failing tariff stands in the middle, so the test can tell what happens before the failure
  // from what happens after it.
  const auto id = Purchase(
      kBuyer, {MakeTariff("First", {1}), MakeTariff(kBrokenTariff, {2}), MakeTariff("Third", {3})},
      600);

  auto sent = service_->GetHistoryByID(ctx_, id, std::string(kBuyer));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().IsType(core::ErrInternalError));
  EXPECT_THAT(sent.error().Text(), HasSubstr("generator is down"));

  const auto documents = Documents();
  // The first document was sent before the failure and stays sent. The third is never tried,
  // although its tariff would have worked.
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].at("data").at("name"), "First");
  EXPECT_TRUE(log_.Find("failed to send report to user on <GetHistoryById> of <HistoryService>")
                  .is_object());
}

TEST_F(HistoryServiceTest, AManagerMayReportAnyUsersPurchase) {
  const auto id = Purchase(kOther, {MakeTariff("Tariff A", {1})}, 100);
  // Without an owner the lookup isn't limited to one user's records. The document still goes to
  // the user who made the purchase.
  auto sent = service_->GetHistoryByID(ctx_, id, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  const auto documents = Documents();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].at("email"), "other@example.com");
  EXPECT_EQ(documents[0].at("data").at("docnumber"), 1);
}

TEST_F(HistoryServiceTest, APurchaseReportedOverGRPCAsJSONTextIsReportedToo) {
  // The details are JSON text here, not the structured value that Purchase builds. The privilege
  // has only an amount, so the report must cope with the other fields being absent.
  const auto id = Create(
      kBuyer, "payCart",
      R"({"tariffs":[{"_id":"t1","name":"Text tariff","privileges":[{"amount":7}]}],"price":500})");
  auto sent = service_->GetHistoryByID(ctx_, id, std::string(kBuyer));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  const auto documents = Documents();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].at("data").at("name"), "Text tariff");
  EXPECT_EQ(documents[0].at("data").at("amount"), 7);
  EXPECT_EQ(documents[0].at("data").at("price"), 500);
}

TEST_F(HistoryServiceTest, APurchaseWithoutTariffsSendsNothingAndSucceeds) {
  // A purchase with an empty tariff list is still a valid record to report: there is no document
  // to send, and that counts as success.
  const auto id = Purchase(kBuyer, {}, 0);
  EXPECT_TRUE(service_->GetHistoryByID(ctx_, id, std::string(kBuyer)).has_value());
  EXPECT_TRUE(Documents().empty());
}

// One row of the refusal table: how to prepare the records, and which error must follow. Only the
// start of the text is compared, because some messages go on with a generated ID or a temporary
// path.
struct RefusedReport {
  std::string name;
  // Prepares the records and gives the id to report and the caller restriction.
  std::function<std::pair<std::string, std::optional<std::string>>(HistoryServiceTest&)> setup;
  const core::ErrorType* kind;
  std::string text_start;
};

// The table's functions are not members of the fixture, so they can't reach its protected helpers;
// the using declarations make those public. RefusedReport is declared before this class and so
// takes the base type, which is why the functions cast back to this one. The cast holds because
// NothingIsSent passes its own object.
class HistoryReportRefusalTest : public HistoryServiceTest,
                                 public ::testing::WithParamInterface<RefusedReport> {
 public:
  // Exposed for the table's set-up functions.
  using HistoryServiceTest::Create;
  using HistoryServiceTest::Purchase;
  using HistoryServiceTest::template_path_;
};

TEST_P(HistoryReportRefusalTest, NothingIsSent) {
  const auto& c = GetParam();
  // The set-up runs inside the test body, after SetUp, because it needs the database, the service
  // and the template file to exist.
  const auto [id, owner] = c.setup(*this);
  auto sent = service_->GetHistoryByID(ctx_, id, owner);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().IsType(*c.kind)) << sent.error().Text();
  EXPECT_THAT(sent.error().Text(), StartsWith(c.text_start));
  EXPECT_TRUE(Documents().empty());
}

using Setup = std::pair<std::string, std::optional<std::string>>;

// The name of each row becomes the suffix of its test name, so it must be unique and made of
// characters that GoogleTest accepts, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Reports, HistoryReportRefusalTest,
    ::testing::Values(
        RefusedReport{"EmptyID",
                      [](HistoryServiceTest&) {
                        return Setup{"", kBuyer};
                      },
                      &core::ErrInvalidArgs, "history id is missing: invalid arguments"},
        RefusedReport{"NotAnObjectID",
                      [](HistoryServiceTest&) {
                        // An ID of the wrong form counts as not found, like a well-formed one that
                        // has no record. Only the empty ID above is an invalid argument.
                        return Setup{"not-an-id", kBuyer};
                      },
                      &core::ErrNotFound, "history not found with ID: not-an-id"},
        RefusedReport{"UnknownID",
                      [](HistoryServiceTest&) {
                        return Setup{"65f0c0ffee0123456789abcd", kBuyer};
                      },
                      &core::ErrNotFound, "history not found with ID: 65f0c0ffee0123456789abcd"},
        RefusedReport{"AnotherUsersPurchase",
                      [](HistoryServiceTest& t) {
                        auto& test = static_cast<HistoryReportRefusalTest&>(t);
                        // The record exists but belongs to someone else. The caller gets the same
                        // kind of error as for an unknown ID, not a refusal of access.
                        const auto id = test.Purchase(kOther, {MakeTariff("A", {1})}, 1);
                        return Setup{id, kBuyer};
                      },
                      &core::ErrNotFound, "history not found with ID: "},
        RefusedReport{"NotAPurchase",
                      [](HistoryServiceTest& t) {
                        auto& test = static_cast<HistoryReportRefusalTest&>(t);
                        return Setup{test.Create(kBuyer, "replenishWallet", "10RUB"), kBuyer};
                      },
                      &core::ErrInvalidArgs, "invalid history record key <replenishWallet>"},
        RefusedReport{"VerificationNotAccepted",
                      [](HistoryServiceTest& t) {
                        auto& test = static_cast<HistoryReportRefusalTest&>(t);
                        // The purchase itself is valid and owned by the caller, so the
                        // verification that wasn't accepted is what stops the report.
                        const auto id = test.Purchase(kUnverified, {MakeTariff("A", {1})}, 1);
                        return Setup{id, kUnverified};
                      },
                      &core::ErrNoAccess, "verification not accepted for user <unverified>"},
        RefusedReport{"NoVerification",
                      [](HistoryServiceTest& t) {
                        auto& test = static_cast<HistoryReportRefusalTest&>(t);
                        const auto id =
                            test.Purchase(kUnknownToVerification, {MakeTariff("A", {1})}, 1);
                        return Setup{id, kUnknownToVerification};
                      },
                      &core::ErrNotFound, "failed request with <stranger> on <GetVerification>"},
        RefusedReport{"NoTemplate",
                      [](HistoryServiceTest& t) {
                        auto& test = static_cast<HistoryReportRefusalTest&>(t);
                        // The service was already built with this path, so the expected error
                        // shows that the template is read when a report is made and not at
                        // construction.
                        std::filesystem::remove(test.template_path_);
                        return Setup{test.Purchase(kBuyer, {MakeTariff("A", {1})}, 1), kBuyer};
                      },
                      &core::ErrInternalError, "failed to read file: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(HistoryServiceTest, HistoryPagesCoverEveryRecordNewestFirst) {
  std::vector<std::string> ids;
  // One record more than a page of 100 holds, so the second page must exist and contain exactly
  // one record.
  for (int i = 0; i < 101; ++i)
    ids.push_back(Create(kBuyer, "replenishWallet", fmt::format("{}RUB", i)));
  // This record and the next must be filtered out, one by its key and the other by its user. If
  // either slipped in, the second page would hold more than one record.
  Create(kBuyer, "payCart", "other kind");
  Create(kOther, "replenishWallet", "other user");

  storage::GetHistories query{.Pagination = {1, 100}, .Type = "replenishWallet", .UserID = kBuyer};
  auto first = service_->GetHistoryList(ctx_, query);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->TotalPages, 2);
  ASSERT_EQ(first->Records.size(), 100u);
  // Newest first puts the last ID created at the top of page one, which leaves the first ID
  // created alone on page two.
  EXPECT_EQ(first->Records.front().ID, ids.back());

  query.Pagination.Page = 2;
  auto second = service_->GetHistoryList(ctx_, query);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->TotalPages, 2);
  ASSERT_EQ(second->Records.size(), 1u);
  EXPECT_EQ(second->Records[0].ID, ids.front());

  // Without a kind every key of the user is listed.
  query.Type.reset();
  // The buyer now has 102 matching records, 101 wallet entries and one purchase, so pages of ten
  // give ten full pages and an eleventh with two records.
  query.Pagination = {1, 10};
  auto all = service_->GetHistoryList(ctx_, query);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->TotalPages, 11);
}

TEST_F(HistoryServiceTest, AUserWithoutRecordsGetsNoPages) {
  storage::GetHistories query{.Pagination = {1, 100}, .Type = "payCart", .UserID = kBuyer};
  auto page = service_->GetHistoryList(ctx_, query);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->TotalPages, 0);
  EXPECT_TRUE(page->Records.empty());
  // The empty result must serialise its records as an empty array and not as null or a missing
  // field.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*page)),
            R"({"totalPages":0,"records":[]})");
}

TEST_F(HistoryServiceTest, ListingRefusesWhatCannotBeAddressed) {
  // A missing query is reported as an internal error, whereas a page number out of range, tested
  // below, is the caller's invalid argument.
  auto missing = service_->GetHistoryList(ctx_, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsType(core::ErrInternalError));
  EXPECT_EQ(missing.error().Text(),
            "pagination is nil on <GetHistoryList> of <HistoryService>: internal error");

  // With 100 records per page, the number of records to skip before this page doesn't fit in 64
  // bits, so the request must be refused and not wrap round to some other page.
  storage::GetHistories beyond{.Pagination = {std::numeric_limits<std::int64_t>::max(), 100},
                               .Type = std::nullopt,
                               .UserID = kBuyer};
  auto page = service_->GetHistoryList(ctx_, beyond);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().IsType(core::ErrInvalidArgs));
}

TEST_F(HistoryServiceTest, RecentTariffsAreAbsentWithoutPurchasesAndNeedAUser) {
  auto none = service_->GetRecentTariffs(ctx_, kBuyer);
  ASSERT_TRUE(none.has_value());
  // There are two layers here: the call succeeds, but the optional inside it is empty. Having no
  // purchases is therefore neither an error nor an empty list.
  EXPECT_FALSE(none->has_value());

  Purchase(kBuyer, {MakeTariff("A", {1}), MakeTariff("B", {1})}, 1);
  // Tariff A is bought again with the same ID, so the three purchased tariffs come down to two
  // recent ones.
  Purchase(kBuyer, {MakeTariff("A", {1})}, 1);
  auto some = service_->GetRecentTariffs(ctx_, kBuyer);
  ASSERT_TRUE(some.has_value() && some->has_value());
  EXPECT_EQ((*some)->size(), 2u);

  auto anonymous = service_->GetRecentTariffs(ctx_, "");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_TRUE(anonymous.error().IsType(core::ErrInvalidArgs));
  EXPECT_EQ(anonymous.error().Text(), "user id is missing: invalid arguments");
}

TEST_F(HistoryServiceTest, LifetimeValueBoundsADateTimeCannotHoldAreRefused) {
  // With no records the value is 0. This also shows that zero is an accepted bound, so the
  // failures below come from the second argument alone.
  auto nobody = service_->CalculateCustomerLTV(ctx_, 0, 0);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(*nobody, 0);

  // The last bound fits in 64 bits by itself, but a thousand times it is 9.3e18, above the limit
  // of about 9.22e18. Checking only for the two extreme values would let it through.
  for (const std::int64_t bound :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
        std::int64_t{9'300'000'000'000'000}}) {
    auto ltv = service_->CalculateCustomerLTV(ctx_, 0, bound);
    ASSERT_FALSE(ltv.has_value()) << bound;
    EXPECT_TRUE(ltv.error().IsType(core::ErrInvalidArgs));
  }
}

TEST_F(HistoryServiceTest, ConstructionRefusesMissingCollaborators) {
  const auto logger = log_.Logger();
  const auto auth = peers::NewAuthClient(logger, auth_settings_);
  const auto verification = peers::NewVerificationClient(logger, verification_settings_);
  const auto generator =
      peers::NewTemplateClient(logger, peers::TemplateClientSettings{"http://127.0.0.1:1/"});
  // Gives the refusal text, or "built" when nothing is thrown, so a check that was dropped shows
  // up as a plain text mismatch.
  const auto refused = [](auto make) -> std::string {
    try {
      make();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "built";
  };
  // The repository is null as well, so the logger message shows which of the two is checked first.
  // The cases after this one leave out a single collaborator each.
  EXPECT_EQ(refused([&] { HistoryServiceImpl(nullptr, nullptr, auth, verification, generator); }),
            "logger is nil on <New (history service)>");
  EXPECT_EQ(refused([&] { HistoryServiceImpl(logger, nullptr, auth, verification, generator); }),
            "repository is nil on <New (history service)>");
  EXPECT_EQ(
      refused([&] { HistoryServiceImpl(logger, repository_, nullptr, verification, generator); }),
      "AuthClient is nil on <New (history service)>");
}

}  // namespace
}  // namespace customer::domain::history
