#!/usr/bin/env bash
# Builds and tests everything on a Debian 12 machine: the Linux build (AddressSanitizer and
# UndefinedBehaviorSanitizer) with its unit, integration and end-to-end tests, then the
# Windows cross build with its tests under Wine, then the end-to-end tests against the
# Windows program. Exits non-zero when any step fails; prints the test summaries last.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=$(nproc 2>/dev/null || echo 2)
# The build folders of the linux and windows presets; other folders can be named.
linux_dir=${TAVRO_LINUX_BUILD:-$root/build/linux}
windows_dir=${TAVRO_WINDOWS_BUILD:-$root/build/windows}
summary=()
failed=()
logdir=$(mktemp -d)
wineprefix_dir="$windows_dir/wineprefix"

cleanup() {
  if [[ -d $wineprefix_dir ]]; then WINEPREFIX=$wineprefix_dir wineserver -k 2>/dev/null || true; fi
  rm -rf "$logdir"
}
trap cleanup EXIT

# step <name> <command...>: runs the command, remembers a failure, keeps going.
step() {
  local name=$1
  shift
  echo "=== $name"
  local log="$logdir/${name//[^a-zA-Z0-9]/_}.log"
  local began=$SECONDS
  if "$@" 2>&1 | tee "$log"; then
    :
  else
    failed+=("$name")
  fi
  local took=$((SECONDS - began))
  local line
  line=$(grep -E 'tests passed|tests failed|^\[  (PASSED|FAILED)  \]' "$log" | tail -n 2 | tr '\n' ' ' || true)
  summary+=("$(printf '%3dm%02ds  %s' $((took / 60)) $((took % 60)) "$name")${line:+: $line}")
  return 0
}

step "install dependencies" scripts/install-deps.sh || true
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "test-all.sh: could not install the dependencies" >&2
  exit 1
fi
# Every program the steps call must come from a package install-deps.sh installs (one installed
# by hand would hide a missing install step); then the check's own test.
step "dependency check" scripts/check-deps.sh
step "dependency check test" tests/scripts/check_deps_test.sh
. scripts/lib.sh
# The programs this script calls itself, and those the tests that ctest runs call.
need cmake ctest ninja g++ x86_64-w64-mingw32-g++-posix wine wineserver openssl softhsm2-util pkcs11-tool python3 \
  dbus-daemon ip

# Linux: sanitised debug build, every test including the end-to-end ones.
step "linux configure" cmake --preset linux -B "$linux_dir"
step "linux build" cmake --build "$linux_dir" -j "$jobs"
step "linux ctest" ctest --test-dir "$linux_dir" --output-on-failure -j "$jobs"
# The end-to-end tests again with more PKCS#11 modules registered for every program (OpenSC's,
# one that writes to standard error): what a test starts must see only the modules it chose.
step "linux e2e, extra modules" env TAVRO_LINUX_BUILD="$linux_dir" scripts/test-extra-modules.sh
step "linux tray panel" env TAVRO_LINUX_BUILD="$linux_dir" scripts/test-tray-linux.sh
step "linux tsan engine" scripts/test-tsan.sh
step "browser" env TAVRO_LINUX_BUILD="$linux_dir" scripts/test-browser.sh

# Windows: the cross build, its tests run under Wine in a prefix of the build's own.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
step "windows configure" cmake --preset windows -B "$windows_dir"
step "windows build" cmake --build "$windows_dir" -j "$jobs"
if [[ ! -f $wineprefix_dir/system.reg ]]; then
  step "wine prefix" env WINEPREFIX="$wineprefix_dir" wine wineboot -i
fi
export WINEPREFIX=$wineprefix_dir
# A persistent server makes each program start faster. The prefix's background services
# start with the first program and keep its standard streams open for as long as they run,
# so that first program must not be one whose output ctest waits for.
wineserver -p 2>/dev/null || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
step "windows ctest" ctest --test-dir "$windows_dir" --output-on-failure -j "$jobs"

# The end-to-end tests again, driving the Windows program through Wine.
if [[ -x $linux_dir/bin/e2e_test && -f $windows_dir/bin/tavro-sign.exe ]]; then
  step "windows e2e" env TAVRO_E2E_EXE="$windows_dir/bin/tavro-sign.exe" "$linux_dir/bin/e2e_test"
else
  failed+=("windows e2e (not built)")
fi
step "windows tray" scripts/test-tray.sh

step "windows autostart e2e" scripts/test-autostart-wine.sh

# The installers: the Debian package (lintian, dpkg -i/-r) and the Windows setup under Wine.
step "installers" scripts/test-packages.sh
# The release: the per-machine MSI under Wine; two builds of the unsigned files compared
# byte for byte; then the files signed with a throw-away certificate and verified.
step "msi" scripts/test-msi.sh
step "reproducible release" scripts/test-reproducible.sh
step "release signing" scripts/test-release-signing.sh

step "fuzz" scripts/fuzz.sh

echo
echo "=== summary (time of each step, then its test counts)"
for s in "${summary[@]}"; do echo "$s"; done
printf '%3dm%02ds  in all\n' $((SECONDS / 60)) $((SECONDS % 60))
if [[ ${#failed[@]} -ne 0 ]]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all steps passed"
