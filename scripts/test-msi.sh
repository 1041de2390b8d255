#!/usr/bin/env bash
# The per-machine MSI under Wine, in a prefix of its own whose schtasks.exe is the project's
# stand-in (no logon task exists): msiexec /i /qn of an older version, then of this version
# over it (one copy remains), the agent started as the machine's Run value starts it at
# sign-in (it reports itself configured and repairs nothing), and msiexec /x /qn, which
# stops the agent and removes all it added while the user's log stays. Runs in a private
# network namespace with only the loopback up, under Xvfb. Needs the windows preset built
# (tavro-sign.exe and fake_schtasks).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
windows_dir=${TAVRO_WINDOWS_BUILD:-$root/build/windows}
. "$root/scripts/lib.sh"
need xvfb-run xauth wine wineserver winepath msiinfo wixl msibuild curl pgrep ip
tavro_private_network TAVRO_MSI_NETNS "$0" "$@"
if [[ -z ${TAVRO_MSI_XVFB:-} ]]; then
  [[ -n ${TAVRO_MSI_NETNS:-} ]] || echo "test-msi.sh: no private network namespace here; using the machine's loopback" >&2
  export TAVRO_MSI_XVFB=1
  exec xvfb-run -a "$0" "$@"
fi

exe=$windows_dir/bin/tavro-sign.exe
fake=$windows_dir/bin/fake_schtasks.exe
for f in "$exe" "$fake"; do
  [[ -f $f ]] || { echo "test-msi.sh: $f is not built" >&2; exit 1; }
done
version=$(sed -n 's/^project(tavro_sign VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
old_version=0.9.0

export WINEPREFIX=$windows_dir/msi-prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;schtasks.exe=n"
work=$(mktemp -d)
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

SOURCE_DATE_EPOCH=$("$root/installer/source-date-epoch.sh")
export SOURCE_DATE_EPOCH
"$root/installer/windows/make-msi.sh" "$exe" "$old_version" "$work/tavro-sign-$old_version.msi"
"$root/installer/windows/make-msi.sh" "$exe" "$version" "$work/tavro-sign-$version.msi"
for v in "$old_version" "$version"; do
  echo "tavro-sign-$v.msi: $(stat -c %s "$work/tavro-sign-$v.msi") bytes"
done
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
old_code=$(product_code "$work/tavro-sign-$old_version.msi")
new_code=$(product_code "$work/tavro-sign-$version.msi")
[[ $old_code != "$new_code" ]] || { echo "test-msi.sh: both versions have the product code $new_code" >&2; exit 1; }

rm -rf "$WINEPREFIX"
wine wineboot -i >/dev/null 2>&1
cp "$fake" "$WINEPREFIX/drive_c/windows/system32/schtasks.exe"
TAVRO_FAKE_SCHTASKS_DIR=$(winepath -w "$work")
export TAVRO_FAKE_SCHTASKS_DIR
msi_old=$(winepath -w "$work/tavro-sign-$old_version.msi")
msi_new=$(winepath -w "$work/tavro-sign-$version.msi")

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
installdir="$WINEPREFIX/drive_c/Program Files/tavro DSC Signer"
installdir_win='C:\Program Files\tavro DSC Signer'
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
machine_run='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
user_run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
log=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/tavro-sign/tavro-sign.log
. "$root/scripts/wine-agent.sh"
copies() { find "$WINEPREFIX/drive_c" -iname tavro-sign.exe | wc -l; }

echo "--- msiexec /i tavro-sign-$old_version.msi /qn"
wine msiexec /i "$msi_old" /qn || fail "msiexec /i of $old_version: status $?"
[[ -f $installdir/tavro-sign.exe ]] || fail "not installed: $installdir/tavro-sign.exe"
[[ $(regvalue "$uninstall\\$old_code" DisplayName) == "TAVRO DSC Signer" ]] || fail "no Apps entry for $old_version"
[[ $(regvalue "$uninstall\\$old_code" DisplayVersion) == "$old_version" ]] || fail "Apps entry without $old_version"
[[ $(regvalue "$machine_run" tavro-sign) == "\"$installdir_win\\tavro-sign.exe\"" ]] ||
  fail "machine Run value: $(regvalue "$machine_run" tavro-sign)"

echo "--- msiexec /i tavro-sign-$version.msi /qn (upgrade)"
wine msiexec /i "$msi_new" /qn || fail "msiexec /i of $version: status $?"
[[ $(regvalue "$uninstall\\$new_code" DisplayVersion) == "$version" ]] || fail "no Apps entry for $version"
wine reg query "$uninstall\\$old_code" >/dev/null 2>&1 && fail "the Apps entry of $old_version is still there"
[[ $(copies) == 1 ]] || fail "$(copies) copies of tavro-sign.exe after the upgrade"
cmp -s "$installdir/tavro-sign.exe" "$exe" || fail "the installed program is not the built one"
echo "Apps entry: $(wine reg query "$uninstall\\$new_code" 2>/dev/null | tr -d '\r' | grep -E 'DisplayName|DisplayVersion|Publisher|UninstallString' | tr -s ' ' | tr '\n' ';')"

echo "--- the agent started as the machine's Run value starts it"
command=$(regvalue "$machine_run" tavro-sign)
program=${command#\"}
program=${program%\"}
wine "$program" </dev/null >/dev/null 2>&1 &
reply=$(health) || fail "the agent does not answer /health"
echo "health: $reply"
want='"autostart":{"configured":true,"method":"machine-run-key","detail":"a sign-in entry for every user of this machine starts it"}'
[[ $reply == *"$want"* ]] || fail "the agent does not count the machine's Run value"
[[ -z $(regvalue "$user_run" tavro-sign) ]] || fail "the agent wrote a per-user Run value: $(regvalue "$user_run" tavro-sign)"
grep -q 'wrote the Run entry' "$log" && fail "the agent repaired over the machine's entry"
[[ $(running) == 1 ]] || fail "$(running) copies run"

echo "--- msiexec /x tavro-sign-$version.msi /qn"
wine msiexec /x "$msi_new" /qn || fail "msiexec /x: status $?"
for _ in $(seq 1 50); do [[ $(running) == 0 ]] && break; sleep 0.2; done
[[ $(running) == 0 ]] || fail "the agent still runs"
[[ -e $installdir ]] && fail "the program folder is still there: $(ls "$installdir")"
[[ $(copies) == 0 ]] || fail "a tavro-sign.exe is left"
wine reg query "$uninstall\\$new_code" >/dev/null 2>&1 && fail "the Apps entry is still there"
[[ -n $(regvalue "$machine_run" tavro-sign) ]] && fail "the machine Run value is still there"
curl -sf --max-time 2 http://127.0.0.1:13913/health >/dev/null && fail "something still answers on 13913"
[[ -f $log ]] || fail "the user's log is gone"

echo "--- agent log"
cat "$log"
if [[ $failures -ne 0 ]]; then
  echo "test-msi.sh: $failures check(s) failed; the prefix stays in $WINEPREFIX" >&2
  exit 1
fi
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
echo "test-msi.sh: all checks passed"
