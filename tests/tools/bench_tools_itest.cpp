// The benchmark's own tools against the real service: what bench-seed writes is what the
// service reads as its own accounts and records, and every OnSuccess that grpc-load sends is a
// real credit, so the load measures crediting and not the repeated-delivery shortcut.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "storage/document.h"
#include "storage/find.h"
#include "storage/mongo.h"
#include "support/child_process.h"
#include "support/service_stack.h"
#include "support/test_env.h"

namespace customer {
namespace {

using namespace std::chrono_literals;
using Stack = testing::ServiceStack;

constexpr const char* kPrefix = "be0000aa";

std::string BenchUser(int index) { return fmt::format("{}{:016x}", kPrefix, index); }

std::filesystem::path BenchProgram(const std::string& folder, const std::string& name) {
  return std::filesystem::path(CUSTOMER_SERVICE_BINARY).parent_path() / "tools" / "bench" / folder /
         name;
}

// Runs a benchmark tool to its end and gives its standard output.
std::string RunTool(const std::filesystem::path& program, const std::vector<std::string>& args) {
  testing::ChildProcess tool(program.string(), args, {}, std::filesystem::temp_directory_path());
  const auto status = tool.WaitExit(60s);
  EXPECT_EQ(status, 0) << program << " " << tool.Stderr();
  return tool.Stdout();
}

void Seed(const storage::Database& db, const std::vector<std::string>& what) {
  std::vector<std::string> args{
      "--mongo",  testing::TestMongoHost() + ":" + testing::TestMongoPort(),
      "--db",     db.Name(),
      "--prefix", kPrefix};
  args.insert(args.end(), what.begin(), what.end());
  RunTool(BenchProgram("seed", "bench-seed"), args);
}

// The stored documents of the accounts whose `key` is `user`.
std::vector<boost::json::value> StoredAccounts(const Stack& stack, const std::string& key,
                                               const std::string& user) {
  auto filter = storage::Document::FromJSON(fmt::format(R"({{"{}": "{}"}})", key, user));
  EXPECT_TRUE(filter.has_value());
  auto found = storage::Find<storage::Document>(
      core::Context::Background(),
      storage::RequestSettings{stack.Database().GetCollection(storage::kAccountsCollection),
                               std::nullopt, filter.value_or(storage::Document{})});
  EXPECT_TRUE(found.has_value()) << found.error().Text();
  std::vector<boost::json::value> out;
  for (const auto& doc : found.value_or(std::vector<storage::Document>{})) {
    out.push_back(boost::json::parse(doc.ToCanonicalJSON()));
  }
  return out;
}

class BenchToolsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new Stack(Stack::Options{
        .users = 1,
        .prepare =
            [](const storage::Database& db) {
              Seed(db, {"--accounts", "2", "--money", "5000"});
              Seed(db, {"--histories", "6", "--users", "2"});
            },
        .env = {},
        .money_seed = {},
    });
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  static std::int64_t Money(const std::string& user) {
    auto read = stack_->Call("GET", "/account", stack_->Token(user));
    EXPECT_EQ(read.status, 200) << read.raw;
    if (read.status != 200) return -1;
    return read.body.at("wallet").at("money").to_number<std::int64_t>();
  }

  static Stack* stack_;
};

Stack* BenchToolsE2E::stack_ = nullptr;

TEST_F(BenchToolsE2E, SeededAccountsAndRecordsAreTheServicesOwn) {
  for (int user = 0; user < 2; ++user) {
    auto read = stack_->Call("GET", "/account", stack_->Token(BenchUser(user)));
    ASSERT_EQ(read.status, 200) << read.raw;
    const auto& wallet = read.body.at("wallet");
    EXPECT_EQ(wallet.at("money").to_number<std::int64_t>(), 5000) << read.raw;
    EXPECT_EQ(wallet.at("cash").to_number<std::int64_t>(), 5000) << read.raw;
    EXPECT_EQ(wallet.at("currency"), "RUB") << read.raw;
    // The live-account key the service's unique index stands on, as its own creation writes it.
    EXPECT_EQ(StoredAccounts(*stack_, "liveUserId", BenchUser(user)).size(), 1u);
  }

  // Record i belongs to user i mod 2: three each.
  for (int user = 0; user < 2; ++user) {
    auto listed = stack_->Call("GET", "/history?page=1&limit=10", stack_->Token(BenchUser(user)));
    ASSERT_EQ(listed.status, 200) << listed.raw;
    EXPECT_EQ(listed.body.at("records").as_array().size(), 3u) << listed.raw;
  }
}

TEST_F(BenchToolsE2E, EveryOnSuccessOfTheLoadIsACreditOfItsOwn) {
  const std::vector<std::string> users{BenchUser(0), BenchUser(1)};
  constexpr std::int64_t kAmount = 7;
  constexpr std::int64_t kSeeded = 2 * 5000;
  std::int64_t calls_so_far = 0;

  // Twice, so that the second run's payment ids are seen to differ from the first run's.
  for (int run = 0; run < 2; ++run) {
    const auto out =
        RunTool(BenchProgram("grpc-load", "grpc-load"),
                {"--addr", stack_->GRPCTarget(), "--method", "on-success", "--users",
                 users[0] + "," + users[1], "--callers", "2", "--duration", "1", "--warmup", "0",
                 "--amount", std::to_string(kAmount), "--pid", std::to_string(stack_->Pid())});
    const auto result = boost::json::parse(out).as_object();
    EXPECT_EQ(result.at("errors").to_number<std::int64_t>(), 0) << out;
    const auto calls = result.at("calls").to_number<std::int64_t>();
    ASSERT_GT(calls, 0) << out;
    calls_so_far += calls;
    EXPECT_TRUE(result.contains("service_cpu_us")) << out;

    std::set<std::string> payments;
    std::size_t stored = 0;
    for (const auto& user : users) {
      const auto accounts = StoredAccounts(*stack_, "userId", user);
      ASSERT_EQ(accounts.size(), 1u);
      for (const auto& id : accounts[0].at("creditedPayments").as_array()) {
        payments.insert(std::string(id.as_string()));
        ++stored;
      }
    }
    // Every call that ended in the window was credited (a call still in flight at its end may
    // be credited too), each under an id of its own, and the wallets hold all of them.
    EXPECT_EQ(payments.size(), stored);
    EXPECT_GE(static_cast<std::int64_t>(stored), calls_so_far);
    EXPECT_EQ(Money(users[0]) + Money(users[1]),
              kSeeded + kAmount * static_cast<std::int64_t>(stored));
  }
}

}  // namespace
}  // namespace customer
