#!/usr/bin/env bash
# The Windows setup under Wine, in a prefix of its own where schtasks.exe is the project's
# stand-in (it records its calls and the task XML, and answers /Query with "no such task"):
# a silent install, an upgrade over the running agent, a silent uninstall. Runs itself in a
# private network namespace with only the loopback up (the agent takes 13913-13916) and
# under Xvfb. Needs the windows preset built (setup and fake_schtasks).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
windows_dir=${TAVRO_WINDOWS_BUILD:-$root/build/windows}
. "$root/scripts/lib.sh"
need xvfb-run xauth wine wineserver winepath curl pgrep ip
tavro_private_network TAVRO_INSTALLER_NETNS "$0" "$@"
if [[ -z ${TAVRO_INSTALLER_XVFB:-} ]]; then
  [[ -n ${TAVRO_INSTALLER_NETNS:-} ]] || echo "test-installer.sh: no private network namespace here; using the machine's loopback" >&2
  export TAVRO_INSTALLER_XVFB=1
  exec xvfb-run -a "$0" "$@"
fi

setup=$windows_dir/tavro-sign-setup-1.1.2.exe
fake=$windows_dir/bin/fake_schtasks.exe
for f in "$setup" "$fake"; do
  [[ -f $f ]] || { echo "test-installer.sh: $f is not built" >&2; exit 1; }
done
echo "setup: $setup ($(stat -c %s "$setup") bytes)"

export WINEPREFIX=$windows_dir/installer-prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;schtasks.exe=n"
fakedir=$(mktemp -d)
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$fakedir"
}
trap cleanup EXIT
rm -rf "$WINEPREFIX"
wine wineboot -i >/dev/null 2>&1
cp "$fake" "$WINEPREFIX/drive_c/windows/system32/schtasks.exe"
TAVRO_FAKE_SCHTASKS_DIR=$(winepath -w "$fakedir")
export TAVRO_FAKE_SCHTASKS_DIR

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
profile=$WINEPREFIX/drive_c/users/$(id -un)/AppData
installdir=$profile/Local/Programs/tavro\ DSC\ Signer
installdir_win=$(winepath -w "$installdir")
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tavro-sign'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
. "$root/scripts/wine-agent.sh"

echo "--- silent install"
wine "$setup" /S
for f in tavro-sign.exe unins000.exe; do [[ -f $installdir/$f ]] || fail "not installed: $f"; done
[[ $(regvalue "$uninst_key" DisplayName) == "TAVRO DSC Signer" ]] || fail "no Apps entry"
[[ $(regvalue "$uninst_key" DisplayVersion) == "1.1.2" ]] || fail "Apps entry without the version"
[[ $(regvalue "$uninst_key" UninstallString) == "\"$installdir_win\\unins000.exe\"" ]] || fail "Apps entry's uninstaller"
grep -q '/Create /TN "tavro DSC Signer" /XML .*task\.xml" /F' "$fakedir/calls.log" || fail "no /Create call: $(cat "$fakedir/calls.log")"
task=$(iconv -f UTF-16 -t UTF-8 "$fakedir/created.xml" | tr -d '\r')
for want in "<Command>$installdir_win\\tavro-sign.exe</Command>" "<LogonTrigger>" "<LogonType>InteractiveToken</LogonType>" \
  "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>" "<RestartOnFailure>"; do
  grep -qF "$want" <<<"$task" || fail "task XML without $want"
done
grep -qF '<Enabled>false</Enabled>' <<<"$task" && fail "task XML switched off"
reply=$(health) || fail "the installed agent does not answer /health"
echo "health: $reply"
want='"autostart":{"configured":true,"method":"run-key","repaired":true,"detail":"it was missing and has been put back; a restart will start the signer again"}'
[[ $reply == *"$want"* ]] || fail "the agent did not repair its Run entry"
[[ $(regvalue "$run_key" tavro-sign) == "\"$installdir_win\\tavro-sign.exe\"" ]] || fail "Run value: $(regvalue "$run_key" tavro-sign)"
grep -q '/Query /TN "tavro DSC Signer" /XML ONE' "$fakedir/calls.log" || fail "the agent did not query its task"

echo "--- upgrade over the running agent"
wine "$setup" /S
health >/dev/null || fail "the upgraded agent does not answer /health"
[[ $(running) == 1 ]] || fail "$(running) copies run after the upgrade"
log=$profile/Roaming/tavro-sign/tavro-sign.log
[[ $(grep -c 'listening on' "$log") == 2 ]] || fail "the log does not show two starts: $(cat "$log")"

echo "--- silent uninstall"
wine reg add "$approved_key" /v tavro-sign /t REG_BINARY /d 020000000000000000000000 /f >/dev/null
wine "$installdir_win\\unins000.exe" /S
# The uninstaller runs on from a copy in the temporary folder; wait for it to finish.
for _ in $(seq 1 150); do [[ -e $installdir ]] || break; sleep 0.2; done
wineserver -w
[[ -e $installdir ]] && fail "the program folder is still there: $(ls "$installdir")"
wine reg query "$uninst_key" >/dev/null 2>&1 && fail "the Apps entry is still there"
[[ -n $(regvalue "$run_key" tavro-sign) ]] && fail "the Run value is still there"
[[ -n $(regvalue "$approved_key" tavro-sign) ]] && fail "the StartupApproved value is still there"
grep -q '/Delete /TN "tavro DSC Signer" /F' "$fakedir/calls.log" || fail "no /Delete call"
[[ $(running) == 0 ]] || fail "the agent still runs"
curl -sf --max-time 2 http://127.0.0.1:13913/health >/dev/null && fail "something still answers on 13913"
[[ -f $log ]] || fail "the log in %AppData%\\tavro-sign is gone"

echo "--- task tool calls"
cat "$fakedir/calls.log"
echo "--- agent log (a clean stop ends with \"stopped\"; a copy without a window is ended)"
cat "$log"
if [[ $failures -ne 0 ]]; then
  echo "test-installer.sh: $failures check(s) failed; the prefix stays in $WINEPREFIX" >&2
  exit 1
fi
# The prefix takes some 700 MB; a passing run does not keep it.
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
echo "test-installer.sh: all checks passed"
