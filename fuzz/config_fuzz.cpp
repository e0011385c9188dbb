// Reading the window-manager plugin's settings entry from any JSON text: read or refused
// without fault. What reads from the parsed text reads the same from the in-memory value (the
// reverse need not hold: the in-memory value has lost repeated keys).
#include "fuzz/fuzz_input.h"
#include "plugin/window_manager_plugin.h"
#include "support/json.h"

using window_manager_plugin::Config;

namespace {

bool same(const Config& a, const Config& b) {
  return a.default_url.href() == b.default_url.href() && a.bezel_url.href() == b.bezel_url.href() &&
         a.menu_url.href() == b.menu_url.href() && a.init_config_urls == b.init_config_urls &&
         a.check_update_interval == b.check_update_interval &&
         a.ignore_local_server == b.ignore_local_server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = support::json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  auto from_text = Config::read(*value);
  if (!from_text) {
    fuzz::require(!from_text.error().text().empty(), "a refusal says why");
    return 0;
  }
  auto from_memory = Config::from_value(value->to_nlohmann());
  fuzz::require(from_memory.has_value(), "an entry read from text reads from memory",
                from_memory ? "" : from_memory.error().text());
  fuzz::require(same(*from_text, *from_memory), "the same entry from text and from memory");
  return 0;
}
