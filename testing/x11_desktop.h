// The virtual display as a user's desktop: a window manager (openbox) that frames, places and
// focuses windows, real input through the X server's test extension, and what the X server
// says about a window. For tests of the desktop backend under testing/xvfb.h's display.
// Every function opens a connection of its own to $DISPLAY; any thread may call them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace testing_support {

// A window manager on the display for as long as the object lives. Windows mapped before it
// runs are not framed: create them after ready().
class WindowManagerProcess {
 public:
  WindowManagerProcess();
  ~WindowManagerProcess();
  WindowManagerProcess(const WindowManagerProcess&) = delete;
  WindowManagerProcess& operator=(const WindowManagerProcess&) = delete;

  // Whether it was started and has taken the display (it announces itself on the root
  // window); why not otherwise.
  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  pid_t pid_ = 0;
  std::string problem_;
};

namespace x11 {

// An X window id.
using WindowId = unsigned long;

// The top-left corner of the window's frame (the outermost window the window manager put
// around it, or the window itself when it is not framed), in the root window's pixels.
std::optional<std::pair<int, int>> frame_position(WindowId window);

// Asks the window manager to move the window's frame to (x, y) in root pixels, as a pager or
// a user's drag does (_NET_MOVERESIZE_WINDOW). False when the request cannot be sent.
bool move_frame(WindowId window, int x, int y);

// The window's _NET_WM_NAME ("" when unset).
std::string window_name(WindowId window);

// A click of the first pointer button at (x, y) in root pixels.
bool click(int x, int y);

// Presses the keys in order and lets them go in reverse order, as a user typing the chord
// does: {"Control_L", "z"}. Key names are X keysym names. False when a name is unknown.
bool press_chord(std::initializer_list<const char*> keys);

}  // namespace x11
}  // namespace testing_support
