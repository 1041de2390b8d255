#!/usr/bin/env bash
# Tests both installers. The Debian package: built from the linux-release preset, lintian,
# dpkg -i, the installed program (version from the PATH, the sign-in state through the
# package's desktop autostart entry), dpkg -r and --purge and what they leave. Needs root
# (CI runs as root); it changes the machine's package set for the duration of the test.
# Then the Windows setup under Wine (scripts/test-installer.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TAVRO_RELEASE_BUILD:-$root/build/linux-release}
deb=$build/tavro-sign_1.1.2_amd64.deb
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
. scripts/lib.sh
need cmake ninja g++ lintian dpkg-shlibdeps strip

cmake --preset linux-release -B "$build" >/dev/null
cmake --build "$build" --target deb
echo "package: $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

echo "--- lintian"
lintian --display-info --pedantic "$deb" 2>&1 | grep -v "running with root privileges" || true

# dpkg waits for nobody: retry while another apt or dpkg holds its lock.
dpkg_retry() {
  local i out
  for i in $(seq 1 60); do
    if out=$(dpkg "$@" 2>&1); then echo "$out"; return 0; fi
    if ! grep -q 'lock' <<<"$out"; then echo "$out" >&2; return 1; fi
    sleep 2
  done
  echo "$out" >&2
  return 1
}

if dpkg-query -W -f='${Status}' tavro-sign 2>/dev/null | grep -q installed; then
  echo "test-packages.sh: tavro-sign is already installed on this machine; not touching it" >&2
  exit 1
fi
dpkg_retry -i "$deb"
trap 'dpkg_retry --purge tavro-sign >/dev/null 2>&1 || true' EXIT

# A user with a home of its own, the machine's autostart folders, the usual PATH.
home=$(mktemp -d)
as_user() { env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "$@"; }
[[ $(as_user tavro-sign -version) == "tavro-sign 1.1.2" ]] || fail "tavro-sign -version from the PATH"
want=$'Starts at sign-in: yes\n  method:  xdg-autostart\n  detail:  the desktop autostart entry /etc/xdg/autostart/tavro-sign.desktop starts it'
got=$(as_user tavro-sign -autostart-status)
[[ $got == "$want" ]] || fail "-autostart-status after install: $got"
# The user switches it off with a copy of the entry in their own autostart folder.
mkdir -p "$home/.config/autostart"
printf '[Desktop Entry]\nHidden=true\n' >"$home/.config/autostart/tavro-sign.desktop"
got=$(as_user tavro-sign -autostart-status)
[[ $got == "Starts at sign-in: NO"* && $got == *"$home/.config/autostart/tavro-sign.desktop is switched off" ]] ||
  fail "-autostart-status with the user's Hidden copy: $got"
rm -rf "$home"

files=$(dpkg-query -L tavro-sign)
dpkg_retry -r tavro-sign
# dpkg -r keeps the configuration files in /etc (the autostart entry, which its TryExec
# makes inert without the program); everything else must be gone.
for f in $files; do
  [[ -d $f || $f == /etc/xdg/autostart/tavro-sign.desktop ]] && continue
  [[ -e $f ]] && fail "left behind by dpkg -r: $f"
done
command -v tavro-sign >/dev/null && fail "tavro-sign still on the PATH after dpkg -r"
dpkg_retry --purge tavro-sign
for f in $files; do
  [[ -d $f ]] && continue
  [[ -e $f ]] && fail "left behind by dpkg --purge: $f"
done
[[ -e /usr/share/doc/tavro-sign ]] && fail "left behind: /usr/share/doc/tavro-sign"
dpkg-query -W tavro-sign >/dev/null 2>&1 && fail "dpkg still knows tavro-sign"
trap - EXIT

if [[ $failures -ne 0 ]]; then
  echo "test-packages.sh: $failures check(s) of the Debian package failed" >&2
else
  echo "test-packages.sh: the Debian package passed"
fi
"$root/scripts/test-installer.sh" || failures=$((failures + 1))
[[ $failures -eq 0 ]]
