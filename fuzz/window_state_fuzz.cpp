// Reading "window-state.json": any text is read or refused without fault, and a snapshot that
// was read is written and read back unchanged (except "recent_closed", always written empty).
#include "fuzz/fuzz_input.h"
#include "plugin/window_manager/models.h"

namespace models = window_manager_plugin::window_manager::models;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto snapshot = models::read_snapshot(fuzz::as_text(data, size));
  if (!snapshot) return 0;
  auto text = models::write_snapshot(*snapshot);
  if (!text) return 0;  // text that is not valid UTF-8 cannot be written
  auto again = models::read_snapshot(*text);
  fuzz::require(again.has_value(), "a written snapshot reads back", *text);
  snapshot->recent_closed.clear();
  fuzz::require(*again == *snapshot, "a snapshot survives writing and reading", *text);
  return 0;
}
