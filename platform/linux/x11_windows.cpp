#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/window_close.h"

namespace orvane::platform {
namespace {

// Errors on our own short-lived connection (a window that vanished between two requests) are
// expected and ignored; errors on any other connection go to the handler that was in place.
std::atomic<Display*> g_our_display{nullptr};
std::atomic<XErrorHandler> g_previous_handler{nullptr};

int ignore_our_errors(Display* dpy, XErrorEvent* ev) {
  if (dpy == g_our_display.load()) return 0;
  XErrorHandler previous = g_previous_handler.load();
  return previous ? previous(dpy, ev) : 0;
}

// The 32-bit items of a window property (atoms, windows, cardinals).
std::vector<unsigned long> property_items(Display* dpy, Window w, Atom property, Atom type) {
  std::vector<unsigned long> out;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 65536, False, type, &actual_type, &actual_format, &count, &after,
                         &data) != Success) {
    return out;
  }
  if (data && actual_type == type && actual_format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

class X11WindowCloser final : public WindowCloser {
 public:
  void request_close(const std::vector<int>& pids) override {
    if (pids.empty()) return;
    const char* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) return;

    // One conversation at a time: the error handler is process-wide.
    std::lock_guard lock(mutex_);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    g_our_display.store(dpy);
    XErrorHandler before = XSetErrorHandler(ignore_our_errors);
    if (before != ignore_our_errors) g_previous_handler.store(before);

    close_windows(dpy, pids);
    XSync(dpy, False);

    // Put the earlier handler back unless someone replaced ours meanwhile.
    XErrorHandler current = XSetErrorHandler(g_previous_handler.load());
    if (current != ignore_our_errors) XSetErrorHandler(current);
    g_our_display.store(nullptr);
    XCloseDisplay(dpy);
  }

 private:
  static void close_windows(Display* dpy, const std::vector<int>& pids) {
    const Window root = DefaultRootWindow(dpy);
    const Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    const Atom net_client_list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    const Atom net_supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
    const Atom net_close_window = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
    const Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom wm_delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);

    const auto supported = property_items(dpy, root, net_supported, XA_ATOM);
    const bool wm_closes = std::find(supported.begin(), supported.end(), net_close_window) != supported.end();

    for (Window w : top_level_windows(dpy, root, net_client_list, net_wm_pid)) {
      const auto pid_items = property_items(dpy, w, net_wm_pid, XA_CARDINAL);
      if (pid_items.empty()) continue;
      const auto pid = static_cast<long>(pid_items.front());
      if (std::none_of(pids.begin(), pids.end(), [pid](int p) { return p == pid; })) continue;
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) continue;

      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.format = 32;
      if (wm_closes) {
        // The window manager closes the window the way its own close button does.
        ev.xclient.message_type = net_close_window;
        ev.xclient.data.l[0] = CurrentTime;
        ev.xclient.data.l[1] = 2;  // source: a pager or similar tool acting for the user
        XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      } else if (supports_delete(dpy, w, wm_delete_window)) {
        ev.xclient.message_type = wm_protocols;
        ev.xclient.data.l[0] = static_cast<long>(wm_delete_window);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
      }
    }
  }

  static bool supports_delete(Display* dpy, Window w, Atom wm_delete_window) {
    Atom* protocols = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(dpy, w, &protocols, &count)) {
      found = std::find(protocols, protocols + count, wm_delete_window) != protocols + count;
      XFree(protocols);
    }
    return found;
  }

  // The managed client windows when the window manager lists them; otherwise the children of
  // the root and, for windows without a process id of their own (frames of a reparenting
  // window manager), their children.
  static std::vector<Window> top_level_windows(Display* dpy, Window root, Atom net_client_list, Atom net_wm_pid) {
    std::vector<Window> out;
    for (unsigned long w : property_items(dpy, root, net_client_list, XA_WINDOW)) out.push_back(w);
    if (!out.empty()) return out;
    for (Window child : children(dpy, root)) {
      if (!property_items(dpy, child, net_wm_pid, XA_CARDINAL).empty()) {
        out.push_back(child);
        continue;
      }
      for (Window grandchild : children(dpy, child)) out.push_back(grandchild);
    }
    return out;
  }

  static std::vector<Window> children(Display* dpy, Window w) {
    std::vector<Window> out;
    Window root_ret = 0, parent_ret = 0;
    Window* kids = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy, w, &root_ret, &parent_ret, &kids, &count) && kids) {
      out.assign(kids, kids + count);
      XFree(kids);
    }
    return out;
  }

  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<WindowCloser> x11_window_closer() {
  static auto closer = std::make_shared<X11WindowCloser>();
  return closer;
}

}  // namespace orvane::platform
