// The host's view of the embedded page files: a host::AssetProvider over an EmbeddedAssets
// record. Any thread: it holds a reference to constant data only.
#pragma once

#include "context/assets.h"
#include "host/app_context.h"

namespace vesk_zarn {

class EmbeddedAssetProvider final : public host::AssetProvider {
 public:
  // `assets` is constant data that outlives the provider (embedded_assets() lives for the
  // whole run).
  explicit EmbeddedAssetProvider(const EmbeddedAssets& assets) : assets_(assets) {}

  // The decompressed content under `key` ("/index.html"), or nothing for an unknown key.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    return assets_.get(key);
  }

 private:
  const EmbeddedAssets& assets_;
};

}  // namespace vesk_zarn
