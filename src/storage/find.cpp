/*
 * Runs the finds, aggregations and single-record changes behind the templates of the header,
 * translating between Documents and the driver's BSON. Settings become a filter and an options
 * document, the driver-level helpers run the request, and results are wrapped as Documents for a
 * sink or a return value. A missing collection is answered with ErrEmptyArgs before any request is
 * built.
 */
#include "storage/find.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "storage/detail/bson.h"
#include "storage/detail/driver.h"

namespace customer::storage {

namespace detail {

namespace {

// Unset or empty options are left out of the result rather than sent as empty values, so absent
// options give an empty document.
Bson OptionsOf(const std::optional<FindOptions>& options) {
  Bson opts;
  if (!options) return opts;
  if (options->Skip) opts.Int64("skip", *options->Skip);
  // A limit of 0 means "no limit" to the server, as it does to the callers.
  if (options->Limit && *options->Limit != 0) opts.Int64("limit", *options->Limit);
  if (!options->Sort.Empty()) opts.Doc("sort", BsonOf(options->Sort));
  if (!options->Projection.Empty()) opts.Doc("projection", BsonOf(options->Projection));
  return opts;
}

Document Wrap(Bson bson) {
  Document out;
  BsonOf(out) = std::move(bson);
  return out;
}

// Works on a copy, because the result may outlive the callback that received `doc`:
// FindOneDocument keeps it until the read has ended.
Document Wrap(const bson_t* doc) { return Wrap(Bson::CopyOf(doc)); }

// The sort that picks "the" record among several matches, when the settings give one.
const Bson* SortOf(const RequestSettings& settings) {
  if (!settings.Options || settings.Options->Sort.Empty()) return nullptr;
  return &BsonOf(settings.Options->Sort);
}

}  // namespace

core::Status FindDocuments(const core::Context& ctx, const RequestSettings& settings,
                           const DocumentSink& sink) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return FindRaw(ctx, settings.Driver, BsonOf(settings.Filter), OptionsOf(settings.Options),
                 [&sink](const bson_t* doc) { return sink(Wrap(doc)); });
}

core::Result<Document> FindOneDocument(const core::Context& ctx, const RequestSettings& settings) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  // Built afresh instead of through OptionsOf: of the caller's options only the sort is used here,
  // while Skip, Limit and Projection have no effect.
  Bson opts;
  opts.Int64("limit", 1);
  if (const Bson* sort = SortOf(settings)) opts.Doc("sort", *sort);
  std::optional<Document> found;
  auto status = FindRaw(ctx, settings.Driver, BsonOf(settings.Filter), std::move(opts),
                        [&found](const bson_t* doc) {
                          if (!found) found = Wrap(doc);
                          return core::Status{};
                        });
  if (!status) return core::Fail(status.error());
  if (!found) return core::Fail(NoDocuments());
  return std::move(*found);
}

core::Status AggregateDocuments(const core::Context& ctx, const Collection& collection,
                                const boost::json::array& stages, const DocumentSink& sink) {
  if (!collection) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  // A BSON document cannot be a bare array at the top level, so the stages travel as the value of
  // a "pipeline" key.
  auto pipeline = BsonFromJSON(boost::json::object{{"pipeline", stages}});
  if (!pipeline) return core::Fail(pipeline.error());
  return Aggregate(ctx, collection, *pipeline,
                   [&sink](const bson_t* doc) { return sink(Wrap(doc)); });
}

core::Result<Document> ModifyOneDocument(const core::Context& ctx, const RequestSettings& settings,
                                         const Document* update) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  // A null update asks for a delete. The sort decides which record is changed when several match
  // the filter.
  auto doc = FindAndModify(ctx, settings.Driver, BsonOf(settings.Filter),
                           update != nullptr ? &BsonOf(*update) : nullptr, SortOf(settings));
  if (!doc) return core::Fail(doc.error());
  return Wrap(std::move(*doc));
}

}  // namespace detail

core::Result<std::string> InsertOne(const core::Context& ctx, const Collection& collection,
                                    std::string_view id_key, const Document& record) {
  if (!collection) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  bson_oid_t oid;
  // The id is generated on this side, so it is known before the request and can be returned
  // without reading the record back.
  bson_oid_init(&oid, nullptr);
  detail::Bson doc;
  doc.Oid(id_key, oid).Concat(detail::BsonOf(record));
  auto inserted = detail::InsertOne(ctx, collection, doc);
  if (!inserted) return core::Fail(inserted.error());
  return detail::ObjectIDHex(oid);
}

core::Result<std::int64_t> Count(const core::Context& ctx, const Collection& collection,
                                 const Document& filter) {
  if (!collection) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return detail::CountDocuments(ctx, collection, detail::BsonOf(filter));
}

}  // namespace customer::storage
