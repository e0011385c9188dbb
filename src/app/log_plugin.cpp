/*
 * Defines the "log" host plugin: its setup finds the application's log directory and starts
 * support::log there, returning either step's failure as text.
 */
#include "app/log_plugin.h"

#include "support/log.h"

namespace vesk_zarn {
namespace {

class LogPlugin final : public host::Plugin {
 public:
  std::string name() const override { return "log"; }

  support::Result<void, std::string> setup(const host::AppHandle& app) override {
    auto dir = app.app_log_dir();
    // A missing log directory fails setup before the log is started.
    if (!dir) return support::err(dir.error().text());
    if (auto r = support::log::init(*dir); !r) return support::err(r.error().text());
    return {};
  }
};

}  // namespace

std::unique_ptr<host::Plugin> log_plugin() { return std::make_unique<LogPlugin>(); }

}  // namespace vesk_zarn
