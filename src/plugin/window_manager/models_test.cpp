/*
 * Checks the window and tab records: new window configurations get fresh random ids and the
 * default layout, and a saved window becomes a configuration with its fields unchanged unless it
 * has no tab. The state file is written to an exact text and read back equal, and a table of texts
 * pins down what reading accepts and the exact error for each refusal. Tab events are checked as
 * page messages and layout events as debug forms.
 */
#include "plugin/window_manager/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/window_manager/test_access.h"

namespace window_manager_plugin::window_manager::models {
namespace {

// Every text passed here is an absolute URL the tests expect to parse; the result is dereferenced
// without a check.
Url url(std::string_view text) { return *Url::parse(text); }

TEST(WindowConfig, NewWindowsGetFreshIdsAndTheDefaultLayout) {
  auto a = WindowConfig::create(url("http://localhost/site/"));
  auto b = WindowConfig::create(url("http://localhost/site/"));
  for (const auto* w : {&a, &b}) {
    // Ids are checked as version 4 UUID text, and window and tab ids differ because each is drawn
    // separately.
    EXPECT_TRUE(is_uuid_v4(w->id)) << w->id;
    EXPECT_TRUE(is_uuid_v4(w->first_tab.id)) << w->first_tab.id;
    EXPECT_NE(w->id, w->first_tab.id);
    EXPECT_TRUE(w->other_tabs.empty());
    EXPECT_EQ(w->first_tab.url.href(), "http://localhost/site/");
    EXPECT_EQ(w->layout, (WindowLayout{.active_tab_id = w->first_tab.id,
                                       .width = 1280,
                                       .height = 720,
                                       .x = 100,
                                       .y = 100,
                                       .maximized = false,
                                       .visible = true,
                                       .fullscreen = false}));
  }
  // Two calls with the same URL still get different ids.
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.first_tab.id, b.first_tab.id);
}

TEST(WindowConfig, FromSnapshotTakesFieldsOverUncheckedAndRefusesNoTabs) {
  // The layout values are chosen so that any validation would show: an active tab id naming no
  // tab, zero width, a large negative x; all must come through unchanged.
  WindowSnapshot snapshot{
      .id = "w",
      .layout = {.active_tab_id = "nowhere",
                 .width = 0,
                 .height = 5,
                 .x = -90000,
                 .y = 7,
                 .maximized = true,
                 .visible = false,
                 .fullscreen = true},
      .tabs = {{"a", url("http://a/")}, {"b", url("about:blank")}, {"c", url("https://c/x")}}};
  // try_from takes its argument by value, so passing snapshot copies it and the same snapshot is
  // reused below, first with an empty active id and then with no tabs.
  auto config = WindowConfig::try_from(snapshot);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->id, "w");
  EXPECT_EQ(config->layout.active_tab_id, "nowhere");
  EXPECT_EQ(
      std::tie(config->layout.width, config->layout.height, config->layout.x, config->layout.y),
      std::make_tuple(0u, 5u, -90000, 7));
  EXPECT_TRUE(config->layout.maximized && !config->layout.visible && config->layout.fullscreen);
  EXPECT_EQ(config->tabs(),
            (std::vector<TabConfig>{
                {"a", url("http://a/")}, {"b", url("about:blank")}, {"c", url("https://c/x")}}));

  snapshot.layout.active_tab_id = "";
  EXPECT_EQ(WindowConfig::try_from(snapshot)->layout.active_tab_id, "");

  snapshot.tabs.clear();
  auto empty = WindowConfig::try_from(snapshot);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), error::Error::empty_snapshot());
  EXPECT_EQ(empty.error().text(), "Window snapshot must have at least one tab");
}

TEST(SnapshotFile, WritesTheExactLayoutAndReadsItBack) {
  // Covers quotes in ids, the largest u32 width, a negative x, a non-ASCII query, a window without
  // tabs (writable, though try_from would refuse it) and a non-empty recent_closed.
  Snapshot snapshot{
      .windows = {{.id = "w1",
                   .layout = {.active_tab_id = "t\"1",
                              .width = 4294967295u,
                              .height = 720,
                              .x = -20,
                              .y = 0,
                              .maximized = false,
                              .visible = true,
                              .fullscreen = false},
                   .tabs = {{"t\"1", url("http://localhost:4000/app/?q=é")}}},
                  {.id = "w2", .layout = {.active_tab_id = ""}, .tabs = {}}},
      .recent_closed = {{.id = "dropped"}},
      .last_saved = 1765000000,
  };
  auto text = write_snapshot(snapshot);
  ASSERT_TRUE(text.has_value()) << text.error();
  // The expected text shows é percent-encoded by the URL parser as %C3%A9, recent_closed written
  // as [] and no line break after the final brace.
  EXPECT_EQ(*text, R"({
  "windows": [
    {
      "id": "w1",
      "active_tab_id": "t\"1",
      "width": 4294967295,
      "height": 720,
      "x": -20,
      "y": 0,
      "maximized": false,
      "visible": true,
      "fullscreen": false,
      "tabs": [
        {
          "id": "t\"1",
          "url": "http://localhost:4000/app/?q=%C3%A9"
        }
      ]
    },
    {
      "id": "w2",
      "active_tab_id": "",
      "width": 0,
      "height": 0,
      "x": 0,
      "y": 0,
      "maximized": false,
      "visible": false,
      "fullscreen": false,
      "tabs": []
    }
  ],
  "recent_closed": [],
  "last_saved": 1765000000
})");
  auto back = read_snapshot(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Writing dropped recent_closed, so the original must lose it too before the round trip compares
  // equal.
  snapshot.recent_closed.clear();
  EXPECT_EQ(*back, snapshot);
}

TEST(SnapshotFile, ReadingRules) {
  // A valid window record whose one tab is written in array form, ["id","url"].
  const std::string window =
      R"({"id":"w","active_tab_id":"a","width":1,"height":2,"x":-3,"y":4,)"
      R"("maximized":false,"visible":true,"fullscreen":false,"tabs":[["a","about:blank"]]})";
  // Builds a whole snapshot object around the given windows and, optionally, recent_closed
  // windows.
  auto wrap = [](const std::string& windows, const std::string& recent = "") {
    return R"({"windows":[)" + windows + R"(],"recent_closed":[)" + recent + R"(],"last_saved":0})";
  };
  // Replaces only the first occurrence of `from` in the window text; each `from` used below
  // appears in it.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string w = window;
    w.replace(w.find(from), from.size(), to);
    return wrap(w);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Columns in these messages point at the last character read when the error was found: in "[[],
  // [], 1.7e9]" the 9 is column 14, and in "[[], [], 0] x" the x is column 13. Recent_closed
  // windows need all their keys even though their values are ignored.
  const Case cases[] = {
      {"arrays for every record", R"([[], [], 0])", ""},
      {"object, array tab, surrounding whitespace", " \r\n\t" + wrap(window) + "\n ", ""},
      {"extra key and other order",
       wrap(
           R"({"title":{"deep":[1,null]},"tabs":[],"fullscreen":false,"visible":true,"maximized":false,)"
           R"("y":4,"x":-3,"height":2,"width":1,"active_tab_id":"","id":"w"})"),
       ""},
      {"recent_closed read and ignored", wrap("", window), ""},
      {"empty object", "{}", "missing field `windows` at line 1 column 2"},
      {"key given twice", with(R"("x":-3,)", R"("x":-3,"x":1,)"),
       "duplicate field `x` at line 1 column 73"},
      {"fraction in last_saved", R"([[], [], 1.7e9])",
       "invalid type: floating point `1700000000.0`, expected u64 at line 1 column 14"},
      {"negative width", with(R"("width":1)", R"("width":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 52"},
      {"width too large", with(R"("width":1)", R"("width":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      {"null x", with(R"("x":-3)", R"("x":null)"),
       "invalid type: null, expected i32 at line 1 column 71"},
      {"relative url", with("about:blank", "/index.html"),
       "relative URL without a base at line 1 column 154"},
      {"recent_closed window without tabs", wrap("", R"({"id":"w"})"),
       "missing field `active_tab_id` at line 1 column 41"},
      {"short snapshot array", "[[], []]",
       "invalid length 2, expected struct Snapshot with 3 elements at line 1 column 8"},
      {"long tab array", wrap(R"(["w","a",1,2,3,4,false,true,false,[["a","about:blank","x"]]])"),
       "invalid length 3, expected fewer elements in array at line 1 column 70"},
      {"window of the wrong kind", wrap("7"),
       "invalid type: integer `7`, expected struct WindowSnapshot at line 1 column 13"},
      {"trailing text", "[[], [], 0] x", "trailing characters at line 1 column 13"},
  };
  // An empty expected error means the text must read; otherwise reading must fail with exactly
  // that message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_snapshot(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
  // A successful read keeps negative coordinates and an about:blank URL as written.
  auto negative = read_snapshot(wrap(window));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->windows.at(0).layout.x, -3);
  EXPECT_EQ(negative->windows.at(0).tabs.at(0).url.href(), "about:blank");
}

// dump() writes compact text, so the expected strings show nlohmann::json's sorted keys directly:
// "active_tab_id" before "tabs", "data" before "event".
TEST(TabEvent, MessagesKeepTheirKeysSorted) {
  struct Case {
    TabEvent event;
    std::string text;
  };
  const Case cases[] = {
      {{TabEvent::TabAdded{"t1", url("http://localhost/x")}},
       R"({"data":{"tab_id":"t1","url":"http://localhost/x"},"event":"tabAdded"})"},
      {{TabEvent::TabClosed{"t1"}}, R"({"data":{"tab_id":"t1"},"event":"tabClosed"})"},
      {{TabEvent::ActiveTabChanged{"t2"}},
       R"({"data":{"active_tab_id":"t2"},"event":"activeTabChanged"})"},
      {{TabEvent::TabsInitialized{{{"a", url("http://a/")}, {"b", url("about:blank")}}, "b"}},
       R"({"data":{"active_tab_id":"b","tabs":[{"id":"a","url":"http://a/"},{"id":"b","url":"about:blank"}]},"event":"tabsInitialized"})"},
      {{TabEvent::UrlChanged{"t3", url("https://other.example/p")}},
       R"({"data":{"tab_id":"t3","url":"https://other.example/p"},"event":"urlChanged"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.event.to_message().dump(), c.text);
  }
}

// Texts and URLs appear quoted, with an embedded quote escaped as \".
TEST(GlobalEvent, DebugFormNamesTheVariantAndItsFieldsInOrder) {
  struct Case {
    GlobalEvent event;
    std::string text;
  };
  const Case cases[] = {
      {{GlobalEvent::WindowAdded{"w"}}, R"(WindowAdded { window_id: "w" })"},
      {{GlobalEvent::TabAdded{"w", "t", url("http://localhost/")}},
       R"(TabAdded { window_id: "w", tab_id: "t", url: "http://localhost/" })"},
      {{GlobalEvent::TabClosed{"w", "t\"q"}}, R"(TabClosed { window_id: "w", tab_id: "t\"q" })"},
      {{GlobalEvent::ActiveTabChanged{"w", "a"}},
       R"(ActiveTabChanged { window_id: "w", active_tab_id: "a" })"},
      {{GlobalEvent::UrlChanged{"w", "t", url("https://x/")}},
       R"(UrlChanged { window_id: "w", tab_id: "t", url: "https://x/" })"},
      {{GlobalEvent::WindowMoved{"w"}}, R"(WindowMoved { window_id: "w" })"},
      {{GlobalEvent::WindowResized{"w"}}, R"(WindowResized { window_id: "w" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.debug_form(), c.text);
}

}  // namespace
}  // namespace window_manager_plugin::window_manager::models
