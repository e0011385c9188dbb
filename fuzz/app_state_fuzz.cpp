// Reading "app-state.json": any text is read or refused without fault, and a state that was
// read is written and read back unchanged.
#include "fuzz/fuzz_input.h"
#include "plugin/app_cache/models.h"

namespace models = window_manager_plugin::app_cache::models;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = models::AppState::from_str(fuzz::as_text(data, size));
  if (!state) return 0;
  auto text = state->to_string_pretty();
  if (!text) return 0;  // text that is not valid UTF-8 cannot be written
  auto again = models::AppState::from_str(*text);
  fuzz::require(again.has_value() && *again == *state, "a state survives writing and reading",
                *text);
  return 0;
}
