/*
 * Finds programs on PATH, runs one Xvfb per test process through a function-local static, and
 * reads screenshots. VirtualDisplay::get creates the display on its first call. The constructor
 * starts Xvfb with -displayfd on a pipe, reads the display number Xvfb writes there, and sets
 * DISPLAY so that later X clients and started programs use it. Screenshot::take has the import
 * tool write a binary PPM and parses it, and wait_for retries that until a check passes.
 */
#include "testing/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace testing_support {

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // This fallback applies only when PATH is unset.
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Using <= means a trailing ':' still yields an empty entry, which is tried as "/" + name.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // The first executable candidate wins, in PATH order.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

VirtualDisplay& VirtualDisplay::get() {
  static VirtualDisplay display;
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

VirtualDisplay::VirtualDisplay() {
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) {
    problem_ = "Xvfb is not installed";
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    problem_ = "pipe failed";
    return;
  }
  const std::string fd = std::to_string(fds[1]);
  // -noreset: the server otherwise resets when its last client leaves, and a program that
  // connects during the reset (the next launch of an application under test) is refused.
  const char* argv[] = {xvfb->c_str(),  "-displayfd", fd.c_str(), "-screen",  "0",
                        "1280x1024x24", "-nolisten",  "tcp",      "-noreset", nullptr};
  const int spawned =
      posix_spawn(&pid_, xvfb->c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // The parent closes its write end right after spawning, so if Xvfb exits the read sees end of
  // file instead of waiting forever.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    problem_ = "cannot start Xvfb";
    pid_ = 0;
    return;
  }
  std::string number;
  pollfd poll_fd{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&poll_fd, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // pid_ stays set here, so the destructor still stops and reaps Xvfb.
  if (number.empty()) {
    problem_ = "Xvfb did not report a display";
    return;
  }
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
}

bool near(Rgb a, Rgb b) {
  // The tolerance is 8 per channel: (100,100,100) is near (108,92,100) but not (109,100,100).
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

std::optional<Screenshot> Screenshot::take(const std::string& display, const std::string& path) {
  const std::string command =
      "import -display " + display + " -window root -depth 8 ppm:" + path + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  Screenshot shot;
  in >> magic >> shot.width >> shot.height >> max;
  in.get();
  // Only P6 with maxval 255 is accepted, so each pixel is exactly three bytes.
  if (magic != "P6" || max != 255) return std::nullopt;
  shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
  in.read(reinterpret_cast<char*>(shot.pixels.data()),
          static_cast<std::streamsize>(shot.pixels.size()));
  // A file shorter than width × height × 3 bytes fails here.
  if (!in) return std::nullopt;
  return shot;
}

std::optional<Screenshot> Screenshot::wait_for(const std::string& display, const std::string& path,
                                               const std::function<bool(const Screenshot&)>& ready,
                                               const std::function<void()>& between) {
  std::optional<Screenshot> shot;
  // At most 60 tries, with between called before each try, the first included; a failed take or a
  // ready shot ends the loop, and after 60 tries the last shot is returned even if it is not
  // ready.
  for (int attempt = 0; attempt < 60; ++attempt) {
    between();
    shot = take(display, path);
    if (!shot || ready(*shot)) break;
  }
  return shot;
}

}  // namespace testing_support
