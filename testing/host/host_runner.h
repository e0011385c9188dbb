// HostRunner: runs an assembled application on the headless backend on a thread of its own
// (which becomes the application's main thread) for the length of a test.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/app.h"
#include "host/builder.h"
#include "host/headless/headless_backend.h"

namespace testing_host {

// Lets every page call every command.
class AllowAll final : public host::AccessCheck {
 public:
  bool allows(const host::CallOrigin&) const override { return true; }
};

// A context with the given identifier and plugin settings, every command allowed.
host::Context test_context(std::string identifier = "com.example.vz.test",
                           nlohmann::json plugin_settings = nlohmann::json::object());

class HostRunner {
 public:
  // Starts builder.run(context, backend) on its own thread and waits until the loop runs
  // (or until run() has returned, when the start failed).
  HostRunner(host::Builder builder, host::Context context,
             std::shared_ptr<host::headless::HeadlessBackend> backend =
                 std::make_shared<host::headless::HeadlessBackend>());
  ~HostRunner();
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;

  host::headless::HeadlessBackend& backend() { return *backend_; }
  // The application handle; empty when the start failed before the handle existed.
  const std::optional<host::AppHandle>& app() const { return app_; }

  // Sends a page command and waits for its answer.
  host::CallResult call(const std::string& webview_label, const std::string& page_url,
                        const std::string& command, nlohmann::json args = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Ends the loop (if it still runs) and returns run()'s result.
  host::HostResult<void> stop();
  // Waits for run() to return by itself (e.g. after the last window closed).
  std::optional<host::HostResult<void>> wait_for_end(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::shared_ptr<host::headless::HeadlessBackend> backend_;
  std::optional<host::AppHandle> app_;
  std::thread thread_;
  std::promise<host::HostResult<void>> result_promise_;
  std::shared_future<host::HostResult<void>> result_;
};

}  // namespace testing_host
