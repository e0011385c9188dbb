/*
 * Tests ResourceTable directly, then the "resources" plugin's close command through a HostRunner.
 * Ids count up from 1 and are never reused. Lookups check both the type and the owning document. A
 * closed resource lives on in other holders, releasing a web view drops its resources, and an
 * owner check refuses adds for documents that are gone.
 */
#include <gtest/gtest.h>

#include "host/builder.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

// Two resource types, so a lookup under the wrong type can be tested.
struct Thing final : Resource {
  explicit Thing(int v) : value(v) {}
  int value;
};
struct Other final : Resource {};

// An owner is a web view label plus a document.
const ResourceOwner kPage{"v", "document-1"};

TEST(ResourceTable, IdsNameTheirResourceByTypeForTheirDocumentUntilClosed) {
  ResourceTable table;
  const ResourceId a = *table.add(kPage, std::make_shared<Thing>(1));
  const ResourceId b = *table.add(kPage, std::make_shared<Other>());
  // Ids start at 1 and rise with each add, whatever the type.
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ((*table.get<Thing>(kPage, a))->value, 1);
  // A wrong type fails with the same text as an unknown id.
  EXPECT_EQ(table.get<Thing>(kPage, b).error(), "resource id 2 is invalid");  // another type
  // The base type Resource matches a resource of any type.
  EXPECT_TRUE(table.get<Resource>(kPage, b).has_value());

  // Another document, in the same web view or another, neither sees nor closes them.
  for (const ResourceOwner& stranger : {ResourceOwner{"v", "document-2"}, ResourceOwner{"w", ""},
                                        ResourceOwner{"w", "document-1"}}) {
    SCOPED_TRACE(stranger.webview + " " + stranger.document);
    EXPECT_EQ(table.get<Thing>(stranger, a).error(), "resource id 1 is invalid");
    EXPECT_EQ(table.close(stranger, a).error(), "resource id 1 is invalid");
  }

  // A holder keeps a closed resource alive; the id is gone and never handed out again.
  std::shared_ptr<Thing> held = *table.get<Thing>(kPage, a);
  std::weak_ptr<Thing> watch = held;
  ASSERT_TRUE(table.close(kPage, a).has_value());
  EXPECT_EQ(table.get<Thing>(kPage, a).error(), "resource id 1 is invalid");
  EXPECT_EQ(table.close(kPage, a).error(), "resource id 1 is invalid");
  EXPECT_EQ(held->value, 1);
  held.reset();
  EXPECT_TRUE(watch.expired());
  // Ids 1 and 2 are taken, so the next is 3, even though 1 was closed.
  EXPECT_EQ(*table.add(kPage, std::make_shared<Thing>(3)), 3u);
}

TEST(ResourceTable, AWebViewsResourcesGoWithItsDocumentAndAGoneDocumentAddsNothing) {
  bool shown = true;
  // The function decides whether an owner may still add. Here, web view "v" is refused once shown
  // turns false.
  ResourceTable table([&](const ResourceOwner& owner) { return shown || owner.webview != "v"; });
  auto kept = std::make_shared<Thing>(1);
  std::weak_ptr<Thing> watch = kept;
  const ResourceId mine = *table.add(kPage, std::move(kept));
  const ResourceId other = *table.add({"w", "document-9"}, std::make_shared<Thing>(2));
  EXPECT_EQ(table.count("v"), 1u);

  // Releasing "v" drops every entry it owns. The table held the last reference to "kept", so the
  // Thing is destroyed, while "w" keeps its resource.
  table.release("v");
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(table.count("v"), 0u);
  EXPECT_FALSE(table.get<Thing>(kPage, mine).has_value());
  EXPECT_TRUE(table.get<Thing>({"w", "document-9"}, other).has_value());

  shown = false;
  auto late = std::make_shared<Thing>(3);
  std::weak_ptr<Thing> late_watch = late;
  // A refused add drops the resource it was given; nothing else holds it.
  auto refused = table.add(kPage, std::move(late));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the page that made the call has gone");
  EXPECT_TRUE(late_watch.expired());
  EXPECT_EQ(table.count("v"), 0u);
}

TEST(ResourcesPlugin, ClosesWhatTheCallingDocumentHolds) {
  testing_host::HostRunner runner(Builder(), testing_host::test_context());
  const AppHandle& app = *runner.app();
  WindowOptions options;
  options.label = "v";
  ASSERT_TRUE(app.create_webview_window(options, "app://localhost/").has_value());
  ASSERT_TRUE(runner.call("v", "app://localhost/", "plugin:app|name").has_value());
  // The resource is stored under kPage, and the close case below succeeds from "v", so calls from
  // "v" come from the owner kPage.
  const ResourceId rid = *app.resources().add(kPage, std::make_shared<Thing>(7));

  // Cases run in order. The fourth repeats the third and fails, because the first close removed
  // the id.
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
  // The table itself no longer has the id.
  EXPECT_FALSE(app.resources().get<Thing>(kPage, rid).has_value());
}

}  // namespace
}  // namespace host::core
