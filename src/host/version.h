// The host layer's own version, answered to pages that ask for it ("app" plugin).
#pragma once

#include <string_view>

namespace host {

inline constexpr std::string_view kHostVersion = "1.0.0";

}  // namespace host
