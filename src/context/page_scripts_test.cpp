/*
 * Checks the embedded global page scripts in a real JavaScript runtime. The test writes the
 * scripts to numbered files in a temporary directory, runs a node script over that directory and
 * reads its combined output through a pipe.
 */
#include "context/page_scripts.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace vesk_zarn {
namespace {

// Writes the embedded scripts, as the application carries them, to 1.js .. 7.js and runs
// page_scripts_test.js over them with node.
TEST(GlobalPageScripts, BehaveInAPageUnderNode) {
  const testing_support::TempDir temp("vz-page-scripts");
  const auto& dir = temp.path();
  const auto scripts = global_page_scripts();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    // The files are named 1.js to 7.js in their injection order.
    std::ofstream out(dir / (std::to_string(i + 1) + ".js"), std::ios::binary);
    out << scripts[i];
    ASSERT_TRUE(out.good());
  }
  const std::string command =
      "node " VZ_SOURCE_DIR "/src/context/page_scripts_test.js '" + dir.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  // The test passes only if node exits normally with status 0 and no line of its output says "not
  // ok".
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output.find("not ok"), std::string::npos) << output;
  EXPECT_NE(output.find("ok - plugin scripts do nothing without the page global"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace vesk_zarn
