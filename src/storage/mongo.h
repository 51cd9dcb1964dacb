#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "storage/configuration.h"
#include "storage/document.h"

namespace customer::storage {

namespace detail {
struct ClientPool;
}

inline constexpr std::string_view kAccountsCollection = "accounts";
inline constexpr std::string_view kHistoriesCollection = "histories";
inline constexpr std::string_view kCurrencyListsCollection = "currency_lists";

// A handle of one collection. Copies are cheap and share the database's client pool; a
// default-constructed handle is empty (false) and refused by every store constructor.
class Collection {
 public:
  Collection() = default;
  Collection(std::shared_ptr<detail::ClientPool> pool, std::string database, std::string name);

  explicit operator bool() const { return pool_ != nullptr; }
  [[nodiscard]] const std::string& DatabaseName() const { return database_; }
  [[nodiscard]] const std::string& Name() const { return name_; }

  // Plain operations for tools and tests; the stores use their own queries.
  [[nodiscard]] core::Status InsertOne(const core::Context& ctx, const Document& document) const;
  [[nodiscard]] core::Result<std::int64_t> CountDocuments(const core::Context& ctx,
                                                          const Document& filter) const;
  // The index definitions as the server lists them (each as a document).
  [[nodiscard]] core::Result<std::vector<Document>> ListIndexes(const core::Context& ctx) const;

  [[nodiscard]] const std::shared_ptr<detail::ClientPool>& Pool() const { return pool_; }

 private:
  std::shared_ptr<detail::ClientPool> pool_;
  std::string database_;
  std::string name_;
};

// The service's database: a pool of clients shared by every request thread.
class Database {
 public:
  Database() = default;
  Database(std::shared_ptr<detail::ClientPool> pool, std::string name);

  explicit operator bool() const { return pool_ != nullptr; }
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] Collection GetCollection(std::string_view name) const;
  // Another database reached through the same clients (tests use one per case).
  [[nodiscard]] Database Named(std::string_view name) const;

  // Asks the server to answer; Connect itself does not wait for one.
  [[nodiscard]] core::Status Ping(const core::Context& ctx) const;
  // Drops the whole database (tests and tools).
  [[nodiscard]] core::Status Drop(const core::Context& ctx) const;
  // Releases the clients once running operations have finished, waiting at most until the
  // context ends. Every later operation on this database fails. A second call does nothing.
  [[nodiscard]] core::Status Disconnect(const core::Context& ctx) const;

 private:
  std::shared_ptr<detail::ClientPool> pool_;
  std::string name_;
};

struct ConnectDeps {
  storage::Configuration Configuration;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
};

// "host:port", or "[host]:port" when the host is an IPv6 literal (it contains a colon).
[[nodiscard]] std::string ServerAddress(const Configuration& config);
// "mongodb://" and the server address: no credentials, no path, no query, so the URL can
// be printed in messages.
[[nodiscard]] std::string ConnectionURL(const Configuration& config);

// Opens the database, trying once a second until `Timeout`. An empty user connects without
// credentials; otherwise `AuthMechanism` with the authentication database `Auth`. Failed
// attempts are written to the plain logger. Starting a client does not wait for a server.
[[nodiscard]] core::Result<Database> Connect(const core::Context& ctx, const ConnectDeps& deps);

}  // namespace customer::storage
