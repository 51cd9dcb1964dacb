#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "discount/service.pb.h"
#include "domain/wallet/wallet_service.h"
#include "models/account.h"
#include "models/tariff.h"
#include "peers/discount_client.h"
#include "peers/veltrin_client.h"
#include "storage/account_repository.h"

namespace customer::domain::cart {

struct AddItemToCart {
  std::string UserID;
  std::string TariffID;
  // The caller's bearer token, passed on to the tariff catalogue; never logged.
  std::string AccessToken;
};

// What a cart costs before any discount, and the products the discount service prices.
struct CartPricing {
  std::int64_t Total = 0;
  std::vector<discount::ProductInformation> Products;
};

// Prices tariffs as fetched: a tariff with a price of its own costs that price and lends it to
// each of its products; one without costs the sum of its privileges' price times amount.
// Numbers from the catalogue that do not fit a signed 64-bit amount, alone or summed, fail
// with ErrInternalError.
[[nodiscard]] core::Result<CartPricing> PriceCart(const std::vector<models::Tariff>& tariffs);

// The cart of tariffs a customer means to buy, and its checkout from the wallet.
class CartService {
 public:
  virtual ~CartService() = default;

  [[nodiscard]] virtual core::Result<models::Account> Add(const core::Context& ctx,
                                                          const AddItemToCart& request) = 0;
  [[nodiscard]] virtual core::Result<models::Account> Remove(const core::Context& ctx,
                                                             const std::string& user_id,
                                                             const std::string& tariff_id) = 0;
  // Pays the whole cart: the account after the debit, its cart empty. Succeeds once the
  // debit is written, even when the purchase's record or publications are left to the
  // relay; a cart changed after it was priced pays nothing (ErrConflict, "cart changed
  // during payment").
  // `act_id`, when given, is the id the purchase's act is written under (named by an
  // Idempotency-Key claim before the pay ran).
  [[nodiscard]] virtual core::Result<models::Account> Pay(const core::Context& ctx,
                                                          const std::string& access_token,
                                                          const std::string& user_id,
                                                          const std::string& act_id = {}) = 0;
  // The account as the purchase `act_id` of the user left it (its cart empty) if that
  // purchase was written; nothing if it was not.
  [[nodiscard]] virtual core::Result<std::optional<models::Account>> FindPaid(
      const core::Context& ctx, const std::string& user_id, const std::string& act_id) = 0;
};

struct CartServiceSettings {
  // Tariffs a cart holds at most; adding one more is refused with ErrInvalidArgs.
  std::size_t MaxItems = 100;
};

class CartServiceImpl final : public CartService {
 public:
  // Refuses to build (std::invalid_argument) without a logger, a repository, a catalogue
  // client, a discount client or a wallet service, checked in that order.
  CartServiceImpl(core::LoggerPtr logger, std::shared_ptr<storage::AccountRepository> repository,
                  std::shared_ptr<const peers::VeltrinClient> veltrin_client,
                  std::shared_ptr<const peers::DiscountClient> discount_client,
                  std::shared_ptr<wallet::WalletService> wallet_service,
                  CartServiceSettings settings = {});

  core::Result<models::Account> Add(const core::Context& ctx,
                                    const AddItemToCart& request) override;
  core::Result<models::Account> Remove(const core::Context& ctx, const std::string& user_id,
                                       const std::string& tariff_id) override;
  core::Result<models::Account> Pay(const core::Context& ctx, const std::string& access_token,
                                    const std::string& user_id,
                                    const std::string& act_id = {}) override;
  core::Result<std::optional<models::Account>> FindPaid(const core::Context& ctx,
                                                        const std::string& user_id,
                                                        const std::string& act_id) override;

 private:
  core::LoggerPtr logger_;
  std::shared_ptr<storage::AccountRepository> repository_;
  std::shared_ptr<const peers::VeltrinClient> veltrin_client_;
  std::shared_ptr<const peers::DiscountClient> discount_client_;
  std::shared_ptr<wallet::WalletService> wallet_service_;
  CartServiceSettings settings_;
};

}  // namespace customer::domain::cart
