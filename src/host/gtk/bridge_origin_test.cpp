// Which page a call through the bridge comes from, while the web view is being moved from a
// page the access table refuses to one it admits: each call is judged by the document that
// made it, never by the load that is pending, and a call whose document has gone is refused.
// Real web views under a virtual X server, pages from two loopback servers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "context/access.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/page_api.h"
#include "host/gtk/test_wait.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace host::gtk {
namespace {

using nlohmann::json;

constexpr const char* kCommand = "plugin:window-manager|create_window";

// A page that calls the command as fast as it can, five calls a task, naming itself in the
// arguments; with `hop_after` it sends itself to /hop (same round) after that many calls and
// goes on calling while that load is pending.
std::string calling_page(const std::string& from, int hop_after) {
  return "<!doctype html><html><body><script>"
         "const round = Number(new URLSearchParams(location.search).get('round'));"
         "let sent = 0;"
         "function burst() {"
         "  for (let i = 0; i < 5; ++i) {"
         "    __HOST__.core.invoke('" +
         std::string(kCommand) + "', {from: '" + from +
         "', round}).catch(() => {});"
         "  }"
         "  sent += 5;"
         "  if (sent === " +
         std::to_string(hop_after) +
         ") location.href = '/hop?round=' + round;"
         "  setTimeout(burst, 0);"
         "}"
         "burst();"
         "</script></body></html>";
}

struct Seen {
  bool admitted;
  std::string url;
  std::string from;
  int round;
};

// Applies the access table as the host does and answers like it.
class Delegate : public BackendDelegate {
 public:
  std::function<void()> ready;
  std::shared_ptr<const AccessCheck> access;
  std::function<void(PageCall&)> on_call;  // takes over from the table when set
  std::vector<Seen> seen;                  // arrival order

  int count(bool admitted, int round) const {
    int n = 0;
    for (const auto& s : seen) n += s.admitted == admitted && s.round == round;
    return n;
  }

  void on_ready() override { ready(); }
  bool on_close_requested(const std::string&) override { return false; }
  void on_window_moved(const std::string&, PhysicalPosition) override {}
  void on_window_resized(const std::string&, PhysicalSize) override {}
  void on_window_destroyed(const std::string&) override {}
  void on_page_call(PageCall call) override {
    if (on_call) return on_call(call);
    const bool admitted =
        access->allows(CallOrigin{call.command, "w", call.webview_label, call.page_url});
    seen.push_back(
        {admitted, call.page_url, call.args.value("from", ""), call.args.value("round", -1)});
    if (admitted) {
      call.reply(json(nullptr));
    } else {
      call.reply(support::err("Command " + call.command + " not allowed by ACL"));
    }
  }
  void on_menu_item(const std::string&) override {}
  void on_reopen() override {}
  void on_loop_ending() override {}
  std::optional<AppResponse> on_app_request(const std::string&) override { return std::nullopt; }
};

using test::wait_until;

enum class Move { RedirectItself, Navigate };

void PrintTo(Move move, std::ostream* out) {
  *out << (move == Move::RedirectItself ? "the page redirects itself" : "navigate");
}

class BridgeOriginTest : public ::testing::TestWithParam<Move> {
 protected:
  void SetUp() override {
    if (!testing_support::VirtualDisplay::get().ready())
      GTEST_SKIP() << testing_support::VirtualDisplay::get().problem();
    static const testing_support::TempDir data("vz-bridge-test");
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", data.path().c_str(), 1);
    static int runs = 0;
    config_.identifier =
        "dev.vz.BridgeOriginTest.p" + std::to_string(getpid()) + "r" + std::to_string(++runs);
    config_.global_scripts = {std::string(minimal_page_api_script())};

    // The admitted page is held, so the refused one goes on calling while it loads; it is
    // answered once the test releases the request's round.
    const int hop_after = GetParam() == Move::RedirectItself ? 20 : -1;
    refused_.page("/", calling_page("refused", hop_after));
    refused_.server().Get("/hop", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(admitted_.url("/?round=" + req.get_param_value("round")), 302);
    });
    admitted_.server().Get("/", [this, html = calling_page("admitted", -1)](
                                    const httplib::Request& req, httplib::Response& res) {
      admitted_.hold(req.get_param_value("round"));
      res.set_content(html, "text/html");
    });
    refused_.start();
    admitted_.start();

    // The table admits the command from the admitted site only, in any window.
    vesk_zarn::ResolvedAccessTable table;
    auto pattern = vesk_zarn::parse_remote_pattern(admitted_.url("/"));
    ASSERT_TRUE(pattern.has_value());
    auto any_window = vesk_zarn::LabelPattern::parse("*");
    ASSERT_TRUE(any_window.has_value());
    table.allowed_commands[kCommand].push_back(
        {std::make_shared<const support::urlpattern::UrlPattern>(std::move(*pattern)),
         {*any_window},
         {},
         std::nullopt});
    delegate_.access = std::make_shared<vesk_zarn::AccessAuthority>(
        vesk_zarn::PermissionManifests{}, std::move(table));
  }

  void run_scene(const std::function<void()>& body) {
    delegate_.ready = [&] {
      body();
      backend_.quit();
    };
    auto result = backend_.run(delegate_, config_);
    ASSERT_TRUE(result.has_value()) << result.error();
  }

  std::string refused_url(int round) const {
    return refused_.url("/?round=" + std::to_string(round));
  }
  std::string admitted_url(int round) const {
    return admitted_.url("/?round=" + std::to_string(round));
  }

  testing_support::HttpFixture refused_;
  testing_support::HttpFixture admitted_;
  GtkBackend backend_;
  Delegate delegate_;
  BackendConfig config_;
};

TEST_P(BridgeOriginTest, NoCallIsAdmittedBeforeTheAdmittedDocumentRuns) {
  constexpr int kRounds = 20;
  run_scene([&] {
    WindowOptions window;
    window.label = "w";
    window.inner_size = LogicalSize{300, 200};
    ASSERT_TRUE(backend_.create_window(window).has_value());
    WebviewOptions view;
    view.label = "v";
    view.fill_window = true;
    ASSERT_TRUE(backend_.add_webview("w", view).has_value());
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(backend_.navigate_webview("v", refused_url(round)).has_value());
      ASSERT_TRUE(wait_until([&] { return delegate_.count(false, round) >= 20; }))
          << "round " << round << ": the refused page made no calls";
      if (GetParam() == Move::Navigate) {
        ASSERT_TRUE(backend_.navigate_webview("v", admitted_url(round)).has_value());
      }
      // The admitted page is asked for and held; the refused page goes on calling meanwhile.
      ASSERT_TRUE(wait_until([&] { return admitted_.asked(std::to_string(round)); }))
          << "round " << round << ": the admitted page was never asked for";
      const int refused_before = delegate_.count(false, round);
      ASSERT_TRUE(wait_until([&] { return delegate_.count(false, round) >= refused_before + 10; }))
          << "round " << round << ": the refused page stopped calling while the next one loaded";
      admitted_.release(std::to_string(round));
      ASSERT_TRUE(wait_until([&] { return delegate_.count(true, round) >= 10; }))
          << "round " << round << ": the admitted page's calls were not admitted";
    }
  });

  // Every admitted call came from the admitted page's own script, under its own URL; every
  // refused one from the refused page, under its URL.
  int admitted = 0;
  for (const auto& s : delegate_.seen) {
    if (s.admitted) {
      ++admitted;
      EXPECT_EQ(s.from, "admitted") << "round " << s.round << " admitted a call from " << s.url;
      EXPECT_EQ(s.url, admitted_url(s.round));
    } else {
      EXPECT_EQ(s.from, "refused") << "round " << s.round << " refused a call from " << s.url;
      EXPECT_EQ(s.url, refused_url(s.round));
    }
  }
  EXPECT_GE(admitted, 10 * kRounds);
  // Once the next round's refused page has called, the admitted page it replaced is gone:
  // none of its calls still on the way is admitted.
  for (int round = 0; round + 1 < kRounds; ++round) {
    bool next_started = false;
    for (const auto& s : delegate_.seen) {
      if (s.round == round + 1 && s.from == "refused") next_started = true;
      if (next_started) {
        EXPECT_FALSE(s.admitted && s.round == round)
            << "a call of round " << round << " was admitted after its page was replaced";
      }
    }
  }
}

// A page call's reply holds the engine's objects: using or releasing it on another thread
// ends the process with the broken rule, instead of corrupting the engine's state later.
TEST(BridgeReplyThread, UsingOrReleasingAReplyOffTheMainThreadEndsTheProcess) {
  // The display is this process's, and the dying child is forked from it: a child that
  // ends abruptly could not stop a display of its own.
  if (!testing_support::VirtualDisplay::get().ready())
    GTEST_SKIP() << testing_support::VirtualDisplay::get().problem();
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto scene = [](bool answer) {
    testing_support::HttpFixture site;
    site.page("/", "<!doctype html><script>__HOST__.core.invoke('x', {});</script>");
    site.start();
    GtkBackend backend;
    Delegate delegate;
    delegate.on_call = [answer](PageCall& call) {
      std::thread([reply = std::move(call.reply), answer]() mutable {
        if (answer) reply(json(nullptr));
        reply = nullptr;
      }).join();
      ::_exit(0);
    };
    delegate.ready = [&] {
      WindowOptions window;
      window.label = "w";
      if (!backend.create_window(window)) ::_exit(5);
      WebviewOptions view;
      view.label = "v";
      view.url = site.url("/");
      if (!backend.add_webview("w", view)) ::_exit(6);
    };
    BackendConfig config;
    config.identifier = "dev.vz.BridgeReplyThread.p" + std::to_string(getpid());
    config.global_scripts = {std::string(minimal_page_api_script())};
    (void)backend.run(delegate, config);
    ::_exit(7);
  };
  EXPECT_DEATH(scene(true), "check failed: .*a page call is answered off the main thread");
  EXPECT_DEATH(scene(false), "check failed: .*a page call's reply is released off the main thread");
}

INSTANTIATE_TEST_SUITE_P(Moves, BridgeOriginTest,
                         ::testing::Values(Move::RedirectItself, Move::Navigate),
                         [](const auto& param_info) {
                           return param_info.param == Move::RedirectItself ? "RedirectItself"
                                                                           : "Navigate";
                         });

}  // namespace
}  // namespace host::gtk
