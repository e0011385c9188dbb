// The host's threading rules, checked where they are stated. A main-thread-only method (every
// Backend method but post() and is_main_thread(), in every backend) begins with
// VZ_MAIN_THREAD_ONLY; a method that waits for the event loop begins with
// VZ_NEVER_ON_MAIN_THREAD. Either ends the process at once, with the rule and the place of the
// call, when it runs on the wrong thread: a broken rule is never left to show as a race or as a
// deadlock later.
//
//   support::Result<void, std::string> MyBackend::show_webview(const std::string& label) {
//     VZ_MAIN_THREAD_ONLY(is_main_thread());
//     ...
#pragma once

#include "support/check.h"

namespace host {

inline constexpr const char* kMainThreadOnly =
    "main-thread-only: called on a thread other than the one that runs the event loop";
inline constexpr const char* kNeverOnMainThread =
    "never on the main thread: it waits for the event loop, which runs on this very thread";

}  // namespace host

#define VZ_MAIN_THREAD_ONLY(on_main_thread) VZ_CHECK((on_main_thread), ::host::kMainThreadOnly)
#define VZ_NEVER_ON_MAIN_THREAD(on_main_thread) \
  VZ_CHECK(!(on_main_thread), ::host::kNeverOnMainThread)
