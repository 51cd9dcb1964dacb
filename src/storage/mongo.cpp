#include "storage/mongo.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "core/logger.h"
#include "storage/codecs.h"
#include "storage/detail/driver.h"
#include "storage/errors.h"

namespace customer::storage {

Collection::Collection(std::shared_ptr<detail::ClientPool> pool, std::string database,
                       std::string name)
    : pool_(std::move(pool)), database_(std::move(database)), name_(std::move(name)) {}

core::Status Collection::InsertOne(const core::Context& ctx, const Document& document) const {
  return detail::InsertOne(ctx, *this, detail::BsonOf(document));
}

core::Result<std::int64_t> Collection::CountDocuments(const core::Context& ctx,
                                                      const Document& filter) const {
  return detail::CountDocuments(ctx, *this, detail::BsonOf(filter));
}

core::Result<std::vector<Document>> Collection::ListIndexes(const core::Context& ctx) const {
  if (auto ok = detail::CheckContext(ctx); !ok) return core::Fail(ok.error());
  auto coll = detail::CollectionLease::Acquire(ctx, *this);
  if (!coll) return core::Fail(coll.error());
  detail::CursorPtr cursor(mongoc_collection_find_indexes_with_opts(coll->get(), nullptr));
  std::vector<Document> indexes;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    Document copy;
    detail::BsonOf(copy) = detail::Bson::CopyOf(doc);
    indexes.push_back(std::move(copy));
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return core::Fail(detail::DriverError(error));
  return indexes;
}

Database::Database(std::shared_ptr<detail::ClientPool> pool, std::string name)
    : pool_(std::move(pool)), name_(std::move(name)) {}

Collection Database::GetCollection(std::string_view name) const {
  if (!pool_) return {};
  return Collection(pool_, name_, std::string(name));
}

Database Database::Named(std::string_view name) const {
  if (!pool_) return {};
  return Database(pool_, std::string(name));
}

namespace {

core::Status SimpleCommand(const core::Context& ctx, const Database& db, const char* name) {
  detail::Bson command;
  command.Int32(name, 1);
  detail::AppendMaxTime(command, ctx);
  auto reply = detail::RunCommand(ctx, db.GetCollection(""), command);
  if (!reply) return core::Fail(reply.error());
  return {};
}

}  // namespace

core::Status Database::Ping(const core::Context& ctx) const {
  if (!pool_) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return SimpleCommand(ctx, *this, "ping");
}

core::Status Database::Drop(const core::Context& ctx) const {
  if (!pool_) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return SimpleCommand(ctx, *this, "dropDatabase");
}

core::Status Database::Disconnect(const core::Context& ctx) const {
  if (!pool_) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  if (const auto deadline = ctx.Deadline()) {
    if (!pool_->mutex.try_lock_until(*deadline)) {
      return core::Fail(core::Error::Plain(
          fmt::format("failed to disconnect from db <{}>: operations still running: {}", pool_->url,
                      ctx.Err().value_or(core::kDeadlineExceeded))));
    }
  } else {
    pool_->mutex.lock();
  }
  pool_->pool.reset();
  pool_->mutex.unlock();
  return {};
}

std::string ServerAddress(const Configuration& config) {
  if (config.Host.find(':') != std::string::npos) {
    return "[" + config.Host + "]:" + config.Port;
  }
  return config.Host + ":" + config.Port;
}

std::string ConnectionURL(const Configuration& config) {
  return "mongodb://" + ServerAddress(config);
}

namespace detail {

core::Result<UriPtr> NewURI(const Configuration& config) {
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(ConnectionURL(config).c_str(), &error));
  if (!uri) return core::Fail(core::Error::Plain(error.message));
  if (config.User.empty()) return uri;
  if (config.AuthMechanism != "SCRAM-SHA-1" && config.AuthMechanism != "SCRAM-SHA-256") {
    return core::Fail(core::Error::Plain(fmt::format(
        "unsupported authentication mechanism \"{}\": expected SCRAM-SHA-1 or SCRAM-SHA-256",
        config.AuthMechanism)));
  }
  const bool set =
      mongoc_uri_set_username(uri.get(), config.User.c_str()) &&
      mongoc_uri_set_password(uri.get(), config.Password.c_str()) &&
      mongoc_uri_set_auth_mechanism(uri.get(), config.AuthMechanism.c_str()) &&
      (config.Auth.empty() || mongoc_uri_set_auth_source(uri.get(), config.Auth.c_str()));
  if (!set) return core::Fail(core::Error::Plain("invalid credentials settings"));
  return uri;
}

}  // namespace detail

namespace {

// One attempt: the client pool with the URL's settings and, when a user is configured, the
// credentials. The password never goes into the URL, so the URL is safe to print.
// How long a request waits for a usable server before it fails; well inside the time a
// request may take, so an unreachable database answers with an error instead of hanging.
constexpr std::int32_t kServerSelectionTimeoutMs = 5000;
// One reachability probe of a start-up attempt; short, so attempts stay a second apart.
constexpr std::int32_t kProbeTimeoutMs = 1000;

// Starting a client does not contact the server; one ping does, so a start-up against an
// unreachable or refusing database fails at start instead of on the first request.
core::Status Probe(const mongoc_uri_t* base) {
  detail::UriPtr uri(mongoc_uri_copy(base));
  if (!uri) return core::Fail(core::Error::Plain("cannot copy the connection address"));
  if (!mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kProbeTimeoutMs) ||
      !mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                      kProbeTimeoutMs)) {
    return core::Fail(core::Error::Plain("cannot set the probe timeouts"));
  }
  bson_error_t error;
  detail::ClientPtr client(mongoc_client_new_from_uri_with_error(uri.get(), &error));
  if (!client) return core::Fail(core::Error::Plain(error.message));
  detail::Bson ping;
  ping.Int32("ping", 1);
  if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, nullptr, &error)) {
    return core::Fail(core::Error::Plain(error.message));
  }
  return {};
}

// Every write waits for a majority of the replica set: a write acknowledged only by a
// primary that then fails over is rolled back, and for money that is an acknowledged credit
// or debit lost. How long the server waits for the majority is bounded, so a set without
// enough members answers with an error instead of holding the request; such an error does not
// undo the write on the primary (the conditional writes and the outbox let a retry see it).
constexpr std::int32_t kMajorityWaitMs = 5000;

core::Status SetWriteConcern(mongoc_uri_t* uri) {
  detail::WriteConcernPtr concern(mongoc_write_concern_new());
  if (!concern) return core::Fail(core::Error::Plain("cannot build the write concern"));
  mongoc_write_concern_set_wmajority(concern.get(), kMajorityWaitMs);
  mongoc_uri_set_write_concern(uri, concern.get());
  return {};
}

core::Status SetInt(mongoc_uri_t* uri, const char* option, std::size_t value) {
  const auto bounded = static_cast<std::int32_t>(
      std::min<std::size_t>(value, std::numeric_limits<std::int32_t>::max()));
  if (!mongoc_uri_set_option_as_int32(uri, option, bounded)) {
    return core::Fail(core::Error::Plain(fmt::format("cannot set the option {}", option)));
  }
  return {};
}

core::Result<detail::PoolPtr> NewPool(const Configuration& config) {
  auto uri = detail::NewURI(config);
  if (!uri) return core::Fail(uri.error());
  if (auto reachable = Probe(uri->get()); !reachable) return core::Fail(reachable.error());
  for (auto set :
       {SetInt(uri->get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerSelectionTimeoutMs),
        SetInt(uri->get(), MONGOC_URI_CONNECTTIMEOUTMS, config.ConnectTimeoutMS),
        SetInt(uri->get(), MONGOC_URI_SOCKETTIMEOUTMS, config.SocketTimeoutMS),
        SetInt(uri->get(), MONGOC_URI_MAXPOOLSIZE, config.MaxPoolSize),
        SetWriteConcern(uri->get())}) {
    if (!set) return core::Fail(set.error());
  }
  bson_error_t error;
  detail::PoolPtr pool(mongoc_client_pool_new_with_error(uri->get(), &error));
  if (!pool) return core::Fail(core::Error::Plain(error.message));
  if (!mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2)) {
    return core::Fail(core::Error::Plain("cannot select the error reporting of the client"));
  }
  return pool;
}

}  // namespace

core::Result<Database> Connect(const core::Context& ctx, const ConnectDeps& deps) {
  detail::InitDriver();
  const Configuration& config = deps.Configuration;
  const std::string url = ConnectionURL(config);

  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::seconds(1);
  const auto start = Clock::now();
  const auto deadline = start + deps.Timeout;
  auto next_tick = start + kPeriod;

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return core::Fail(core::Error::Plain(
          fmt::format("db connection <{}> failed after {} timeout", url,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(deps.Timeout).count())));
    }
    if (auto err = ctx.Err()) {
      return core::Fail(
          core::Error::Plain(fmt::format("db connection <{}> stopped: {}", url, *err)));
    }
    if (now >= next_tick) {
      // Ticks missed while an attempt ran are dropped, like a ticker does.
      while (next_tick <= now) next_tick += kPeriod;
      auto pool = NewPool(config);
      if (pool) {
        auto state =
            std::make_shared<detail::ClientPool>(std::move(*pool), url, config.MaxPoolSize);
        return Database(std::move(state), config.DatabaseName);
      }
      core::PlainLog(fmt::format("failed to connect to db <{}>: {}", url, pool.error().Text()));
      continue;
    }
    ctx.WaitFor(std::min(next_tick, deadline) - now);
  }
}

}  // namespace customer::storage
