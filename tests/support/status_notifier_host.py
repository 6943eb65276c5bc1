#!/usr/bin/python3
"""A small status notifier host for the end-to-end tests, as a desktop whose tray is a status
notifier host (no XEmbed tray) has one: owns org.kde.StatusNotifierWatcher on the session bus,
takes the items that register, and works them as the host would when the user clicks. Every
outcome is written as one JSON line to the file named by its argument. Prints "ready" once it
owns the name.

    /usr/bin/python3 status_notifier_host.py <record file>

Its own methods (interface org.orvane.TestHost on /StatusNotifierWatcher), called by the test
with dbus-send:
  Activate(i x, i y), SecondaryActivate(i x, i y): the item's method of that name, as a left or
      middle click on the icon; records {"event": "activate" | "secondary-activate", "error"}.
  Snapshot(): records {"event": "snapshot", "properties": the item's properties, "menu": its
      menu as [label, [submenu]] pairs (separators as "-")}.
  MenuClick(s label): a click on the menu entry with that label (looked for in submenus too);
      records {"event": "menu-click", "label", "error"}.
  Restart(): gives the watcher's name up, forgets its items and takes the name again, as a host
      that restarts; the items must register anew.
Registrations are recorded as {"event": "registered", "service", "sender"}.

Needs Debian's python3-dbus and python3-gi.
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
TEST = "org.orvane.TestHost"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def plain(value):
    """A D-Bus value as plain JSON-able Python."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return len(value)  # pixel bytes: their count is enough
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return value


class Host(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.bus = bus
        self.record = record
        self.items = []  # (bus name, object path)
        self.name = None

    def write(self, entry):
        with open(self.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def take_name(self):
        self.name = dbus.service.BusName(WATCHER, self.bus, do_not_queue=True)

    # ---- the watcher, as hosts offer it ----

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items give their bus name, or an object path on the connection that calls.
        name, path = (sender, str(service)) if str(service).startswith("/") else (str(service), "/StatusNotifierItem")
        self.items = [i for i in self.items if i[0] != name] + [(name, path)]
        self.write({"event": "registered", "service": str(service), "sender": str(sender)})
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([f"{n}{p}" for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }

    # ---- what the test asks for ----

    def item(self):
        if not self.items:
            raise RuntimeError("no item registered")
        name, path = self.items[-1]
        return self.bus.get_object(name, path, introspect=False)

    def call_item(self, event, method, x, y):
        try:
            self.item().get_dbus_method(method, ITEM)(dbus.Int32(x), dbus.Int32(y), timeout=10)
            self.write({"event": event, "error": None})
        except Exception as e:  # noqa: BLE001 - recorded for the test to show
            self.write({"event": event, "error": str(e)})

    @dbus.service.method(TEST, in_signature="ii", out_signature="")
    def Activate(self, x, y):
        self.call_item("activate", "Activate", x, y)

    @dbus.service.method(TEST, in_signature="ii", out_signature="")
    def SecondaryActivate(self, x, y):
        self.call_item("secondary-activate", "SecondaryActivate", x, y)

    def layout(self):
        item = self.item()
        menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = self.bus.get_object(item.bus_name, menu_path, introspect=False)
        _, root = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"), dbus_interface=MENU,
                                 timeout=10)
        return menu, root

    @staticmethod
    def entries(node):
        out = []
        for child in node[2]:
            props = child[1]
            label = "-" if props.get("type") == "separator" else str(props.get("label", ""))
            out.append([label, Host.entries(child)])
        return out

    @dbus.service.method(TEST, in_signature="", out_signature="")
    def Snapshot(self):
        try:
            props = self.item().GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE, timeout=10)
            _, root = self.layout()
            self.write({"event": "snapshot", "properties": plain(props), "menu": self.entries(root)})
        except Exception as e:  # noqa: BLE001
            self.write({"event": "snapshot", "error": str(e)})

    @dbus.service.method(TEST, in_signature="s", out_signature="")
    def MenuClick(self, label):
        def find(node):
            for child in node[2]:
                if str(child[1].get("label", "")) == label:
                    return child
                found = find(child)
                if found is not None:
                    return found
            return None

        try:
            menu, root = self.layout()
            entry = find(root)
            if entry is None:
                raise RuntimeError(f"no entry {label!r}")
            menu.Event(dbus.Int32(entry[0]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU, timeout=10)
            self.write({"event": "menu-click", "label": str(label), "error": None})
        except Exception as e:  # noqa: BLE001
            self.write({"event": "menu-click", "label": str(label), "error": str(e)})

    @dbus.service.method(TEST, in_signature="", out_signature="")
    def Restart(self):
        self.items = []
        self.name = None  # gives the name up

        def again():
            self.take_name()
            return False

        GLib.idle_add(again)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    host = Host(bus, sys.argv[1])
    host.take_name()
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
