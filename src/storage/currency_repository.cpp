/*
 * Finds, updates and inserts currency lists in one MongoDB collection. Finding and replacing both
 * select by LiveFilter, so a soft-deleted list is invisible to them. A failed operation is logged
 * and returned wrapped in a new error: for the two that address an existing list the kind comes
 * from the cause, while a failed insert is always ErrInternalError.
 */
#include "storage/currency_repository.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "models/fields.h"
#include "storage/codecs.h"
#include "storage/detail/common.h"
#include "storage/errors.h"
#include "storage/find.h"
#include "storage/mongo.h"
#include "storage/query_shapes.h"

namespace customer::storage {

namespace {

namespace fields = models::fields;
// Both the find and the replace query use this shape, through LiveFilter.
const QueryShape kLiveList{kCurrencyListsCollection,
                           "the live currency list of a name",
                           {fields::CurrencyList::Name, fields::CurrencyList::IsDeleted},
                           {},
                           {}};

const QueryShape* const kCurrencyQueries[] = {&kLiveList};

// Sets both fields that kLiveList declares; the name alone would also match deleted lists.
Document LiveFilter(std::string_view name) {
  ShapeFilter filter(kLiveList);
  filter.Eq(fields::CurrencyList::Name, name).Eq(fields::CurrencyList::IsDeleted, false);
  return filter.Build();
}

}  // namespace

std::span<const QueryShape* const> CurrencyQueries() { return kCurrencyQueries; }

MongoCurrencyRepository::MongoCurrencyRepository(CurrencyRepositoryDeps deps)
    : logger_(std::move(deps.Logger)), mongo_(std::move(deps.MongoDB)) {
  // Checked on the members, since deps has been moved from by now.
  detail::RequireDeps(logger_, mongo_, "NewCurrencyRepository");
}

std::shared_ptr<CurrencyRepository> NewCurrencyRepository(CurrencyRepositoryDeps deps) {
  return std::make_shared<MongoCurrencyRepository>(std::move(deps));
}

core::Result<models::CurrencyList> MongoCurrencyRepository::FindCurrenciesList(
    const core::Context& ctx, std::string_view name) {
  RequestSettings settings{mongo_, std::nullopt, LiveFilter(name)};
  auto list = FindOne<models::CurrencyList>(ctx, settings);
  if (!list) {
    logger_->Error("failed to find list on <FindCurrenciesList> of <CurrencyRepository>",
                   {core::TextField("name", name), core::ErrorField(list.error())});
    // KindOfSingle picks the error kind from the cause, so the caller can act on the kind while
    // the cause stays attached.
    return core::Fail(core::Error::New(
        fmt::format("failed to find list with <{}> on <FindCurrenciesList> of <CurrencyRepository>",
                    name),
        list.error(), detail::KindOfSingle(list.error())));
  }
  return list;
}

core::Result<models::CurrencyList> MongoCurrencyRepository::ReplaceCurrencies(
    const core::Context& ctx, const models::CurrencyList& list) {
  // Only the codes and the update time are written. The name in the passed list selects the
  // document, and its other fields are ignored.
  Document set;
  set.Append(fields::CurrencyList::UpdatedAt, models::Now())
      .Append(fields::CurrencyList::Currencies, list.Currencies);
  Document update;
  update.Append("$set", set);
  // No options are passed, so no upsert is requested and a name without a live list ends in the
  // error branch.
  auto result = FindOneAndUpdate<models::CurrencyList>(
      ctx, RequestSettings{mongo_, std::nullopt, LiveFilter(list.Name)}, update);
  if (!result) {
    logger_->Error(
        "failed to insert currencies on <InsertCurrenciesToList> of <CurrencyRepository>",
        {core::TextField("name", list.Name), core::ErrorField(result.error())});
    return core::Fail(core::Error::New(
        fmt::format(
            "failed to insert currencies <{}> on <InsertCurrenciesToList> of <CurrencyRepository>",
            list.Name),
        result.error(), detail::KindOfSingle(result.error())));
  }
  return result;
}

core::Result<models::CurrencyList> MongoCurrencyRepository::Insert(const core::Context& ctx,
                                                                   models::CurrencyList list) {
  // Runs before Encode, so the stored list and the returned one have the same sanitized content.
  models::Sanitize(list);
  auto inserted = InsertOne(ctx, mongo_, fields::CurrencyList::ID, Encode(list));
  if (!inserted) {
    constexpr const char* kMessage =
        "failed to insert currency list on <Insert> of <CurrencyRepository>";
    logger_->Error(kMessage,
                   {{"list", boost::json::value_from(list)}, core::ErrorField(inserted.error())});
    return core::Fail(core::Error::New(kMessage, inserted.error(), core::ErrInternalError));
  }
  // The list is this function's own copy; it takes the id reported by the insert and is returned
  // without a second read.
  list.ID = std::move(*inserted);
  return list;
}

}  // namespace customer::storage
