#!/usr/bin/python3
"""A stand-in desktop on the session bus, for tests of the tray icon and the
notifications: a StatusNotifierWatcher that reads every registered item and
its dbusmenu menu, and a notification service that records what it is shown.

Run it on a private bus (dbus-run-session), for example beside the real
program:

  dbus-run-session -- sh -c 'desktop_bus.py --events ev.jsonl --commands req &
                             tessel-manager'

and wait for the "ready" line in ev.jsonl before starting the program. It writes what it sees as JSON
lines, one object per line with an "event" key, to standard output or to
--events FILE, and takes requests, one per line, from standard input or from
--commands FIFO (made when missing; each writer may open, write and close it):

  click <text>          click the menu item shown with this text
  activate              Activate(0, 0) on the item (a left click)
  secondary_activate    SecondaryActivate(0, 0)
  context_menu          ContextMenu(0, 0)
  start_watcher         own org.kde.StatusNotifierWatcher (after --no-watcher)
  stop_watcher          give that name up
  layout                read the menu again
  names                 list the names on the bus
  quit                  end

Events:
  {"event": "ready", "watcher": bool, "notifications": bool}
  {"event": "watcher", "running": bool}
  {"event": "registered", "service": ..., "bus_name": ..., "path": ...}
  {"event": "item", "id", "title", "tooltip", "category", "status",
   "item_is_menu", "menu", "icon_sizes": [[w, h], ...]}
  {"event": "layout", "revision": n, "menu": [entry, ...]} where an entry is
   {"id", "label", "text", "enabled", "type", "submenu", "icon", "children"};
   "text" is the label with its mnemonic marks resolved, "icon" is
   "running", "stopped", "other" or null (from the picture's centre pixel)
  {"event": "unregistered", "service": ...}
  {"event": "clicked", "text": ..., "id": n} / {"event": "activated", "method": ...}
  {"event": "notification", "app_name", "replaces_id", "app_icon", "summary",
   "body", "actions", "hints", "expire_timeout"}
  {"event": "names", "names": [...]}
  {"event": "error", "request": ..., "message": ...}
"""

import argparse
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
NOTIFY_NAME = "org.freedesktop.Notifications"
NOTIFY_PATH = "/org/freedesktop/Notifications"

RUNNING = (96, 196, 71)
STOPPED = (232, 8, 8)


class Output:
    def __init__(self, path):
        self.stream = open(path, "a", buffering=1) if path else sys.stdout

    def event(self, name, **fields):
        fields = {"event": name, **fields}
        self.stream.write(json.dumps(fields, sort_keys=True) + "\n")
        self.stream.flush()


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.Byte,)):
        return int(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, int)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def mnemonic_text(label):
    """A dbusmenu label as shown: "__" is "_", a single "_" marks a mnemonic."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if i + 1 < len(label) and label[i + 1] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def icon_kind(data):
    loader = GdkPixbuf.PixbufLoader()
    loader.write(bytes(data))
    loader.close()
    pixbuf = loader.get_pixbuf()
    pixels = pixbuf.get_pixels()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    at = (pixbuf.get_height() // 2) * stride + (pixbuf.get_width() // 2) * channels
    rgb = tuple(pixels[at:at + 3])
    if rgb == RUNNING:
        return "running"
    if rgb == STOPPED:
        return "stopped"
    return "other"


def menu_entry(layout):
    item_id, props, children = layout
    props = dict(props)
    label = str(props.get("label", ""))
    entry = {
        "id": int(item_id),
        "label": label,
        "text": mnemonic_text(label),
        "enabled": bool(props.get("enabled", True)),
        "type": str(props.get("type", "standard")),
        "submenu": str(props.get("children-display", "")) == "submenu",
        "icon": icon_kind(props["icon-data"]) if "icon-data" in props else None,
        "children": [menu_entry(child) for child in children],
    }
    return entry


class Watcher(dbus.service.Object):
    def __init__(self, desktop):
        self.desktop = desktop
        self.items = []
        dbus.service.Object.__init__(self, desktop.bus, WATCHER_PATH)

    @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            bus_name, path = sender, service
        else:
            bus_name, path = service, "/StatusNotifierItem"
        self.items.append(bus_name + path)
        self.desktop.output.event("registered", service=str(service), bus_name=str(bus_name), path=str(path))
        self.StatusNotifierItemRegistered(bus_name + path)
        GLib.idle_add(self.desktop.read_item, bus_name, path)

    @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER_NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_NAME, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


class Notifications(dbus.service.Object):
    def __init__(self, desktop):
        self.desktop = desktop
        self.next_id = 1
        dbus.service.Object.__init__(self, desktop.bus, NOTIFY_PATH)

    @dbus.service.method(NOTIFY_NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.desktop.output.event(
            "notification", app_name=str(app_name), replaces_id=int(replaces_id), app_icon=str(app_icon),
            summary=str(summary), body=str(body), actions=plain(actions), hints=plain(hints),
            expire_timeout=int(expire_timeout))
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(NOTIFY_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.desktop.body_markup else ["body"]

    @dbus.service.method(NOTIFY_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("desktop_bus", "tessel tests", "1", "1.2")

    @dbus.service.method(NOTIFY_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


class Desktop:
    def __init__(self, args):
        self.output = Output(args.events)
        self.body_markup = args.body_markup
        self.bus = dbus.SessionBus()
        self.loop = GLib.MainLoop()
        self.watcher_name = None
        self.watcher = Watcher(self)
        self.item = None  # (bus name, path)
        self.menu = []
        self.item_watch = None
        self.watched = set()
        if not args.no_notifications:
            self.notifications = Notifications(self)
            self.notify_name = dbus.service.BusName(NOTIFY_NAME, self.bus, do_not_queue=True)
        if not args.no_watcher:
            self.start_watcher()
        self.read_requests(args.commands)
        self.output.event("ready", watcher=not args.no_watcher, notifications=not args.no_notifications)

    def start_watcher(self):
        if self.watcher_name is None:
            self.watcher_name = dbus.service.BusName(WATCHER_NAME, self.bus, do_not_queue=True)
            self.output.event("watcher", running=True)

    def stop_watcher(self):
        if self.watcher_name is not None:
            self.bus.release_name(WATCHER_NAME)
            self.watcher_name = None
            self.watcher.items = []
            self.output.event("watcher", running=False)

    def read_item(self, bus_name, path):
        try:
            item = self.bus.get_object(bus_name, path)
            props = item.GetAll(ITEM_INTERFACE, dbus_interface=dbus.PROPERTIES_IFACE, byte_arrays=True)
            tooltip = props.get("ToolTip")
            self.output.event(
                "item", id=str(props.get("Id")), title=str(props.get("Title")),
                tooltip=str(tooltip[2]) if tooltip else None, category=str(props.get("Category")),
                status=str(props.get("Status")), item_is_menu=bool(props.get("ItemIsMenu")),
                menu=str(props.get("Menu")),
                icon_sizes=[[int(w), int(h)] for (w, h, data) in props.get("IconPixmap", [])
                            if len(data) == int(w) * int(h) * 4])
            self.item = (bus_name, path, str(props.get("Menu")))
            if self.item_watch:
                self.item_watch.remove()
            self.item_watch = self.bus.add_signal_receiver(
                self.layout_updated, signal_name="LayoutUpdated", dbus_interface=MENU_INTERFACE,
                bus_name=bus_name, path=self.item[2])
            if bus_name not in self.watched:
                self.watched.add(bus_name)
                self.bus.watch_name_owner(bus_name, lambda owner, name=bus_name: self.owner_changed(name, owner))
            self.read_layout()
        except dbus.DBusException as e:
            self.output.event("error", request="read item", message=str(e))
        return False

    def owner_changed(self, name, owner):
        if not owner and self.item and self.item[0] == name:
            self.output.event("unregistered", service=name)
            self.item = None

    def layout_updated(self, revision, parent):
        self.read_layout()

    def menu_object(self):
        bus_name, _, menu_path = self.item
        return self.bus.get_object(bus_name, menu_path)

    def read_layout(self):
        if not self.item:
            return
        try:
            revision, layout = self.menu_object().GetLayout(0, -1, dbus.Array([], signature="s"),
                                                            dbus_interface=MENU_INTERFACE, byte_arrays=True)
            self.menu = menu_entry(layout)["children"]
            self.output.event("layout", revision=int(revision), menu=self.menu)
        except dbus.DBusException as e:
            self.output.event("error", request="layout", message=str(e))

    def find(self, text, entries=None):
        for entry in self.menu if entries is None else entries:
            if entry["text"] == text and entry["type"] != "separator":
                return entry
            found = self.find(text, entry["children"])
            if found:
                return found
        return None

    def request(self, line):
        verb, _, rest = line.strip().partition(" ")
        try:
            if verb == "click":
                entry = self.find(rest)
                if not self.item or not entry:
                    self.output.event("error", request=line.strip(), message="no such menu item")
                    return
                self.menu_object().Event(dbus.Int32(entry["id"]), "clicked", dbus.String("", variant_level=1),
                                         dbus.UInt32(0), dbus_interface=MENU_INTERFACE)
                self.output.event("clicked", text=rest, id=entry["id"])
            elif verb in ("activate", "secondary_activate", "context_menu"):
                if not self.item:
                    self.output.event("error", request=line.strip(), message="no item")
                    return
                method = {"activate": "Activate", "secondary_activate": "SecondaryActivate",
                          "context_menu": "ContextMenu"}[verb]
                item = self.bus.get_object(self.item[0], self.item[1])
                item.get_dbus_method(method, ITEM_INTERFACE)(dbus.Int32(0), dbus.Int32(0))
                self.output.event("activated", method=method)
            elif verb == "start_watcher":
                self.start_watcher()
            elif verb == "stop_watcher":
                self.stop_watcher()
            elif verb == "layout":
                self.read_layout()
            elif verb == "names":
                self.output.event("names", names=sorted(str(n) for n in self.bus.list_names()))
            elif verb == "quit":
                self.loop.quit()
            elif verb:
                self.output.event("error", request=line.strip(), message="unknown request")
        except dbus.DBusException as e:
            self.output.event("error", request=line.strip(), message=str(e))

    def read_requests(self, fifo):
        if fifo:
            if not os.path.exists(fifo):
                os.mkfifo(fifo, 0o600)
            # Opened for writing too, so that the end of one writer is no end.
            fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        else:
            fd = sys.stdin.fileno()
            os.set_blocking(fd, False)
        pending = b""

        def readable(source, condition):
            nonlocal pending
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                return True
            if not data:
                self.loop.quit()
                return False
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self.request(line.decode("utf-8", "replace"))
            return True

        GLib.io_add_watch(fd, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, readable)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", help="append events to this file instead of standard output")
    parser.add_argument("--commands", help="read requests from this FIFO instead of standard input")
    parser.add_argument("--no-watcher", action="store_true", help="start without a StatusNotifierWatcher")
    parser.add_argument("--no-notifications", action="store_true", help="start without a notification service")
    parser.add_argument("--body-markup", action="store_true", help="a notification service that reads markup")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    desktop = Desktop(args)
    desktop.loop.run()


if __name__ == "__main__":
    main()
