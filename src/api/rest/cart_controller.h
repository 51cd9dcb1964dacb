#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "domain/cart/cart_service.h"
#include "http/request.h"
#include "http/response.h"

namespace customer::api::rest {

// PATCH /cart (add a tariff), DELETE /cart (remove one) and POST /cart/pay (checkout).
class CartController final {
 public:
  // Refuses to build (std::invalid_argument) without a logger or a cart service, in that
  // order.
  CartController(core::LoggerPtr logger, std::shared_ptr<domain::cart::CartService> service);

  http::Response Add2cart(const http::Request& request);
  http::Response RemoveFromCart(const http::Request& request);
  http::Response PayCart(const http::Request& request);
  // The answer PayCart gave for the purchase `act_id` of the user, if it was written.
  [[nodiscard]] core::Result<std::optional<http::Response>> PaidAnswer(
      const core::Context& ctx, std::string_view user_id, std::string_view act_id) const;

 private:
  std::expected<std::string, http::Response> AccessToken(const http::Request& request,
                                                         std::string_view operation) const;

  core::LoggerPtr logger_;
  std::shared_ptr<domain::cart::CartService> service_;
};

}  // namespace customer::api::rest
