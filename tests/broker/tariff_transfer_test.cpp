/*
 * Checks the conversion between tariff models and the protobuf message sent to the broker, without
 * any broker. One direction turns type texts into enum numbers and falls back to Full; the other
 * turns numbers back into texts and gives an empty text for numbers it does not know. The tests
 * also pin down which fields travel at all, by comparing whole privileges and serialized bytes.
 */
#include "broker/tariff_transfer.h"

#include <gtest/gtest.h>

#include <ostream>

namespace customer::broker {
namespace {

// Sets every field, including ID, Name, Description and Price, which are not sent. A test that
// reads the privilege back can then tell a dropped field from one that was never filled.
models::Privilege Privilege(std::string type) {
  return models::Privilege{.ID = "p-id",
                           .Name = "name",
                           .PrivilegeID = "templates",
                           .ServiceKey = "templategen",
                           .Description = "description",
                           .Amount = 30,
                           .Type = std::move(type),
                           .Value = "30",
                           .Price = 999};
}

// `text` is the type in the model and `number` the enum value expected in the message. The name
// ends up in the gtest test name, so it must be unique and contain no spaces.
struct TypeCase {
  const char* name;
  std::string text;
  PrivilegeType number;
};

// Test names and failure messages show the case by its name.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(PrivilegeTypeTest, TravelsAsItsNumber) {
  const auto& c = GetParam();
  models::Tariff tariff;
  tariff.Privileges = {Privilege(c.text)};
  const auto message = TariffModelToProto("u1", tariff);
  ASSERT_EQ(message.privileges_size(), 1);
  EXPECT_EQ(message.privileges(0).type(), c.number);
}

// Only the exact lower-case words are recognised. "week", the empty text and "Day" with a capital
// all fall back to Full instead of being refused.
INSTANTIATE_TEST_SUITE_P(Types, PrivilegeTypeTest,
                         ::testing::Values(TypeCase{"Full", "full", ::broker::Full},
                                           TypeCase{"Day", "day", ::broker::Day},
                                           TypeCase{"Count", "count", ::broker::Count},
                                           TypeCase{"Unknown", "week", ::broker::Full},
                                           TypeCase{"Empty", "", ::broker::Full},
                                           TypeCase{"OtherCase", "Day", ::broker::Full}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TariffTransferTest, SendsOnlyTheUserAndThePrivilegesWhatTheyGrant) {
  models::Tariff tariff;
  tariff.ID = "t1";
  tariff.Name = "Starter";
  tariff.Price = 100;
  tariff.Privileges = {Privilege("day"), Privilege("count")};
  // A different id in the second privilege shows that both are carried and that their order is
  // kept.
  tariff.Privileges[1].PrivilegeID = "second";
  const auto message = TariffModelToProto("u1", tariff);
  EXPECT_EQ(message.userid(), "u1");
  ASSERT_EQ(message.privileges_size(), 2);
  EXPECT_EQ(message.privileges(0).privilegeid(), "templates");
  EXPECT_EQ(message.privileges(0).servicekey(), "templategen");
  EXPECT_EQ(message.privileges(0).value(), "30");
  EXPECT_EQ(message.privileges(0).amount(), 30u);
  EXPECT_EQ(message.privileges(1).privilegeid(), "second");

  // Reading it back gives only what travelled.
  const auto privileges = PrivilegeArrayProtoToModel(message.privileges());
  ASSERT_EQ(privileges.size(), 2u);
  // The fields not named here must be at their defaults, which shows that the name, description,
  // price and stored id were left behind.
  EXPECT_EQ(privileges[0], (models::Privilege{.PrivilegeID = "templates",
                                              .ServiceKey = "templategen",
                                              .Amount = 30,
                                              .Type = "day",
                                              .Value = "30"}));
  EXPECT_EQ(privileges[1].Type, "count");
}

TEST(TariffTransferTest, ATariffWithoutPrivilegesCarriesTheUserAlone) {
  const auto message = TariffModelToProto("u1", models::Tariff{.ID = "t1"});
  TariffMessage expected;
  expected.set_userid("u1");
  // Comparing bytes also catches fields this test does not name: anything set besides the user id,
  // such as the tariff's ID, would make the two strings differ.
  EXPECT_EQ(message.SerializeAsString(), expected.SerializeAsString());
}

// Reading is less forgiving than sending: an unknown text goes out as Full, but an unknown number
// comes back as an empty text and not as "full".
TEST(TariffTransferTest, UnknownNumbersReadAsTheEmptyText) {
  TariffMessage message;
  // The cast puts a number into the message that has no matching type text.
  message.add_privileges()->set_type(static_cast<PrivilegeType>(7));
  message.add_privileges()->set_type(::broker::Count);
  message.add_privileges();  // an entry with nothing set
  const auto privileges = PrivilegeArrayProtoToModel(message.privileges());
  ASSERT_EQ(privileges.size(), 3u);
  EXPECT_EQ(privileges[0].Type, "");
  EXPECT_EQ(privileges[1].Type, "count");
  // A type that was never set reads as the enum's default, which is Full, so an empty entry
  // becomes a privilege of type "full" with nothing else in it.
  EXPECT_EQ(privileges[2], (models::Privilege{.Type = "full"}));
}

}  // namespace
}  // namespace customer::broker
