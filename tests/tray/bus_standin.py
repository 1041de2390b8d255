#!/usr/bin/python3
"""Stand-ins for a desktop's session-bus services, for the status icon's tests.

  bus_standin.py [--watcher] [--notifications]

--watcher owns org.kde.StatusNotifierWatcher (what a panel's status tray provides);
--notifications owns org.freedesktop.Notifications (a notification daemon). Each call
they receive is printed to standard output as one JSON line; {"event": "ready"} comes
first, once the names are owned. Runs on the bus of DBUS_SESSION_BUS_ADDRESS until
SIGTERM or SIGINT.
"""
import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"


def emit(**event):
    print(json.dumps(event), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        emit(event="registered", service=str(service), sender=str(sender))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, sender=None):
        emit(event="notify", app_name=str(app_name), replaces_id=int(replaces_id), app_icon=str(app_icon),
             summary=str(summary), body=str(body), actions=[str(a) for a in actions],
             hints=sorted(str(k) for k in hints), expire_timeout=int(expire_timeout), sender=str(sender))
        return dbus.UInt32(1)

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("bus_standin", "tavro tests", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main(args):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    if "--watcher" in args:
        keep += [dbus.service.BusName(WATCHER, bus, do_not_queue=True), Watcher(bus)]
    if "--notifications" in args:
        keep += [dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True), Notifications(bus)]
    loop = GLib.MainLoop()
    for signo in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signo, loop.quit)
    emit(event="ready", unique_name=str(bus.get_unique_name()))
    loop.run()


if __name__ == "__main__":
    main(sys.argv[1:])
