// Latency of POST /cart/pay for a cart of several tariffs, beside the round trips it cannot
// avoid, made alone through the service's own clients against the same servers: one catalogue
// lookup per tariff and one discount request (the peers), then, with --kafka, the account's
// read, a one-document update like the money write, a record insert and one broker
// acknowledgement. Prints one JSON object.
//
//   checkout-bench --service HOST:PORT --token TOKEN --user ID --mongo HOST:PORT --db NAME
//                  --catalogue URL --discount HOST:PORT --tariffs ID,ID,ID [--iterations N]
//                  [--pid PID] [--kafka HOST:PORT --topic NAME]
//
// With --pid (the service's), also the service's user plus system CPU time over the measured
// checkouts, per checkout, beside this program's own CPU per round of the parts made alone
// (which is what those parts cost through the same client libraries).
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../common/helpers.h"
#include "../common/seed_wallet.h"
#include "broker/kafka_client.h"
#include "core/logger.h"
#include "peers/discount_client.h"
#include "peers/veltrin_client.h"
#include "storage/account_repository.h"
#include "storage/history_repository.h"
#include "storage/mongo.h"

using bench_common::SeedWallet;

namespace {

using bench_common::Percentile;
using bench_common::Split;
using Clock = std::chrono::steady_clock;

int Pay(const std::string& host, const std::string& port, const std::string& token) {
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  boost::asio::ip::tcp::socket socket(ioc);
  boost::asio::connect(socket, resolver.resolve(host, port));
  http::request<http::string_body> request(http::verb::post, "/cart/pay", 11);
  request.set(http::field::host, host);
  request.set(http::field::authorization, "Bearer " + token);
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return static_cast<int>(response.result_int());
}

// utime + stime of /proc/<pid>/stat in clock ticks; -1 when unreadable.
long long CpuTicks(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const auto fields = Split(stat.substr(close + 2), ' ');
  // After the name: state is field 3, so utime (14) and stime (15) are at 11 and 12 here.
  if (fields.size() < 13) return -1;
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// This process's user plus system CPU time, every thread, in microseconds.
double OwnCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--iterations", "200"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--service", "--token", "--user", "--mongo", "--db", "--catalogue",
                               "--discount", "--tariffs"}) {
    if (!args.contains(required)) {
      std::cerr << "checkout-bench: " << required << " is required\n";
      return 2;
    }
  }
  const auto service = Split(args["--service"], ':');
  const auto mongo = Split(args["--mongo"], ':');
  const auto tariff_ids = Split(args["--tariffs"], ',');
  const int iterations = std::stoi(args["--iterations"]);
  const auto& token = args["--token"];
  const auto& user = args["--user"];

  customer::core::Logger::Options options;
  options.min_level = customer::core::Level::kFatal;
  const auto logger = std::make_shared<customer::core::Logger>(std::move(options));
  const auto ctx = customer::core::Context::Background();

  customer::storage::Configuration config;
  config.Host = mongo.at(0);
  config.Port = mongo.at(1);
  config.DatabaseName = args["--db"];
  auto db = customer::storage::Connect(ctx, {config, std::chrono::seconds(10)});
  if (!db) {
    std::cerr << "checkout-bench: " << db.error().Text() << "\n";
    return 1;
  }
  customer::storage::MongoAccountRepository accounts({logger, db->GetCollection("accounts")});
  // Enough money for every iteration, whatever the tariffs cost.
  constexpr std::int64_t kPlenty = 1'000'000'000'000;
  if (!SeedWallet(ctx, db->GetCollection("accounts"), user,
                  {kPlenty, "RUB", 0, kPlenty, kPlenty, ""})) {
    std::cerr << "checkout-bench: no account of " << user << "\n";
    return 1;
  }

  const auto veltrin = customer::peers::NewVeltrinClient(logger, {args["--catalogue"]});
  const auto discount = customer::peers::NewDiscountClient(logger, {args["--discount"]});

  std::shared_ptr<customer::broker::KafkaClient> kafka;
  if (args.contains("--kafka")) {
    auto client = customer::broker::KafkaClient::New(
        {.brokers = {args["--kafka"]},
         .default_topic = args.contains("--topic") ? args["--topic"] : "checkout_bench"});
    if (!client) {
      std::cerr << "checkout-bench: " << client.error().Text() << "\n";
      return 1;
    }
    kafka = *client;
  }
  customer::storage::MongoHistoryRepository histories({logger, db->GetCollection("histories")});

  std::vector<double> checkout, peers, unavoidable, on_path;
  const std::string pid = args.contains("--pid") ? args["--pid"] : "";
  long long ticks_before = -1;
  for (int i = 0; i < iterations + 10; ++i) {
    for (const auto& id : tariff_ids) (void)accounts.AddItemToCart(ctx, user, id);
    if (i == 10 && !pid.empty()) ticks_before = CpuTicks(pid);
    const auto start = Clock::now();
    const int status = Pay(service.at(0), service.at(1), token);
    const auto took = Clock::now() - start;
    if (status != 200) {
      std::cerr << "checkout-bench: POST /cart/pay answered " << status << "\n";
      return 1;
    }
    if (i >= 10) checkout.push_back(Millis(took));  // the first few warm up
  }
  // The last checkout's history write runs in the background; let it end inside the window.
  if (!pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long long ticks_after = pid.empty() ? -1 : CpuTicks(pid);

  for (int i = 0; i < iterations + 10; ++i) {
    const auto start = Clock::now();
    std::vector<customer::models::Tariff> tariffs;
    for (const auto& id : tariff_ids) {
      auto tariff = veltrin->GetTariff(ctx, token, id);
      if (!tariff) {
        std::cerr << "checkout-bench: " << tariff.error().Text() << "\n";
        return 1;
      }
      tariffs.push_back(*tariff);
    }
    discount::ApplyDiscountRequest request;
    request.mutable_userinformation()->set_id(user);
    request.mutable_userinformation()->set_type("no");
    for (const auto& tariff : tariffs) {
      for (const auto& privilege : tariff.Privileges) {
        auto* product = request.add_products();
        product->set_id(privilege.PrivilegeID);
        product->set_price(privilege.Price * privilege.Amount);
        product->set_term(privilege.Amount);
        product->set_group(privilege.ServiceKey);
      }
    }
    auto applied = discount->Apply(ctx, request);
    if (!applied) {
      std::cerr << "checkout-bench: " << applied.error().Text() << "\n";
      return 1;
    }
    const auto took = Clock::now() - start;
    if (i >= 10) peers.push_back(Millis(took));
  }

  // The peers again, then what the checkout does with the database and the broker, each step
  // one round trip the service cannot save.
  double own_cpu_before = 0;
  for (int i = 0; kafka && i < iterations + 10; ++i) {
    if (i == 10) own_cpu_before = OwnCpuMicros();
    const auto start = Clock::now();
    for (const auto& id : tariff_ids) {
      if (auto tariff = veltrin->GetTariff(ctx, token, id); !tariff) {
        std::cerr << "checkout-bench: " << tariff.error().Text() << "\n";
        return 1;
      }
    }
    discount::ApplyDiscountRequest request;
    request.mutable_userinformation()->set_id(user);
    request.mutable_userinformation()->set_type("no");
    auto* product = request.add_products();
    product->set_id("p");
    product->set_price(100);
    product->set_term(1);
    product->set_group("g");
    if (auto applied = discount->Apply(ctx, request); !applied) {
      std::cerr << "checkout-bench: " << applied.error().Text() << "\n";
      return 1;
    }
    auto account = accounts.FindByUserID(ctx, user);
    auto written = accounts.AddItemToCart(ctx, user, tariff_ids.front());
    customer::models::History record;
    record.UserID = user;
    record.Key = "payCart";
    record.Comment = "checkout-bench";
    auto inserted = histories.Insert(ctx, record);
    // The answer goes out here; the broker's acknowledgement follows off the request's path.
    const auto answered = Clock::now() - start;
    auto acknowledged = kafka->Produce(ctx, "", std::string(200, 'x'));
    for (const auto* failed :
         {account ? nullptr : &account.error(), written ? nullptr : &written.error(),
          inserted ? nullptr : &inserted.error()}) {
      if (failed) {
        std::cerr << "checkout-bench: " << failed->Text() << "\n";
        return 1;
      }
    }
    if (!acknowledged) {
      std::cerr << "checkout-bench: " << acknowledged.error().Text() << "\n";
      return 1;
    }
    const auto took = Clock::now() - start;
    if (i >= 10) {
      unavoidable.push_back(Millis(took));
      on_path.push_back(Millis(answered));
    }
  }
  const double own_cpu_per_round = kafka ? (OwnCpuMicros() - own_cpu_before) / iterations : 0.0;

  const double checkout_median = Percentile(checkout, 0.5);
  const double peers_median = Percentile(peers, 0.5);
  boost::json::object result{
      {"scenario", fmt::format("POST /cart/pay, {} tariffs", tariff_ids.size())},
      {"iterations", iterations},
      {"checkout_ms",
       {{"p50", checkout_median},
        {"p90", Percentile(checkout, 0.9)},
        {"p99", Percentile(checkout, 0.99)}}},
      {"peer_round_trips_alone_ms",
       {{"p50", peers_median}, {"p90", Percentile(peers, 0.9)}, {"p99", Percentile(peers, 0.99)}}},
      {"ratio_of_medians", peers_median > 0 ? checkout_median / peers_median : 0.0},
  };
  if (!unavoidable.empty()) {
    const double unavoidable_median = Percentile(unavoidable, 0.5);
    result["unavoidable_round_trips_alone_ms"] =
        boost::json::object{{"p50", unavoidable_median},
                            {"p90", Percentile(unavoidable, 0.9)},
                            {"p99", Percentile(unavoidable, 0.99)}};
    result["unavoidable_parts"] = fmt::format(
        "{} catalogue lookups, 1 discount request, account read, one-document update, "
        "record insert, 1 broker acknowledgement",
        tariff_ids.size());
    result["ratio_to_unavoidable"] =
        unavoidable_median > 0 ? checkout_median / unavoidable_median : 0.0;
    // The same round trips up to the answer: the broker's acknowledgement (and the entry's
    // removal, never counted) follow it.
    const double on_path_median = Percentile(on_path, 0.5);
    result["on_path_round_trips_alone_ms"] =
        boost::json::object{{"p50", on_path_median},
                            {"p90", Percentile(on_path, 0.9)},
                            {"p99", Percentile(on_path, 0.99)}};
    result["ratio_to_on_path"] = on_path_median > 0 ? checkout_median / on_path_median : 0.0;
    result["parts_client_cpu_us_per_round"] = own_cpu_per_round;
  }
  if (ticks_before >= 0 && ticks_after >= ticks_before) {
    const double per_tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    result["service_cpu_us_per_checkout"] =
        static_cast<double>(ticks_after - ticks_before) * per_tick_us / iterations;
  }
  std::cout << boost::json::serialize(result) << "\n";
  return 0;
}
