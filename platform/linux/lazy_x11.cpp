// Xlib's functions the program itself uses (asking applications' windows to close), opened on
// their first call (platform/libraries.h).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/lazy_library.h"

// Defines a handful of Xlib's functions under their own names and C linkage, forwarding to
// libX11.so.6 when they are called. The value beside a name is what the caller gets when the
// library cannot be used, and it has to read as failure for that function. For most of them that
// is null or 0, but XGetWindowProperty reports success as 0, so its value is the nonzero error
// BadImplementation. Calls start with XOpenDisplay, whose null tells the caller to stop there.
// Parameter lists have to agree with the declarations in Xlib.h, or the definitions conflict with
// them.
ORVANE_LAZY_LIBRARY(x11_library, "libX11.so.6")

extern "C" {

// Without the library no display opens, so the calls below are never made on one.
ORVANE_LAZY_FUNCTION(x11_library(), Display*, XOpenDisplay, nullptr, (const char* name), (name))
ORVANE_LAZY_FUNCTION(x11_library(), int, XCloseDisplay, 0, (Display * dpy), (dpy))
ORVANE_LAZY_FUNCTION(x11_library(), XErrorHandler, XSetErrorHandler, nullptr, (XErrorHandler handler), (handler))
ORVANE_LAZY_FUNCTION(x11_library(), int, XSync, 0, (Display * dpy, Bool discard), (dpy, discard))
ORVANE_LAZY_FUNCTION(x11_library(), int, XFree, 0, (void* data), (data))
ORVANE_LAZY_FUNCTION(x11_library(), Atom, XInternAtom, None, (Display * dpy, const char* name, Bool only_if_exists),
                     (dpy, name, only_if_exists))
ORVANE_LAZY_FUNCTION(x11_library(), int, XGetWindowProperty, BadImplementation,
                     (Display * dpy, Window w, Atom property, long offset, long length, Bool remove, Atom wanted,
                      Atom* actual_type, int* actual_format, unsigned long* count, unsigned long* after,
                      unsigned char** data),
                     (dpy, w, property, offset, length, remove, wanted, actual_type, actual_format, count, after, data))
ORVANE_LAZY_FUNCTION(x11_library(), Status, XGetWindowAttributes, 0,
                     (Display * dpy, Window w, XWindowAttributes* attributes), (dpy, w, attributes))
ORVANE_LAZY_FUNCTION(x11_library(), Status, XSendEvent, 0,
                     (Display * dpy, Window w, Bool propagate, long mask, XEvent* event),
                     (dpy, w, propagate, mask, event))
ORVANE_LAZY_FUNCTION(x11_library(), Status, XGetWMProtocols, 0, (Display * dpy, Window w, Atom** protocols, int* count),
                     (dpy, w, protocols, count))
ORVANE_LAZY_FUNCTION(x11_library(), Status, XQueryTree, 0,
                     (Display * dpy, Window w, Window* root, Window* parent, Window** children, unsigned int* count),
                     (dpy, w, root, parent, children, count))

}  // extern "C"
