/*
 * Answers queries over stored history records and sends the documents of a purchase. The simpler
 * calls check their arguments where needed, ask the repository and hand its error on after logging
 * it. GetHistoryByID goes further: it loads the record, checks its owner and kind, collects the
 * document numbers, the verification and the user, reads the template from disk, builds the
 * documents and only then sends them. It returns at the first step that fails, so later steps can
 * rely on the values before them.
 */
#include "domain/history/history_service.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <ctime>
#include <fstream>
#include <system_error>

#include "core/refuse.h"

namespace customer::domain::history {
namespace {

// Today's date in the process's local time zone, year-month-day.
std::string LocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections: 124, 2 and 5 give
  // 2024-03-05.
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Returns the whole file as bytes, or the same internal error whichever step failed. An empty file
// is not a failure and yields an empty string.
core::Result<std::string> ReadTemplate(const std::filesystem::path& path) {
  const auto failed = [] {
    return core::Fail(fmt::format("failed to read file: {}", core::ErrInternalError.Text()),
                      core::ErrInternalError);
  };
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Tested before the buffer is allocated. The limit is 32 * 1024 * 1024 = 33554432 bytes, and a
  // file of exactly that size still passes.
  if (ec || size > kMaxTemplateBytes) return failed();
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // Fewer bytes than announced, as when the file shrank after its size was taken, count as a
  // failure, so a buffer with a tail of zero bytes is not returned.
  if (in.gcount() != static_cast<std::streamsize>(size)) return failed();
  return bytes;
}

}  // namespace

HistoryServiceImpl::HistoryServiceImpl(
    core::LoggerPtr logger, std::shared_ptr<storage::HistoryRepository> repository,
    std::shared_ptr<const peers::AuthClient> auth_client,
    std::shared_ptr<const peers::VerificationClient> verification_client,
    std::shared_ptr<const peers::TemplateClient> template_client, HistoryServiceSettings settings)
    : logger_(std::move(logger)),
      repository_(std::move(repository)),
      auth_client_(std::move(auth_client)),
      verification_client_(std::move(verification_client)),
      template_client_(std::move(template_client)),
      settings_(std::move(settings)) {
  // The template path is not looked at here; a missing file shows up when a report is asked for.
  if (!logger_) core::RefuseToBuild("logger is nil on <New (history service)>");
  if (!repository_) core::RefuseToBuild("repository is nil on <New (history service)>");
  if (!auth_client_) core::RefuseToBuild("AuthClient is nil on <New (history service)>");
  if (!verification_client_) {
    core::RefuseToBuild("VerificationClient is nil on <New (history service)>");
  }
  if (!template_client_) core::RefuseToBuild("TemplateClient is nil on <New (history service)>");
}

core::Result<models::History> HistoryServiceImpl::CreateHistory(const core::Context& ctx,
                                                                models::History history) {
  auto created = repository_->Insert(ctx, std::move(history));
  if (!created) {
    logger_->Error("failed to create history on <CreateHistory> of <HistoryService>",
                   {core::ErrorField(created.error())});
  }
  return created;
}

core::Result<models::PaginationResponse<models::History>> HistoryServiceImpl::GetHistoryList(
    const core::Context& ctx, const std::optional<storage::GetHistories>& query) {
  if (!query) {
    return core::Fail(fmt::format("pagination is nil on <GetHistoryList> of <HistoryService>: {}",
                                  core::ErrInternalError.Text()),
                      core::ErrInternalError);
  }
  const std::int64_t page = query->Pagination.Page;
  const std::int64_t limit = query->Pagination.Limit;
  // The store skips (page - 1) * limit records; a page that cannot be addressed must not
  // reach it as a wrapped or negative offset.
  std::int64_t skip = 0;
  // The first two tests also keep page - 1 from going below zero and limit from being zero in the
  // division below. Page 3 with limit 10 gives 2 * 10 = 20, which fits; a product beyond int64
  // makes the builtin return true. skip serves just this test: the repository gets the query
  // itself.
  if (page < 1 || limit < 1 || __builtin_mul_overflow(page - 1, limit, &skip)) {
    logger_->Error("invalid pagination on <GetHistoryList> of <HistoryService>",
                   {{"page", page}, {"limit", limit}});
    return core::Fail(fmt::format("page <{}> with limit <{}> cannot be read on <GetHistoryList> of "
                                  "<HistoryService>: {}",
                                  page, limit, core::ErrInvalidArgs.Text()),
                      core::ErrInvalidArgs);
  }

  auto count = repository_->CountAll(ctx, *query);
  if (!count) {
    logger_->Error("failed to count histories on <GetHistoryList> of <HistoryService>",
                   {core::ErrorField(count.error())});
    return core::Fail(count.error());
  }
  models::PaginationResponse<models::History> response;
  if (*count == 0) return response;
  // Rounds up without adding limit - 1 to the count, a sum that could overflow: 21 records at
  // limit 10 give 2 + 1 = 3 pages, 20 give 2.
  response.TotalPages = *count / limit + (*count % limit != 0 ? 1 : 0);

  auto records = repository_->FindMany(ctx, *query);
  if (!records) {
    logger_->Error("failed to get historiy list on <GetHistoryList> of <HistoryService>",
                   {core::ErrorField(records.error())});
    return core::Fail(records.error());
  }
  response.Records = std::move(*records);
  return response;
}

core::Result<std::optional<std::vector<models::TariffID>>> HistoryServiceImpl::GetRecentTariffs(
    const core::Context& ctx, const std::string& user_id) {
  if (user_id.empty()) {
    logger_->Error("user id is missing in <GetRecentTariffs> of <HistoryService>");
    return core::Fail(fmt::format("user id is missing: {}", core::ErrInvalidArgs.Text()),
                      core::ErrInvalidArgs);
  }
  auto tariffs = repository_->GetRecentTariffs(ctx, user_id);
  if (!tariffs) {
    logger_->Error("failed to get recent tariffs in <GetRecentTariffs> of <HistoryService>",
                   {core::TextField("userId", user_id), core::ErrorField(tariffs.error())});
  }
  return tariffs;
}

core::Result<std::int64_t> HistoryServiceImpl::CalculateCustomerLTV(const core::Context& ctx,
                                                                    std::int64_t from,
                                                                    std::int64_t to) {
  // A bound is an instant the store must hold as a date-time; one beyond that range would
  // otherwise wrap into some other instant.
  for (const std::int64_t bound : {from, to}) {
    // 0 stands for an open bound and skips the conversion. The conversion serves as a range test
    // and its value is dropped; the repository receives the original seconds.
    if (bound != 0 && !models::FromUnixSeconds(bound)) {
      logger_->Error("invalid time bound on <CalculateCustomerLTV> of <HistoryService>",
                     {{"bound", bound}});
      return core::Fail(fmt::format("time bound <{}> cannot be held by a date-time: {}", bound,
                                    core::ErrInvalidArgs.Text()),
                        core::ErrInvalidArgs);
    }
  }
  auto ltv = repository_->CalculateCustomerLTV(ctx, from, to);
  if (!ltv) logger_->Error("failed to calculate LTV", {core::ErrorField(ltv.error())});
  return ltv;
}

// An unset owner skips the ownership test, so the caller decides whether the report may concern
// any user's record. The numbers, the verification and the account with its e-mail are all looked
// up by record->UserID, not by owner.
core::Status HistoryServiceImpl::GetHistoryByID(const core::Context& ctx,
                                                const std::string& history_id,
                                                const std::optional<std::string>& owner) {
  if (history_id.empty()) {
    logger_->Error("history id is missing in <GetHistoryById> of <HistoryService>");
    return core::Fail(fmt::format("history id is missing: {}", core::ErrInvalidArgs.Text()),
                      core::ErrInvalidArgs);
  }

  auto record = repository_->GetHistoryByID(ctx, history_id);
  if (!record) {
    logger_->Error("failed to get history by id in <GetHistoryById> of <HistoryService>",
                   {core::TextField("historyID", history_id), core::ErrorField(record.error())});
    return core::Fail(record.error());
  }
  // Another user's purchase is answered exactly like a record that does not exist, so the
  // answer does not tell which ids are taken.
  if (owner && record->UserID != *owner) {
    logger_->Error("history record of another user in <GetHistoryById> of <HistoryService>",
                   {core::TextField("historyID", history_id), core::TextField("userID", *owner)});
    return core::Fail(fmt::format("history not found with ID: {}", history_id), core::ErrNotFound);
  }
  // Has to follow the owner test: asked about another user's record of a different kind, the
  // caller gets not-found rather than a hint that the id exists.
  if (record->Key != models::kHistoryKeyPayCart) {
    logger_->Error("invalid history record key", {core::TextField("historyID", history_id)});
    return core::Fail(
        fmt::format("invalid history record key <{}>: the record is not a purchase", record->Key),
        core::ErrInvalidArgs);
  }

  auto numbers = repository_->GetDocNumber(ctx, record->UserID);
  if (!numbers) {
    logger_->Error(
        "failed to get history of sorting by date created in <GetDocNumber> of <HistoryService>",
        {core::TextField("historyID", history_id), core::ErrorField(numbers.error())});
    return core::Fail(numbers.error());
  }

  auto verification = verification_client_->GetVerification(ctx, record->UserID);
  if (!verification) {
    logger_->Error(
        "failed to get user verification on <GetHistoryById> of <HistoryService>",
        {core::ErrorField(verification.error()), core::TextField("userID", record->UserID)});
    return core::Fail(verification.error());
  }
  // Getting an answer is not enough: the verification must also be accepted, or the report ends
  // before the account is fetched. The tax number in the documents comes from this same answer.
  if (!verification->Accepted) {
    logger_->Error("verification not accepted", {core::TextField("userID", record->UserID)});
    return core::Fail(fmt::format("verification not accepted for user <{}>: {}", record->UserID,
                                  core::ErrNoAccess.Text()),
                      core::ErrNoAccess);
  }

  auto user = auth_client_->GetUser(ctx, record->UserID);
  if (!user) {
    logger_->Error("failed to get user on <GetHistoryById> of <HistoryService>",
                   {core::ErrorField(user.error()), core::TextField("userID", record->UserID)});
    return core::Fail(user.error());
  }

  auto file = ReadTemplate(settings_.TemplatePath);
  if (!file) return core::Fail(file.error());

  // Every document is made up before the first is sent, so a record the service cannot
  // report sends nothing at all.
  const auto found = numbers->find(record->ID);
  // A number stored as 4 becomes 5, and one stored as 0 becomes 1; a record absent from the map
  // also gets 1. All tariffs of the purchase share this number.
  const std::int64_t doc_number = found == numbers->end() ? 1 : found->second + 1;
  // Taken once, so the documents of one report bear the same date even if midnight passes while
  // they are built.
  const std::string date = LocalDate();
  std::vector<peers::RespGeneratorService> documents;
  documents.reserve(record->RawDetails.Tariffs.size());
  for (const auto& tariff : record->RawDetails.Tariffs) {
    // Starts again at 0 for each tariff: privileges of 100 and 250 give 350 for that tariff alone,
    // and a tariff without privileges keeps 0.
    std::uint64_t amount = 0;
    for (const auto& privilege : tariff.Privileges) {
      // The builtin returns true when the sum does not fit in 64 unsigned bits, where a plain
      // addition would wrap to a small number and put it in the document.
      if (__builtin_add_overflow(amount, privilege.Amount, &amount)) {
        logger_->Error(
            "failed to sum privilege amounts on <GetHistoryById> of <HistoryService>",
            {core::TextField("historyID", history_id), core::TextField("tariffID", tariff.ID)});
        return core::Fail(fmt::format("privilege amounts of tariff <{}> overflow: {}", tariff.ID,
                                      core::ErrInternalError.Text()),
                          core::ErrInternalError);
      }
    }
    documents.push_back(peers::RespGeneratorService{
        .DocNumber = doc_number,
        .Date = date,
        .OrgTaxNum = verification->TaxNumber,
        .OrgName = {},
        .Name = tariff.Name,
        .Amount = amount,
        .Price = record->RawDetails.Price,
        .Sum = record->RawDetails.Price,
    });
  }

  // Sends one after the other and stops at the first failure; the documents before it have already
  // been handed over by then. A purchase without tariffs leaves the list empty, sends nothing and
  // succeeds.
  for (const auto& document : documents) {
    if (auto sent = template_client_->SendData(ctx, document, *file, user->Email); !sent) {
      logger_->Error("failed to send report to user on <GetHistoryById> of <HistoryService>",
                     {core::ErrorField(sent.error()), core::TextField("userID", record->UserID)});
      return core::Fail(sent.error());
    }
  }
  return {};
}

}  // namespace customer::domain::history
