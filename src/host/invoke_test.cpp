// Where a page call's answer channel ends up: the backend's reply is used and released on the
// main thread whichever copy of the Resolver goes last, and from whatever thread.
#include "host/invoke.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "testing/host/host_runner.h"

namespace host {
namespace {

using testing_host::HostRunner;
using testing_host::test_context;

// Notes the thread that destroys it, as a backend's toolkit object would care to know.
struct ThreadNote {
  std::shared_ptr<std::promise<std::thread::id>> released =
      std::make_shared<std::promise<std::thread::id>>();
  ~ThreadNote() { released->set_value(std::this_thread::get_id()); }
};

struct Outcome {
  std::thread::id task;
  std::thread::id answered_on;
  std::thread::id released_on;
};

// A resolver whose only copy goes to a task thread, which answers it when `answer` is set,
// waits until the answer has reached the reply, and then drops the last copy.
Outcome hand_to_task(const AppHandle& app, bool answer) {
  auto note = std::make_shared<ThreadNote>();
  auto released = note->released->get_future();
  auto answered = std::make_shared<std::promise<std::thread::id>>();
  auto answered_on = answered->get_future();
  Resolver resolver(app, [note = std::move(note), answered](const CallResult&) {
    answered->set_value(std::this_thread::get_id());
  });
  Outcome outcome;
  std::thread task([resolver = std::move(resolver), answer, &answered_on, &outcome]() mutable {
    outcome.task = std::this_thread::get_id();
    if (answer) {
      resolver.resolve(42);
      answered_on.wait();
    }
    // The copy in this thread is the last one from here on.
  });
  task.join();
  if (answer) outcome.answered_on = answered_on.get();
  EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  outcome.released_on = released.get();
  return outcome;
}

TEST(ResolverRelease, TheReplyGoesOnTheMainThreadWhicheverCopyIsLast) {
  HostRunner runner(Builder(), test_context());
  ASSERT_TRUE(runner.app().has_value());
  const AppHandle app = *runner.app();
  std::promise<std::thread::id> main;
  ASSERT_TRUE(app.run_on_main_thread([&] { main.set_value(std::this_thread::get_id()); }));
  const std::thread::id main_thread = main.get_future().get();

  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "dropped unanswered");
    const Outcome outcome = hand_to_task(app, answer);
    if (answer) {
      EXPECT_EQ(outcome.answered_on, main_thread);
    }
    EXPECT_EQ(outcome.released_on, main_thread);
  }

  // Once the loop has ended nothing runs there any more: the task's copy releases the reply
  // where it is, rather than leaving it queued for ever.
  ASSERT_TRUE(runner.stop().has_value());
  const Outcome late = hand_to_task(app, false);
  EXPECT_EQ(late.released_on, late.task);
}

}  // namespace
}  // namespace host
