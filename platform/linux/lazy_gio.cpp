// GIO's functions the program itself uses (the network monitor and two error domains), opened
// on their first call (platform/libraries.h). GLib and GObject, which it is built on, stay
// linked: the stop signals and the secret store need them before the socket answers.
#include <gio/gio.h>

#include "platform/linux/lazy_library.h"

ORVANE_LAZY_LIBRARY(gio_library, "libgio-2.0.so.0")

extern "C" {

ORVANE_LAZY_FUNCTION(gio_library(), GNetworkMonitor*, g_network_monitor_get_default, nullptr, (void), ())
ORVANE_LAZY_FUNCTION(gio_library(), gboolean, g_network_monitor_get_network_available, FALSE,
                     (GNetworkMonitor * monitor), (monitor))
ORVANE_LAZY_FUNCTION(gio_library(), gboolean, g_network_monitor_get_network_metered, FALSE, (GNetworkMonitor * monitor),
                     (monitor))
ORVANE_LAZY_FUNCTION(gio_library(), GNetworkConnectivity, g_network_monitor_get_connectivity,
                     G_NETWORK_CONNECTIVITY_LOCAL, (GNetworkMonitor * monitor), (monitor))

// An error domain is the quark of its name, which GLib alone can give when GIO cannot be had.
ORVANE_LAZY_FUNCTION(gio_library(), GQuark, g_io_error_quark, g_quark_from_static_string("g-io-error-quark"), (void),
                     ())
ORVANE_LAZY_FUNCTION(gio_library(), GQuark, g_dbus_error_quark, g_quark_from_static_string("g-dbus-error-quark"),
                     (void), ())

}  // extern "C"
