// The global page scripts: injected, in this order, into every page of the application's web
// views before the page's own scripts. The first defines the host's page global
// `window.__HOST__` over the bridge `window.__HOST_IPC__`; each later one adds one plugin's
// member to that global and does nothing when the global is missing. Sources: scripts/.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace vesk_zarn {

inline constexpr std::size_t kGlobalPageScriptCount = 7;

// Constant texts that live for the whole run. Any thread.
std::span<const std::string_view, kGlobalPageScriptCount> global_page_scripts();

}  // namespace vesk_zarn
