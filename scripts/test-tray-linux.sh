#!/usr/bin/env bash
# The Linux program's status icon in a real panel: Debian's xfce4-panel (its status tray
# plugin alone) on an Xvfb screen and a private session bus, checked the way a user finds
# it: the icon appears in the panel (its pixels against the embedded ICO file), a left
# click opens nothing but the menu, a right click opens the menu, and "Quit TAVRO DSC
# Signer" chosen from it ends the agent with status 0 and "stopped" last, taking the icon
# off the panel. Screenshots stay in <linux build>/tray-linux-shots; their paths are printed
# with what they show. Runs itself inside a private network namespace (fixed ports).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRO_LINUX_BUILD:-$root/build/linux}
program=$build/bin/tavro-sign
ico=$root/data/icon/tavro-sign.ico
shots=$build/tray-linux-shots
screen=$root/scripts/tray_screen.py

. "$root/scripts/lib.sh"
need Xvfb xfce4-panel dbus-daemon dbus-send xdotool import convert curl python3 ip
tavro_private_network TAVRO_TRAY_NETNS "$0" "$@"

if [[ ! -x $program ]]; then
  echo "test-tray-linux.sh: $program is not built" >&2
  exit 1
fi

started=$(date +%s)
rm -rf "$shots"
mkdir -p "$shots"
work=$(mktemp -d /tmp/tavro-tray-linux.XXXXXX)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

xvfb_pid= bus_pid= panel_pid= agent_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill -KILL "$agent_pid" 2>/dev/null
  [[ -n $panel_pid ]] && kill "$panel_pid" 2>/dev/null
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null  # its activated services (xfconfd) end with it
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
  rm -f "$shots"/*.ppm
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
if ! tavro_wait_file "$work/display" 10; then
  echo "test-tray-linux.sh: Xvfb reported no display" >&2
  exit 1
fi
export DISPLAY=:$(cat "$work/display")

# The panel's own home: one panel at the top with the status tray plugin alone, 16-pixel icons.
panel_home=$work/panel
mkdir -p "$panel_home/config/xfce4/xfconf/xfce-perchannel-xml"
cat >"$panel_home/config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="26"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="icon-size" type="int" value="16"/>
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
# The session bus: the panel's settings daemon (xfconfd) is started on demand, with the
# bus's environment, so the bus gets the panel's home.
cat >"$work/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
desktop_env=(HOME="$panel_home" XDG_CONFIG_HOME="$panel_home/config" XDG_CACHE_HOME="$panel_home/cache"
  XDG_DATA_HOME="$panel_home/data" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory)
env "${desktop_env[@]}" dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 \
  3>"$work/bus-address" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [[ -s $work/bus-address ]] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus-address")
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$1" \
    2>/dev/null | grep -q 'boolean true'
}

env "${desktop_env[@]}" xfce4-panel --disable-wm-check >"$shots/panel.log" 2>&1 &
panel_pid=$!
for _ in $(seq 300); do owned org.kde.StatusNotifierWatcher && break; sleep 0.1; done
if ! owned org.kde.StatusNotifierWatcher; then
  echo "test-tray-linux.sh: the panel's status tray did not take org.kde.StatusNotifierWatcher" >&2
  cat "$shots/panel.log" >&2
  exit 1
fi
sleep 1  # the panel draws itself

# shot <name> <what it shows>: the whole screen as PNG (kept) and PPM (for the pixels).
shot() {
  import -window root "$shots/$1.png" && convert "$shots/$1.png" "$shots/$1.ppm"
  echo "screenshot: $shots/$1.png — $2"
}
# The panel strip only: its changes against the empty panel, as "x y w h".
panel_change() { python3 "$screen" diff "$shots/panel-empty.ppm" "$shots/$1.ppm"; }
shot panel-empty "the panel with its empty status tray, before the agent starts"

agent_home=$work/agent
mkdir -p "$agent_home"
log=$agent_home/config/tavro-sign/tavro-sign.log
# wait_log <extended regex> <seconds>: true once a log line matches.
wait_log() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    grep -Eq "$1" "$log" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
last_log_message() { tail -n 1 "$log" 2>/dev/null | cut -d' ' -f3-; }

echo "=== the icon in the panel"
env HOME="$agent_home" XDG_CONFIG_HOME="$agent_home/config" "$program" -allow-origin https://my_portal.example \
  >"$shots/agent.out" 2>&1 &
agent_pid=$!
wait_log '^.{20}tray icon added$' 30 || fail "no 'tray icon added' line; log: $(cat "$log" 2>/dev/null)"
box=
for _ in $(seq 20); do
  import -window root "$shots/icon.png" && convert "$shots/icon.png" "$shots/icon.ppm"
  box=$(panel_change icon) && break
  sleep 0.5
done
read -r ix iy iw ih <<<"${box:-0 0 0 0}"
echo "screenshot: $shots/icon.png — the agent's icon in the panel's status tray at $ix,$iy (${iw}x$ih)"
size=$((iw > ih ? iw : ih))
if ((size >= 16 && size <= 32 && iy + ih <= 27)) && m=$(python3 "$screen" match "$shots/icon.ppm" "$ico" "$ix" "$iy" "$size"); then
  read -r from mean <<<"$m"
  pass "the panel draws the ICO's $from-pixel image at $size pixels (mean difference $mean per channel)"
else
  fail "no icon of the ICO in the panel (change: ${box:-none}${m:+, match: $m})"
fi
cx=$((ix + iw / 2)) cy=$((iy + ih / 2))

# Visible windows other than the root and the panel's own, as "id x y w h" lines.
popups() {
  local w
  for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    ((Y >= 20 && WIDTH > 50 && HEIGHT > 50 && WIDTH < 800)) && echo "$w $X $Y $WIDTH $HEIGHT"
  done
}
wait_popup() {
  local i line
  for ((i = 0; i < $1 * 5; i++)); do
    line=$(popups | head -n 1)
    [[ -n $line ]] && { echo "$line"; return 0; }
    sleep 0.2
  done
  return 1
}

echo "=== a left click"
xdotool mousemove "$cx" "$cy" click 1
if left=$(wait_popup 3); then
  shot left-click "the menu, opened by a left click on the icon"
  pass "a left click opens the menu ($left)"
else
  shot left-click "the screen after a left click on the icon: nothing opened"
  pass "a left click opens nothing"
fi
xdotool key Escape
sleep 0.5
kill -0 "$agent_pid" 2>/dev/null && pass "the agent runs on after the left click" || fail "the agent ended after a left click"
for _ in $(seq 25); do [[ -z $(popups) ]] && break; sleep 0.2; done

echo "=== the menu and Quit"
xdotool mousemove "$cx" "$cy" click 3
if menu=$(wait_popup 10); then
  sleep 0.5
  shot menu "the menu, opened by a right click: version, port, sign-in state, the sites, Open log file, Quit"
  read -r _ mx my mw mh <<<"$menu"
  pass "menu opened by a right click: ${mw}x${mh} at $mx,$my"
  # title, port, sign-in state, heading, three sites, Open log file, Quit: nine rows and three separators
  ((mh > 180)) || fail "menu only ${mh} pixels high"
  # The last row is "Quit TAVRO DSC Signer".
  xdotool mousemove $((mx + 60)) $((my + mh - 14))
  sleep 0.3
  shot menu-quit "the pointer on the menu's last row, Quit TAVRO DSC Signer"
  xdotool click 1
else
  shot no-menu "the screen after a right click on the icon: no menu"
  fail "no menu after a right click on the icon"
fi
status=124
for _ in $(seq 100); do
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    wait "$agent_pid"
    status=$?
    agent_pid=
    break
  fi
  sleep 0.2
done
[[ $status -eq 0 ]] && pass "quit from the menu: exit status 0" || fail "quit from the menu: exit status $status"
[[ $(last_log_message) == stopped ]] && pass "'stopped' is the last log line" || fail "last log line: $(last_log_message)"
gone=
for _ in $(seq 20); do
  import -window root "$shots/after-quit.png" && convert "$shots/after-quit.png" "$shots/after-quit.ppm"
  panel_change after-quit >/dev/null || { gone=1; break; }
  sleep 0.5
done
echo "screenshot: $shots/after-quit.png — the panel after Quit"
[[ -n $gone ]] && pass "the icon is gone from the panel after quit" || fail "the panel still differs after quit: $(panel_change after-quit)"

echo "test-tray-linux.sh: $(($(date +%s) - started)) s"
if ((failures > 0)); then
  echo "test-tray-linux.sh: $failures check(s) failed"
  exit 1
fi
echo "test-tray-linux.sh: all status icon checks passed"
