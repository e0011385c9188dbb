/*
 * Runs a built application on a worker thread that becomes its main thread, and hands results back
 * through futures. The constructor waits for the handle from on_created and for the backend loop
 * to run. call() sends a page command through the backend and waits on its answer. stop() asks the
 * loop to quit and joins, while wait_for_end() waits for run() to return by itself. Both read
 * run()'s result from one shared future, so calling stop() after wait_for_end() still returns it.
 */
#include "testing/host/host_runner.h"

#include <future>

namespace testing_host {

host::Context test_context(std::string identifier, nlohmann::json plugin_settings) {
  host::Context context;
  context.identifier = std::move(identifier);
  context.product_name = "Test App";
  context.package_info = {"test-app", "0.1.0"};
  context.plugin_settings = std::move(plugin_settings);
  context.access = std::make_shared<AllowAll>();
  return context;
}

HostRunner::HostRunner(host::Builder builder, host::Context context,
                       std::shared_ptr<host::headless::HeadlessBackend> backend)
    : backend_(std::move(backend)), result_(result_promise_.get_future().share()) {
  // If on_created never fires, the wait below gives up after ten seconds and app_ stays empty.
  auto handle_promise = std::make_shared<std::promise<host::AppHandle>>();
  auto handle_future = handle_promise->get_future();
  builder.on_created(
      [handle_promise](const host::AppHandle& app) { handle_promise->set_value(app); });
  thread_ =
      std::thread([this, builder = std::move(builder), context = std::move(context)]() mutable {
        result_promise_.set_value(builder.run(std::move(context), backend_));
      });
  if (handle_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
    app_ = handle_future.get();
  // Either the loop runs, or run() has already returned with an error.
  while (!backend_->wait_until_running(std::chrono::milliseconds(20))) {
    // A zero wait only polls: once run() has returned, the loop will never run, so without this
    // check the while would spin forever.
    if (result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
  }
}

HostRunner::~HostRunner() { ignore_error(stop(), "the test has checked what it needed"); }

host::CallResult HostRunner::call(const std::string& webview_label, const std::string& page_url,
                                  const std::string& command, nlohmann::json args,
                                  std::chrono::milliseconds timeout) {
  auto answer = backend_->send_call(webview_label, page_url, command, std::move(args));
  // On timeout an error result is returned instead of waiting longer.
  if (answer.wait_for(timeout) != std::future_status::ready)
    return support::err(std::string("no answer within the timeout"));
  return answer.get();
}

host::HostResult<void> HostRunner::stop() {
  if (thread_.joinable()) {
    // quit() is posted to run on the loop's own thread, and the lambda holds its own reference to
    // the backend.
    backend_->post([backend = backend_] { backend->quit(); });
    thread_.join();
  }
  return result_.get();
}

std::optional<host::HostResult<void>> HostRunner::wait_for_end(std::chrono::milliseconds timeout) {
  if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  if (thread_.joinable()) thread_.join();
  return result_.get();
}

}  // namespace testing_host
