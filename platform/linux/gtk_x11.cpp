// X11 queries of the shell. This file includes Xlib, whose macros (Status, None, Bool) clash
// with the program's own names, so it includes nothing of the program but plain declarations.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <string>

namespace orvane::platform::gtk {

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom selection = XInternAtom(xdisplay, name.c_str(), False);
  return XGetSelectionOwner(xdisplay, selection) != None;
}

std::uint32_t x11_server_time(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(gdk_window);
}

}  // namespace orvane::platform::gtk
