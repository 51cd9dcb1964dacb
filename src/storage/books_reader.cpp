/*
 * Reads accounts and their users' purchase and top-up records for the books audit, without
 * writing. Every account read, paged or single, uses the projection of AccountProjection and
 * passes through ReadAccount, which turns a document it cannot decode into a BookAccount with a
 * reason instead of an error. Money records come from the histories collection in two reads, one
 * per kind, and stream to the caller's sink. A query starts from one of the shapes below, which
 * BooksQueries also exposes as a list.
 */
#include "storage/books_reader.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "models/fields.h"
#include "storage/detail/account_codec.h"
#include "storage/detail/bson.h"
#include "storage/detail/common.h"
#include "storage/detail/history_codec.h"
#include "storage/detail/outbox_codec.h"
#include "storage/errors.h"
#include "storage/find.h"
#include "storage/query_shapes.h"

namespace customer::storage {

namespace {

namespace fields = models::fields;

// The walk over every account, soft-deleted ones included, in id order; the page's lower
// bound is on the same key the index is walked by, so it narrows the walk itself.
const QueryShape kAccountsInIDOrder{
    kAccountsCollection, "every account in id order", {}, {{fields::Account::ID, 1}}, {}};
// Filters by id alone, so a soft-deleted account is found too.
const QueryShape kAuditedAccountByID{
    kAccountsCollection, "an audited account by its id", {fields::Account::ID}, {}, {}};
// The id breaks ties between equal creation times, so repeated reads pick the same account.
const QueryShape kAuditedLiveAccount{kAccountsCollection,
                                     "the audited live account of a user, oldest first",
                                     {fields::Account::UserID, fields::Account::IsDeleted},
                                     {{fields::Account::CreatedAt, 1}, {fields::Account::ID, 1}},
                                     {}};
// The purchases, then the top-ups, of the users of one page.
const QueryShape kMoneyRecords{kHistoriesCollection,
                               "purchase or top-up records of some users",
                               {fields::History::UserID, fields::History::Type},
                               {},
                               {}};

// What BooksQueries returns; a shape added above is exposed only once it is listed here too.
const QueryShape* const kBooksQueries[] = {&kAccountsInIDOrder, &kAuditedAccountByID,
                                           &kAuditedLiveAccount, &kMoneyRecords};

// Gives an ObjectId as 24 hex digits (the buffer's 25th char is the terminator) and a string id as
// it stands. A missing id or one of another type gives an empty string. EachMoneyRecord uses this
// on history documents as well.
std::string IDOf(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, fields::Account::ID)) return {};
  if (BSON_ITER_HOLDS_OID(&it)) {
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    return hex;
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return {};
}

// Decodes in three steps: account, outbox, parked entries. The first failure puts its text in
// Unreadable and returns early, so whatever was filled before it stays in the result; check
// Unreadable before using the other fields. The id is read first so that a failed decode still
// names its document.
BookAccount ReadAccount(const Document& doc) {
  const bson_t* raw = detail::BsonOf(doc).get();
  BookAccount book;
  book.ID = IDOf(raw);
  if (auto decoded = detail::DecodeAccount(raw, book.Account); !decoded) {
    book.Unreadable = decoded.error().Text();
    return book;
  }
  std::vector<OutboxEntry> entries;
  if (auto decoded = detail::DecodeOutbox(raw, entries); !decoded) {
    book.Unreadable = decoded.error().Text();
    return book;
  }
  for (auto& entry : entries)
    book.Outbox.push_back({.Entry = std::move(entry), .ParkedReason = {}});
  // A parked act still owes its records; it is set aside, not late.
  std::vector<ParkedOutboxEntry> parked;
  if (auto decoded = detail::DecodeParked(raw, parked); !decoded) {
    book.Unreadable = decoded.error().Text();
    return book;
  }
  for (auto& p : parked) {
    // An empty ParkedReason means the act is still worked on, so a parked entry stored without a
    // reason gets the text "parked" to keep the two apart.
    book.Outbox.push_back({.Entry = std::move(p.Entry),
                           .ParkedReason = p.Reason.empty() ? std::string("parked") : p.Reason});
  }
  return book;
}

// The id is not listed because MongoDB returns it unless told otherwise. A stored field that
// ReadAccount newly depends on must be added here, or it will look absent in every document.
FindOptions AccountProjection() {
  // Everything the books need and nothing else: the cart and the credited list may be long.
  FindOptions options;
  for (const char* key :
       {fields::Account::UserID, fields::Account::Wallet, fields::Account::IsDeleted,
        fields::Account::CreatedAt, fields::Account::UpdatedAt, fields::Account::DeletedAt}) {
    options.Projection.Append(key, std::int32_t{1});
  }
  options.Projection.Append(detail::kOutbox, std::int32_t{1})
      .Append(detail::kOutboxLeases, std::int32_t{1})
      .Append(detail::kOutboxParked, std::int32_t{1});
  return options;
}

// Finds one account for AccountByID and LiveAccount. No match becomes ErrNotFound, while any other
// failure is passed on unchanged and unlogged. A document that was found but cannot be decoded is
// still a success, with Unreadable set.
core::Result<BookAccount> OneAccount(const core::Context& ctx, const Collection& collection,
                                     Document filter, Document sort) {
  auto options = AccountProjection();
  options.Sort = std::move(sort);
  auto found = FindOne<Document>(ctx, RequestSettings{collection, options, std::move(filter)});
  if (!found) {
    if (found.error().Is(ErrNoDocuments)) {
      return core::Fail(core::Error::New("account not found", found.error(), core::ErrNotFound));
    }
    return core::Fail(found.error());
  }
  return ReadAccount(*found);
}

}  // namespace

std::span<const QueryShape* const> BooksQueries() { return kBooksQueries; }

MongoBooksReader::MongoBooksReader(BooksReaderDeps deps)
    : logger_(std::move(deps.Logger)),
      accounts_(std::move(deps.Accounts)),
      histories_(std::move(deps.Histories)) {
  // The checks look at the members because deps has already been moved from.
  detail::RequireDeps(logger_, accounts_, "NewBooksReader");
  detail::RequireDeps(logger_, histories_, "NewBooksReader");
}

std::shared_ptr<BooksReader> NewBooksReader(BooksReaderDeps deps) {
  return std::make_shared<MongoBooksReader>(std::move(deps));
}

// To walk all accounts, pass the ID of the last account of one page as after_id of the next: after
// a page ending in id A, the filter becomes id $gt A, so A is not repeated. Accounts inserted or
// deleted between calls do not shift the pages, as they would with a skip count.
core::Result<std::vector<BookAccount>> MongoBooksReader::AccountsAfter(const core::Context& ctx,
                                                                       std::string_view after_id,
                                                                       std::int64_t limit) {
  constexpr const char* kMessage = "failed to read accounts on <AccountsAfter> of <BooksReader>";
  ShapeFilter filter(kAccountsInIDOrder);
  if (!after_id.empty()) {
    Document after;
    // A malformed bound is refused before any query runs, as ErrInvalidArgs; AccountByID answers a
    // malformed id with ErrNotFound instead.
    if (!after.AppendObjectID("$gt", after_id)) {
      return core::Fail(fmt::format("{}: <{}> is not an account id", kMessage, after_id),
                        core::ErrInvalidArgs);
    }
    filter.Also(fields::Account::ID, after);
  }
  auto options = AccountProjection();
  options.Sort = SortOf(kAccountsInIDOrder);
  // MongoDB takes a limit of 0 as no limit at all, so 0 and negative values become 1: 50 stays 50,
  // while 0 and -5 both read one account.
  options.Limit = limit > 0 ? limit : 1;
  std::vector<BookAccount> page;
  auto status = FindEach<Document>(ctx, RequestSettings{accounts_, options, filter.Build()},
                                   [&page](Document doc) -> core::Status {
                                     // An unreadable document takes a place in the page like any
                                     // other, so it counts towards the limit.
                                     page.push_back(ReadAccount(doc));
                                     return {};
                                   });
  // A failure midway drops the accounts gathered so far; the caller gets a full page or an error.
  if (!status) {
    logger_->Error(kMessage, {core::ErrorField(status.error())});
    return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
  }
  return page;
}

core::Result<BookAccount> MongoBooksReader::AccountByID(const core::Context& ctx,
                                                        std::string_view account_id) {
  ShapeFilter filter(kAuditedAccountByID);
  // Text that is no ObjectId cannot name an account, so the answer is the same as for an unknown
  // id, without asking the server.
  if (!filter.EqObjectID(fields::Account::ID, account_id)) {
    return core::Fail(fmt::format("<{}> is not an account id", account_id), core::ErrNotFound);
  }
  return OneAccount(ctx, accounts_, filter.Build(), Document{});
}

core::Result<BookAccount> MongoBooksReader::LiveAccount(const core::Context& ctx,
                                                        std::string_view user_id) {
  ShapeFilter filter(kAuditedLiveAccount);
  filter.Eq(fields::Account::UserID, user_id).Eq(fields::Account::IsDeleted, false);
  // Should a user have several live accounts, the sort makes the oldest one win.
  return OneAccount(ctx, accounts_, filter.Build(), SortOf(kAuditedLiveAccount));
}

// The sink runs during the read, purchases first and then top-ups. When a read fails, records
// already handed over are not taken back, so the caller must discard totals built from a failed
// call.
core::Status MongoBooksReader::EachMoneyRecord(
    const core::Context& ctx, const std::vector<std::string>& user_ids,
    const std::function<void(const models::History&)>& sink) {
  constexpr const char* kMessage =
      "failed to read money records on <EachMoneyRecord> of <BooksReader>";
  // No users means no records: success, with neither a query nor a call to the sink.
  if (user_ids.empty()) return {};
  Document users;
  // For users u1 and u2 this builds {$in: [u1, u2]}, which the filter below sets as the condition
  // on the user id, so one query covers them all.
  users.Append("$in", user_ids);
  // A purchase's details hold every tariff it paid for; the books need only its price.
  const std::pair<std::string_view, std::string> kinds[] = {
      {models::kHistoryKeyPayCart, std::string(fields::History::RawDetails) + ".price"},
      {models::kHistoryKeyReplenishWallet, fields::History::RawDetails},
  };
  for (const auto& [kind, details] : kinds) {
    ShapeFilter filter(kMoneyRecords);
    filter.Eq(fields::History::UserID, users).Eq(fields::History::Type, kind);
    FindOptions options;
    for (const char* key :
         {fields::History::UserID, fields::History::Type, fields::History::CreatedAt}) {
      options.Projection.Append(key, std::int32_t{1});
    }
    options.Projection.Append(details, std::int32_t{1});
    auto status = FindEach<Document>(
        ctx, RequestSettings{histories_, options, filter.Build()}, [&](Document doc) {
          models::History record;
          const bson_t* raw = detail::BsonOf(doc).get();
          // A failed decode may leave the record half filled, so it is reset before the id and
          // user are read straight from the document. If the user id is not a string either, it
          // stays empty.
          if (!detail::DecodeHistory(raw, record)) {
            // Handed on without a key, so the books of its user count it as unreadable.
            record = {};
            record.ID = IDOf(raw);
            bson_iter_t user;
            if (bson_iter_init_find(&user, raw, fields::History::UserID) &&
                BSON_ITER_HOLDS_UTF8(&user)) {
              record.UserID = bson_iter_utf8(&user, nullptr);
            }
          }
          // The record lives only for this call; the sink must copy what it wants to keep.
          sink(record);
          return core::Status{};
        });
    // A failed purchase read ends the call, and the top-ups are then not read.
    if (!status) {
      logger_->Error(kMessage, {core::ErrorField(status.error())});
      return core::Fail(core::Error::New(kMessage, status.error(), core::ErrInternalError));
    }
  }
  return {};
}

}  // namespace customer::storage
