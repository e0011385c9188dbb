// Reading a release feed document (a downloaded body): read or refused without fault or leak.
// A document that was read describes itself, and its platform entry for this build is found
// or refused with the updater's error.
#include "fuzz/fuzz_input.h"
#include "host/plugins/updater.h"
#include "support/json.h"

namespace updater = host::plugins::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = support::json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  auto release = updater::ReleaseDocument::read(*value);
  if (!release) {
    fuzz::require(!release.error().text().empty(), "a refusal says why");
    return 0;
  }
  fuzz::require(!release->debug().empty(), "a read document can be described");
  auto entry = release->for_platform(updater::platform_key());
  if (entry) fuzz::require(!entry->url.href().empty(), "a platform entry has a URL");
  return 0;
}
