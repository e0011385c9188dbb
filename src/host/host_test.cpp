/*
 * Exercises the host end to end on the headless backend, driving it as a page and a window system
 * would. Each test builds a host through a HostRunner from a Builder and a test context, opens
 * windows and web views, sends page calls and injects window events. SamplePlugin supplies
 * commands that answer at once, stream channel messages from a detached thread, or park their work
 * on the command pool behind a shared Gate, so a test can hold work back and count what waits.
 * Effects land on the loop's thread, so checks first wait with sync(), wait_received or
 * wait_for_end and then read the backend's recorded windows, web views and per-page logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "host/builder.h"
#include "host/plugin.h"
#include "testing/eventually.h"
#include "testing/gate.h"
#include "testing/host/host_runner.h"

namespace host {
namespace {

using headless::Received;
using testing_host::HostRunner;
using testing_host::test_context;

// The page URL most calls claim to come from; DenyCommand compares against this exact string, so
// any other origin string passes its check.
constexpr char kPage[] = "http://localhost:1430/";

using testing_support::Gate;

// A plugin with these commands: `greet` answers at once, `stream` answers and then sends three
// messages through the page's channel from a thread of its own, `gated` answers the calling web
// view's label from the command pool once the gate is open, `pooled` does so at once.
class SamplePlugin final : public Plugin {
 public:
  // Every gated command waits on this one gate, so a holder of the same pointer can release all
  // parked work with a single open().
  explicit SamplePlugin(std::shared_ptr<Gate> gate = std::make_shared<Gate>())
      : gate_(std::move(gate)) {}
  std::string name() const override { return "sample"; }

  // Anything but a JSON object is refused with a fixed text, which the start test expects to see
  // wrapped in the host's start error; a missing greeting key falls back to hello.
  support::Result<void, std::string> read_settings(const nlohmann::json& settings) override {
    if (!settings.is_object()) return support::err(std::string("expected an object"));
    greeting_ = settings.value("greeting", "hello");
    return {};
  }

  // True means the command was handled, by resolving or rejecting. False is returned for every
  // other command name, which reaches the page as "Command <name> not found".
  bool invoke(Invoke call) override {
    if (call.command() == "greet") {
      auto who = call.string_arg("name");
      if (!who) {
        // The argument error text is passed through unchanged; the failure-text cases show the
        // host's wording for a missing key, a wrong type and null.
        call.resolver().reject(who.error());
        return true;
      }
      // With the fixture's settings the greeting is hi, so name Ada from web view page in window
      // main yields "hi Ada from page in main".
      call.resolver().resolve(greeting_ + " " + *who + " from " + call.webview_label() + " in " +
                              call.window_label());
      return true;
    }
    if (call.command() == "gated" || call.command() == "pooled") {
      // The resolver is copied into the task by value so the call can be answered after invoke has
      // returned; both commands answer with the calling web view's label.
      const Resolver& resolver = call.resolver();
      const bool gated = call.command() == "gated";
      auto started = call.app().run_command(
          call.webview_label(), [gate = gate_, resolver, gated, label = call.webview_label()] {
            // Holds a pool thread until the gate opens; the ten-thousand test expects exactly
            // eight of these waiting at once.
            if (gated) gate->wait();
            resolver.resolve(label);
          });
      // If the pool will not take the work, the call is rejected with the refusal text rather than
      // being left unanswered.
      if (!started) resolver.reject(started.error().text());
      return true;
    }
    if (call.command() == "stream") {
      // The argument must be a channel reference such as "__CHANNEL__:7"; a plain string like "x"
      // gives the invalid-value error listed in the failure cases.
      auto channel = call.channel_arg("onEvent");
      if (!channel) {
        call.resolver().reject(channel.error());
        return true;
      }
      // The answer, null, is given before the thread starts, so the page's log holds it ahead of
      // all three channel messages.
      call.resolver().resolve(nullptr);
      // The detached thread sends {"n":1}, {"n":2}, {"n":3} in that order; each send's failure
      // goes to ignore_error, so the loop never stops early.
      std::thread([channel = *channel] {
        for (int i = 1; i <= 3; ++i) ignore_error(channel.send({{"n", i}}), "test stream");
      }).detach();
      return true;
    }
    return false;
  }

 private:
  std::string greeting_;
  std::shared_ptr<Gate> gate_;
};

// The settings are keyed by plugin name, so SamplePlugin reads {"greeting":"hi"} and its greet
// answers start with hi.
struct Fixture {
  explicit Fixture(Builder builder = Builder(),
                   nlohmann::json settings = {{"sample", {{"greeting", "hi"}}}})
      : runner(std::move(builder.plugin(std::make_unique<SamplePlugin>(gate))),
               test_context("com.example.vz.test", std::move(settings))) {}

  // A window "main" with one web view "page".
  void open_page() {
    // Both open helpers use ASSERT inside a void function, so a failure returns from the helper
    // only and the calling test goes on.
    auto window = runner.app()->create_window({.label = "main", .title = "main"});
    ASSERT_TRUE(window.has_value()) << window.error().text();
    auto view = window->add_child({.label = "page", .url = kPage, .rect = {{0, 40}, {800, 560}}});
    ASSERT_TRUE(view.has_value()) << view.error().text();
  }

  // Web views "v0" … "v<n-1>" in the window "main".
  void open_views(int n) {
    for (int i = 0; i < n; ++i) {
      // Looks the window up by label, so open_page must have created "main" first.
      auto view = runner.app()->get_window("main")->add_child(
          {.label = "v" + std::to_string(i), .url = kPage});
      ASSERT_TRUE(view.has_value()) << view.error().text();
    }
  }

  // Declared before runner so it is built first: members are initialised in declaration order, and
  // runner's initialiser hands this gate to SamplePlugin.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  HostRunner runner;
};

// Counts the process's OS threads from the Threads: line of /proc/self/status; the number starts
// after the eight-character prefix and stoi skips the whitespace. Returns -1 when the file or that
// line is absent.
int os_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Ten thousand commands whose work waits: the pool runs a few at a time on its own threads, the
// others wait their turn without a thread each, and every one is answered in the end.
TEST(HostCommands, TenThousandPendingCommandsShareABoundedPoolAndAreAllAnswered) {
  Fixture f;
  f.open_page();
  f.open_views(10);
  const int before = os_threads();
  std::vector<std::future<CallResult>> answers;
  // Spreading 10000 calls over v0…v9 gives each view 1000 pending calls, the most a page may wait
  // for according to the refusal text in the next test, so no call here is refused.
  for (int i = 0; i < 10000; ++i)
    answers.push_back(f.runner.backend().send_call(
        "v" + std::to_string(i % 10), kPage, "plugin:sample|gated", nlohmann::json::object()));
  // Eight tasks block at the closed gate while the rest have to queue without a thread of their
  // own.
  ASSERT_TRUE(testing_support::eventually([&] { return f.gate->waiting() == 8; }));
  // Every posted call has been handled before threads are counted, so none can start one after the
  // count.
  ASSERT_TRUE(f.runner.backend().sync());
  // At most eight more threads than before the flood, although 10000 calls are still waiting.
  EXPECT_LE(os_threads(), before + 8);
  f.gate->open();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
    auto answer = answers[i].get();
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error();
    EXPECT_EQ(*answer, "v" + std::to_string(i % 10));
  }
}

// A page with as many calls pending as it may have is refused at once, before its call is
// read; another page's calls, and their work on the pool, go on meanwhile.
TEST(HostCommands, APageAtItsPendingCapIsRefusedAtOnceWhileOthersGoOn) {
  Fixture f;
  f.open_page();
  f.open_views(2);
  std::vector<std::future<CallResult>> flood;
  // Fills v0 to exactly kMaxPendingCalls gated calls, none of which can finish while the gate is
  // shut.
  for (std::size_t i = 0; i < kMaxPendingCalls; ++i)
    flood.push_back(
        f.runner.backend().send_call("v0", kPage, "plugin:sample|gated", nlohmann::json::object()));
  auto refused = f.runner.call("v0", kPage, "plugin:sample|greet", {{"name", "Ada"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "too many calls pending: a page may wait for the answers of at most 1000 calls at "
            "once");
  // v1 has its own pending count, so greet and the pooled command are answered while v0's gated
  // work still waits at the closed gate.
  EXPECT_EQ(f.runner.call("v1", kPage, "plugin:sample|greet", {{"name", "Ada"}}).value(),
            "hi Ada from v1 in main");
  EXPECT_EQ(f.runner.call("v1", kPage, "plugin:sample|pooled").value(), "v1");
  f.gate->open();
  for (auto& answer : flood) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get().value(), "v0");
  }
  // Once v0's answers have all arrived its pending count has fallen, and v0 is accepted again.
  EXPECT_EQ(f.runner.call("v0", kPage, "plugin:sample|greet", {{"name", "Ada"}}).value(),
            "hi Ada from v0 in main");
}

// What a document registered or made ends with it: after a reload, a navigation or the web
// view's close its page events, app listeners and channels reach nothing, and its resources
// are released, whether or not the document that follows ever calls.
TEST(HostDocuments, ListenersChannelsAndResourcesEndWithTheirDocument) {
  Fixture f;
  f.open_page();
  f.open_views(1);
  auto& backend = f.runner.backend();
  // Counts what the page received that is not an answer: channel messages and events.
  auto page_events = [&] {
    std::size_t n = 0;
    for (const auto& r : backend.received("page"))
      if (r.kind != Received::Kind::Answer) ++n;
    return n;
  };
  struct Change {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"reload", [&] { backend.reload("page"); }},
      {"navigation",
       [&] { ASSERT_TRUE(f.runner.app()->get_webview("page")->navigate(kPage).has_value()); }},
  };
  // Each change runs in turn on the same web view, so each round registers afresh for the document
  // then shown.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    ASSERT_TRUE(f.runner.call("page", kPage, "plugin:event|listen", {{"event", "ping"}}));
    ASSERT_TRUE(f.runner.call("page", kPage, "plugin:app|register_listener",
                              {{"event", "reopen"}, {"handler", "__CHANNEL__:1"}}));
    // Creates a menu resource owned by the page, which the count below tracks.
    ASSERT_TRUE(f.runner.call("page", kPage, "plugin:menu|new", {{"kind", "Menu"}}));
    // Builds a channel bound to the current document by the "document-<n>" name that WebviewInfo
    // documents.
    auto channel = Channel(*f.runner.app(), "page", 2,
                           "document-" + std::to_string(backend.webview("page")->document));
    EXPECT_EQ(f.runner.app()->resources().count("page"), 1u);
    const std::size_t seen = page_events();

    // Reload or navigation moves the web view to document n+1; sync lets the host finish its
    // clean-up before the checks.
    change.make();
    ASSERT_TRUE(backend.sync());
    EXPECT_EQ(f.runner.app()->resources().count("page"), 0u);
    EXPECT_EQ(channel.send("for the old document").error().text(),
              "the page that made the call has gone");
    // An emit of ping from v0 and a reopen would reach page if its old listener or handler had
    // survived the change.
    ASSERT_TRUE(f.runner.call("v0", kPage, "plugin:event|emit", {{"event", "ping"}}));
    backend.inject_reopen();
    ASSERT_TRUE(backend.sync());
    EXPECT_EQ(page_events(), seen) << "the next document got what was meant for the last one";
  }

  // A closed web view takes its documents' resources with it.
  ASSERT_TRUE(f.runner.call("v0", kPage, "plugin:menu|new", {{"kind", "Menu"}}));
  // v0 survives both changes above, so only its own fresh menu resource is counted here.
  EXPECT_EQ(f.runner.app()->resources().count("v0"), 1u);
  ASSERT_TRUE(f.runner.app()->get_webview("v0")->close().has_value());
  ASSERT_TRUE(backend.sync());
  EXPECT_EQ(f.runner.app()->resources().count("v0"), 0u);
}

TEST(HostCommands, PluginAnswersAndStreamsChannelMessagesInOrder) {
  Fixture f;
  f.open_page();
  auto answer = f.runner.call("page", kPage, "plugin:sample|greet", {{"name", "Ada"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "hi Ada from page in main");

  auto streamed =
      f.runner.call("page", kPage, "plugin:sample|stream", {{"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(streamed.has_value()) << streamed.error();
  // Two answers (greet, then stream's null) followed by three channel messages make five items.
  auto got = f.runner.backend().wait_received("page", 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, Received::Kind::Answer);
  EXPECT_EQ(got[1].kind, Received::Kind::Answer);
  EXPECT_TRUE(got[1].value.is_null());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[2 + i].kind, Received::Kind::Channel);
    EXPECT_EQ(got[2 + i].channel_id, 7u);
    EXPECT_EQ(got[2 + i].value, nlohmann::json({{"n", i + 1}}));
  }
}

// Each case checks the host's exact failure text, from argument errors to an unknown command or
// plugin.
TEST(HostCommands, FailureAnswersCarryTheHostTexts) {
  Fixture f;
  f.open_page();
  struct Case {
    const char* name;
    const char* command;
    nlohmann::json args;
    const char* text;
  } cases[] = {
      {"missing key", "plugin:sample|greet", nlohmann::json::object(),
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"wrong type",
       "plugin:sample|greet",
       {{"name", 5}},
       "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
      {"null is not a string",
       "plugin:sample|greet",
       {{"name", nullptr}},
       "invalid args `name` for command `greet`: invalid type: null, expected a string"},
      {"channel not a reference",
       "plugin:sample|stream",
       {{"onEvent", "x"}},
       "invalid args `onEvent` for command `stream`: invalid value: string \"x\", expected an IPC "
       "channel reference"},
      {"unhandled command", "plugin:sample|update_tab_title", nlohmann::json::object(),
       "Command update_tab_title not found"},
      {"unknown plugin", "plugin:nobody|greet", nlohmann::json::object(),
       "plugin nobody not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = f.runner.call("page", kPage, c.command, c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.text);
  }
}

// Refuses only greet sent from kPage; every other command, and greet from any other page URL, is
// allowed.
class DenyCommand final : public AccessCheck {
 public:
  bool allows(const CallOrigin& origin) const override {
    return origin.command_key != "plugin:sample|greet" || origin.page_url != kPage;
  }
};

TEST(HostCommands, AccessCheckRefusesBeforeThePluginRuns) {
  auto context = test_context("com.example.vz.test", {{"sample", nlohmann::json::object()}});
  context.access = std::make_shared<DenyCommand>();
  HostRunner runner(std::move(Builder().plugin(std::make_unique<SamplePlugin>())),
                    std::move(context));
  ASSERT_TRUE(runner.app()->create_window({.label = "w"}).has_value());
  ASSERT_TRUE(runner.app()->get_window("w")->add_child({.label = "v", .url = kPage}).has_value());
  auto refused = runner.call("v", kPage, "plugin:sample|greet", {{"name", "x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command plugin:sample|greet not allowed by ACL");
  // The same command from another page URL is allowed, so the refusal above came from the origin
  // check, not from the command.
  auto other_origin =
      runner.call("v", "http://localhost:9/", "plugin:sample|greet", {{"name", "x"}});
  ASSERT_TRUE(other_origin.has_value()) << other_origin.error();
}

// The backend's methods are main-thread-only in every backend: one called from another thread
// ends the process at once with the rule, even where the headless backend would have coped.
TEST(HostThreadsDeathTest, ABackendMethodOffTheMainThreadFailsLoudly) {
  // The threadsafe style runs the death statement in a freshly started child process, as needed
  // when the host runs threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // show_webview is called from the test's thread, which does not run the event loop, so the
  // process ends with the main-thread-only rule text.
  EXPECT_DEATH(
      {
        Fixture f;
        f.open_page();
        ignore_error(f.runner.backend().show_webview("page"), "it never returns");
      },
      "main-thread-only: called on a thread other than the one that runs the event loop");
}

TEST(HostStart, UnreadableSettingsAndFailedSetupStopTheStart) {
  {
    // The settings object has no "sample" entry; the expected text shows SamplePlugin's own
    // refusal, "expected an object", wrapped in the host's start error.
    HostRunner runner(std::move(Builder().plugin(std::make_unique<SamplePlugin>())),
                      test_context("com.example.vz.test", nlohmann::json::object()));
    // The outer value present means the loop has ended; the inner result carries the start's
    // failure.
    auto result = runner.wait_for_end();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().text(),
              "failed to read the plugin settings entry \"sample\": expected an object");
  }
  {
    class FailingSetup final : public Plugin {
     public:
      std::string name() const override { return "broken"; }
      support::Result<void, std::string> setup(const AppHandle&) override {
        return support::err(std::string("no cache directory"));
      }
    };
    HostRunner runner(std::move(Builder().plugin(std::make_unique<FailingSetup>())),
                      test_context());
    auto result = runner.wait_for_end();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().text(), "failed to set up plugin \"broken\": no cache directory");
  }
}

// Records run events and prevents the first close of every window.
class LifecyclePlugin final : public Plugin {
 public:
  explicit LifecyclePlugin(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  std::string name() const override { return "lifecycle"; }
  support::Result<void, std::string> setup(const AppHandle& app) override {
    // Records whether setup ran on the main thread; the lifecycle test expects "setup on main".
    log_->push_back(app.is_main_thread() ? "setup on main" : "setup elsewhere");
    return {};
  }
  void on_run_event(const AppHandle&, RunEvent event) override {
    // Any event other than Ready and Exit is logged as reopen.
    log_->push_back(event == RunEvent::Ready  ? "ready"
                    : event == RunEvent::Exit ? "exit"
                                              : "reopen");
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

TEST(HostLifecycle, RunEventsCloseRequestsAndTheLastWindowEndingTheLoop) {
  auto log = std::make_shared<std::vector<std::string>>();
  Builder builder;
  builder.plugin(std::make_unique<LifecyclePlugin>(log));
  builder.setup([log](const AppHandle&) -> support::Result<void, std::string> {
    log->push_back("app setup");
    return {};
  });
  HostRunner runner(std::move(builder), test_context());
  auto& backend = runner.backend();
  const AppHandle& app = *runner.app();

  auto window = app.create_window({.label = "w", .visible = true});
  ASSERT_TRUE(window.has_value());
  std::atomic<int> close_requests = 0;
  std::atomic<bool> destroyed = false;
  // The handler prevents only the first close request; the second goes through, and Destroyed is
  // then recorded.
  window->on_window_event([&](const WindowEvent& event) {
    if (const auto* close = std::get_if<CloseRequested>(&event)) {
      if (close_requests++ == 0) close->prevent_close();
    }
    if (std::holds_alternative<Destroyed>(event)) destroyed = true;
  });
  // Ensures the window's creation and its handler are in place on the loop before events are
  // injected.
  ASSERT_TRUE(backend.sync());

  backend.inject_reopen();
  backend.inject_close_requested("w");
  ASSERT_TRUE(backend.sync());
  EXPECT_EQ(close_requests, 1);
  EXPECT_FALSE(backend.window("w")->destroyed);
  EXPECT_TRUE(app.get_window("w").has_value());

  window->close();  // a programmatic close asks too; this time nobody prevents it
  // The window was the last one, so its destruction ends the loop and wait_for_end returns.
  auto ended = runner.wait_for_end();
  ASSERT_TRUE(ended.has_value()) << "the loop must end with the last window";
  EXPECT_TRUE(ended->has_value());
  EXPECT_EQ(close_requests, 2);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(backend.window("w")->destroyed);
  // Plugin setup runs before Ready, and the builder's setup after it; reopen is logged only
  // because it was injected.
  EXPECT_THAT(*log,
              ::testing::ElementsAre("setup on main", "ready", "app setup", "reopen", "exit"));
  // After the loop ended nothing is queued any more, and waiting callers get an error.
  EXPECT_FALSE(app.run_on_main_thread([] {}));
  auto late = app.create_window({.label = "late"});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "the event loop is not running");
}

TEST(HostWindows, MessagesFromOtherThreadsArePostedAndPageEventsReachOneView) {
  Fixture f;
  f.open_page();
  const AppHandle& app = *f.runner.app();
  auto& backend = f.runner.backend();
  auto window = app.get_window("main");
  ASSERT_TRUE(window.has_value());
  auto second = window->add_child({.label = "other", .url = kPage, .rect = {{0, 40}, {800, 560}}});
  ASSERT_TRUE(second.has_value());

  auto duplicate = window->add_child({.label = "other", .url = kPage});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().text(), "a webview with label `other` already exists");

  ASSERT_TRUE(second->hide().has_value());
  ASSERT_TRUE(second->set_rect({{0, 40}, {500, 360}}).has_value());
  // The hide calls are posted to the loop, so sync is needed before the recorded state is read.
  window->hide();
  ASSERT_TRUE(backend.sync());
  EXPECT_FALSE(backend.webview("other")->visible);
  EXPECT_EQ(backend.webview("other")->rect, (LogicalRect{{0, 40}, {500, 360}}));
  EXPECT_FALSE(backend.window("main")->visible);

  // The event goes to "other" alone; page receives nothing.
  ASSERT_TRUE(app.emit_to("other", "ping", {{"x", 1}}).has_value());
  auto got = backend.wait_received("other", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Received::Kind::Event);
  EXPECT_EQ(got[0].event, "ping");
  EXPECT_EQ(got[0].value, nlohmann::json({{"x", 1}}));
  EXPECT_TRUE(backend.received("page").empty());

  auto missing = app.emit_to("nobody", "ping", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "webview not found: nobody");

  ASSERT_TRUE(second->close().has_value());
  ASSERT_TRUE(backend.sync());
  EXPECT_TRUE(backend.webview("other")->closed);
  EXPECT_FALSE(app.get_webview("other").has_value());
}

TEST(HostWindows, WebviewWindowFillsItsWindowAndFollowsResizes) {
  Fixture f;
  auto& backend = f.runner.backend();
  backend.set_default_scale_factor(2.0);
  // At scale factor 2.0 the 400x400 logical size becomes 800x800 physical, while the filling web
  // view's rect stays in logical units at 400x400.
  auto window = f.runner.app()->create_webview_window(
      {.label = "splash", .inner_size = LogicalSize{400, 400}, .visible = false},
      "app://localhost/");
  ASSERT_TRUE(window.has_value()) << window.error().text();
  EXPECT_EQ(*window->scale_factor(), 2.0);
  EXPECT_EQ(*window->inner_size(), (PhysicalSize{800, 800}));
  EXPECT_EQ(backend.webview("splash")->rect, (LogicalRect{{0, 0}, {400, 400}}));
  // 1000x600 physical pixels divided by 2.0 gives the 500x300 logical rect the filling view
  // follows.
  backend.inject_resized("splash", {1000, 600});
  ASSERT_TRUE(backend.sync());
  EXPECT_EQ(backend.webview("splash")->rect, (LogicalRect{{0, 0}, {500, 300}}));
}

TEST(HostState, ManagedStateIsOnePerTypeAndDirectoriesFollowXdg) {
  Fixture f;
  const AppHandle& app = *f.runner.app();
  // The first value managed for a type stays; a second of the same type is refused and 5 remains.
  EXPECT_TRUE(app.manage(std::make_shared<int>(5)));
  EXPECT_FALSE(app.manage(std::make_shared<int>(6)));
  ASSERT_NE(app.try_state<int>(), nullptr);
  EXPECT_EQ(*app.try_state<int>(), 5);
  EXPECT_EQ(app.try_state<double>(), nullptr);

  // These calls change the environment of the whole test process; the log directory sits under the
  // state home with /logs appended.
  setenv("XDG_CONFIG_HOME", "/tmp/vz-config", 1);
  setenv("XDG_DATA_HOME", "/tmp/vz-data", 1);
  setenv("XDG_STATE_HOME", "/tmp/vz-state", 1);
  EXPECT_EQ(*app.app_config_dir(), "/tmp/vz-config/com.example.vz.test");
  EXPECT_EQ(*app.app_data_dir(), "/tmp/vz-data/com.example.vz.test");
  EXPECT_EQ(*app.app_log_dir(), "/tmp/vz-state/com.example.vz.test/logs");
  // With XDG_CONFIG_HOME unset the config directory falls back to HOME/.config/<identifier>.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*app.app_config_dir(), "/home/someone/.config/com.example.vz.test");
}

}  // namespace
}  // namespace host
