// Latency of single calls through the service's own peer clients, one at a time, against the
// stand-in peers: a catalogue lookup, a currency conversion (HTTP), a discount request and a
// payment link (gRPC), and the chain a checkout of three tariffs makes (three lookups and one
// discount request). Prints one JSON object.
//
//   peer-calls-bench --catalogue URL --currency URL --discount HOST:PORT --payment HOST:PORT
//                    --tariffs ID,ID,ID [--iterations N]
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../common/helpers.h"
#include "core/logger.h"
#include "peers/currency_client.h"
#include "peers/discount_client.h"
#include "peers/payment_client.h"
#include "peers/veltrin_client.h"

namespace {

using bench_common::Percentile;
using bench_common::Split;
using Clock = std::chrono::steady_clock;
namespace peers = customer::peers;

// Runs `call` `warmup + iterations` times and gives the percentiles of the measured ones in
// microseconds, or the text of the first failure.
boost::json::value Measure(int iterations, const std::function<std::string()>& call) {
  constexpr int kWarmup = 10;
  std::vector<double> took;
  took.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < kWarmup + iterations; ++i) {
    const auto start = Clock::now();
    if (auto failure = call(); !failure.empty()) return boost::json::object{{"error", failure}};
    const auto elapsed = Clock::now() - start;
    if (i >= kWarmup) took.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  return boost::json::object{{"p50", Percentile(took, 0.5)},
                             {"p90", Percentile(took, 0.9)},
                             {"p99", Percentile(took, 0.99)}};
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--iterations", "300"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required :
       {"--catalogue", "--currency", "--discount", "--payment", "--tariffs"}) {
    if (!args.contains(required)) {
      std::cerr << "peer-calls-bench: " << required << " is required\n";
      return 2;
    }
  }
  const auto tariff_ids = Split(args["--tariffs"], ',');
  const int iterations = std::stoi(args["--iterations"]);

  customer::core::Logger::Options options;
  options.min_level = customer::core::Level::kFatal;
  const auto logger = std::make_shared<customer::core::Logger>(std::move(options));
  // Each call gets the bound a request would give it.
  const auto context = [] {
    return customer::core::Context::WithTimeout(customer::core::Context::Background(),
                                                std::chrono::seconds(10));
  };
  const std::string token = "bench";

  const auto veltrin = peers::NewVeltrinClient(logger, {args["--catalogue"]});
  const auto currency = peers::NewCurrencyClient(logger, {args["--currency"]});
  const auto discount = peers::NewDiscountClient(logger, {args["--discount"]});
  const auto payment = peers::NewPaymentClient(logger, {args["--payment"]});

  discount::ApplyDiscountRequest discount_request;
  discount_request.mutable_userinformation()->set_id("6560f1a2b3c4d5e6f7a8b901");
  discount_request.mutable_userinformation()->set_type("no");
  auto* product = discount_request.add_products();
  product->set_id("templates-count");
  product->set_price(5000);
  product->set_term(100);
  product->set_group("templategen");
  treasurer::GetPaymentLinkBody payment_request;
  payment_request.mutable_mainsettings()->set_currency("RUB");
  payment_request.mutable_mainsettings()->set_amount(15000);
  payment_request.mutable_mainsettings()->set_userid("6560f1a2b3c4d5e6f7a8b901");

  const auto get_tariff = [&](const std::string& id) -> std::string {
    auto tariff = veltrin->GetTariff(context(), token, id);
    return tariff ? std::string() : tariff.error().Text();
  };
  const auto apply = [&]() -> std::string {
    auto applied = discount->Apply(context(), discount_request);
    return applied ? std::string() : applied.error().Text();
  };

  boost::json::object calls;
  calls["catalogue_get_tariff"] = Measure(iterations, [&] { return get_tariff(tariff_ids.at(0)); });
  calls["currency_translate"] = Measure(iterations, [&]() -> std::string {
    auto money = currency->Translate(context(), {15000, "USD", "RUB"});
    return money ? std::string() : money.error().Text();
  });
  calls["discount_apply"] = Measure(iterations, apply);
  calls["payment_link"] = Measure(iterations, [&]() -> std::string {
    auto link = payment->GetPaymentLinkYooMoney(context(), payment_request);
    return link ? std::string() : link.error().Text();
  });
  calls["checkout_chain"] = Measure(iterations, [&]() -> std::string {
    for (const auto& id : tariff_ids) {
      if (auto failure = get_tariff(id); !failure.empty()) return failure;
    }
    return apply();
  });

  bool failed = false;
  for (const auto& [name, figures] : calls)
    failed = failed || figures.as_object().contains("error");
  std::cout << boost::json::serialize(boost::json::object{
                   {"iterations", iterations}, {"unit", "microseconds"}, {"calls", calls}})
            << "\n";
  return failed ? 1 : 0;
}
