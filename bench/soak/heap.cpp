// What the heap keeps of work repeated through the GTK backend, after a warm-up:
//   soak_heap messages <n>   messages delivered to one page (each waited for by the page)
//   soak_heap views <n>      web views added to a window, loaded, and closed
// Prints the bytes kept per message or per view. Runs on the display in DISPLAY. The peer for
// views is soak_bare_views (the same views made with WebKitGTK alone); see heap.sh.
#include <glib.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/gtk/gtk_backend.h"
#include "host/gtk/page_api.h"
#include "host/gtk/test_wait.h"
#include "testing/heap.h"
#include "testing/http_fixture.h"

namespace {

using namespace host;

// Counts the page's "count" calls: the page reports how many messages it got.
class Delegate : public BackendDelegate {
 public:
  // Set by main before run; on_ready calls it, so the whole soak runs inside the backend's event
  // loop.
  std::function<void()> ready;
  // Stays -1 until the page reports; the page sends 0 on load, then the running total at every
  // 1000th message.
  long count = -1;
  int loads = 0;
  void on_ready() override { ready(); }
  bool on_close_requested(const std::string&) override { return false; }
  void on_window_moved(const std::string&, PhysicalPosition) override {}
  void on_window_resized(const std::string&, PhysicalSize) override {}
  void on_window_destroyed(const std::string&) override {}
  void on_page_call(PageCall call) override {
    // A "count" call without "n" sets -1, which never satisfies the waits below.
    if (call.command == "count") count = call.args.value("n", -1L);
    if (call.command == "loaded") ++loads;
    // Every call is answered, including unknown ones, so each invoke on the page side settles.
    call.reply(nlohmann::json(nullptr));
  }
  void on_menu_item(const std::string&) override {}
  void on_reopen() override {}
  void on_loop_ending() override {}
  std::optional<AppResponse> on_app_request(const std::string&) override { return std::nullopt; }
};

// Reports only at multiples of 1000: after 3500 messages the host still sees 3000, so senders must
// work in whole batches of 1000.
constexpr const char* kPage = R"(<!doctype html><body><script>
const channel = new __HOST__.core.Channel();
let n = 0;
channel.onmessage = () => { if (++n % 1000 === 0) __HOST__.core.invoke('count', {n}); };
__HOST__.core.invoke('count', {n: 0});
__HOST__.core.invoke('loaded', {});
</script></body>)";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: soak_heap messages|views <n>\n");
    return 2;
  }
  const std::string what = argv[1];
  const long n = std::atol(argv[2]);
  // The heap is sampled after warm_up units, e.g. n = 200 gives 20, and 180 views are then
  // averaged.
  const long warm_up = n / 10;
  testing_support::HttpFixture http;
  http.page("/", kPage);
  http.start();
  gtk::GtkBackend backend;
  Delegate delegate;
  BackendConfig config;
  // The process id makes each run's identifier different from any other run's.
  config.identifier = "dev.vz.bench.heap.p" + std::to_string(getpid());
  config.global_scripts = {std::string(gtk::minimal_page_api_script())};
  int status = 0;
  // Every path through this callback ends in backend.quit(), which makes run return.
  delegate.ready = [&] {
    WindowOptions window;
    window.label = "w";
    window.inner_size = LogicalSize{400, 300};
    WebviewOptions page;
    page.label = "page";
    page.url = http.url("/");
    page.fill_window = true;
    // Short-circuits in order, and the page's first count of 0 doubles as its load signal.
    if (!backend.create_window(window) || !backend.add_webview("w", page) ||
        !gtk::test::wait_until([&] { return delegate.count == 0; }, 60)) {
      std::fprintf(stderr, "the page did not load\n");
      status = 1;
      backend.quit();
      return;
    }
    std::size_t base = 0;
    if (what == "messages") {
      // Built once and delivered unchanged, so the loop measures delivery rather than message
      // construction.
      const nlohmann::json message = {{"kind", "channel"},
                                      {"id", 1},
                                      {"message",
                                       {{"event", "urlChanged"},
                                        {"data",
                                         {{"tab_id", "0b5e1c2a-8d43-4d7e-9f61-2c7a3b9e5d10"},
                                          {"url", "http://localhost/a/"}}}}}};
      for (long sent = 0; sent < n && status == 0;) {
        // Each pass sends exactly 1000 messages, matching the page's reporting step.
        for (int i = 0; i < 1000; ++i, ++sent) {
          if (!backend.deliver("page", "", message)) status = 1;
        }
        // Waiting until the page has counted everything keeps queued messages out of the heap
        // reading.
        if (!gtk::test::wait_until([&] { return delegate.count >= sent; }, 60)) status = 1;
        // sent moves in steps of 1000, so base is taken only when warm_up is a multiple of 1000,
        // as with n = 10000.
        if (sent == warm_up) base = testing_support::heap_in_use();
      }
    } else {
      for (long i = 0; i < n && status == 0; ++i) {
        WebviewOptions view;
        view.label = "v" + std::to_string(i);
        view.url = http.url("/");
        view.fill_window = true;
        // The count before adding lets the wait see this view's own load.
        const int loads = delegate.loads;
        if (!backend.add_webview("w", view) ||
            !gtk::test::wait_until([&] { return delegate.loads > loads; }, 60) ||
            !backend.close_webview(view.label))
          status = 1;
        // Waiting on a condition that is never true just runs the loop for 50 ms.
        gtk::test::wait_until([] { return false; }, 0.05);  // the close takes effect
        if (i + 1 == warm_up) base = testing_support::heap_in_use();
      }
      // A final second of loop time lets pending teardown finish before the last reading.
      gtk::test::wait_until([] { return false; }, 1);
    }
    if (status == 0) {
      const double kept =
          static_cast<double>(testing_support::heap_in_use()) - static_cast<double>(base);
      std::printf("%s: %.1f bytes kept per %s over the last %ld\n", what.c_str(),
                  kept / static_cast<double>(n - warm_up), what == "messages" ? "message" : "view",
                  n - warm_up);
    }
    backend.quit();
  };
  if (auto run = backend.run(delegate, config); !run) {
    std::fprintf(stderr, "%s\n", run.error().c_str());
    return 1;
  }
  // status carries the outcome set inside the ready callback.
  return status;
}
