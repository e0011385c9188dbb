// Reading the updater's settings entry from any JSON value: read or refused without fault;
// endpoints that were read are http(s) URLs, https unless the insecure flag is set.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "host/plugins/updater.h"

namespace updater = host::plugins::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::as_text(data, size);
  auto entry = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (entry.is_discarded()) return 0;
  auto config = updater::Config::read(entry);
  if (!config) {
    fuzz::require(!config.error().empty(), "a refusal says why");
    return 0;
  }
  for (const auto& endpoint : config->endpoints) {
    fuzz::require(endpoint.scheme() == "https" || config->dangerous_insecure_transport_protocol,
                  "endpoints use https unless allowed otherwise", endpoint.href());
  }
  return 0;
}
