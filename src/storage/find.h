#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/codecs.h"
#include "storage/document.h"
#include "storage/errors.h"
#include "storage/mongo.h"

// Every read and write the repositories make: records go in and come out through the codecs,
// filters and updates are Documents, pipelines JSON, and no driver type crosses this header.
namespace customer::storage {

struct FindOptions {
  std::optional<std::int64_t> Skip;
  std::optional<std::int64_t> Limit;
  Document Sort;
  // Keys to return; empty returns whole documents.
  Document Projection;
};

// What a query reads or changes: the collection, the options (single-record operations use
// only the sort, which picks the record when several match) and the filter.
struct RequestSettings {
  Collection Driver;
  std::optional<FindOptions> Options;
  Document Filter;
};

// Tells a caller of a streamed read whether it stopped on a record that failed to decode
// rather than on the server or the cursor.
struct ReadState {
  bool DecodeFailed = false;
};

namespace detail {
using DocumentSink = std::function<core::Status(const Document&)>;
// Runs the find and hands each document to `sink` until it fails or the cursor ends.
core::Status FindDocuments(const core::Context& ctx, const RequestSettings& settings,
                           const DocumentSink& sink);
// Runs a find limited to one document; ErrNoDocuments when nothing matched.
core::Result<Document> FindOneDocument(const core::Context& ctx, const RequestSettings& settings);
// Runs the stages as one aggregation and hands each result document to `sink`.
core::Status AggregateDocuments(const core::Context& ctx, const Collection& collection,
                                const boost::json::array& stages, const DocumentSink& sink);
// Updates (or, without `update`, deletes) the first record the settings select and returns it
// as it is afterwards (or as it was); ErrNoDocuments when nothing matched.
core::Result<Document> ModifyOneDocument(const core::Context& ctx, const RequestSettings& settings,
                                         const Document* update);

// Decodes each document before handing the record on; a failed decode is marked in `state`.
template <typename T, typename Sink>
DocumentSink Decoding(Sink& sink, ReadState* state) {
  return [&sink, state](const Document& doc) -> core::Status {
    T record{};
    auto decoded = Decode(doc, record);
    if (!decoded) {
      if (state != nullptr) state->DecodeFailed = true;
      return decoded;
    }
    return sink(std::move(record));
  };
}

template <typename T>
core::Result<T> Decoded(core::Result<Document> doc) {
  if (!doc) return core::Fail(doc.error());
  T record{};
  auto decoded = Decode(*doc, record);
  if (!decoded) return core::Fail(decoded.error());
  return record;
}
}  // namespace detail

// Hands each matching record, decoded, to `sink` (a callable taking T and returning
// core::Status) until it fails or the records end. A record that fails to decode stops the read.
template <typename T, typename Sink>
[[nodiscard]] core::Status FindEach(const core::Context& ctx, const RequestSettings& settings,
                                    Sink&& sink, ReadState* state = nullptr) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return detail::FindDocuments(ctx, settings, detail::Decoding<T>(sink, state));
}

// Every matching record; an empty list (no error) when nothing matched. A record that fails
// to decode fails the whole read.
template <typename T>
[[nodiscard]] core::Result<std::vector<T>> Find(const core::Context& ctx,
                                                const RequestSettings& settings) {
  std::vector<T> records;
  auto status = FindEach<T>(ctx, settings, [&records](T record) {
    records.push_back(std::move(record));
    return core::Status{};
  });
  if (!status) return core::Fail(status.error());
  return records;
}

// The first matching record; the client's ErrNoDocuments error when nothing matched.
template <typename T>
[[nodiscard]] core::Result<T> FindOne(const core::Context& ctx, const RequestSettings& settings) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return detail::Decoded<T>(detail::FindOneDocument(ctx, settings));
}

// Applies `update` to the first matching record (in the settings' sort order) and returns the
// record as it is after the update; ErrNoDocuments when nothing matched.
template <typename T>
[[nodiscard]] core::Result<T> FindOneAndUpdate(const core::Context& ctx,
                                               const RequestSettings& settings,
                                               const Document& update) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return detail::Decoded<T>(detail::ModifyOneDocument(ctx, settings, &update));
}

// Deletes the first matching record (in the settings' sort order) and returns it as it was;
// ErrNoDocuments when nothing matched.
template <typename T>
[[nodiscard]] core::Result<T> FindOneAndDelete(const core::Context& ctx,
                                               const RequestSettings& settings) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return detail::Decoded<T>(detail::ModifyOneDocument(ctx, settings, nullptr));
}

// Stores `record` under a new object id written first under `id_key`; returns the id's 24
// hexadecimal digits.
[[nodiscard]] core::Result<std::string> InsertOne(const core::Context& ctx,
                                                  const Collection& collection,
                                                  std::string_view id_key, const Document& record);

// The number of records matching `filter`.
[[nodiscard]] core::Result<std::int64_t> Count(const core::Context& ctx,
                                               const Collection& collection,
                                               const Document& filter);

// Runs the stages as one aggregation and hands each result, decoded, to `sink` (a callable
// taking T and returning core::Status) until it fails or the results end. The stages are
// written as JSON, extended JSON for dates ({"$date": ...}), so they read as the server will
// run them.
template <typename T, typename Sink>
[[nodiscard]] core::Status AggregateEach(const core::Context& ctx, const Collection& collection,
                                         const boost::json::array& stages, Sink&& sink,
                                         ReadState* state = nullptr) {
  if (!collection) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return detail::AggregateDocuments(ctx, collection, stages, detail::Decoding<T>(sink, state));
}

}  // namespace customer::storage
