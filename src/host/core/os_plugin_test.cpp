/*
 * Compares the os plugin's answers with the running machine. Platform, type, family and executable
 * extension are fixed strings, arch is uname's machine, and version only has to be non-empty. The
 * locale cases set and clear LC_ALL, LC_MESSAGES and LANG in the test process itself, showing the
 * lookup order and that a "C" locale gives null.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include "host/builder.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

CallResult ask(testing_host::HostRunner& runner, const std::string& command) {
  return runner.call("v", "app://localhost/", "plugin:os|" + command);
}

TEST(OsPlugin, AnswersFromTheRunningSystem) {
  // uname is read here so the arch answer can be compared with what the kernel reports to this
  // same process.
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  testing_host::HostRunner runner(Builder(), testing_host::test_context());
  EXPECT_EQ(ask(runner, "platform").value(), "linux");
  EXPECT_EQ(ask(runner, "os_type").value(), "linux");
  EXPECT_EQ(ask(runner, "family").value(), "unix");
  EXPECT_EQ(ask(runner, "exe_extension").value(), "");
  EXPECT_EQ(ask(runner, "arch").value(), u.machine);
  // Debian names its version in os-release ("12"); only a system without one gives the kernel's.
  auto version = ask(runner, "version");
  ASSERT_TRUE(version.has_value()) << version.error();
  // Only non-emptiness is checked, since the text comes from os-release or the kernel release of
  // whatever machine runs the test.
  EXPECT_FALSE(version->get<std::string>().empty());
  EXPECT_EQ(ask(runner, "hostname").error(), "Command hostname not found");
}

TEST(OsPlugin, LocaleIsTheProcessLocaleAsALanguageTag) {
  testing_host::HostRunner runner(Builder(), testing_host::test_context());
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    nlohmann::json locale;
  } cases[] = {
      {nullptr, nullptr, "de_CH.UTF-8", "de-CH"},
      {nullptr, "sr_RS@latin", "de_CH.UTF-8", "sr-RS"},
      {"pt_BR", "sr_RS@latin", "de_CH.UTF-8", "pt-BR"},
      {nullptr, nullptr, "C.UTF-8", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.dump());
    // Every case sets all three variables and unsets the null ones, so a value left by an earlier
    // case cannot decide a later one.
    for (auto [name, value] :
         {std::pair{"LC_ALL", c.lc_all}, std::pair{"LC_MESSAGES", c.lc_messages},
          std::pair{"LANG", c.lang}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    // The first non-empty variable wins: "pt_BR" beats "sr_RS@latin". "C.UTF-8" is cut at "." to
    // "C", which names no language and gives null.
    EXPECT_EQ(ask(runner, "locale").value(), c.locale);
  }
}

}  // namespace
}  // namespace host::core
