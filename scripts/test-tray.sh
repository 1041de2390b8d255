#!/usr/bin/env bash
# The Windows program's tray under Wine and Xvfb, checked the way a user finds it: the icon
# in Wine's system-tray window (its pixels against the 16-pixel image of the embedded ICO
# file), the start balloon, the menu opened by a click, "Quit TAVRO DSC Signer" chosen
# from it, taskkill without /F, a console stop (Ctrl+C), and the headless run without a
# display. Screenshots stay in <windows build>/tray-shots; their paths are printed.
# Runs itself inside a private network namespace (the agent binds the fixed ports).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRO_WINDOWS_BUILD:-$root/build/windows}
exe=$build/bin/tavro-sign.exe
ico=$root/data/icon/tavro-sign.ico
shots=$build/tray-shots
screen=$root/scripts/tray_screen.py

. "$root/scripts/lib.sh"
need Xvfb xdotool import convert curl wine wineserver python3 pgrep ip
tavro_private_network TAVRO_TRAY_NETNS "$0" "$@"
if [[ -z ${TAVRO_TRAY_NETNS:-} ]]; then
  echo "test-tray.sh: no private network namespace can be made here (unshare -n)" >&2
  exit 1
fi

if [[ ! -f $exe ]]; then
  echo "test-tray.sh: $exe is not built" >&2
  exit 1
fi

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$build/wineprefix-tray
# Wine takes AppData from the prefix's profile of the Linux user.
log=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/tavro-sign/tavro-sign.log
winexe="Z:${exe//\//\\}"
rm -rf "$shots"
mkdir -p "$shots"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

xvfb_pid=
agent_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill -KILL "$agent_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  rm -f "$shots/.display"
}
trap cleanup EXIT

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wine wineboot -i >/dev/null 2>&1
  wineserver -w
fi

# A display of our own: Xvfb picks a free number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$shots/.display" >/dev/null 2>&1 &
xvfb_pid=$!
if ! tavro_wait_file "$shots/.display" 10; then
  echo "test-tray.sh: Xvfb reported no display" >&2
  exit 1
fi
display=:$(cat "$shots/.display")

# start_agent [env...]: the program through cmd, so that it shares a console (Ctrl+C).
start_agent() {
  rm -f "$log"
  env "$@" wine cmd /c "$winexe" >"$shots/agent.out" 2>&1 &
  agent_pid=$!
}
# The Windows process of the agent (a child of cmd).
agent_winpid() { pgrep -f "^Z:.*tavro-sign\.exe" | head -n 1; }
# wait_log <extended regex> <seconds>: true once a log line matches.
wait_log() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    grep -Eq "$1" "$log" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
# wait_agent <seconds>: the agent's exit status, or 124 when it is still running.
wait_agent() {
  local i
  for ((i = 0; i < $1 * 5; i++)); do
    if ! kill -0 "$agent_pid" 2>/dev/null; then
      wait "$agent_pid"
      local status=$?
      agent_pid=
      return $status
    fi
    sleep 0.2
  done
  return 124
}
last_log_message() { tail -n 1 "$log" 2>/dev/null | cut -d' ' -f3-; }
# shot <name>: a screenshot of the whole screen, as PNG (kept) and PPM (for the pixels).
shot() {
  DISPLAY=$display import -window root "$shots/$1.png" && convert "$shots/$1.png" "$shots/$1.ppm"
  echo "screenshot: $shots/$1.png"
}
# find_icon <name>: "x y" of the icon on that screenshot; false when it is not there.
find_icon() { python3 "$screen" find "$shots/$1.ppm" "$ico" 16; }
# wait_icon <name> <seconds>: screenshots until the icon shows; "x y" of it.
wait_icon() {
  local i
  for ((i = 0; i < $2; i++)); do
    DISPLAY=$display import -window root "$shots/$1.png" && convert "$shots/$1.png" "$shots/$1.ppm"
    if find_icon "$1"; then
      echo "screenshot: $shots/$1.png" >&2
      return 0
    fi
    sleep 1
  done
  echo "screenshot: $shots/$1.png" >&2
  return 1
}
# wait_gone <name> <seconds>: screenshots until the icon is gone.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do
    DISPLAY=$display import -window root "$shots/$1.png" && convert "$shots/$1.png" "$shots/$1.ppm"
    if ! find_icon "$1" >/dev/null; then
      echo "screenshot: $shots/$1.png"
      return 0
    fi
    sleep 1
  done
  echo "screenshot: $shots/$1.png"
  return 1
}
# Visible windows other than the root and the tray, as "id x y w h" lines.
other_windows() {
  local w
  for w in $(DISPLAY=$display xdotool search --onlyvisible --name '' 2>/dev/null); do
    local name geo
    name=$(DISPLAY=$display xdotool getwindowname "$w" 2>/dev/null)
    [[ $name == "Wine System Tray" ]] && continue
    geo=$(DISPLAY=$display xdotool getwindowgeometry --shell "$w" 2>/dev/null) || continue
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$geo"
    ((WIDTH >= 1024 && HEIGHT >= 768)) && continue
    ((WIDTH <= 1 || HEIGHT <= 1)) && continue
    echo "$w $X $Y $WIDTH $HEIGHT"
  done
}
# wait_window <seconds> <not this id>: the first other visible window as "id x y w h".
wait_window() {
  local i line
  for ((i = 0; i < $1 * 5; i++)); do
    while read -r line; do
      [[ -n $line && ${line%% *} != "${2:-none}" ]] && { echo "$line"; return 0; }
    done < <(other_windows)
    sleep 0.2
  done
  return 1
}

echo "=== no display: headless"
start_agent -u DISPLAY
if wait_log '^.{20}tray unavailable: CreateWindowEx: .*; running headless$' 60; then
  pass "$(grep -E 'tray unavailable' "$log" | cut -d' ' -f3-)"
else
  fail "no headless line; log: $(cat "$log" 2>/dev/null)"
fi
if [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:13913/health) == 200 ]]; then
  pass "serves /health without a tray"
else
  fail "does not serve without a tray"
fi
kill -INT "$(agent_winpid)" 2>/dev/null
wait_agent 20
status=$?
if [[ $status -eq 0 && $(last_log_message) == stopped ]]; then pass "a console stop ends the headless agent"; else
  fail "headless console stop: status $status, last line $(last_log_message)"; fi
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null

echo "=== icon, balloon, menu, quit"
export DISPLAY=$display
wineserver -p 2>/dev/null
start_agent
wait_log '^.{20}tray icon added$' 60 || fail "no 'tray icon added' line; log: $(cat "$log" 2>/dev/null)"
if pos=$(wait_icon icon 20); then
  pass "the icon's opaque pixels match the 16-pixel image at $pos"
else
  fail "the 16-pixel image is not on the screen"
  pos="10 24"
fi
read -r ix iy <<<"$pos"
if balloon=$(wait_window 15); then
  shot balloon
  pass "balloon window shown: $balloon"
else
  fail "no balloon window"
fi
# Wait until the balloon has gone, so that the next window is the menu.
for _ in $(seq 75); do [[ -z $(other_windows) ]] && break; sleep 0.2; done
DISPLAY=$display xdotool mousemove $((ix + 8)) $((iy + 8)) click 3
if menu=$(wait_window 10); then
  sleep 0.5
  shot menu
  read -r _ mx my mw mh <<<"$menu"
  pass "menu opened by a right click: ${mw}x${mh} at $mx,$my"
  # title, port, autostart, heading and two built-in sites, open log, quit: 8 rows and 3 separators
  ((mh > 150)) || fail "menu only ${mh} pixels high"
  # The last row is "Quit TAVRO DSC Signer".
  DISPLAY=$display xdotool mousemove $((mx + 40)) $((my + mh - 12))
  sleep 0.3
  shot menu-quit
  DISPLAY=$display xdotool click 1
else
  shot no-menu
  fail "no menu after a click on the icon"
fi
wait_agent 30
status=$?
[[ $status -eq 0 ]] && pass "quit from the menu: exit status 0" || fail "quit from the menu: exit status $status"
[[ $(last_log_message) == stopped ]] && pass "'stopped' is the last log line" || fail "last log line: $(last_log_message)"
wait_gone after-quit 10 && pass "the icon is gone after quit" || fail "the icon is still shown after quit"

# stop_case <label> <screenshot prefix> <command...>: an agent showing its icon, stopped by
# the command: exit status 0, "stopped" last in the log, the icon gone.
stop_case() {
  local label=$1 name=$2
  shift 2
  echo "=== $label"
  start_agent
  wait_log '^.{20}tray icon added$' 60 || fail "$label: no 'tray icon added' line"
  wait_icon "$name-before" 20 >/dev/null || fail "$label: icon not shown before the stop"
  "$@"
  wait_agent 30
  local status=$?
  [[ $status -eq 0 ]] && pass "$label: exit status 0" || fail "$label: exit status $status"
  [[ $(last_log_message) == stopped ]] && pass "$label: 'stopped' last" || fail "$label: last log line $(last_log_message)"
  wait_gone "$name-after" 10 && pass "$label: icon gone" || fail "$label: icon still shown"
}
# taskkill without /F posts WM_CLOSE to the program's top-level windows.
taskkill_stop() { wine taskkill /im tavro-sign.exe >/dev/null 2>&1; }
console_stop() { kill -INT "$(agent_winpid)" 2>/dev/null; }
stop_case "taskkill without /F" taskkill taskkill_stop
stop_case "console stop (Ctrl+C)" console console_stop

size=$(stat -c %s "$exe")
((size < 3 * 1024 * 1024)) && pass "tavro-sign.exe is $size bytes (under 3 MB)" || fail "tavro-sign.exe is $size bytes"

rm -f "$shots"/*.ppm
if ((failures > 0)); then
  echo "test-tray.sh: $failures check(s) failed"
  exit 1
fi
echo "test-tray.sh: all tray checks passed"
