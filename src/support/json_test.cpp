#include "support/json.h"
#include <gtest/gtest.h>
namespace json = support::json;
struct Tab { std::string id; std::optional<std::uint16_t> port;
  static const json::Record<Tab>& json_record() { static const auto r = json::Record<Tab>("Tab").field("id", &Tab::id).field("port", &Tab::port); return r; } };
TEST(Json, Smoke) { auto t = json::from_str<Tab>(R"({"id":"a","port":5})"); ASSERT_TRUE(t) << t.error(); EXPECT_EQ(*json::to_string(*t), R"({"id":"a","port":5})"); }
