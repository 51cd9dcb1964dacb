/*
 * Prices carts of tariffs and compares the total and the list of products, then feeds in amounts
 * too large to represent. Each case builds its tariffs with P and T, and PriceCart gives either a
 * pricing or an error. A tariff with a price of its own adds that price once, and each of its
 * privileges is listed at it; a tariff priced 0 adds price times amount for each privilege.
 */
#include <gtest/gtest.h>

#include <limits>

#include "domain/cart/cart_service.h"

namespace customer::domain::cart {
namespace {

// Kept unsigned so that kMax + 1 is a real value, one past what the signed total can hold, and not
// an overflow in the test itself.
constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();

models::Privilege P(std::string id, std::uint64_t price, std::uint64_t amount) {
  models::Privilege privilege;
  privilege.PrivilegeID = std::move(id);
  privilege.ServiceKey = "svc-" + privilege.PrivilegeID;
  privilege.Price = price;
  privilege.Amount = amount;
  return privilege;
}

models::Tariff T(std::string id, std::uint64_t price, std::vector<models::Privilege> privileges) {
  models::Tariff tariff;
  tariff.ID = std::move(id);
  tariff.Price = price;
  tariff.Privileges = std::move(privileges);
  return tariff;
}

struct Product {
  std::string id;
  std::uint64_t price;
  std::uint64_t term;
  bool operator==(const Product&) const = default;
};

struct PricingCase {
  std::string name;
  std::vector<models::Tariff> tariffs;
  std::int64_t total;
  std::vector<Product> products;
};

class PriceCartTest : public ::testing::TestWithParam<PricingCase> {};

TEST_P(PriceCartTest, TotalsAndProducts) {
  const auto& c = GetParam();
  auto pricing = PriceCart(c.tariffs);
  ASSERT_TRUE(pricing.has_value()) << pricing.error().Text();
  EXPECT_EQ(pricing->Total, c.total);
  std::vector<Product> products;
  for (const auto& product : pricing->Products) {
    products.push_back({product.id(), product.price(), product.term()});
    EXPECT_EQ(product.group(), "svc-" + product.id());
    EXPECT_FALSE(product.has_usage());
  }
  EXPECT_EQ(products, c.products);
}

// A costs its own 1000, whatever 10 x 3 and 7 x 1 make; B has no price, so it costs 5 x 4 = 20.
// Together they make 1020.
const auto kA = T("A", 1000, {P("a1", 10, 3), P("a2", 7, 1)});
const auto kB = T("B", 0, {P("b1", 5, 4)});

INSTANTIATE_TEST_SUITE_P(
    Carts, PriceCartTest,
    ::testing::Values(
        PricingCase{"a_then_b", {kA, kB}, 1020, {{"a1", 1000, 3}, {"a2", 1000, 1}, {"b1", 20, 4}}},
        PricingCase{"b_then_a", {kB, kA}, 1020, {{"b1", 20, 4}, {"a1", 1000, 3}, {"a2", 1000, 1}}},
        PricingCase{"empty", {}, 0, {}},
        PricingCase{"tariff_without_privileges", {T("C", 0, {})}, 0, {}},
        PricingCase{"largest_representable_total",
                    {T("D", kMax, {P("d1", 1, 1)})},
                    static_cast<std::int64_t>(kMax),
                    {{"d1", kMax, 1}}}),
    [](const auto& info) { return info.param.name; });

struct OverflowCase {
  std::string name;
  std::vector<models::Tariff> tariffs;
};

class PriceCartOverflowTest : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(PriceCartOverflowTest, IsAnInternalError) {
  auto pricing = PriceCart(GetParam().tariffs);
  ASSERT_FALSE(pricing.has_value());
  EXPECT_TRUE(pricing.error().IsType(core::ErrInternalError)) << pricing.error().Text();
}

// 2^32 times 2^32 is 2^64, which wraps to 0 in 64 bits, so the product has to be checked before it
// is used. The too large amount is refused even at price 0, where the product would fit.
INSTANTIATE_TEST_SUITE_P(
    Carts, PriceCartOverflowTest,
    ::testing::Values(
        OverflowCase{"tariff_price_past_signed", {T("A", kMax + 1, {})}},
        OverflowCase{"privilege_price_past_signed", {T("A", 0, {P("p", kMax + 1, 1)})}},
        OverflowCase{"amount_past_signed", {T("A", 0, {P("p", 0, kMax + 1)})}},
        OverflowCase{"price_times_amount", {T("A", 0, {P("p", 1ULL << 32, 1ULL << 32)})}},
        OverflowCase{"sum_of_products", {T("A", 0, {P("p", kMax, 1), P("q", 1, 1)})}},
        OverflowCase{"sum_of_tariffs", {T("A", kMax, {}), T("B", 1, {})}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace customer::domain::cart
