#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"

namespace customer::config {

struct ConfigurationHTTP {
  std::string Host;
  std::string Port;
  // Open connections the REST server keeps at once, in all and from one client address;
  // beyond either a new connection is refused.
  std::size_t MaxConnections = 0;
  std::size_t MaxConnectionsPerClient = 0;
  // How long a request's line and headers may take to arrive, from its first byte.
  std::size_t HeaderTimeoutMS = 0;
  // Members of one JSON object and elements of one array in a request body.
  std::size_t MaxJSONObjectMembers = 0;
  std::size_t MaxJSONArrayElements = 0;
  // The operations that call peers or the broker (by operationId) and the worker threads
  // they have apart from the rest.
  std::size_t PeerWorkers = 0;
  std::vector<std::string> PeerOperations;
  // Threads that read requests and write answers, and answer the plain reads of
  // InlineOperations themselves (each waits on one database read at a time).
  std::size_t IOThreads = 0;
  std::vector<std::string> InlineOperations;
  // Each I/O thread runs an event loop of its own and keeps the connections handed to it,
  // instead of every thread serving every connection.
  bool IOOwnedLoops = false;
};

// The operator's probes; an empty port leaves the listener off.
struct ConfigurationAdmin {
  std::string Host;
  std::string Port;
};

// The service's own check of its books: how often a full pass over the accounts starts
// (counted from the end of the last; 0 runs none), how many accounts it reads at once, and
// how long it rests between two pages.
struct BooksAuditConfiguration {
  std::size_t IntervalMS = 0;
  std::size_t Batch = 100;
  std::size_t PauseMS = 200;
};

struct ConfigurationGRPC {
  std::string Host;
  std::string Port;
  std::string Domen;
  // Optional TLS with client certificates; all empty means plaintext.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSClientCAFile;
  // Plaintext on an address other than loopback, only when asked for.
  bool AllowPlaintext = false;
  // Handlers that run at once, and calls that may wait for one.
  std::size_t Workers = 0;
  std::size_t MaxQueuedCalls = 0;
};

struct AuthMicroserviceURL {
  std::string User;
};
struct AuthMicroserviceConfiguration {
  AuthMicroserviceURL URL;
};
struct VeltrinMicroserviceURL {
  std::string Tariff;
};
struct VeltrinMicroserviceConfiguration {
  VeltrinMicroserviceURL URL;
};
struct CurrencyMicroserviceURL {
  std::string Translate;
};
struct CurrencyMicroserviceConfiguration {
  CurrencyMicroserviceURL URL;
};
struct DiscountMicroserviceConfiguration {
  std::string HostGRPC;
};
struct PaymentMicroserviceConfiguration {
  std::string HostGRPC;
};
struct VerificationMicroserviceURL {
  std::string Verification;
};
struct VerificationMicroserviceConfiguration {
  VerificationMicroserviceURL URL;
};
struct TemplategenMicroserviceURL {
  std::string Templategen;
};
struct TemplategenMicroserviceConfiguration {
  TemplategenMicroserviceURL URL;
};

struct SigningAlgorithm {
  std::string Name;
  std::string Hash;
};

struct JWTConfiguration {
  std::string PrivateKey;
  std::string PublicKey;
  std::string Issuer;
  std::string Audience;
  SigningAlgorithm Algorithm;
  std::chrono::nanoseconds ExpiresIn{0};
  // Which claim names the caller's roles, and which roles make the caller a manager.
  std::string ManagerClaim;
  std::vector<std::string> ManagerRoles;
  // Verified tokens remembered so a repeat skips the signature check; 0 turns it off.
  std::size_t CacheSize = 0;
};

struct TariffKafkaConfiguration {
  std::string Topic;
};
struct KafkaConfiguration {
  TariffKafkaConfiguration Tariff;
  std::vector<std::string> Brokers;
  // The producer's linger.ms: how long a record may wait for others to share its request.
  std::size_t LingerMS = 0;
};

// Money acts: how long a request waits for the broker when it publishes a purchase, how long
// an unfinished act belongs to its request before the relay takes it up, how often the relay
// looks, how many tariffs a cart holds, and how long an account remembers a credited
// payment's id itself before its top-up record alone recognises a replay.
struct MoneyConfiguration {
  std::size_t BrokerWaitMS = 2000;
  std::size_t OutboxGraceMS = 30000;
  std::size_t RelayIntervalMS = 5000;
  std::size_t CartMaxItems = 100;
  std::size_t CreditedPaymentsRetentionMS = 86400000;
  std::size_t OutboxMaxAttempts = 10;
  // Answered acts waiting for their publication and removal off the request's path; past it
  // an act is left to the relay.
  std::size_t FinisherQueue = 1024;
};
struct ServiceConfiguration {
  AuthMicroserviceConfiguration AuthMicroservice;
  VeltrinMicroserviceConfiguration VeltrinMicroservice;
  CurrencyMicroserviceConfiguration CurrencyMicroservice;
  DiscountMicroserviceConfiguration DiscountMicroservice;
  PaymentMicroserviceConfiguration PaymentMicroservice;
  VerificationMicroserviceConfiguration VerificationMicroservice;
  TemplategenMicroserviceConfiguration TemplategenMicroserviceURL;
  JWTConfiguration JWT;
  KafkaConfiguration Kafka;
  MoneyConfiguration Money;
};

// Where and as whom the service reaches its MongoDB database, as the variables give it; the
// wiring hands it to the storage layer in that layer's own record.
struct DatabaseConfiguration {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Auth;
  // SCRAM-SHA-1 (default) or SCRAM-SHA-256; used only when User is not empty.
  std::string AuthMechanism;
  std::string DatabaseName;
  // Bounds of the driver's waits; see the storage settings of the same names.
  std::size_t ConnectTimeoutMS = 0;
  std::size_t SocketTimeoutMS = 0;
  std::size_t MaxPoolSize = 0;
};

struct Config {
  ConfigurationHTTP HTTP;
  ConfigurationGRPC GRPC;
  ConfigurationAdmin Admin;
  BooksAuditConfiguration BooksAudit;
  ServiceConfiguration Service;
  DatabaseConfiguration Database;
};

inline constexpr const char* kEnvFile = ".env.test";
inline constexpr const char* kDefaultGRPCDomen = "https://customer.example.com";
inline constexpr const char* kSecretMask = "********";

// Loads the environment file (keys already in the environment win), reads every variable
// into a Config, checks the auth service URL and fills the fixed token settings.
[[nodiscard]] core::Result<Config> Configuration(const std::string& env_file);

// The plausibility test of a URL used on the auth service's user URL.
[[nodiscard]] bool URL(const std::string& text);

// The configuration as tab-indented JSON, secrets masked.
[[nodiscard]] std::string ToPrintableJSON(const Config& config);
// "env configuration: \n <json>\n", as printed at start.
[[nodiscard]] std::string StartupPrint(const Config& config);

}  // namespace customer::config
