#include <gtest/gtest.h>

#include "host/builder.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

struct Thing final : Resource {
  explicit Thing(int v) : value(v) {}
  int value;
};
struct Other final : Resource {};

TEST(ResourceTable, IdsNameTheirResourceByTypeUntilClosed) {
  ResourceTable table;
  const ResourceId a = table.add(std::make_shared<Thing>(1));
  const ResourceId b = table.add(std::make_shared<Other>());
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ((*table.get<Thing>(a))->value, 1);
  EXPECT_EQ(table.get<Thing>(b).error(), "resource id 2 is invalid");  // another type
  EXPECT_TRUE(table.get<Resource>(b).has_value());

  // A holder keeps a closed resource alive; the id is gone and never handed out again.
  std::shared_ptr<Thing> held = *table.get<Thing>(a);
  std::weak_ptr<Thing> watch = held;
  ASSERT_TRUE(table.close(a).has_value());
  EXPECT_EQ(table.get<Thing>(a).error(), "resource id 1 is invalid");
  EXPECT_EQ(table.close(a).error(), "resource id 1 is invalid");
  EXPECT_EQ(held->value, 1);
  held.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(table.add(std::make_shared<Thing>(3)), 3u);

  table.clear();
  EXPECT_FALSE(table.get<Resource>(b).has_value());
}

TEST(ResourcesPlugin, ClosesWhatThePageNames) {
  testing_host::HostRunner runner(Builder(), testing_host::test_context());
  const AppHandle& app = *runner.app();
  const ResourceId rid = app.resources().add(std::make_shared<Thing>(7));

  struct Case {
    nlohmann::json args;
    const char* error;  // null: answers null
  } cases[] = {
      {{{"rid", "1"}},
       "invalid args `rid` for command `close`: invalid type: string \"1\", expected u32"},
      {{}, "invalid args `rid` for command `close`: command close missing required key rid"},
      {{{"rid", rid}}, nullptr},
      {{{"rid", rid}}, "resource id 1 is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = runner.call("v", "app://localhost/", "plugin:resources|close", c.args);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, nullptr);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_FALSE(app.resources().get<Thing>(rid).has_value());
}

}  // namespace
}  // namespace host::core
