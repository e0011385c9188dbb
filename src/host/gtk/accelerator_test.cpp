/*
 * A table test of to_gtk_accelerator. It pairs portable modifier names, both spellings of the plus
 * key, unknown modifiers and keys, and out-of-range function keys with the exact toolkit string or
 * with no result.
 */
#include "host/gtk/accelerator.h"

#include <gtest/gtest.h>

namespace host::gtk {
namespace {

TEST(Accelerator, TranslatesToToolkitNotation) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Q", "<Primary>q"},
      {"CommandOrControl+Shift+Z", "<Primary><Shift>z"},
      {"Ctrl+Alt+Delete", "<Control><Alt>Delete"},
      {"Cmd+Option+I", "<Super><Alt>i"},
      {"F11", "F11"},
      {"shift+f5", "<Shift>F5"},
      {"CmdOrCtrl+Plus", "<Primary>plus"},
      {"CmdOrCtrl++", "<Primary>plus"},
      {"CmdOrCtrl+=", "<Primary>equal"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"CmdOrCtrl+1", "<Primary>1"},
      {"Ctrl+Ctrl+K", "<Control>k"},
      // Not understood: the item gets no shortcut.
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Ctrl+NoSuchKey", std::nullopt},
      {"F25", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing the optionals catches both a wrong translation and an unexpected failure, and the
    // trace names the input.
    EXPECT_EQ(to_gtk_accelerator(c.in), c.out);
  }
}

}  // namespace
}  // namespace host::gtk
