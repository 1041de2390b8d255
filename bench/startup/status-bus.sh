#!/usr/bin/env bash
# Runs a command with a private session bus in DBUS_SESSION_BUS_ADDRESS on which a panel's
# status notifier watcher and a notification daemon answer (the stand-ins of the status
# icon's tests, tests/tray/bus_standin.py), so that an agent the command starts shows its
# status icon there; then prints how many icons the watcher took. For the agent's figures
# with its icon:
#
#   bench/startup/status-bus.sh build/linux-release/bin/startup_probe build/linux-release/bin/tavro-sign 50
#
# The agent takes the fixed loopback ports: run it where none of them is in use (a private
# network namespace: unshare -n, then ip link set lo up).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
need dbus-daemon python3
[[ $# -gt 0 ]] || { echo "usage: ${0##*/} <command> [args...]" >&2; exit 2; }

dir=$(mktemp -d /tmp/tavro-bus.XXXXXX)
bus_pid=
standin_pid=
cleanup() {
  [[ -n $standin_pid ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# The bus of the status icon's tests: nothing is started on demand, anyone may own a name.
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file "$dir/bus.conf" --nofork --print-address >"$dir/address" 2>/dev/null &
bus_pid=$!
tavro_wait_file "$dir/address" 10 || { echo "${0##*/}: dbus-daemon printed no address" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$dir/address")

/usr/bin/python3 "$root/tests/tray/bus_standin.py" --watcher --notifications >"$dir/standin.out" 2>/dev/null &
standin_pid=$!
for _ in $(seq 100); do grep -q '"ready"' "$dir/standin.out" 2>/dev/null && break; sleep 0.1; done
grep -q '"ready"' "$dir/standin.out" || { echo "${0##*/}: the bus stand-ins did not start" >&2; exit 1; }

"$@"
status=$?
echo "status icons taken by the watcher: $(grep -c '"registered"' "$dir/standin.out")"
exit $status
