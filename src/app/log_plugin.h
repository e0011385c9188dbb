// The host plugin "log": sets up the program's log (support::log) in the application's log
// directory when the host loads it, so every later line also goes to "app.log" there.
#pragma once

#include <memory>

#include "host/plugin.h"

namespace vesk_zarn {

std::unique_ptr<host::Plugin> log_plugin();

}  // namespace vesk_zarn
