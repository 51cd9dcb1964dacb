/*
 * Fetches tariffs over HTTP with the caller's bearer token. GetTariff hands the request, its
 * metrics and its error texts to the shared LookUp helper, and GetTariffs calls GetTariff once per
 * id, one after another.
 */
#include "peers/veltrin_client.h"

#include "core/refuse.h"
#include "peers/lookup.h"

namespace customer::peers {

HTTPVeltrinClient::HTTPVeltrinClient(core::LoggerPtr logger, VeltrinClientSettings settings)
    : logger_(std::move(logger)), settings_(std::move(settings)) {
  if (!logger_) core::RefuseToBuild("logger is nil on <NewVeltrinClient>");
}

core::Result<models::Tariff> HTTPVeltrinClient::GetTariff(const core::Context& ctx,
                                                          const std::string& access_token,
                                                          const std::string& tariff_id) const {
  // These names tell LookUp which operation, client and id field its messages speak of.
  static constexpr detail::LookupNames kNames{"GetTariff", "VeltrinClient", "get tariff",
                                              "tariffID"};
  return detail::LookUp<models::Tariff>(*logger_, settings_.Metrics, kNames, ctx,
                                        settings_.TariffURL, tariff_id,
                                        {{"Authorization", "Bearer " + access_token}});
}

core::Result<std::vector<models::Tariff>> HTTPVeltrinClient::GetTariffs(
    const core::Context& ctx, const std::string& access_token,
    const std::vector<std::string>& tariff_ids) const {
  // No ids means no request and an empty list as success.
  std::vector<models::Tariff> tariffs;
  tariffs.reserve(tariff_ids.size());
  for (const auto& id : tariff_ids) {
    auto tariff = GetTariff(ctx, access_token, id);
    if (!tariff) {
      logger_->Error("failed to get tariff on <GetTariffs> of <VeltrinClient>",
                     {core::ErrorField(tariff.error()), {"tariffID", boost::json::value(id)}});
      // Returning here drops the tariffs gathered so far: with three ids and a failure on the
      // second, the third is not asked for and the first is not returned.
      return core::Fail(tariff.error());
    }
    tariffs.push_back(std::move(*tariff));
  }
  return tariffs;
}

std::shared_ptr<VeltrinClient> NewVeltrinClient(core::LoggerPtr logger,
                                                VeltrinClientSettings settings) {
  return std::make_shared<HTTPVeltrinClient>(std::move(logger), std::move(settings));
}

}  // namespace customer::peers
