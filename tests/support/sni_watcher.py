#!/usr/bin/python3
"""A StatusNotifierWatcher and tray host for the tray tests, on the session bus.

    sni_watcher.py REPORT [--expect-item-first] [--click LABEL | --wait-file PATH]...

It owns org.kde.StatusNotifierWatcher and waits for one item to register.
Then it reads the item the way a panel does (its properties, and its menu
with AboutToShow, GetLayout and GetGroupProperties), and works through the
steps in order: --click LABEL sends the menu entry of that label the event
"clicked", --wait-file PATH waits until PATH exists. After a click it waits
for nothing; after the last step it waits until the item has left the bus if
"Beenden" was clicked, and exits.

With --expect-item-first it first waits until a StatusNotifierItem name is on
the bus, and takes the watcher name only then: a watcher that comes after
the item (a panel that starts or restarts later).

Every finding is one JSON line in REPORT:
  {"event": "ready"}                       the watcher name is ours
  {"event": "item_before", "name": ...}    with --expect-item-first
  {"event": "registered", ...}             what the item and its menu said
  {"event": "clicked", "label": ...}       one per click
  {"event": "vanished"}                    the item left the bus
  {"event": "error", "message": ...}       then the exit status is 1
Every wait is bounded; the whole run ends after 60 seconds at most.
"""
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TIMEOUT_MS = 5000
POLL_MS = 50
STEP_LIMIT_MS = 30000
RUN_LIMIT_S = 60


class Watcher:
    def __init__(self, report_path, expect_item_first, steps):
        self.report_file = open(report_path, "a", encoding="utf-8")
        self.expect_item_first = expect_item_first
        self.steps = steps
        self.loop = GLib.MainLoop()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        self.item = None  # (bus name, object path) of the registered item
        self.menu_path = None
        self.menu_ids = {}
        self.last_click = None
        self.status = 1

    def report(self, event, **fields):
        fields = {"event": event, **fields}
        self.report_file.write(json.dumps(fields) + "\n")
        self.report_file.flush()

    def finish(self, status, message=None):
        if message:
            self.report("error", message=message)
        self.status = status
        self.loop.quit()
        return False

    def call(self, name, path, interface, method, args, reply_type=None):
        return self.bus.call_sync(name, path, interface, method, args,
                                  GLib.VariantType(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()

    def run(self):
        GLib.timeout_add_seconds(RUN_LIMIT_S, self.finish, 1, "the run took too long")
        if self.expect_item_first:
            self.poll(self.item_on_bus, self.own_watcher_name, "no item appeared on the bus")
        else:
            self.own_watcher_name()
        self.loop.run()
        return self.status

    # Calls `done` once `check` gives something true, polling, at most for
    # STEP_LIMIT_MS.
    def poll(self, check, done, failure):
        left = [STEP_LIMIT_MS // POLL_MS]

        def tick():
            found = check()
            if found:
                done()
                return False
            left[0] -= 1
            if left[0] <= 0:
                return self.finish(1, failure)
            return True

        GLib.timeout_add(POLL_MS, tick)

    def item_on_bus(self):
        (names,) = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", None, "(as)")
        for name in names:
            if name.startswith(ITEM + "-"):
                self.report("item_before", name=name)
                return True
        return False

    def own_watcher_name(self):
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self.on_call,
                                 self.on_get, None)
        Gio.bus_own_name_on_connection(self.bus, WATCHER, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                       lambda *_: self.report("ready"),
                                       lambda *_: self.finish(1, "the watcher name is taken"))

    def on_get(self, _conn, _sender, _path, _interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_call(self, _conn, sender, _path, _interface, method, args, invocation):
        invocation.return_value(None)
        if method != "RegisterStatusNotifierItem" or self.item:
            return
        (service,) = args.unpack()
        if service.startswith("/"):
            self.item = (sender, service)
        else:
            self.item = (service, "/StatusNotifierItem")
        self.items.append(service)
        self.bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER,
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        GLib.idle_add(self.inspect, service)

    def inspect(self, service):
        name, path = self.item
        try:
            (props,) = self.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                                 GLib.Variant("(s)", (ITEM,)), "(a{sv})")
            pixmaps = [{"width": w, "height": h, "bytes": len(data),
                        "pixels": sorted({bytes(data[i:i + 4]).hex()
                                          for i in range(0, len(data), 4)})}
                       for (w, h, data) in props.get("IconPixmap", [])]
            menu_path = self.menu_path = props.get("Menu", "")
            (version,) = self.call(name, menu_path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (MENU, "Version")), "(v)")
            self.call(name, menu_path, MENU, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
            revision, (root_id, root_props, children) = self.call(
                name, menu_path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                "(u(ia{sv}av))")
            entries = [{"id": child_id, "properties": child_props, "children": len(grand)}
                       for (child_id, child_props, grand) in children]
            for entry in entries:
                self.menu_ids[entry["properties"].get("label")] = entry["id"]
            (group,) = self.call(name, menu_path, MENU, "GetGroupProperties",
                                 GLib.Variant("(aias)", ([e["id"] for e in entries], ["label"])),
                                 "(a(ia{sv}))")
        except GLib.Error as error:
            return self.finish(1, "reading the item failed: " + error.message)
        self.report("registered", service=service, owner=name, path=path,
                    Id=props.get("Id"), Title=props.get("Title"), ToolTip=props.get("ToolTip"),
                    Category=props.get("Category"), Status=props.get("Status"),
                    ItemIsMenu=props.get("ItemIsMenu"), IconPixmap=pixmaps, Menu=menu_path,
                    menu_version=version, root_id=root_id, root=root_props, entries=entries,
                    group=[[item_id, item_props] for (item_id, item_props) in group])
        self.next_step()
        return False

    def next_step(self):
        if not self.steps:
            return self.end()
        kind, value = self.steps.pop(0)
        if kind == "wait":
            self.poll(lambda: os.path.exists(value), self.next_step, "no file " + value)
            return False
        name, _ = self.item
        try:
            self.call(name, self.menu_path, MENU, "Event",
                      GLib.Variant("(isvu)", (self.menu_ids[value], "clicked",
                                              GLib.Variant("i", 0), 0)), "()")
        except (GLib.Error, KeyError) as error:
            return self.finish(1, "clicking %s failed: %s" % (value, error))
        self.report("clicked", label=value)
        self.last_click = value
        GLib.idle_add(self.next_step)
        return False

    def end(self):
        if self.last_click != "Beenden":
            return self.finish(0)
        name, _ = self.item

        def vanished(*_):
            self.report("vanished")
            self.finish(0)

        Gio.bus_watch_name_on_connection(self.bus, name, Gio.BusNameWatcherFlags.NONE,
                                         None, vanished)
        return False


def main():
    args = sys.argv[1:]
    report_path, rest = args[0], args[1:]
    expect_item_first = False
    steps = []
    while rest:
        option = rest.pop(0)
        if option == "--expect-item-first":
            expect_item_first = True
        elif option == "--click":
            steps.append(("click", rest.pop(0)))
        elif option == "--wait-file":
            steps.append(("wait", rest.pop(0)))
        else:
            sys.exit("unknown option " + option)
    return Watcher(report_path, expect_item_first, steps).run()


if __name__ == "__main__":
    sys.exit(main())
