// For the GTK tests: runs the loop of this thread's default context until a condition holds.
#pragma once

#include <glib.h>

#include <functional>

namespace host::gtk::test {

// Iterates the default main context until `done` or `seconds` have passed; done's last answer.
inline bool wait_until(const std::function<bool()>& done, double seconds = 20) {
  // A ticking source, so an iteration returns to look at `done` even when nothing else happens.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  bool ok = done();
  while (!ok && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

}  // namespace host::gtk::test
