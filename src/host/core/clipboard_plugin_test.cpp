/*
 * Writes text to the clipboard through the plugin, checks it on the test backend, and reads it
 * back, along with the refusals for an empty clipboard, a non-string argument and an unknown
 * command.
 */
#include <gtest/gtest.h>

#include "host/builder.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

TEST(ClipboardPlugin, WrittenTextIsReadBack) {
  testing_host::HostRunner runner(Builder(), testing_host::test_context());
  auto call = [&](const char* command, nlohmann::json args = nlohmann::json::object()) {
    return runner.call("v", "app://localhost/", std::string("plugin:clipboard-manager|") + command,
                       std::move(args));
  };
  // The clipboard starts empty, so the first read is refused.
  EXPECT_EQ(call("read_text").error(), "the clipboard holds no text");
  EXPECT_EQ(
      call("write_text", {{"text", 5}}).error(),
      "invalid args `text` for command `write_text`: invalid type: integer `5`, expected a string");
  ASSERT_TRUE(call("write_text", {{"text", "héllo\nwörld"}}).has_value());
  // The backend's own clipboard is checked first, then the plugin's read must return the same
  // text.
  EXPECT_EQ(runner.backend().clipboard_text(), "héllo\nwörld");
  EXPECT_EQ(call("read_text").value(), "héllo\nwörld");
  EXPECT_EQ(call("read_image").error(), "Command read_image not found");
}

}  // namespace
}  // namespace host::core
