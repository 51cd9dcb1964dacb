#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "models/tariff.h"

namespace customer::peers {

// Where the tariff catalogue serves its tariffs: GET <TariffURL>/<tariff id>.
struct VeltrinClientSettings {
  std::string TariffURL;
  core::PeerMetrics Metrics;  // records nothing unless wiring resolves it
};

// The tariff catalogue, asked on behalf of the signed-in user.
class VeltrinClient {
 public:
  virtual ~VeltrinClient() = default;

  // The tariff, or: ErrInternalError when the base URL does not parse, when no answer arrives
  // or its body does not decode; the peer-status kind of the answer for an error answer.
  // `access_token` is the caller's bearer token without "Bearer "; it is never logged.
  [[nodiscard]] virtual core::Result<models::Tariff> GetTariff(
      const core::Context& ctx, const std::string& access_token,
      const std::string& tariff_id) const = 0;

  // One tariff per id, in the order of the ids, asked one after another; the first failure
  // ends the walk and is given unchanged, with no partial list.
  [[nodiscard]] virtual core::Result<std::vector<models::Tariff>> GetTariffs(
      const core::Context& ctx, const std::string& access_token,
      const std::vector<std::string>& tariff_ids) const = 0;
};

class HTTPVeltrinClient final : public VeltrinClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger.
  HTTPVeltrinClient(core::LoggerPtr logger, VeltrinClientSettings settings);

  [[nodiscard]] core::Result<models::Tariff> GetTariff(const core::Context& ctx,
                                                       const std::string& access_token,
                                                       const std::string& tariff_id) const override;
  [[nodiscard]] core::Result<std::vector<models::Tariff>> GetTariffs(
      const core::Context& ctx, const std::string& access_token,
      const std::vector<std::string>& tariff_ids) const override;

 private:
  core::LoggerPtr logger_;
  VeltrinClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<VeltrinClient> NewVeltrinClient(core::LoggerPtr logger,
                                                              VeltrinClientSettings settings);

}  // namespace customer::peers
