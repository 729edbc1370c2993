"""A stand-in for the desktop's status-notifier watcher and the host (panel) that draws the icons,
for tests on a private session bus (dbus-run-session).

The watcher's calls are answered on a GLib main loop in a thread of its own; the test thread calls
the program's item and menu with blocking calls on a connection of its own.
"""
import os
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>"""

_loop_started = False


def _start_loop():
    """Runs the default main context in a daemon thread (once per process)."""
    global _loop_started
    if _loop_started:
        return
    _loop_started = True
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()


def connect():
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def _bus_names_of(pid):
    """The names on the session bus (unique ones included) whose owner is process `pid`."""
    conn = connect()
    try:
        def bus(method, args=None):
            return conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        names = []
        for name in bus("ListNames"):
            try:
                if bus("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,))) == pid:
                    names.append(name)
            except GLib.Error:  # the name went away in between
                pass
        return names
    finally:
        conn.close_sync(None)


def serves_instance(pid):
    """Whether process `pid` owns its instance name on the session bus. The program asks for that name
    from its main loop, which runs only once the start is done, global hotkey included: a test presses
    the hotkey once this is true."""
    return any(n.startswith("com.yelto.desktop.Instance.") for n in _bus_names_of(pid))


def on_bus(pid):
    """Whether process `pid` has a connection to the session bus at all."""
    return bool(_bus_names_of(pid))


def wait_until(pred, timeout=20.0, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Watcher:
    """Owns org.kde.StatusNotifierWatcher and says whether a host is registered."""

    def __init__(self, host=True):
        _start_loop()
        self.host = host
        self.items = []
        self.host_queries = 0
        self.conn = connect()
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.object_id = self.conn.register_object(WATCHER_PATH, info, self._on_call, self._on_property, None)
        owner = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", GLib.Variant("(su)", (WATCHER, 4)), GLib.VariantType("(u)"),
                                    Gio.DBusCallFlags.NONE, 5000, None)
        if owner.unpack()[0] != 1:
            raise RuntimeError("another watcher owns " + WATCHER)

    def _on_call(self, conn, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.items.append(params.unpack()[0])
        invocation.return_value(None)

    def _on_property(self, conn, sender, path, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            self.host_queries += 1
            return GLib.Variant("b", self.host)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", self.items)

    def set_host(self, present):
        """A host comes or goes. The item learns it from the signal (and asks again when one goes)."""
        self.host = present
        signal = "StatusNotifierHostRegistered" if present else "StatusNotifierHostUnregistered"
        self.conn.emit_signal(None, WATCHER_PATH, WATCHER, signal, None)

    def sync(self, service):
        """Returns once the item has handled what this watcher sent it before (a bus delivers one
        connection's messages in order, and the item handles them in order)."""
        time.sleep(0.2)  # an answer to the item's question may still be leaving the loop thread
        self.conn.call_sync(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            GLib.Variant("(ss)", (ITEM, "Id")), None, Gio.DBusCallFlags.NONE, 10000, None)

    def close(self):
        self.conn.unregister_object(self.object_id)
        self.conn.close_sync(None)


class Host:
    """What a panel does with an item: read its properties and menu, click it."""

    def __init__(self, service):
        self.service = service
        self.conn = connect()

    def _call(self, path, interface, method, args=None, signature=None):
        params = GLib.Variant(signature, args) if signature else None
        reply = self.conn.call_sync(self.service, path, interface, method, params, None, Gio.DBusCallFlags.NONE,
                                    10000, None)
        return reply.unpack() if reply is not None else None

    def properties(self):
        return self._call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll", (ITEM,), "(s)")[0]

    def layout(self):
        return self._call("/MenuBar", MENU, "GetLayout", (0, -1, []), "(iias)")

    def activate(self):
        self._call("/StatusNotifierItem", ITEM, "Activate", (0, 0), "(ii)")

    def click(self, item_id):
        self._call("/MenuBar", MENU, "Event", (item_id, "clicked", GLib.Variant("i", 0), 0), "(isvu)")

    def call(self, path, interface, method, args=None, signature=None):
        """Any call; a D-Bus error comes back as GLib.Error."""
        return self._call(path, interface, method, args, signature)

    def close(self):
        self.conn.close_sync(None)


def menu_items(layout):
    """(id, label) of the menu's items, from a GetLayout reply."""
    _, (_, _, children) = layout
    return [(child[0], child[1].get("label")) for child in children]
