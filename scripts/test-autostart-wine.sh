#!/usr/bin/env bash
# The Windows program's sign-in check under Wine, in a prefix of its own
# (<windows build>/wineprefix-autostart) whose system32\schtasks.exe is the project's
# stand-in (tests/tools/fake_schtasks.cpp), so the other Windows tests keep Wine's own tool.
# Runs the Linux program e2e_autostart_test against tavro-sign.exe there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
linux_dir=${TAVRO_LINUX_BUILD:-$root/build/linux}
windows_dir=${TAVRO_WINDOWS_BUILD:-$root/build/windows}
prefix=$windows_dir/wineprefix-autostart
. "$root/scripts/lib.sh"
need wine wineserver

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$prefix
if [[ ! -f $prefix/system.reg ]]; then
  wine wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi
cp "$windows_dir/bin/fake_schtasks.exe" "$prefix/drive_c/windows/system32/schtasks.exe"

trap 'wineserver -k 2>/dev/null || true' EXIT
# A persistent server makes each program start faster; the prefix's background services
# start with this first program, whose output nobody waits for.
wineserver -p 2>/dev/null || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

TAVRO_E2E_EXE=$windows_dir/bin/tavro-sign.exe "$linux_dir/bin/e2e_autostart_test"
