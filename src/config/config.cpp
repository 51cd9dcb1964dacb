/*
 * Builds the service configuration from environment variables and renders it as JSON text for the
 * start-up print. Configuration loads the env file, lets ReadAll walk the sections through one
 * Reader, and then looks once at the failure the Reader kept, before checking the auth URL and
 * filling in the fixed JWT settings. The Reader carries the state shared by all reads: the section
 * path and the first failure. Printing goes the other way, from a Config through a JSON tree to
 * indented text, with the private key and the database password masked.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <regex>

#include "core/server_defaults.h"
#include "config/dotenv.h"
#include "core/format.h"
#include "core/logger.h"

namespace customer::config {
namespace {

// kRequired takes effect only for a variable that is absent and has no fallback; an empty variable
// satisfies it.
enum class Rule { kOptional, kRequired };

// Reads variables field by field, remembering the path of sub-records so the first failure
// names where it happened ("Database: User: missing required value: MONGO_USER").
class Reader {
 public:
  // Each Enter needs its matching Leave: a forgotten one would put a wrong prefix on every later
  // failure, and a surplus one would pop an empty vector, which is undefined behaviour.
  void Enter(const char* name) { path_.emplace_back(name); }
  void Leave() { path_.pop_back(); }

  // When Read yields nothing, the field keeps the value it had in Config.
  void Text(std::string& field, const char* name, const char* var, Rule rule,
            const char* fallback = nullptr) {
    if (auto value = Read(name, var, rule, fallback)) field = std::move(*value);
  }

  // Splits at commas and trims each item: " a, b " gives "a" and "b". Empty items are kept, so
  // "a,,b" gives three, the middle one empty, and an empty variable gives a single empty item.
  void List(std::vector<std::string>& field, const char* name, const char* var, Rule rule,
            const char* fallback = nullptr) {
    auto value = Read(name, var, rule, fallback);
    if (!value) return;
    // Cleared only once a value is at hand, so an absent optional variable leaves the list as it
    // was.
    field.clear();
    std::string_view rest = *value;
    while (true) {
      const auto comma = rest.find(',');
      // On the last item comma is npos, and substr then takes all that is left.
      std::string_view item = rest.substr(0, comma);
      // The cast matters: isspace is undefined for negative values, which a plain char can hold
      // for non-ASCII bytes.
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) {
        item.remove_prefix(1);
      }
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) {
        item.remove_suffix(1);
      }
      field.emplace_back(item);
      // The end is tested after the item is stored; testing it earlier would lose the last item.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  // "true" or "false".
  void Flag(bool& field, const char* name, const char* var, const char* fallback) {
    auto value = Read(name, var, Rule::kOptional, fallback);
    if (!value) return;
    // The spelling is exact: "True", "1" or an empty variable is a failure, not false.
    if (*value == "true" || *value == "false") {
      field = *value == "true";
      return;
    }
    std::string text;
    for (const auto& part : path_) text += part + ": ";
    failure_ = text + fmt::format("{}: invalid value \"{}\" of {}: expected true or false", name,
                                  *value, var);
  }

  // A whole number from 1 to `max`.
  void Count(std::size_t& field, const char* name, const char* var, Rule rule, const char* fallback,
             std::size_t max) {
    // The lower bound of 1 refuses zero; settings where zero is a legal value go through Whole
    // instead.
    Whole(field, name, var, rule, fallback, 1, max);
  }

  // A whole number from `min` to `max`.
  void Whole(std::size_t& field, const char* name, const char* var, Rule rule, const char* fallback,
             std::size_t min, std::size_t max) {
    auto value = Read(name, var, rule, fallback);
    if (!value) return;
    std::size_t number = 0;
    const char* end = value->data() + value->size();
    // from_chars takes no leading blanks and no plus sign, and no minus for an unsigned type. For
    // "12ms" it reads 12 and stops at "m", so stop differs from end and the value is refused; a
    // number too large for size_t is caught through ec.
    const auto [stop, ec] = std::from_chars(value->data(), end, number);
    if (value->empty() || ec != std::errc() || stop != end || number < min || number > max) {
      std::string text;
      for (const auto& part : path_) text += part + ": ";
      text += fmt::format("{}: invalid value \"{}\" of {}: expected a whole number from {} to {}",
                          name, *value, var, min, max);
      failure_ = std::move(text);
      return;
    }
    // Written only after every check has passed, so a refused value never reaches the field.
    field = number;
  }

  // One of `allowed`, spelled exactly.
  void OneOf(std::string& field, const char* name, const char* var, const char* fallback,
             std::initializer_list<const char*> allowed) {
    auto value = Read(name, var, Rule::kOptional, fallback);
    if (!value) return;
    std::string expected;
    // The list of choices for the message grows while they are compared, so it is complete exactly
    // when none has matched: "A or B" for two choices.
    for (const char* choice : allowed) {
      if (*value == choice) {
        field = std::move(*value);
        return;
      }
      if (!expected.empty()) expected += " or ";
      expected += choice;
    }
    std::string text;
    for (const auto& part : path_) text += part + ": ";
    failure_ = text + fmt::format("{}: invalid value \"{}\" of {}: expected {}", name, *value, var,
                                  expected);
  }

  // Empty as long as every read so far succeeded. Once set it stays, so it can be checked a single
  // time after all reads.
  [[nodiscard]] const std::optional<std::string>& Failure() const { return failure_; }

 private:
  // Looks at the environment first, then at the fallback, and only then at the rule. A required
  // variable with a fallback therefore never fails as missing.
  std::optional<std::string> Read(const char* name, const char* var, Rule rule,
                                  const char* fallback) {
    // After the first failure every further read yields nothing. That lets ReadAll run to its end
    // without a check after each line, and keeps later problems from overwriting the first
    // message.
    if (failure_) return std::nullopt;
    // A variable that is present wins even when empty; only an absent one takes the default.
    if (const char* value = std::getenv(var)) return std::string(value);
    if (fallback != nullptr) return std::string(fallback);
    if (rule == Rule::kRequired) {
      std::string text;
      for (const auto& part : path_) text += part + ": ";
      text += fmt::format("{}: missing required value: {}", name, var);
      failure_ = std::move(text);
    }
    return std::nullopt;
  }

  // Sections entered and not yet left, outermost first; joined with ": " in front of a failure.
  std::vector<std::string> path_;
  std::optional<std::string> failure_;
};

// A default number as the text the environment would hold.
std::string NumberText(std::size_t number) { return std::to_string(number); }

// The order of the reads decides which problem is reported when there are several: a bad
// HTTP_PORT_style number in an early section hides a missing variable in a later one.
void ReadAll(Reader& r, Config& c) {
  r.Enter("HTTP");
  r.Text(c.HTTP.Host, "Host", "HTTP_HOST", Rule::kOptional, "localhost");
  r.Text(c.HTTP.Port, "Port", "HTTP_PORT", Rule::kOptional, "8080");
  // The temporary from NumberText lives until the call ends, and Read copies the fallback into a
  // string of its own, so the pointer from c_str does not dangle. Storing that pointer for later
  // would break this.
  r.Count(c.HTTP.MaxConnections, "MaxConnections", "HTTP_MAX_CONNECTIONS", Rule::kOptional,
          NumberText(core::kDefaultHTTPMaxConnections).c_str(), 1'000'000);
  r.Count(c.HTTP.MaxConnectionsPerClient, "MaxConnectionsPerClient",
          "HTTP_MAX_CONNECTIONS_PER_CLIENT", Rule::kOptional,
          NumberText(core::kDefaultHTTPMaxConnectionsPerClient).c_str(), 1'000'000);
  // Whole rather than Count, because the lower bound is 100 instead of 1.
  r.Whole(c.HTTP.HeaderTimeoutMS, "HeaderTimeoutMS", "HTTP_HEADER_TIMEOUT_MS", Rule::kOptional,
          NumberText(core::kDefaultHTTPHeaderTimeoutMS).c_str(), 100, 600'000);
  r.Count(c.HTTP.MaxJSONObjectMembers, "MaxJSONObjectMembers", "HTTP_MAX_JSON_OBJECT_MEMBERS",
          Rule::kOptional, NumberText(core::kDefaultHTTPMaxJSONCount).c_str(), 100'000'000);
  r.Count(c.HTTP.MaxJSONArrayElements, "MaxJSONArrayElements", "HTTP_MAX_JSON_ARRAY_ELEMENTS",
          Rule::kOptional, NumberText(core::kDefaultHTTPMaxJSONCount).c_str(), 100'000'000);
  r.Count(c.HTTP.PeerWorkers, "PeerWorkers", "HTTP_PEER_WORKERS", Rule::kOptional, "8", 256);
  // Setting the variable replaces the whole default list; it does not add to it.
  r.List(c.HTTP.PeerOperations, "PeerOperations", "HTTP_PEER_OPERATIONS", Rule::kOptional,
         "AddAccount,Add2cart,PayCart,SendReport,ChangeCurrency,RequestMoney");
  r.Count(c.HTTP.IOThreads, "IOThreads", "HTTP_IO_THREADS", Rule::kOptional, "4", 256);
  r.List(c.HTTP.InlineOperations, "InlineOperations", "HTTP_INLINE_OPERATIONS", Rule::kOptional,
         "GetAccount,GetDirectAccount,PaginationAccounts,GetCurrencies,GetHistory,"
         "GetRecentTariffs");
  r.Flag(c.HTTP.IOOwnedLoops, "IOOwnedLoops", "HTTP_IO_OWNED_LOOPS", "false");
  r.Leave();

  r.Enter("GRPC");
  r.Text(c.GRPC.Host, "Host", "GRPC_HOST", Rule::kOptional, "localhost");
  r.Text(c.GRPC.Port, "Port", "GRPC_PORT", Rule::kOptional, "8081");
  r.Text(c.GRPC.Domen, "Domen", "GRPC_DOMEN", Rule::kOptional, kDefaultGRPCDomen);
  // Optional and without a fallback: when the variable is absent, the field stays as Config
  // initialised it. The two reads below work the same way.
  r.Text(c.GRPC.TLSCertFile, "TLSCertFile", "GRPC_TLS_CERT_FILE", Rule::kOptional);
  r.Text(c.GRPC.TLSKeyFile, "TLSKeyFile", "GRPC_TLS_KEY_FILE", Rule::kOptional);
  r.Text(c.GRPC.TLSClientCAFile, "TLSClientCAFile", "GRPC_TLS_CLIENT_CA_FILE", Rule::kOptional);
  r.Flag(c.GRPC.AllowPlaintext, "AllowPlaintext", "GRPC_ALLOW_PLAINTEXT", "false");
  r.Count(c.GRPC.Workers, "Workers", "GRPC_WORKERS", Rule::kOptional,
          NumberText(core::kDefaultGRPCWorkers).c_str(), 1024);
  r.Count(c.GRPC.MaxQueuedCalls, "MaxQueuedCalls", "GRPC_MAX_QUEUED_CALLS", Rule::kOptional,
          NumberText(core::kDefaultGRPCMaxQueuedCalls).c_str(), 1'000'000);
  r.Leave();

  r.Enter("Admin");
  r.Text(c.Admin.Host, "Host", "ADMIN_HOST", Rule::kOptional, "127.0.0.1");
  r.Text(c.Admin.Port, "Port", "ADMIN_PORT", Rule::kOptional, "9090");
  r.Leave();

  r.Enter("BooksAudit");
  // The default is one hour and the limit seven days, in milliseconds. Zero is accepted here,
  // whereas the batch size below has to be at least 1.
  r.Whole(c.BooksAudit.IntervalMS, "IntervalMS", "BOOKS_AUDIT_INTERVAL_MS", Rule::kOptional,
          "3600000", 0, 604800000);
  r.Count(c.BooksAudit.Batch, "Batch", "BOOKS_AUDIT_BATCH", Rule::kOptional, "100", 1000);
  r.Whole(c.BooksAudit.PauseMS, "PauseMS", "BOOKS_AUDIT_PAUSE_MS", Rule::kOptional, "200", 0,
          60000);
  r.Leave();

  // A reference, not a copy: the reads below must land in the Config of the caller.
  auto& s = c.Service;
  r.Enter("Service");
  // Sections nest as the record does, so a missing variable here reads "Service: AuthMicroservice:
  // URL: User: missing required value: AUTH_MICROSERVICE_USER_URL".
  r.Enter("AuthMicroservice");
  r.Enter("URL");
  r.Text(s.AuthMicroservice.URL.User, "User", "AUTH_MICROSERVICE_USER_URL", Rule::kRequired);
  r.Leave();
  r.Leave();
  r.Enter("VeltrinMicroservice");
  r.Enter("URL");
  r.Text(s.VeltrinMicroservice.URL.Tariff, "Tariff", "VELTRIN_MICROSERVICE_TARIFF_URL",
         Rule::kRequired);
  r.Leave();
  r.Leave();
  r.Enter("CurrencyMicroservice");
  r.Enter("URL");
  r.Text(s.CurrencyMicroservice.URL.Translate, "Translate", "CURRENCY_MICROSERVICE_TRANSLATE_URL",
         Rule::kRequired);
  r.Leave();
  r.Leave();
  r.Enter("DiscountMicroservice");
  r.Text(s.DiscountMicroservice.HostGRPC, "HostGRPC", "DISCOUNT_MICROSERVICE_GRPC_HOST",
         Rule::kRequired);
  r.Leave();
  r.Enter("PaymentMicroservice");
  r.Text(s.PaymentMicroservice.HostGRPC, "HostGRPC", "PAYMENT_MICROSERVICE_GRPC_HOST",
         Rule::kRequired);
  r.Leave();
  r.Enter("VerificationMicroservice");
  r.Enter("URL");
  r.Text(s.VerificationMicroservice.URL.Verification, "Verification",
         "VERIFICATION_MICROSERVICE_USER_URL", Rule::kRequired);
  r.Leave();
  r.Leave();
  r.Enter("TemplategenMicroserviceURL");
  r.Enter("URL");
  r.Text(s.TemplategenMicroserviceURL.URL.Templategen, "Templategen",
         "TEMPLATEGEN_MICROSERVICE_URL", Rule::kRequired);
  r.Leave();
  r.Leave();
  r.Enter("JWT");
  // The private key may be absent, while the public key, issuer and audience must be present.
  r.Text(s.JWT.PrivateKey, "PrivateKey", "JWT_PRIVATE_KEY", Rule::kOptional);
  r.Text(s.JWT.PublicKey, "PublicKey", "JWT_PUBLIC_KEY", Rule::kRequired);
  r.Text(s.JWT.Issuer, "Issuer", "JWT_ISSUER", Rule::kRequired);
  r.Text(s.JWT.Audience, "Audience", "JWT_AUDIENCE", Rule::kRequired);
  r.Text(s.JWT.ManagerClaim, "ManagerClaim", "AUTH_MANAGER_CLAIM", Rule::kOptional, "role");
  r.List(s.JWT.ManagerRoles, "ManagerRoles", "AUTH_MANAGER_ROLES", Rule::kOptional,
         "admin,manager");
  // Zero is a legal cache size, hence Whole with a lower bound of 0.
  r.Whole(s.JWT.CacheSize, "CacheSize", "JWT_CACHE_SIZE", Rule::kOptional, "10000", 0, 10'000'000);
  r.Leave();
  r.Enter("Kafka");
  r.Enter("Tariff");
  // The topic must be present, but an empty text passes, and the producer then sends to the
  // client's default topic.
  r.Text(s.Kafka.Tariff.Topic, "Topic", "KAFKA_TOPIC_TARIFF", Rule::kRequired);
  r.Leave();
  r.List(s.Kafka.Brokers, "Brokers", "KAFKA_BROKERS", Rule::kRequired);
  // A checkout waits for the acknowledgement of its records, so the producer's batching
  // delay is part of every checkout's latency.
  r.Whole(s.Kafka.LingerMS, "LingerMS", "KAFKA_LINGER_MS", Rule::kOptional, "0", 0, 1000);
  r.Leave();
  r.Enter("Money");
  // The lower bound of 1 applies throughout this section except for the payment retention, so none
  // of these waits, intervals or limits can be set to zero.
  r.Whole(s.Money.BrokerWaitMS, "BrokerWaitMS", "CHECKOUT_BROKER_WAIT_MS", Rule::kOptional, "2000",
          1, 60000);
  r.Whole(s.Money.OutboxGraceMS, "OutboxGraceMS", "OUTBOX_GRACE_MS", Rule::kOptional, "30000", 1,
          3600000);
  r.Whole(s.Money.RelayIntervalMS, "RelayIntervalMS", "OUTBOX_RELAY_INTERVAL_MS", Rule::kOptional,
          "5000", 1, 3600000);
  r.Whole(s.Money.CartMaxItems, "CartMaxItems", "CART_MAX_ITEMS", Rule::kOptional, "100", 1, 10000);
  // At least an hour: a delivery that looked for its payment's record and then stalled must
  // still meet the id in the guard when it writes, which a shorter list cannot promise.
  r.Whole(s.Money.CreditedPaymentsRetentionMS, "CreditedPaymentsRetentionMS",
          "CREDITED_PAYMENTS_RETENTION_MS", Rule::kOptional, "86400000", 3600000, 31536000000);
  r.Whole(s.Money.OutboxMaxAttempts, "OutboxMaxAttempts", "OUTBOX_MAX_ATTEMPTS", Rule::kOptional,
          "10", 1, 1000);
  // The last setting of Money; the first Leave below closes that section and the second closes
  // Service, before Database is entered at the top level.
  r.Whole(s.Money.FinisherQueue, "FinisherQueue", "OUTBOX_FINISHER_QUEUE", Rule::kOptional, "1024",
          1, 1000000);
  r.Leave();
  r.Leave();

  auto& d = c.Database;
  r.Enter("Database");
  r.Text(d.Host, "Host", "MONGO_HOST", Rule::kOptional, "localhost");
  r.Text(d.Port, "Port", "MONGO_PORT", Rule::kOptional, "27017");
  r.Text(d.User, "User", "MONGO_USER", Rule::kRequired);
  r.Text(d.Password, "Password", "MONGO_PASSWORD", Rule::kRequired);
  r.Text(d.Auth, "Auth", "MONGO_AUTH", Rule::kRequired);
  // SCRAM-SHA-1 is what the service always used; newer servers accept only SCRAM-SHA-256.
  // Anything else is refused at start rather than at the first query.
  r.OneOf(d.AuthMechanism, "AuthMechanism", "MONGO_AUTH_MECHANISM", "SCRAM-SHA-1",
          {"SCRAM-SHA-1", "SCRAM-SHA-256"});
  r.Text(d.DatabaseName, "DatabaseName", "MONGO_DB_NAME", Rule::kRequired);
  // Count refuses zero, so neither a timeout nor the pool size can be switched off by setting it
  // to 0.
  r.Count(d.ConnectTimeoutMS, "ConnectTimeoutMS", "MONGO_CONNECT_TIMEOUT_MS", Rule::kOptional,
          "5000", 600'000);
  r.Count(d.SocketTimeoutMS, "SocketTimeoutMS", "MONGO_SOCKET_TIMEOUT_MS", Rule::kOptional, "10000",
          600'000);
  r.Count(d.MaxPoolSize, "MaxPoolSize", "MONGO_MAX_POOL_SIZE", Rule::kOptional, "100", 10'000);
  r.Leave();
}

// An empty secret stays empty, so the print shows that it was not set; any other gives the same
// fixed mask, which reveals neither its content nor its length.
std::string Mask(const std::string& secret) { return secret.empty() ? "" : kSecretMask; }

// Starts a new line and indents it, so callers use it before an item or a closing bracket, not
// after one.
void Indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth), '\t');
}

// JSON with one tab per level and keys in record order, the way the start-up print reads.
void Pretty(const boost::json::value& v, std::string& out, int depth) {
  // Recurses one level deeper per nested value. At depth 0 an object with the single member a = 1
  // becomes "{", a new line with one tab and "a": 1, then a new line with "}".
  if (v.is_object()) {
    const auto& obj = v.get_object();
    // Returning early keeps an empty object on one line; otherwise its brackets would be split
    // over two.
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : obj) {
      // The comma goes before each item but the first, which leaves none trailing after the last.
      if (!first) out.push_back(',');
      first = false;
      Indent(out, depth + 1);
      // The key is serialized as a JSON string, which adds the quotes and escapes special
      // characters.
      out += boost::json::serialize(boost::json::value(kv.key()));
      out += ": ";
      Pretty(kv.value(), out, depth + 1);
    }
    Indent(out, depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out.push_back(',');
      first = false;
      Indent(out, depth + 1);
      Pretty(item, out, depth + 1);
    }
    Indent(out, depth);
    out.push_back(']');
  } else {
    // Strings, numbers, booleans and null have no inner layout, so the library's own output is
    // used.
    out += boost::json::serialize(v);
  }
}

boost::json::array Strings(const std::vector<std::string>& items) {
  boost::json::array arr;
  for (const auto& item : items) arr.emplace_back(item);
  return arr;
}

}  // namespace

bool URL(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return false;
  std::string host(parsed->encoded_host_and_port());
  // A bare IP address (no port) only needs a scheme beside it.
  if (boost::urls::parse_ipv4_address(host) || boost::urls::parse_ipv6_address(host)) {
    return !core::IsBlank(parsed->scheme()) && !core::IsBlank(host);
  }
  if (host.find('.') != std::string::npos) return true;
  // Static, so the pattern is compiled on the first use and not on each call.
  static const std::regex kNamedHostWithPort(R"(\b\w+:\d+\b)");
  return std::regex_search(host, kNamedHostWithPort);
}

core::Result<Config> Configuration(const std::string& env_file) {
  // Has to come before ReadAll, which reads the environment. A failed load is logged and does not
  // stop the start, since the variables may be set in the process environment already.
  if (auto loaded = LoadDotenv(env_file); !loaded) {
    core::PlainLog(fmt::format("load local env file error: {}", loaded.error().Text()));
  }
  Config config;
  Reader reader;
  ReadAll(reader, config);
  // The one place where a failed read surfaces; until here the Config may be partly filled and
  // must not be used.
  if (reader.Failure()) {
    return core::Fail(fmt::format("parsing env error: {}", *reader.Failure()),
                      core::ErrInvalidArgs);
  }
  // Being required proves only that the variable exists. This check also refuses an empty one,
  // whose host has neither a dot nor a port.
  if (!URL(config.Service.AuthMicroservice.URL.User)) {
    return core::Fail(
        fmt::format("invalid auth user url: {}", config.Service.AuthMicroservice.URL.User),
        core::ErrInvalidArgs);
  }
  // No variable sets the algorithm or the lifetime of 15 minutes; changing either means changing
  // the code.
  config.Service.JWT.Algorithm = SigningAlgorithm{"RS256", "SHA256"};
  config.Service.JWT.ExpiresIn = std::chrono::minutes(15);
  return config;
}

// Values are copied into the tree as they are, so a secret added to Config has to go through Mask
// when it is listed here.
std::string ToPrintableJSON(const Config& c) {
  namespace json = boost::json;
  const auto& s = c.Service;
  json::object root;
  // Members print in the order they are inserted, so the order of these lists is the order of the
  // output.
  root["HTTP"] = json::object{{"Host", c.HTTP.Host},
                              {"Port", c.HTTP.Port},
                              {"MaxConnections", c.HTTP.MaxConnections},
                              {"MaxConnectionsPerClient", c.HTTP.MaxConnectionsPerClient},
                              {"HeaderTimeoutMS", c.HTTP.HeaderTimeoutMS},
                              {"MaxJSONObjectMembers", c.HTTP.MaxJSONObjectMembers},
                              {"MaxJSONArrayElements", c.HTTP.MaxJSONArrayElements},
                              {"PeerWorkers", c.HTTP.PeerWorkers},
                              {"PeerOperations", Strings(c.HTTP.PeerOperations)}};
  root["GRPC"] = json::object{{"Host", c.GRPC.Host},
                              {"Port", c.GRPC.Port},
                              {"Domen", c.GRPC.Domen},
                              {"TLSCertFile", c.GRPC.TLSCertFile},
                              {"TLSKeyFile", c.GRPC.TLSKeyFile},
                              {"TLSClientCAFile", c.GRPC.TLSClientCAFile},
                              {"AllowPlaintext", c.GRPC.AllowPlaintext},
                              {"Workers", c.GRPC.Workers},
                              {"MaxQueuedCalls", c.GRPC.MaxQueuedCalls}};
  root["Admin"] = json::object{{"Host", c.Admin.Host}, {"Port", c.Admin.Port}};
  root["BooksAudit"] = json::object{{"IntervalMS", c.BooksAudit.IntervalMS},
                                    {"Batch", c.BooksAudit.Batch},
                                    {"PauseMS", c.BooksAudit.PauseMS}};
  json::object service;
  service["AuthMicroservice"] =
      json::object{{"URL", json::object{{"User", s.AuthMicroservice.URL.User}}}};
  service["VeltrinMicroservice"] =
      json::object{{"URL", json::object{{"Tariff", s.VeltrinMicroservice.URL.Tariff}}}};
  service["CurrencyMicroservice"] =
      json::object{{"URL", json::object{{"Translate", s.CurrencyMicroservice.URL.Translate}}}};
  service["DiscountMicroservice"] = json::object{{"HostGRPC", s.DiscountMicroservice.HostGRPC}};
  service["PaymentMicroservice"] = json::object{{"HostGRPC", s.PaymentMicroservice.HostGRPC}};
  service["VerificationMicroservice"] = json::object{
      {"URL", json::object{{"Verification", s.VerificationMicroservice.URL.Verification}}}};
  service["TemplategenMicroserviceURL"] = json::object{
      {"URL", json::object{{"Templategen", s.TemplategenMicroserviceURL.URL.Templategen}}}};
  // The lifetime prints as a bare tick count of its duration type, without a unit.
  service["JWT"] = json::object{
      {"PrivateKey", Mask(s.JWT.PrivateKey)},
      {"PublicKey", s.JWT.PublicKey},
      {"Issuer", s.JWT.Issuer},
      {"Audience", s.JWT.Audience},
      {"Algorithm", json::object{{"Name", s.JWT.Algorithm.Name}, {"Hash", s.JWT.Algorithm.Hash}}},
      {"ExpiresIn", s.JWT.ExpiresIn.count()},
      {"ManagerClaim", s.JWT.ManagerClaim},
      {"ManagerRoles", Strings(s.JWT.ManagerRoles)},
      {"CacheSize", s.JWT.CacheSize}};
  // The keys of this block start in lower case, unlike those of the other sections, so a search of
  // the print has to spell them that way.
  service["Kafka"] = json::object{{"tariff", json::object{{"topic", s.Kafka.Tariff.Topic}}},
                                  {"brokers", Strings(s.Kafka.Brokers)},
                                  {"lingerMs", s.Kafka.LingerMS}};
  service["Money"] = json::object{{"BrokerWaitMS", s.Money.BrokerWaitMS},
                                  {"OutboxGraceMS", s.Money.OutboxGraceMS},
                                  {"RelayIntervalMS", s.Money.RelayIntervalMS},
                                  {"CartMaxItems", s.Money.CartMaxItems},
                                  {"FinisherQueue", s.Money.FinisherQueue}};
  // Service is moved from here, so a further section must be added to it above this line.
  root["Service"] = std::move(service);
  root["Database"] = json::object{{"Host", c.Database.Host},
                                  {"Port", c.Database.Port},
                                  {"User", c.Database.User},
                                  {"Password", Mask(c.Database.Password)},
                                  {"Auth", c.Database.Auth},
                                  {"AuthMechanism", c.Database.AuthMechanism},
                                  {"DatabaseName", c.Database.DatabaseName},
                                  {"ConnectTimeoutMS", c.Database.ConnectTimeoutMS},
                                  {"SocketTimeoutMS", c.Database.SocketTimeoutMS},
                                  {"MaxPoolSize", c.Database.MaxPoolSize}};
  std::string out;
  Pretty(root, out, 0);
  return out;
}

// The text before the JSON ends in a line break and a space, so the opening brace is indented by
// one space and the closing brace by none.
std::string StartupPrint(const Config& config) {
  return "env configuration: \n " + ToPrintableJSON(config) + "\n";
}

}  // namespace customer::config
