/*
 * Checks which peer names appear as metric labels once the outgoing clients are built. The test
 * configures each address on the loopback, passes the metrics object to NewClients, serializes it
 * and collects the distinct label values. It makes no peer call itself, so the labels must be
 * present without one.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "app/wiring.h"
#include "core/logger.h"
#include "core/metrics.h"

namespace customer::app {
namespace {

using core::Logger;
using core::Metrics;

// The peer label names each peer as the README and the local stand-ins do.
TEST(WiringTest, PeerLabelsNameThePeersAsTheREADMEDoes) {
  Metrics metrics;
  config::ServiceConfiguration settings;
  settings.AuthMicroservice.URL.User = "http://127.0.0.1:1/user";
  settings.VeltrinMicroservice.URL.Tariff = "http://127.0.0.1:1/tariff";
  settings.CurrencyMicroservice.URL.Translate = "http://127.0.0.1:1/translate";
  settings.DiscountMicroservice.HostGRPC = "127.0.0.1:1";
  settings.PaymentMicroservice.HostGRPC = "127.0.0.1:1";
  settings.VerificationMicroservice.URL.Verification = "http://127.0.0.1:1/verification";
  settings.TemplategenMicroserviceURL.URL.Templategen = "http://127.0.0.1:1/templategen";
  const auto clients =
      app::NewClients(std::make_shared<Logger>(Logger::Options{.sink = [](std::string_view) {}}),
                      settings, &metrics);
  const std::string text = metrics.Serialize();
  std::set<std::string> peers;
  // The [^}]* part keeps a match inside one label set. The capture takes lowercase letters only,
  // so a name such as peer-2 would not be collected. Several series of one peer collapse into one
  // set entry.
  const std::regex label(R"(customer_peer_calls_total\{[^}]*peer="([a-z]+)\")");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), label);
       it != std::sregex_iterator(); ++it) {
    peers.insert((*it)[1]);
  }
  EXPECT_EQ(peers, (std::set<std::string>{"auth", "catalogue", "currency", "discount", "payment",
                                          "templategen", "verification"}));
}

}  // namespace
}  // namespace customer::app
