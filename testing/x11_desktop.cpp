/*
 * Starts openbox as a child process and waits until it announces itself on the root window through
 * _NET_SUPPORTING_WM_CHECK; destruction kills it and waits until the announced window is gone.
 * Each x11 function opens its own Display through connect, and the connection closes when it goes
 * out of scope. They read frame geometry, send a move request to the root window, read
 * _NET_WM_NAME, or inject pointer and key events with XTest, syncing before they return so the
 * server has handled the requests.
 */
#include "testing/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "testing/xvfb.h"

// Handed to posix_spawn, so openbox inherits the DISPLAY that VirtualDisplay set.
extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using Connection = std::unique_ptr<Display, CloseDisplay>;

// XOpenDisplay(nullptr) uses $DISPLAY and returns null when it cannot connect, a case every caller
// checks.
Connection connect() { return Connection(XOpenDisplay(nullptr)); }

// Whether a window manager runs: it announces itself on the root window with a window of its
// own (EWMH), which goes with it. The announcement itself outlives the window manager.
bool window_manager_running(Display* display) {
  const Window root = DefaultRootWindow(display);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Window announced = 0;
  // One 32-bit item is read; a missing property or one of another type leaves announced at 0.
  if (XGetWindowProperty(display, root, check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                         &after, &data) == Success &&
      type == XA_WINDOW && items == 1 && data)
    announced = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  if (announced == 0) return false;
  // Listed among the root's children while it exists (asking the window itself would be an
  // error once it is gone).
  Window root_back = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  bool found = false;
  // Only the root's direct children are searched, which is where the window manager's check window
  // is expected.
  if (XQueryTree(display, root, &root_back, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) found = children[i] == announced;
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

WindowManagerProcess::WindowManagerProcess() {
  const auto openbox = find_program("openbox");
  if (!openbox) {
    problem_ = "openbox is not installed";
    return;
  }
  const char* argv[] = {openbox->c_str(), "--sm-disable", nullptr};
  if (posix_spawn(&pid_, openbox->c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                  environ) != 0) {
    // pid_ is reset so the destructor does not signal or wait on a process that never started.
    pid_ = 0;
    problem_ = "openbox could not be started";
    return;
  }
  // The problem is set first and cleared only on success, so running out of time leaves this
  // message.
  problem_ = "openbox did not take the display";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new connection is made on each try, polling every 20 ms for up to 30 s.
    if (auto display = connect(); display && window_manager_running(display.get())) {
      problem_.clear();
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

WindowManagerProcess::~WindowManagerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Reaping the child keeps it from lingering as a zombie.
  waitpid(pid_, nullptr, 0);
  // Gone from the display before the next window manager (or a test without one) starts.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto display = connect();
    // A display that cannot be reached also ends the wait.
    if (!display || !window_manager_running(display.get())) return;
    std::this_thread::sleep_for(20ms);
  }
}

namespace x11 {

std::optional<std::pair<int, int>> frame_position(WindowId window) {
  auto display = connect();
  if (!display) return std::nullopt;
  // The ancestor that is a child of the root window.
  Window current = window;
  // Climbs parent by parent: a framed window's outermost frame is the last ancestor before the
  // root.
  for (;;) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), current, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    // A zero parent means current is the root itself, which is then used.
    if (parent == root || parent == 0) break;
    current = parent;
  }
  XWindowAttributes attributes;
  // A child of the root has x and y relative to the root, so these are root pixels.
  if (!XGetWindowAttributes(display.get(), current, &attributes)) return std::nullopt;
  return std::pair{attributes.x, attributes.y};
}

bool move_frame(WindowId window, int x, int y) {
  auto display = connect();
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "_NET_MOVERESIZE_WINDOW", False);
  event.xclient.format = 32;
  // North-west gravity (the frame's corner), x and y given, sent by a pager.
  event.xclient.data.l[0] = NorthWestGravity | (1L << 8) | (1L << 9) | (2L << 12);
  event.xclient.data.l[1] = x;
  event.xclient.data.l[2] = y;
  // Sent to the root with the substructure masks, where the window manager listens; a nonzero
  // result only means the event was queued for sending.
  const Status sent = XSendEvent(display.get(), DefaultRootWindow(display.get()), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // XSync pushes the request to the server before the connection closes.
  XSync(display.get(), False);
  return sent != 0;
}

std::string window_name(WindowId window) {
  auto display = connect();
  if (!display) return {};
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string name;
  // Up to 1024 32-bit units are requested, so names longer than 4096 bytes are cut short.
  if (XGetWindowProperty(display.get(), window, XInternAtom(display.get(), "_NET_WM_NAME", False),
                         0, 1024, False, XInternAtom(display.get(), "UTF8_STRING", False), &type,
                         &format, &items, &after, &data) == Success &&
      data && format == 8) {
    // With format 8, items is the byte count.
    name.assign(reinterpret_cast<const char*>(data), items);
  }
  if (data) XFree(data);
  return name;
}

bool click(int x, int y) {
  auto display = connect();
  if (!display) return false;
  // Screen -1 means the current screen.
  XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  XSync(display.get(), False);
  // Once connected this always reports success; the fake events' results are not checked.
  return true;
}

bool press_chord(std::initializer_list<const char*> keys) {
  auto display = connect();
  if (!display) return false;
  std::vector<KeyCode> codes;
  for (const char* name : keys) {
    const KeySym sym = XStringToKeysym(name);
    // An unknown name or a keysym with no keycode fails before any key is pressed, so no key is
    // left held down.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display.get(), sym);
    if (code == 0) return false;
    codes.push_back(code);
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    XTestFakeKeyEvent(display.get(), *it, False, CurrentTime);
  XSync(display.get(), False);
  return true;
}

}  // namespace x11
}  // namespace testing_support
