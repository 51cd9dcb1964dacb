#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/configuration.h"

namespace customer::config {

struct ConfigurationHTTP {
  std::string Host;
  std::string Port;
  // Open connections the REST server keeps at once, in all and from one client address;
  // beyond either a new connection is refused.
  std::size_t MaxConnections = 0;
  std::size_t MaxConnectionsPerClient = 0;
  // The operations that call peers or the broker (by operationId) and the worker threads
  // they have apart from the rest.
  std::size_t PeerWorkers = 0;
  std::vector<std::string> PeerOperations;
};

// The operator's probes; an empty port leaves the listener off.
struct ConfigurationAdmin {
  std::string Host;
  std::string Port;
};

struct ConfigurationGRPC {
  std::string Host;
  std::string Port;
  std::string Domen;
  // Optional TLS with client certificates; all empty means plaintext.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSClientCAFile;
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
};

struct Config {
  ConfigurationHTTP HTTP;
  ConfigurationGRPC GRPC;
  ConfigurationAdmin Admin;
  ServiceConfiguration Service;
  storage::Configuration Database;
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
