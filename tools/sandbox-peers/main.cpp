// sandbox-peers: stand-ins for the peers of the customer service, for local runs and tests.
//
//   sandbox-peers --seed FILE [--host HOST] [--auth-port N] [--verification-port N]
//                 [--catalogue-port N] [--currency-port N] [--discount-port N]
//                 [--payment-port N] [--control-port N]
//                 [--templategen-port N]
//                 [--callback-tls-cert FILE --callback-tls-key FILE --callback-tls-ca FILE]
//
// With the three --callback-tls files the payment gateway calls the service's callbacks over
// TLS, presenting that client certificate and trusting that CA for the service's certificate.
//
// Each peer given a port is served there (0 picks a free port). Once every listener is bound,
// one line per peer goes to standard output,
//
//   listening <peer> <base URL>
//
// (for the gRPC peers, discount and payment, the address is host:port)
// followed by a line "ready". The base URL is the value to configure the service with. The
// program runs until SIGINT or SIGTERM.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth_peer.h"
#include "catalogue_peer.h"
#include "control_peer.h"
#include "converter_peer.h"
#include "grpc_peers.h"
#include "http_listener.h"
#include "seed.h"
#include "templategen_peer.h"
#include "verification_peer.h"

namespace {

using customer::sandbox::HTTPListener;
using customer::sandbox::HTTPPeer;

// Printed to standard output for --help and to standard error after a usage mistake. A new flag
// has to be added here as well as to the chain in ParseOptions.
constexpr const char* kUsage =
    "usage: sandbox-peers --seed FILE [--host HOST] [--auth-port N] [--verification-port N]\n"
    "                     [--catalogue-port N] [--currency-port N] [--discount-port N]\n"
    "                     [--payment-port N] [--control-port N]\n"
    "                     [--templategen-port N]\n"
    "                     [--callback-tls-cert FILE --callback-tls-key FILE\n"
    "                      --callback-tls-ca FILE]\n"
    "  Serves each peer given a port (0 picks a free one) from the seed file and prints\n"
    "  \"listening <peer> <base URL>\" per peer, then \"ready\".\n";

// What the command line asked for. Once ParseOptions has succeeded, the seed path is not empty, at
// least one port is set, and the three callback paths are either all set or all empty.
struct Options {
  std::string seed;
  std::string host = "127.0.0.1";
  // Port 0 is a real entry here. A peer that was given no port is simply absent and is not served.
  std::map<std::string, unsigned short> ports;  // by peer name
  std::string callback_cert, callback_key, callback_ca;
};

// A PEM file of the callback TLS settings, or nothing after the reason was printed.
std::optional<std::string> ReadPEM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Reading an empty file leaves the text empty, so the size test below refuses it together with
  // files that could not be opened. A file of exactly 1 MiB (1048576 bytes) still passes.
  if (in) text << in.rdbuf();
  if (!in || text.str().empty() || text.str().size() > (1u << 20)) {
    std::cerr << "sandbox-peers: cannot read the PEM file " << path << "\n";
    return std::nullopt;
  }
  return text.str();
}

// Accepts decimal digits only, from 0 to 65535. An empty text, "-1" and "+80" fail in from_chars,
// "80x" fails because parsing stops before the end, and "70000" fails the range test.
std::optional<unsigned short> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// The options, or nothing after the reason was printed.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Help is tested before the value check because it is the one option that takes no value.
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::cerr << "sandbox-peers: " << flag << " needs a value\n" << kUsage;
      return std::nullopt;
    }
    // The extra increment consumes the value, so the loop moves two arguments per option. The
    // value is not examined for being a flag itself: "--seed --help" names a seed file called
    // "--help". When an option is repeated, the last value wins.
    const std::string_view value = argv[++i];
    if (flag == "--seed") {
      options.seed = value;
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--callback-tls-cert") {
      options.callback_cert = value;
    } else if (flag == "--callback-tls-key") {
      options.callback_key = value;
    } else if (flag == "--callback-tls-ca") {
      options.callback_ca = value;
    } else if (flag == "--auth-port" || flag == "--verification-port" ||
               flag == "--catalogue-port" || flag == "--currency-port" ||
               flag == "--discount-port" || flag == "--payment-port" || flag == "--control-port" ||
               flag == "--templategen-port") {
      const auto port = ParsePort(value);
      if (!port) {
        std::cerr << "sandbox-peers: " << flag << ": not a port: " << value << "\n";
        return std::nullopt;
      }
      // Cuts the leading "--" and the trailing "-port": "--auth-port" has 11 characters, 11 - 2 -
      // 5 = 4, which leaves "auth". The result must equal a key of the peer maps in main, since
      // the listener loop looks the peer up by it.
      const auto name = flag.substr(2, flag.size() - 2 - std::string_view("-port").size());
      options.ports[std::string(name)] = *port;
    } else {
      std::cerr << "sandbox-peers: unknown option " << flag << "\n" << kUsage;
      return std::nullopt;
    }
  }
  // Counts how many of the three paths were given. Only 0 or 3 is accepted, which lets main test a
  // single one of them to know whether callback TLS is wanted.
  const int tls_files = static_cast<int>(!options.callback_cert.empty()) +
                        static_cast<int>(!options.callback_key.empty()) +
                        static_cast<int>(!options.callback_ca.empty());
  if (tls_files != 0 && tls_files != 3) {
    std::cerr << "sandbox-peers: --callback-tls-cert, --callback-tls-key and --callback-tls-ca "
                 "go together\n";
    return std::nullopt;
  }
  // An empty value, as in --seed "", counts as a missing seed.
  if (options.seed.empty() || options.ports.empty()) {
    std::cerr << "sandbox-peers: --seed and at least one peer port are required\n" << kUsage;
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = ParseOptions(argc, argv);
  // Exit status 2 means a bad command line; a bad seed, an unreadable PEM file or a failed
  // listener gives 1.
  if (!options) return 2;

  auto seed = customer::sandbox::LoadSeed(options->seed);
  if (!seed) {
    std::cerr << "sandbox-peers: bad seed: " << seed.error().Text() << "\n";
    return 1;
  }
  for (const auto& section : seed->unserved_sections) {
    std::cerr << "sandbox-peers: seed section \"" << section << "\" is not served yet\n";
  }

  // Declared before the peers and listeners that hold a reference to it, so it is destroyed after
  // them.
  boost::asio::io_context io;
  using customer::sandbox::Recorder;
  std::map<std::string, std::shared_ptr<Recorder>> recorders;
  // Each recorder is shared: the peer of that name gets it, and the control peer gets the whole
  // map. The names must match the lookups below, because operator[] would quietly create a null
  // pointer for a misspelt one.
  for (const char* name : {"catalogue", "currency", "discount", "payment"}) {
    recorders[name] = std::make_shared<Recorder>();
  }
  auto discount = std::make_shared<customer::sandbox::DiscountPeer>(seed->discount_rules,
                                                                    recorders["discount"]);
  customer::sandbox::CallbackTLS callback_tls;
  if (!options->callback_ca.empty()) {
    // All three files are read before the results are tested, so each unreadable one is reported
    // in the same run.
    auto cert = ReadPEM(options->callback_cert);
    auto key = ReadPEM(options->callback_key);
    auto ca = ReadPEM(options->callback_ca);
    if (!cert || !key || !ca) return 1;
    callback_tls = {.CertPEM = *cert, .KeyPEM = *key, .CAPEM = *ca};
  }
  auto payment = std::make_shared<customer::sandbox::PaymentPeer>(
      io, seed->payment, recorders["payment"], std::move(callback_tls));
  // These are plain pointers. The shared pointers above own the services and are declared before
  // the gRPC listeners, so the services outlive the listeners that use them.
  std::map<std::string, grpc::Service*> grpc_peers = {{"discount", discount.get()},
                                                      {"payment", payment.get()}};

  // All peers are built, whether or not they got a port; the ports only decide which ones get a
  // listener. Control is built after the recorders and the payment peer because it is handed both.
  std::map<std::string, std::shared_ptr<const HTTPPeer>> peers;
  peers["auth"] = std::make_shared<customer::sandbox::AuthPeer>(seed->users);
  peers["verification"] =
      std::make_shared<customer::sandbox::VerificationPeer>(seed->verifications);
  peers["catalogue"] =
      std::make_shared<customer::sandbox::CataloguePeer>(seed->tariffs, recorders["catalogue"]);
  peers["currency"] =
      std::make_shared<customer::sandbox::ConverterPeer>(seed->rates, recorders["currency"]);
  peers["control"] = std::make_shared<customer::sandbox::ControlPeer>(recorders, payment);
  peers["templategen"] =
      std::make_shared<customer::sandbox::TemplategenPeer>(seed->templategen_failures);

  std::vector<std::unique_ptr<HTTPListener>> listeners;
  std::vector<std::unique_ptr<customer::sandbox::GRPCListener>> grpc_listeners;
  std::vector<std::pair<std::string, std::string>> announced;  // peer, address
  // The map is ordered by name, so the announcements come out alphabetically and not in command
  // line order. A name is looked up among the gRPC services first and among the HTTP peers
  // otherwise.
  for (const auto& [name, port] : options->ports) {
    try {
      if (const auto service = grpc_peers.find(name); service != grpc_peers.end()) {
        grpc_listeners.push_back(std::make_unique<customer::sandbox::GRPCListener>(
            options->host, port, service->second));
        announced.emplace_back(name, grpc_listeners.back()->Target());
      } else {
        listeners.push_back(
            std::make_unique<HTTPListener>(io, options->host, port, peers.at(name)));
        announced.emplace_back(name, listeners.back()->BaseURL());
      }
    } catch (const std::exception& e) {
      std::cerr << "sandbox-peers: cannot listen for " << name << " on " << options->host << ":"
                << port << ": " << e.what() << "\n";
      return 1;
    }
  }
  // Starting waits until the loop above has finished, so a port that cannot be bound ends the
  // program before any HTTP listener was started.
  for (const auto& listener : listeners) listener->Start();

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes run() return on both threads. The pending wait also keeps run()
  // from returning for lack of work while nothing else is going on.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  for (const auto& [name, address] : announced) {
    std::cout << "listening " << name << " " << address << "\n";
  }
  // std::endl flushes, so a script reading the output through a pipe sees the announcements and
  // "ready" at once.
  std::cout << "ready" << std::endl;

  // Two threads run the same context, the helper and this one, so HTTP requests can be handled at
  // the same time. The join comes before the return because the helper still uses io and the
  // peers, which are destroyed when main ends.
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  return 0;
}
