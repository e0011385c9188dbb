// Reading the init configuration document (a downloaded body): read or refused without fault;
// what was read can be described.
#include <span>

#include "fuzz/fuzz_input.h"
#include "plugin/app_cache/models.h"

namespace models = window_manager_plugin::app_cache::models;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::as_text(data, size);
  auto info = models::VersionInfo::from_bytes(std::span<const char>(text.data(), text.size()));
  if (!info) {
    fuzz::require(!info.error().text().empty(), "a refusal says why");
    return 0;
  }
  fuzz::require(!info->debug().empty(), "a read document can be described");
  return 0;
}
