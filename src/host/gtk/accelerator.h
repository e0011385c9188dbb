// Menu accelerators: translates the host's portable notation ("CmdOrCtrl+Shift+Z") into
// the toolkit's accelerator strings ("<Primary><Shift>z").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host::gtk {

// The toolkit accelerator for `accelerator`, or nothing when a modifier or the key is not
// one this backend knows (the menu item is then shown without a shortcut).
// CmdOrCtrl/CommandOrControl is the platform's primary modifier (Control here); Cmd/Command/
// Super/Meta is the Super key; Option is Alt.
std::optional<std::string> to_gtk_accelerator(std::string_view accelerator);

}  // namespace host::gtk
