/*
 * Runs the stores' database operations on the MongoDB C driver. Each operation checks its context
 * and its BSON arguments, borrows a pooled client through a lease, makes the call and turns a
 * driver failure into an Error the callers can tell apart. The lease holds the pool's mutex shared
 * until it ends, and wakes one waiting borrower after giving its client back. Finds and
 * aggregations stream documents from a cursor into the caller's sink; the others return a count, a
 * document or a bare status.
 */
#include "storage/detail/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/logger.h"
#include "storage/errors.h"
#include "storage/mongo.h"

namespace customer::storage::detail {

namespace {

// Server error codes the callers tell apart.
constexpr std::uint32_t kMaxTimeMSExpired = 50;
constexpr std::uint32_t kDuplicateKey = 11000;
constexpr std::uint32_t kDuplicateKeyLegacy = 11001;
// Refusals of a write that met another one in flight: the server rolled it back whole.
constexpr std::uint32_t kWriteConflict = 112;
// PostgreSQL's "deadlock detected" (SQLSTATE 40P01, six bits a character) as a server built on
// it reports it for a write it aborted.
constexpr std::uint32_t kDeadlockDetected = 16908292;

// Driver levels grow as severity falls (error 0, critical 1, warning 2, message 3), so a level
// above warning is the less serious one.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver's own chatter (debug, info) stays out; warnings and worse explain failures.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  core::PlainLog(std::string(domain) + ": " + message);
}

}  // namespace

// Must run before any other driver call. Concurrent callers wait in call_once until the first has
// finished, so none goes on with a half-initialised driver.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DriverLog, nullptr);
  });
}

core::Result<Lease> Lease::Acquire(const core::Context& ctx,
                                   const std::shared_ptr<ClientPool>& pool) {
  if (!pool) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  // Taken before pool->pool is read, since a disconnect empties that pointer under the exclusive
  // lock.
  std::shared_lock lock(pool->mutex);
  // The lock moves into the lease, which the analysis does not follow.
  pool->mutex.AssertReaderHeld();
  if (!pool->pool) return core::Fail(core::Error::Tagged(ErrNotSent, "client is disconnected"));
  // The driver's own pop blocks until a client is returned, however long that takes; a
  // request must give up at its deadline instead, so the wait is ours: try, and sleep until
  // a client is returned or the time is up. A hang-up ends the wait too, within a slice.
  using Clock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // The earlier limit wins: a context with 5 s left waits up to 5 s, one with 2 minutes left or no
  // deadline waits 30 s.
  const auto deadline =
      std::min(ctx.Deadline().value_or(Clock::time_point::max()), Clock::now() + kMaxPoolWait);
  std::unique_lock wait_lock(pool->returned_mutex);
  for (;;) {
    // Under returned_mutex: a client pushed back after this try signals only once the waiter
    // sleeps, so no return is missed.
    if (mongoc_client_t* client = mongoc_client_pool_try_pop(pool->pool.get())) {
      return Lease(pool, std::move(lock), client);
    }
    // An expired deadline is left to the time check below, which reports ErrTimeout. Any other end
    // of the context is ErrNotSent, because no command has gone out yet.
    if (auto err = ctx.Err(); err && *err != core::kDeadlineExceeded) {
      return core::Fail(
          core::Error::Tagged(ErrNotSent, fmt::format("{}: {}", kPoolExhausted, *err)));
    }
    const auto now = Clock::now();
    // Checked after the try, so a client that is free is still handed out when the time has just
    // run out.
    if (now >= deadline) {
      return core::Fail(core::Error::Tagged(
          ErrTimeout, fmt::format("{} (all {} in use)", kPoolExhausted, pool->max_size)));
    }
    // Sleeping releases returned_mutex, which lets a returning lease signal. With 250 ms left and
    // no signal, the waits end at about 100, 200 and 250 ms. An early wake-up only costs another
    // try.
    pool->returned.wait_until(wait_lock, std::min(deadline, now + kSlice));
  }
}

Lease::Lease(std::shared_ptr<ClientPool> pool, std::shared_lock<core::SharedMutex> lock,
             mongoc_client_t* client)
    : pool_(std::move(pool)), lock_(std::move(lock)), client_(client) {}

// Clearing the source's client leaves exactly one lease that pushes it back; the destructor of the
// emptied one returns at once.
Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      lock_(std::move(other.lock_)),
      client_(std::exchange(other.client_, nullptr)) {}

// The members go in reverse order after this body: lock_ is released before pool_ drops its
// reference, as the mutex lives inside the ClientPool.
Lease::~Lease() {
  if (client_ == nullptr) return;
  // Held through lock_ since Acquire.
  pool_->mutex.AssertReaderHeld();
  // The push comes before the signal, so the woken borrower finds a client to try for. Passing
  // through returned_mutex in between waits out a borrower that has tried in vain but is not
  // asleep yet.
  mongoc_client_pool_push(pool_->pool.get(), client_);
  { const std::lock_guard sync(pool_->returned_mutex); }
  pool_->returned.notify_one();
}

core::Result<CollectionLease> CollectionLease::Acquire(const core::Context& ctx,
                                                       const Collection& collection) {
  auto lease = Lease::Acquire(ctx, collection.Pool());
  if (!lease) return core::Fail(lease.error());
  CollectionPtr handle(mongoc_client_get_collection(
      lease->client(), collection.DatabaseName().c_str(), collection.Name().c_str()));
  // Returning here ends the local lease, which gives the client back.
  if (!handle) return core::Fail(core::Error::Plain("cannot open collection " + collection.Name()));
  return CollectionLease(std::move(*lease), std::move(handle));
}

// The transport domains are tested before the codes, so a number such as 50 from one of them is
// not taken for a server timeout. A failure that fits no class stays untagged, with its text kept.
core::Error DriverError(const bson_error_t& error) {
  std::string text = error.message;
  if (text.empty()) text = "unknown database error";
  // No server selected means the command was never sent; a broken stream may have carried it.
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION) {
    return core::Error::Tagged(ErrNotSent, std::move(text));
  }
  if (error.domain == MONGOC_ERROR_STREAM) return core::Error::Tagged(ErrNetwork, std::move(text));
  if (error.code == kMaxTimeMSExpired) return core::Error::Tagged(ErrTimeout, std::move(text));
  if (error.code == kDuplicateKey || error.code == kDuplicateKeyLegacy) {
    return core::Error::Tagged(ErrDuplicateKey, std::move(text));
  }
  if (error.domain == MONGOC_ERROR_SERVER &&
      (error.code == kWriteConflict || error.code == kDeadlockDetected)) {
    return core::Error::Tagged(ErrWriteConflict, std::move(text));
  }
  return core::Error::Plain(std::move(text));
}

core::Error NoDocuments() { return core::Error::Tagged(ErrNoDocuments); }

core::Status CheckContext(const core::Context& ctx) {
  auto err = ctx.Err();
  if (!err) return {};
  // Only an expired deadline is tagged; another end, such as a hang-up, gives a plain error with
  // the context's own text.
  if (*err == core::kDeadlineExceeded) return core::Fail(core::Error::Tagged(ErrTimeout, *err));
  return core::Fail(core::Error::Plain(*err));
}

void AppendMaxTime(Bson& opts, const core::Context& ctx) {
  auto remaining = ctx.Remaining();
  // Without a remaining time no field is added, and the server gets no limit from here.
  if (!remaining) return;
  // 0 would mean "no limit" to the server; a context that is not over yet has at least 1 ms.
  const std::int64_t ms = std::max<std::int64_t>(1, remaining->count());
  opts.Int64("maxTimeMS", ms);
}

namespace {

// The document passed to the sink belongs to the cursor and is valid only until the next step, so
// a sink that keeps data must copy it.
core::Status Drain(mongoc_cursor_t* cursor, const RawSink& sink) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    auto status = sink(doc);
    // A failing sink ends the read, and its status reaches the caller unchanged.
    if (!status) return status;
  }
  bson_error_t error;
  // The cursor's next call returns false both at the end and on a failure; only this check tells
  // them apart. The sink may already have received documents by then.
  if (mongoc_cursor_error(cursor, &error)) return core::Fail(DriverError(error));
  return {};
}

// A reply document that the driver initialises; always destroyed, also after a failure.
struct Reply {
  bson_t doc;
  Reply() { bson_init(&doc); }
  ~Reply() { bson_destroy(&doc); }
  // A member-wise copy would share the bson_t's buffer, and both destructors would release it.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
};

core::Error Unencodable() {
  return core::Error::Plain("document exceeds the maximum size of a stored document");
}

}  // namespace

core::Status FindRaw(const core::Context& ctx, const Collection& collection, const Bson& filter,
                     Bson opts, const RawSink& sink) {
  if (auto ok = CheckContext(ctx); !ok) return ok;
  // Checked before a client is borrowed, so a bad document never waits for the pool.
  if (!filter.Ok() || !opts.Ok()) return core::Fail(Unencodable());
  auto coll = CollectionLease::Acquire(ctx, collection);
  if (!coll) return core::Fail(coll.error());
  // Appended after the borrowing, because the wait uses up time: with 1000 ms at the start and 400
  // ms spent waiting, the server gets about 600. opts is taken by value so that it can be extended
  // here.
  AppendMaxTime(opts, ctx);
  // A failed find shows up as a cursor error in Drain. The cursor is declared after coll, so it is
  // destroyed while the client is still borrowed.
  CursorPtr cursor(
      mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
  return Drain(cursor.get(), sink);
}

core::Status Aggregate(const core::Context& ctx, const Collection& collection, const Bson& pipeline,
                       const RawSink& sink) {
  if (auto ok = CheckContext(ctx); !ok) return ok;
  if (!pipeline.Ok()) return core::Fail(Unencodable());
  auto coll = CollectionLease::Acquire(ctx, collection);
  if (!coll) return core::Fail(coll.error());
  Bson opts;
  AppendMaxTime(opts, ctx);
  CursorPtr cursor(mongoc_collection_aggregate(coll->get(), MONGOC_QUERY_NONE, pipeline.get(),
                                               opts.get(), nullptr));
  return Drain(cursor.get(), sink);
}

core::Status InsertOne(const core::Context& ctx, const Collection& collection, const Bson& doc) {
  if (auto ok = CheckContext(ctx); !ok) return ok;
  if (!doc.Ok()) return core::Fail(Unencodable());
  auto coll = CollectionLease::Acquire(ctx, collection);
  if (!coll) return core::Fail(coll.error());
  bson_error_t error;
  Reply reply;
  // No options are passed, so the context bounds the wait for a client but puts no maxTimeMS on
  // the insert.
  if (!mongoc_collection_insert_one(coll->get(), doc.get(), nullptr, &reply.doc, &error)) {
    return core::Fail(DriverError(error));
  }
  return {};
}

core::Result<std::int64_t> CountDocuments(const core::Context& ctx, const Collection& collection,
                                          const Bson& filter) {
  if (auto ok = CheckContext(ctx); !ok) return core::Fail(ok.error());
  if (!filter.Ok()) return core::Fail(Unencodable());
  auto coll = CollectionLease::Acquire(ctx, collection);
  if (!coll) return core::Fail(coll.error());
  Bson opts;
  AppendMaxTime(opts, ctx);
  bson_error_t error;
  const std::int64_t count = mongoc_collection_count_documents(
      coll->get(), filter.get(), opts.get(), nullptr, nullptr, &error);
  // The driver reports a failure as -1; 0 is a valid count.
  if (count < 0) return core::Fail(DriverError(error));
  return count;
}

core::Result<Bson> FindAndModify(const core::Context& ctx, const Collection& collection,
                                 const Bson& query, const Bson* update, const Bson* sort) {
  if (auto ok = CheckContext(ctx); !ok) return core::Fail(ok.error());
  if (!query.Ok() || (update != nullptr && !update->Ok()) || (sort != nullptr && !sort->Ok())) {
    return core::Fail(Unencodable());
  }
  auto coll = CollectionLease::Acquire(ctx, collection);
  if (!coll) return core::Fail(coll.error());
  FindAndModifyOptsPtr opts(mongoc_find_and_modify_opts_new());
  bool configured = true;
  // A null update means deletion, so a caller must not pass null for "nothing to change".
  if (update != nullptr) {
    // Without RETURN_NEW the server would answer with the document as it was before the update.
    configured =
        mongoc_find_and_modify_opts_set_update(opts.get(), update->get()) &&
        mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW);
  } else {
    configured = mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_REMOVE);
  }
  if (sort != nullptr)
    configured = configured && mongoc_find_and_modify_opts_set_sort(opts.get(), sort->get());
  Bson extra;
  AppendMaxTime(extra, ctx);
  // Empty when the context has no remaining time to pass on.
  if (!bson_empty(extra.get())) {
    configured = configured && mongoc_find_and_modify_opts_append(opts.get(), extra.get());
  }
  if (!configured) return core::Fail(core::Error::Plain("cannot build find-and-modify options"));
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_find_and_modify_with_opts(coll->get(), query.get(), opts.get(), &reply.doc,
                                                   &error)) {
    return core::Fail(DriverError(error));
  }
  bson_iter_t it;
  // A query that matches nothing is no driver error: the call succeeds and "value" holds no
  // document.
  if (!bson_iter_init_find(&it, &reply.doc, "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return core::Fail(NoDocuments());
  }
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  // data points into the reply, which is destroyed on return, so the document is copied out. The
  // result is null when the bytes don't form a document of that length.
  BsonPtr value(bson_new_from_data(data, length));
  if (!value) return core::Fail(core::Error::Plain("malformed document in the server's reply"));
  return Bson(std::move(value));
}

// Uses only the collection's pool and database name. The command itself must name the collection
// it concerns, and carry maxTimeMS if the server is to limit it.
core::Result<Bson> RunCommand(const core::Context& ctx, const Collection& collection,
                              const Bson& command) {
  if (auto ok = CheckContext(ctx); !ok) return core::Fail(ok.error());
  if (!command.Ok()) return core::Fail(Unencodable());
  auto lease = Lease::Acquire(ctx, collection.Pool());
  if (!lease) return core::Fail(lease.error());
  Reply reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(lease->client(), collection.DatabaseName().c_str(),
                                    command.get(), nullptr, &reply.doc, &error)) {
    return core::Fail(DriverError(error));
  }
  // Copied because reply is destroyed when this returns.
  return Bson::CopyOf(&reply.doc);
}

}  // namespace customer::storage::detail
