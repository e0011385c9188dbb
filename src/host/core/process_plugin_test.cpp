/*
 * Drives the "process" plugin's exit and restart commands through a HostRunner. Each test checks
 * that the call is answered, the loop ends, the exit run event reaches a plugin exactly once, and
 * the app's exit request records the code and the restart flag. The App fixture registers a
 * witness plugin that counts exit events through a counter it shares with the test.
 */
#include <gtest/gtest.h>

#include "host/builder.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

// Records the exit run event, as the plugins that save their state on exit see it.
class ExitWitness final : public Plugin {
 public:
  // The counter is shared, so the test can still read it after the builder has taken ownership of
  // the witness.
  explicit ExitWitness(std::shared_ptr<std::atomic<int>> exits) : exits_(std::move(exits)) {}
  std::string name() const override { return "witness"; }
  void on_run_event(const AppHandle&, RunEvent event) override {
    // Only the Exit event is counted, so the test can require exactly one.
    if (event == RunEvent::Exit) ++*exits_;
  }

 private:
  std::shared_ptr<std::atomic<int>> exits_;
};

struct App {
  App() {
    Builder builder;
    builder.plugin(std::make_unique<ExitWitness>(exits));
    // exits is declared before runner, so it already exists when the witness is built. runner is
    // optional so that it can be built here, after the plugin is registered.
    runner.emplace(std::move(builder), testing_host::test_context());
  }
  std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);
  std::optional<testing_host::HostRunner> runner;
};

TEST(ProcessPlugin, ExitAnswersThePageThenEndsTheLoopWithTheCode) {
  App run;
  auto& runner = *run.runner;
  // A string code is rejected by type, not converted.
  EXPECT_EQ(runner.call("v", "app://localhost/", "plugin:process|exit", {{"code", "3"}}).error(),
            "invalid args `code` for command `exit`: invalid type: string \"3\", expected i32");
  EXPECT_EQ(runner.call("v", "app://localhost/", "plugin:process|exit").error(),
            "invalid args `code` for command `exit`: command exit missing required key code");
  // Neither rejected call touched the exit request; its code is still 0.
  EXPECT_EQ(runner.app()->exit_request().code, 0);

  auto answer = runner.call("v", "app://localhost/", "plugin:process|exit", {{"code", 3}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The outer value is present once the run has ended; the inner one holds its success or its
  // error.
  auto ended = runner.wait_for_end();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  EXPECT_EQ(*run.exits, 1);
  const ExitRequest request = runner.app()->exit_request();
  EXPECT_EQ(request.code, 3);
  EXPECT_FALSE(request.restart);
}

TEST(ProcessPlugin, RestartEndsTheLoopAndAsksToStartAgain) {
  App run;
  auto& runner = *run.runner;
  ASSERT_TRUE(runner.call("v", "app://localhost/", "plugin:process|restart").has_value());
  ASSERT_TRUE(runner.wait_for_end().has_value());
  EXPECT_EQ(*run.exits, 1);
  const ExitRequest request = runner.app()->exit_request();
  // Restart sets the flag and leaves the code at 0.
  EXPECT_EQ(request.code, 0);
  EXPECT_TRUE(request.restart);
}

}  // namespace
}  // namespace host::core
