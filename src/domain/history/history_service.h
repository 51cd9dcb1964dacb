#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "models/history.h"
#include "models/pagination.h"
#include "peers/auth_client.h"
#include "peers/template_client.h"
#include "peers/verification_client.h"
#include "storage/history_repository.h"

namespace customer::domain::history {

// The account's event log: records written by the other services of this process and by
// peers over gRPC, the listing, recent tariffs, lifetime value and the purchase report.
class HistoryService {
 public:
  virtual ~HistoryService() = default;

  // Stores the record as given and returns it with its new id.
  [[nodiscard]] virtual core::Result<models::History> CreateHistory(const core::Context& ctx,
                                                                    models::History history) = 0;
  // One page of a user's records and the number of pages. No query at all is an internal
  // fault; a page that cannot be addressed is refused as invalid arguments.
  [[nodiscard]] virtual core::Result<models::PaginationResponse<models::History>> GetHistoryList(
      const core::Context& ctx, const std::optional<storage::GetHistories>& query) = 0;
  // The distinct tariffs of the user's purchases, at most 100; nothing when none.
  [[nodiscard]] virtual core::Result<std::optional<std::vector<models::TariffID>>> GetRecentTariffs(
      const core::Context& ctx, const std::string& user_id) = 0;
  // Average days between first and last purchase over all customers; bounds in Unix
  // seconds, 0 for none.
  [[nodiscard]] virtual core::Result<std::int64_t> CalculateCustomerLTV(const core::Context& ctx,
                                                                        std::int64_t from,
                                                                        std::int64_t to) = 0;
  // Sends the accounting documents of one purchase record, one per tariff, to the user's
  // e-mail. With `owner` set, a record of any other user is answered as absent.
  [[nodiscard]] virtual core::Status GetHistoryByID(const core::Context& ctx,
                                                    const std::string& history_id,
                                                    const std::optional<std::string>& owner) = 0;
};

struct HistoryServiceSettings {
  // The template of the accounting documents, read at every report.
  std::filesystem::path TemplatePath = "./report.docx";
};

class HistoryServiceImpl final : public HistoryService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, a repository, an auth client,
  // a verification client or a template client, checked in that order.
  HistoryServiceImpl(core::LoggerPtr logger, std::shared_ptr<storage::HistoryRepository> repository,
                     std::shared_ptr<const peers::AuthClient> auth_client,
                     std::shared_ptr<const peers::VerificationClient> verification_client,
                     std::shared_ptr<const peers::TemplateClient> template_client,
                     HistoryServiceSettings settings = {});

  core::Result<models::History> CreateHistory(const core::Context& ctx,
                                              models::History history) override;
  core::Result<models::PaginationResponse<models::History>> GetHistoryList(
      const core::Context& ctx, const std::optional<storage::GetHistories>& query) override;
  core::Result<std::optional<std::vector<models::TariffID>>> GetRecentTariffs(
      const core::Context& ctx, const std::string& user_id) override;
  core::Result<std::int64_t> CalculateCustomerLTV(const core::Context& ctx, std::int64_t from,
                                                  std::int64_t to) override;
  core::Status GetHistoryByID(const core::Context& ctx, const std::string& history_id,
                              const std::optional<std::string>& owner) override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<storage::HistoryRepository> repository_;
  std::shared_ptr<const peers::AuthClient> auth_client_;
  std::shared_ptr<const peers::VerificationClient> verification_client_;
  std::shared_ptr<const peers::TemplateClient> template_client_;
  HistoryServiceSettings settings_;
};

// The template is at most this large; a bigger file is refused rather than read into memory.
inline constexpr std::uintmax_t kMaxTemplateBytes = 32u << 20;

}  // namespace customer::domain::history
