#pragma once

#include <mongoc/mongoc.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/shared_mutex.h"
#include "storage/detail/bson.h"

// bson_t carries an alignment attribute that templates drop; the pointers stay correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace customer::storage {
class Collection;
struct Configuration;
}  // namespace customer::storage

namespace customer::storage::detail {

struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const noexcept { mongoc_client_pool_destroy(p); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* client) const noexcept { mongoc_client_destroy(client); }
};
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const noexcept { mongoc_database_destroy(d); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
struct FindAndModifyOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const noexcept {
    mongoc_find_and_modify_opts_destroy(o);
  }
};

struct WriteConcernDeleter {
  void operator()(mongoc_write_concern_t* w) const noexcept { mongoc_write_concern_destroy(w); }
};

using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using WriteConcernPtr = std::unique_ptr<mongoc_write_concern_t, WriteConcernDeleter>;
using FindAndModifyOptsPtr =
    std::unique_ptr<mongoc_find_and_modify_opts_t, FindAndModifyOptsDeleter>;

// The driver's address for `config`: the printable URL of ConnectionURL and, when a user is
// set, the credentials with the configured SCRAM mechanism. A mechanism other than
// SCRAM-SHA-1 or SCRAM-SHA-256 is refused.
[[nodiscard]] core::Result<UriPtr> NewURI(const Configuration& config);

// The clients of one connected database. Operations hold the lock shared while they use a
// client; Disconnect takes it exclusively, so the pool is never destroyed under a borrower.
struct ClientPool {
  ClientPool(PoolPtr pool_in, std::string url_in, std::size_t max_size_in)
      : pool(std::move(pool_in)), url(std::move(url_in)), max_size(max_size_in) {}

  core::SharedMutex mutex;
  // Empty once disconnected.
  PoolPtr pool GUARDED_BY(mutex);
  std::string url;
  // The size the pool was opened with, for messages.
  std::size_t max_size = 0;
  // Signalled whenever a client goes back, so a borrower waiting for one takes it at once.
  std::mutex returned_mutex;
  std::condition_variable returned;
};

// Initialises the C driver once per process.
void InitDriver();

// A client borrowed from the pool for one operation; returned when the lease ends.
class Lease {
 public:
  // Waits for a free client at most until the context ends (its deadline, a hang-up), and
  // at most kMaxPoolWait when it has no deadline; never blocks for good on a pool whose
  // clients are all borrowed.
  static core::Result<Lease> Acquire(const core::Context& ctx,
                                     const std::shared_ptr<ClientPool>& pool);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  [[nodiscard]] mongoc_client_t* client() const { return client_; }

 private:
  Lease(std::shared_ptr<ClientPool> pool, std::shared_lock<core::SharedMutex> lock,
        mongoc_client_t* client);

  std::shared_ptr<ClientPool> pool_;
  std::shared_lock<core::SharedMutex> lock_;
  mongoc_client_t* client_;
};

// A collection handle on a borrowed client. The handle is released before the client.
class CollectionLease {
 public:
  static core::Result<CollectionLease> Acquire(const core::Context& ctx,
                                               const Collection& collection);
  [[nodiscard]] mongoc_collection_t* get() const { return collection_.get(); }

 private:
  CollectionLease(Lease lease, CollectionPtr collection)
      : lease_(std::move(lease)), collection_(std::move(collection)) {}
  Lease lease_;
  CollectionPtr collection_;
};

// The longest a borrower without a deadline waits for a free client.
inline constexpr std::chrono::seconds kMaxPoolWait{30};
// The text of the failure when no client came free in time.
inline constexpr std::string_view kPoolExhausted =
    "no database connection came free before the request's deadline";

// The driver's error as an Error, tagged by its class (network, timeout, duplicate key).
core::Error DriverError(const bson_error_t& error);
// The client's answer when a single-document operation matched nothing.
core::Error NoDocuments();
// Fails when the context has already ended.
core::Status CheckContext(const core::Context& ctx);
// Passes the context's remaining time to the server as maxTimeMS.
void AppendMaxTime(Bson& opts, const core::Context& ctx);

using RawSink = std::function<core::Status(const bson_t* doc)>;

// A find with `opts` (skip, limit, sort, projection); each document goes to `sink`.
core::Status FindRaw(const core::Context& ctx, const Collection& collection, const Bson& filter,
                     Bson opts, const RawSink& sink);
// An aggregation; each result document goes to `sink`.
core::Status Aggregate(const core::Context& ctx, const Collection& collection, const Bson& pipeline,
                       const RawSink& sink);
core::Status InsertOne(const core::Context& ctx, const Collection& collection, const Bson& doc);
core::Result<std::int64_t> CountDocuments(const core::Context& ctx, const Collection& collection,
                                          const Bson& filter);
// A find-one-and-update returning the document after the update, or (without `update`) a
// find-one-and-delete returning the deleted document; NoDocuments when nothing matched.
// With `sort`, the first matching document in that order is the one changed.
core::Result<Bson> FindAndModify(const core::Context& ctx, const Collection& collection,
                                 const Bson& query, const Bson* update, const Bson* sort = nullptr);
// A command on the collection's database.
core::Result<Bson> RunCommand(const core::Context& ctx, const Collection& collection,
                              const Bson& command);

}  // namespace customer::storage::detail

#pragma GCC diagnostic pop
