/*
 * Exercises the "event" plugin end to end through a HostRunner: pages register listeners with
 * listen, emit and emit_to deliver to them, native host::core::emit reaches the same listeners,
 * and unlisten removes them. Pages builds the windows, sends commands from a named web view, and
 * reads back what each web view has received. Because events() returns everything a page has
 * received so far, later checks in a test also include earlier deliveries. A second test checks
 * the exact error text for bad event names and for missing or out-of-range arguments.
 */
#include <gtest/gtest.h>

#include "host/builder.h"
#include "host/core/events.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

using headless::Received;

// Two windows: "a" with one web view, "b" with its own and a second one ("b2").
struct Pages {
  Pages() {
    const AppHandle& app = *runner.app();
    EXPECT_TRUE(app.create_webview_window(WindowOptions{.label = "a"}, "app://localhost/"));
    auto b = app.create_webview_window(WindowOptions{.label = "b"}, "app://localhost/");
    EXPECT_TRUE(b);
    // b2 is a child web view of window b, so an emit_to aimed at "b" reaches both b and b2.
    EXPECT_TRUE(b->add_child(WebviewOptions{.label = "b2", .url = "app://localhost/"}));
  }
  CallResult call(const std::string& webview, const std::string& command, nlohmann::json args) {
    return runner.call(webview, "app://localhost/", "plugin:event|" + command, std::move(args));
  }
  // The events a page received, as "name=payload".
  std::vector<std::string> events(const std::string& webview) {
    EXPECT_TRUE(runner.backend().sync());
    std::vector<std::string> out;
    for (const auto& r : runner.backend().received(webview))
      if (r.kind == Received::Kind::Event) out.push_back(r.event + "=" + r.value.dump());
    return out;
  }
  testing_host::HostRunner runner{Builder(), testing_host::test_context()};
};

TEST(EventPlugin, EmitReachesEveryListeningWebViewAndEmitToOnlyItsTarget) {
  Pages p;
  // b's first id is kept so that one of b's two listeners can be removed further down.
  const auto id_b = p.call("b", "listen", {{"event", "sync:done"}});
  ASSERT_TRUE(id_b.has_value()) << id_b.error();
  ASSERT_TRUE(p.call("b", "listen", {{"event", "sync:done"}}).has_value());  // a second listener
  ASSERT_TRUE(p.call("b2", "listen", {{"event", "sync:done"}}).has_value());
  ASSERT_TRUE(p.call("a", "listen", {{"event", "other"}}).has_value());

  ASSERT_TRUE(p.call("a", "emit", {{"event", "sync:done"}, {"payload", {{"n", 1}}}}).has_value());
  EXPECT_EQ(p.events("b"), std::vector<std::string>{"sync:done={\"n\":1}"});  // once per page
  EXPECT_EQ(p.events("b2"), std::vector<std::string>{"sync:done={\"n\":1}"});
  EXPECT_TRUE(p.events("a").empty());  // it does not listen to that event

  // To a web view label, then to a window label (all the web views it holds).
  ASSERT_TRUE(p.call("a", "emit_to", {{"target", "b2"}, {"event", "sync:done"}, {"payload", 2}})
                  .has_value());
  ASSERT_TRUE(p.call("a", "emit_to", {{"target", "b"}, {"event", "sync:done"}}).has_value());
  // The second emit_to had no payload, which arrives as null; b got nothing from the emit_to aimed
  // at b2.
  EXPECT_EQ(p.events("b"), (std::vector<std::string>{"sync:done={\"n\":1}", "sync:done=null"}));
  EXPECT_EQ(p.events("b2"),
            (std::vector<std::string>{"sync:done={\"n\":1}", "sync:done=2", "sync:done=null"}));

  // Native code reaches the same listeners.
  ASSERT_TRUE(emit(*p.runner.app(), "other", "native").has_value());
  EXPECT_EQ(p.events("a"), std::vector<std::string>{"other=\"native\""});

  // b2 stops listening; b still has one listener left after removing one.
  ASSERT_TRUE(p.call("b", "unlisten", {{"event", "sync:done"}, {"eventId", *id_b}}).has_value());
  // The test relies on 3 being the id given to b2's listener, the third listen; the null check
  // below shows that b2 no longer receives.
  ASSERT_TRUE(p.call("b2", "unlisten", {{"event", "sync:done"}, {"eventId", 3}}).has_value());
  ASSERT_TRUE(p.call("a", "emit", {{"event", "sync:done"}, {"payload", 3}}).has_value());
  // With one of its two listeners removed, b still receives sync:done=3.
  EXPECT_EQ(p.events("b").back(), "sync:done=3");
  EXPECT_EQ(p.events("b2").back(), "sync:done=null");
}

TEST(EventPlugin, RefusesBadNamesAndArguments) {
  Pages p;
  const std::string bad_name =
      "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"listen", {{"event", "a b"}}, "invalid args `event` for command `listen`: " + bad_name},
      {"emit", {{"event", ""}}, "invalid args `event` for command `emit`: " + bad_name},
      {"emit",
       {{"payload", 1}},
       "invalid args `event` for command `emit`: command emit missing required key event"},
      {"emit_to",
       {{"event", "x"}},
       "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
      {"unlisten",
       {{"event", "x"}, {"eventId", -1}},
       "invalid args `eventId` for command `unlisten`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(p.call("a", c.command, c.args).error(), c.error);
  }
  // Native emit checks the name the same way but returns the bare message, without the command
  // prefix.
  EXPECT_EQ(emit(*p.runner.app(), "no spaces", nullptr).error(), bad_name);
}

}  // namespace
}  // namespace host::core
