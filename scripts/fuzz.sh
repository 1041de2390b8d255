#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang 16 with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one from a seed corpus taken from the test
# fixtures and data/cca. By default each target runs a fixed number of executions (the CI
# run, about two minutes in all on 2 cores); `--seconds N` runs each for N seconds instead.
# Exits non-zero when a target crashes, leaks, times out or a sanitizer reports anything.
# Prints the executions each target ran. A new target is one file, fuzz/<name>_fuzz.cpp;
# give it seeds below and, if it is slow, a run count.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/lib.sh
need cmake ninja clang++-16 openssl
seconds=""
scale=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;  # multiplies the fixed execution counts
    *) echo "usage: fuzz.sh [--seconds N | --scale K]" >&2; exit 2 ;;
  esac
done

# Executions per target for the fixed run (chosen from measured speeds on 2 cores).
declare -A runs=([json_fuzz]=500000 [sign_fuzz]=250000 [certificate_fuzz]=600000 [pem_fuzz]=100000 [quote_fuzz]=100000 [task_xml_fuzz]=500000 [desktop_entry_fuzz]=500000 [ico_fuzz]=300000 [assuan_fuzz]=300000 [request_fuzz]=300000)
default_runs=50000

build=${TAVRO_FUZZ_BUILD:-$root/build/fuzz}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixtures=$root/tests/fixtures/data

# Seeds: request bodies; certificates as DER; PEM files; texts with quotes and controls.
mkdir -p "$work/seeds/json" "$work/seeds/der" "$work/seeds/pem" "$work/seeds/text" "$work/seeds/xml" \
  "$work/seeds/desktop" "$work/seeds/ico"
n=0
for body in '{"digest":"915f26e7f4d1c6f3a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f70819","thumbprint":"ab12","context":"page 1"}' \
  '{"DIGEST":"kV8m5/TRxvOis8TV5vcIGSo7TF1uf4CRorPE1eb3CBk=","thumbprint":null}' \
  '{"context":"cut \ud83d","other":[1,{"x":2.5e3}],"digest":"a","digest":"b"}' \
  '{"ok":true,"host":"tavro-sign","version":"1.1.2"} trailing' 'null' '[]'; do
  printf '%s' "$body" >"$work/seeds/json/$((n++))"
done
for f in "$fixtures"/p12/*.der; do cp "$f" "$work/seeds/der/"; done
for f in "$fixtures"/pki/*.pem "$fixtures"/describe/*.pem "$root"/data/cca/*/*.pem; do
  cp "$f" "$work/seeds/pem/$((n++)).pem"
  openssl x509 -in "$f" -outform DER -out "$work/seeds/der/$((n++)).der" 2>/dev/null || true
done
printf 'plain' >"$work/seeds/text/a"
printf 'tab\there "q" \\ \x01\x7f \xff\xfe \xe2\x80\xa8 end\r\n' >"$work/seeds/text/b"
cp "$fixtures"/multi/thumbprints.txt "$work/seeds/text/c"
# The logon task's definition (as UTF-8 and as the tool's UTF-16LE with its byte-order mark),
# the package's autostart entry, and the tray picture.
cp "$root"/installer/windows/task.xml "$work/seeds/xml/a"
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$root"/installer/windows/task.xml 2>/dev/null || true; } >"$work/seeds/xml/b"
printf '<Task><Settings><Enabled>false</Enabled></Settings><Actions><Exec><Command> "C:\\x\\..\\tavro-sign.exe" &amp;amp;</Command></Exec></Actions></Task>' >"$work/seeds/xml/c"
cp "$root"/installer/debian/tavro-sign.desktop "$work/seeds/desktop/a"
printf '[Desktop Entry]\nExec="/usr/bin/tavro sign" %%%% -x\nHidden=1\nX-GNOME-Autostart-enabled=false\n[Other]\nExec=y\n' >"$work/seeds/desktop/b"
cp "$root"/data/icon/tavro-sign.ico "$work/seeds/ico/a"
# The PIN dialog's reply lines, and request targets and header blocks.
printf 'D 12%%2534%%0A' >"$work/seeds/text/d"
printf 'ERR 83886179 Operation cancelled <Pinentry>' >"$work/seeds/text/e"
printf 'GET http://127.0.0.1:13913/a/../%%2Fsign?x=1 HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\nConnection: keep-alive, Close\r\n\r\n' >"$work/seeds/text/f"

failed=()
report=()
for exe in "$build"/bin/*_fuzz; do
  name=$(basename "$exe")
  case $name in
    json_fuzz | sign_fuzz) seeds=$work/seeds/json ;;
    certificate_fuzz) seeds=$work/seeds/der ;;
    pem_fuzz) seeds=$work/seeds/pem ;;
    task_xml_fuzz) seeds=$work/seeds/xml ;;
    desktop_entry_fuzz) seeds=$work/seeds/desktop ;;
    ico_fuzz) seeds=$work/seeds/ico ;;
    *) seeds=$work/seeds/text ;;
  esac
  corpus=$work/corpus/$name
  mkdir -p "$corpus"
  if [[ -n $seconds ]]; then
    limit=(-max_total_time="$seconds")
  else
    limit=(-runs=$(( ${runs[$name]:-$default_runs} * scale )))
  fi
  echo "=== $name ${limit[*]}"
  log=$work/$name.log
  start=$(date +%s)
  if "$exe" "${limit[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "$corpus" "$seeds" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$name")
    tail -n 60 "$log"
    mkdir -p "$root/build/fuzz-artifacts"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$root/build/fuzz-artifacts/" 2>/dev/null || true
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  report+=("$(printf '%-18s %-6s %10s executions %5ss' "$name" "$status" "${execs:-?}" "$(( $(date +%s) - start ))")")
done

echo
echo "=== fuzz summary"
printf '%s\n' "${report[@]}"
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "FAILED: ${failed[*]} (inputs kept in build/fuzz-artifacts)" >&2
  exit 1
fi
