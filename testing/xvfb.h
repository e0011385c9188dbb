// A virtual X server for tests that open real windows, and screenshots of it.
// VirtualDisplay::get() starts one Xvfb for the whole test process (it picks a free display
// number itself) and points DISPLAY at it; tests skip when it is not ready().
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The full path of `name` on PATH.
std::optional<std::string> find_program(const std::string& name);

class VirtualDisplay {
 public:
  static VirtualDisplay& get();
  bool ready() const { return !name_.empty(); }
  const std::string& name() const { return name_; }        // ":N"
  const std::string& problem() const { return problem_; }  // why it is not ready
  ~VirtualDisplay();

 private:
  VirtualDisplay();
  pid_t pid_ = 0;
  std::string name_;
  std::string problem_;
};

struct Rgb {
  int r, g, b;
};

// Colours within 8 of each other on every channel.
bool near(Rgb a, Rgb b);

// The root window of a display as an 8-bit RGB image (imagemagick's `import`).
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;

  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }

  // One screenshot, kept at `path` (PPM).
  static std::optional<Screenshot> take(const std::string& display, const std::string& path);
  // Takes screenshots until `ready` holds for one (at most 60 tries) and returns the last;
  // `between` runs before each try (to pump an event loop, or to sleep).
  static std::optional<Screenshot> wait_for(const std::string& display, const std::string& path,
                                            const std::function<bool(const Screenshot&)>& ready,
                                            const std::function<void()>& between);
};

}  // namespace testing_support
