// What tests need to know about the processes this one started.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testing_support {

// The web processes this process started and that still run, from /proc (WebKit's process
// name, cut to the kernel's 15 characters). One that has exited but is not reaped yet (a
// zombie) has ended.
inline std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  const std::string parent = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" &&
        line.substr(open + 1, close - open - 1) == "WebKitWebProces") {
      found.insert(static_cast<pid_t>(std::stoi(pid)));
    }
  }
  return found;
}

}  // namespace testing_support
