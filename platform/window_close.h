// WindowCloser: asks the top-level windows of given processes to close, the polite request a
// user's click on a window's close button makes; implementations are thread-safe.
#pragma once

#include <memory>
#include <vector>

namespace orvane::platform {

class WindowCloser {
 public:
  virtual ~WindowCloser() = default;
  // Every visible top-level window that belongs to one of the processes is asked to close.
  // Never waits for the application's answer and reports nothing; does nothing when there is
  // no display to talk to.
  virtual void request_close(const std::vector<int>& pids) = 0;
};

// The X11 implementation: windows found by _NET_WM_PID; the close request goes to the window
// manager as _NET_CLOSE_WINDOW when it offers that, else to the window as WM_DELETE_WINDOW.
std::shared_ptr<WindowCloser> x11_window_closer();

}  // namespace orvane::platform
