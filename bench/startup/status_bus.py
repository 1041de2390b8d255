#!/usr/bin/python3
"""Runs a command with a private session bus on which a panel's status notifier watcher and
a notification daemon answer, so that an agent the command starts shows its status icon
there; then prints how many icons the watcher took. The bus and the stand-ins are those of
the status icon's tests (tests/tray/status_icon_bus_test.py, tests/tray/bus_standin.py).
For the agent's start-up and idle memory with its icon:

  bench/startup/status_bus.py build/linux-release/bin/startup_probe build/linux-release/bin/tavro-sign 50

The agent takes the fixed loopback ports: run it where none of them is in use (a private
network namespace: unshare -n, then ip link set lo up).
"""
import os
import queue
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tray"))
from status_icon_bus_test import Bus, Standin  # noqa: E402


def main():
    if len(sys.argv) < 2:
        print("usage: status_bus.py <command> [args...]", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="tavro-bus-")
    bus = Bus(work)
    standin = Standin(bus, "--watcher", "--notifications")
    try:
        status = subprocess.run(sys.argv[1:], env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)).returncode
        taken = 0
        try:
            while True:
                if standin.events.get(timeout=1)["event"] == "registered":
                    taken += 1
        except queue.Empty:
            pass
        print(f"status icons taken by the watcher: {taken}")
        return status
    finally:
        standin.stop()
        bus.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
