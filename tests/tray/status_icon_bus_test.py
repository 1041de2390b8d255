#!/usr/bin/python3
"""The Linux program's status icon on a private session bus.

  status_icon_bus_test.py <tavro-sign> [unittest arguments]

Starts Debian's dbus-daemon with a configuration of its own (nothing on it is started on
demand), stand-ins for a panel's watcher and a notification daemon (bus_standin.py), and
the real program, then checks what a panel and a user find: the registration, every
property of the item, its pixmaps against the embedded ICO file, the menu's layout and
labels, the start notification, calls with odd arguments, "Quit" through the menu, a
watcher that appears late or restarts, "Open log file", and a start without any bus.
Runs itself in a network namespace of its own where it may (the program's ports are fixed).
"""
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ICO = os.path.join(ROOT, "data", "icon", "tavro-sign.ico")
STANDIN = os.path.join(HERE, "bus_standin.py")
PROGRAM = None  # from the command line

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
WATCHER_GONE = "The name org.kde.StatusNotifierWatcher was not provided by any .service files"
NOTIFICATIONS_GONE = "The name org.freedesktop.Notifications was not provided by any .service files"


def call(conn, service, path, interface, member, signature="", args=()):
    return conn.call_blocking(service, path, interface, member, signature, list(args), timeout=10)


def wait_for(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"waited {seconds} s for {what}")


def ico_pixmaps():
    """{width: ARGB bytes, top row first} of the 32-bit images of the ICO file."""
    with open(ICO, "rb") as f:
        data = f.read()
    out = {}
    for i in range(struct.unpack_from("<H", data, 4)[0]):
        width, _, _, _, _, bpp, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        width = width or 256
        header = struct.unpack_from("<I", data, offset)[0]
        pixels = data[offset + header:offset + header + 4 * width * width]
        rows = []
        for y in range(width):
            row = pixels[(width - 1 - y) * 4 * width:(width - y) * 4 * width]
            rows.append(bytes(b for x in range(width) for b in (row[4 * x + 3], row[4 * x + 2], row[4 * x + 1], row[4 * x])))
        out[width] = b"".join(rows)
    return out


class Bus:
    """A private dbus-daemon."""

    def __init__(self, workdir):
        self.dir = tempfile.mkdtemp(dir=workdir)
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=self.dir))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")
        self.conn = dbus.bus.BusConnection(self.address)

    def close(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Standin:
    """bus_standin.py with its events in a queue."""

    def __init__(self, bus, *kinds):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(["/usr/bin/python3", STANDIN, *kinds], env=env, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next("ready")["event"] == "ready"

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def next(self, kind, seconds=10):
        deadline = time.monotonic() + seconds
        while True:
            event = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            if event["event"] == kind:
                return event

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Agent:
    """The program with a throwaway configuration directory."""

    def __init__(self, workdir, env, *args):
        self.home = tempfile.mkdtemp(dir=workdir)
        base = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        base.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        base.update(env)
        self.log_path = os.path.join(self.home, "config", "tavro-sign", "tavro-sign.log")
        self.stderr_path = os.path.join(self.home, "stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([PROGRAM, *args], env=base, stdout=subprocess.DEVNULL, stderr=err)
        self.port = int(self.wait_log(r"listening on http://127\.0\.0\.1:(\d+)").group(1))
        self.status = None

    def lines(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\n")[20:] for line in f]
        except FileNotFoundError:
            return []

    def wait_log(self, pattern, seconds=20):
        return wait_for(lambda: next((m for m in (re.fullmatch(pattern, l) for l in self.lines()) if m), None),
                        seconds, f"the log line {pattern!r}; log: {self.lines()}")

    def health(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=5) as reply:
            return reply.status

    def wait_exit(self, seconds=20):
        self.status = self.proc.wait(seconds)
        return self.status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def zombie_children(self):
        zombies = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == self.proc.pid:
                zombies.append(int(entry))
        return zombies


class StatusIconOnTheBus(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="tavro-tray-bus-")
        self.cleanups = []

    def tearDown(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception:
                pass
        shutil.rmtree(self.workdir, ignore_errors=True)

    def bus(self):
        b = Bus(self.workdir)
        self.cleanups.append(b.close)
        return b

    def standin(self, bus, *kinds):
        s = Standin(bus, *kinds)
        self.cleanups.append(s.stop)
        return s

    def agent(self, env, *args):
        a = Agent(self.workdir, env, *args)
        self.cleanups.append(lambda: (a.proc.kill(), a.proc.wait()))
        return a

    def assertStoppedCleanly(self, agent):
        with open(agent.stderr_path, errors="replace") as err:
            self.assertEqual(agent.status, 0, err.read())
        self.assertEqual(agent.lines()[-1], "stopped")

    def test_icon_menu_and_notification(self):
        bus = self.bus()
        panel = self.standin(bus, "--watcher", "--notifications")
        sites = [f"https://site{i}.example" for i in range(9)] + ["https://my_site.example"]
        args = [a for s in sites for a in ("-allow-origin", s)]
        agent = self.agent({"DBUS_SESSION_BUS_ADDRESS": bus.address}, *args)

        registered = panel.next("registered")
        service = f"org.kde.StatusNotifierItem-{agent.proc.pid}-1"
        self.assertEqual(registered["service"], service)
        self.assertEqual(registered["sender"], bus.conn.get_name_owner(service))
        agent.wait_log("tray icon added")

        notify = panel.next("notify")
        self.assertEqual((notify["app_name"], notify["replaces_id"], notify["app_icon"], notify["summary"],
                          notify["body"], notify["actions"], notify["expire_timeout"]),
                         ("TAVRO DSC Signer", 0, "dialog-information", "TAVRO DSC Signer is running",
                          f"Listening on 127.0.0.1:{agent.port}. Right-click this icon for options.", [], -1))

        conn = bus.conn
        props = call(conn, service, "/StatusNotifierItem", PROPS, "GetAll", "s", [ITEM])
        pixmaps = props.pop("IconPixmap")
        tooltip = props.pop("ToolTip")
        self.assertEqual(props, {
            "Category": "ApplicationStatus", "Id": "tavro-sign", "Title": "TAVRO DSC Signer", "Status": "Active",
            "WindowId": 0, "IconName": "", "OverlayIconName": "", "OverlayIconPixmap": [],
            "AttentionIconName": "", "AttentionIconPixmap": [], "AttentionMovieName": "",
            "ItemIsMenu": True, "Menu": "/MenuBar"})
        self.assertEqual(tuple(tooltip[:1]) + tuple(tooltip[2:]),
                         ("", f"TAVRO DSC Signer 1.1.2 \u2014 listening on 127.0.0.1:{agent.port}", ""))
        self.assertEqual(list(tooltip[1]), [])
        ico = ico_pixmaps()
        self.assertEqual([(int(w), int(h)) for w, h, _ in pixmaps], [(w, w) for w in (16, 20, 24, 32, 48, 64)])
        for w, _, argb in pixmaps:
            self.assertEqual(bytes(argb), ico[int(w)], f"the {int(w)}-pixel pixmap differs from the ICO's image")
        first = bytes(pixmaps[0][2])
        opaque = next(i for i in range(0, len(first), 4) if first[i] == 0xFF)
        print(f"pixmaps {[int(w) for w, _, _ in pixmaps]} equal the ICO's images; the 16-pixel one's first opaque "
              f"pixel: ({opaque // 4 % 16}, {opaque // 64}) ARGB {first[opaque:opaque + 4].hex()}")

        self.assertEqual(call(conn, service, "/MenuBar", PROPS, "GetAll", "s", [MENU]),
                         {"Version": 3, "TextDirection": "ltr", "Status": "normal", "IconThemePath": []})
        revision, (root, root_props, children) = call(conn, service, "/MenuBar", MENU, "GetLayout", "iias", [0, -1, []])
        self.assertEqual((root, dict(root_props)), (0, {"children-display": "submenu"}))
        rows = []
        for child in children:
            cid, cprops, grandchildren = child
            self.assertEqual(list(grandchildren), [])
            cprops = dict(cprops)
            rows.append("----" if cprops.get("type") == "separator"
                        else ("+ " if cprops["enabled"] else "  ") + str(cprops["label"]))
        sites_shown = ["      " + s.replace("_", "__") for s in ["https://tavro.example", "https://www.tavro.example"] + sites[:6]]
        self.assertEqual(rows[:2], ["  TAVRO DSC Signer 1.1.2", f"  Listening on 127.0.0.1:{agent.port}"])
        self.assertTrue(rows[2].startswith("  Starts at sign-in: "))
        self.assertEqual(rows[3:], ["----", "  Will sign only for:", *sites_shown, "      and 4 more", "----",
                                    "+ Open log file", "----", "+ Quit TAVRO DSC Signer"])
        quit_id = int(children[-1][0])

        # Calls with odd arguments, each answered with an error or harmlessly; none ends the agent.
        def refused(path, iface, member, signature, args):
            with self.assertRaises(dbus.DBusException) as caught:
                call(conn, service, path, iface, member, signature, args)
            return caught.exception.get_dbus_name()

        big = list(range(2000))
        self.assertEqual(refused("/MenuBar", MENU, "GetLayout", "s", ["x"]), "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(refused("/MenuBar", MENU, "GetLayout", "iias", [999, -1, []]),
                         "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(refused("/MenuBar", MENU, "GetLayout", "iias", [0, -1, ["x"] * 2000]),
                         "org.freedesktop.DBus.Error.LimitsExceeded")
        self.assertEqual(refused("/MenuBar", MENU, "GetGroupProperties", "aias", [big, []]),
                         "org.freedesktop.DBus.Error.LimitsExceeded")
        self.assertEqual(refused("/MenuBar", MENU, "EventGroup", "a(isvu)",
                                 [[(1, "clicked", dbus.Int32(0), 0)] * 2000]),
                         "org.freedesktop.DBus.Error.LimitsExceeded")
        self.assertEqual(refused("/MenuBar", MENU, "Event", "isvu", [-5, "clicked", dbus.Int32(0), 0]),
                         "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(refused("/MenuBar", MENU, "GetProperty", "is", [1, "no-such"]),
                         "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(refused("/MenuBar", MENU, "AboutToShow", "i", [2**31 - 1]),
                         "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(refused("/MenuBar", MENU, "Unknown", "", []), "org.freedesktop.DBus.Error.UnknownMethod")
        self.assertEqual(refused("/StatusNotifierItem", PROPS, "Set", "ssv", [ITEM, "Title", "x"]),
                         "org.freedesktop.DBus.Error.PropertyReadOnly")
        self.assertEqual(refused("/StatusNotifierItem", PROPS, "Get", "ss", [ITEM, "NoSuch"]),
                         "org.freedesktop.DBus.Error.UnknownProperty")
        self.assertIn(refused("/Elsewhere", ITEM, "Activate", "ii", [0, 0]),
                      ("org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownMethod"))
        self.assertEqual(list(call(conn, service, "/MenuBar", MENU, "EventGroup", "a(isvu)",
                                   [[(999, "clicked", dbus.Int32(0), 0), (1, "clicked", dbus.String("x"), 7)]])), [999])
        self.assertEqual([list(x) for x in call(conn, service, "/MenuBar", MENU, "AboutToShowGroup", "ai", [[0, 999, -1]])],
                         [[], [999, -1]])
        self.assertEqual(len(call(conn, service, "/MenuBar", MENU, "GetGroupProperties", "aias", [[], []])), len(children) + 1)
        self.assertEqual(call(conn, service, "/MenuBar", MENU, "GetProperty", "is", [quit_id, "label"]), "Quit TAVRO DSC Signer")
        for member, signature, args in (("Activate", "ii", [10, 10]), ("SecondaryActivate", "ii", [-1, 2**31 - 1]),
                                        ("ContextMenu", "ii", [0, 0]), ("Scroll", "is", [3, "sideways"])):
            call(conn, service, "/StatusNotifierItem", ITEM, member, signature, args)
        call(conn, service, "/MenuBar", MENU, "Event", "isvu", [quit_id, "hovered", dbus.String(""), 0])
        self.assertIn("<interface name=\"com.canonical.dbusmenu\">",
                      call(conn, service, "/MenuBar", "org.freedesktop.DBus.Introspectable", "Introspect"))
        self.assertIsNone(agent.proc.poll(), "the agent ended")
        self.assertEqual(agent.health(), 200)
        self.assertEqual(agent.zombie_children(), [])

        # "Quit TAVRO DSC Signer" from the menu.
        call(conn, service, "/MenuBar", MENU, "Event", "isvu", [quit_id, "clicked", dbus.Int32(0), 0])
        agent.wait_exit()
        self.assertStoppedCleanly(agent)
        wait_for(lambda: not conn.name_has_owner(service), 5, "the item's name to go")

    def test_watcher_that_appears_late_and_restarts(self):
        bus = self.bus()
        agent = self.agent({"DBUS_SESSION_BUS_ADDRESS": bus.address})
        agent.wait_log(re.escape(f"tray notification skipped (Notify: {NOTIFICATIONS_GONE})"))
        line = agent.wait_log(re.escape(f"tray unavailable: RegisterStatusNotifierItem: {WATCHER_GONE}; running headless"))
        print(f"no watcher: {line.group(0)}")
        self.assertEqual(agent.health(), 200)

        service = f"org.kde.StatusNotifierItem-{agent.proc.pid}-1"
        for start in ("late", "restarted"):
            panel = Standin(bus, "--watcher")
            try:
                self.assertEqual(panel.next("registered")["service"], service, start)
                appeared = "tray icon added (status notifier watcher appeared)"
                wait_for(lambda: agent.lines().count(appeared) == (1 if start == "late" else 2), 10,
                         f"{appeared!r} for the {start} watcher")
            finally:
                panel.stop()
        self.assertNotIn("tray icon added", agent.lines())
        agent.stop()
        self.assertStoppedCleanly(agent)

    def test_no_session_bus(self):
        cases = [
            ({"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.workdir, "no-such-socket")},
             "tray unavailable: connect to the session bus: No such file or directory; running headless"),
            ({}, "tray unavailable: connect to the session bus: no session bus: neither DBUS_SESSION_BUS_ADDRESS "
                 "nor XDG_RUNTIME_DIR is set; running headless"),
        ]
        for env, line in cases:
            with self.subTest(line=line):
                agent = self.agent(env)
                agent.wait_log(re.escape(line))
                self.assertEqual(agent.health(), 200)
                agent.stop()
                self.assertStoppedCleanly(agent)

    def test_open_log_file(self):
        bus = self.bus()
        self.standin(bus, "--watcher")
        bindir = os.path.join(self.workdir, "bin")
        os.mkdir(bindir)
        record = os.path.join(self.workdir, "xdg-open.json")
        # A stand-in for xdg-open: what it was given, then it ends.
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("""#!/usr/bin/python3 -I
import json, os, sys
fds = []
for fd in range(1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
streams = [os.readlink(f"/proc/self/fd/{fd}") for fd in (0, 1, 2)]
with open(os.environ["XDG_OPEN_RECORD"], "w") as out:
    json.dump({"argv": sys.argv[1:], "fds": fds, "streams": streams, "sid": os.getsid(0) == os.getpid(),
               "secret": "TAVRO_SIGN_P12_PASSWORD" in os.environ}, out)
""")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        agent = self.agent({"DBUS_SESSION_BUS_ADDRESS": bus.address, "XDG_OPEN_RECORD": record,
                            "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                            "TAVRO_SIGN_P12_PASSWORD": "not for children"})
        agent.wait_log("tray icon added")
        service = f"org.kde.StatusNotifierItem-{agent.proc.pid}-1"
        _, (_, _, children) = call(bus.conn, service, "/MenuBar", MENU, "GetLayout", "iias", [0, -1, ["label"]])
        open_id = next(int(c[0]) for c in children if dict(c[1]).get("label") == "Open log file")
        call(bus.conn, service, "/MenuBar", MENU, "Event", "isvu", [open_id, "clicked", dbus.Int32(0), 0])

        wait_for(lambda: os.path.exists(record) and os.path.getsize(record) > 0, 10, "xdg-open to run")
        time.sleep(0.2)
        with open(record) as f:
            seen = json.load(f)
        self.assertEqual(seen, {"argv": [agent.log_path], "fds": [0, 1, 2], "streams": ["/dev/null"] * 3,
                                "sid": True, "secret": False})
        wait_for(lambda: agent.zombie_children() == [], 5, "the opener to be reaped")
        self.assertEqual(agent.health(), 200)
        agent.stop()
        self.assertStoppedCleanly(agent)


def main():
    global PROGRAM
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("TAVRO_TRAY_BUS_NETNS") is None and shutil.which("unshare"):
        probe = subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            os.environ["TAVRO_TRAY_BUS_NETNS"] = "1"
            return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                                   sys.executable, *sys.argv]).returncode
    PROGRAM = os.path.abspath(sys.argv[1])
    test = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False)
    return 0 if test.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
