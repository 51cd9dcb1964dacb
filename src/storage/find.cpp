#include "storage/find.h"

#include "storage/detail/driver.h"

namespace customer::storage::detail {

namespace {

Bson OptionsOf(const std::optional<FindOptions>& options) {
  Bson opts;
  if (!options) return opts;
  if (options->Skip) opts.Int64("skip", *options->Skip);
  // A limit of 0 means "no limit" to the server, as it does to the callers.
  if (options->Limit && *options->Limit != 0) opts.Int64("limit", *options->Limit);
  if (!options->Sort.Empty()) opts.Doc("sort", detail::BsonOf(options->Sort));
  if (!options->Projection.Empty()) opts.Doc("projection", detail::BsonOf(options->Projection));
  return opts;
}

Document Wrap(const bson_t* doc) {
  Document out;
  detail::BsonOf(out) = Bson::CopyOf(doc);
  return out;
}

}  // namespace

core::Status FindDocuments(const core::Context& ctx, const RequestSettings& settings,
                           const std::function<core::Status(const Document&)>& sink) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  return FindRaw(ctx, settings.Driver, detail::BsonOf(settings.Filter), OptionsOf(settings.Options),
                 [&sink](const bson_t* doc) { return sink(Wrap(doc)); });
}

core::Result<Document> FindOneDocument(const core::Context& ctx, const RequestSettings& settings) {
  if (!settings.Driver) return core::Fail(core::Error::Tagged(ErrEmptyArgs));
  Bson opts;
  opts.Int64("limit", 1);
  // With several matches the sort decides which one is "the" record.
  if (settings.Options && !settings.Options->Sort.Empty()) {
    opts.Doc("sort", detail::BsonOf(settings.Options->Sort));
  }
  std::optional<Document> found;
  auto status = FindRaw(ctx, settings.Driver, detail::BsonOf(settings.Filter), std::move(opts),
                        [&found](const bson_t* doc) {
                          if (!found) found = Wrap(doc);
                          return core::Status{};
                        });
  if (!status) return core::Fail(status.error());
  if (!found) return core::Fail(NoDocuments());
  return std::move(*found);
}

}  // namespace customer::storage::detail
