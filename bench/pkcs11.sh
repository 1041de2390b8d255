#!/usr/bin/env bash
# The PKCS#11 figures, on a SoftHSM2 token with 50 certificates (each with its key pair):
#   - pkcs11_bench: the store's repeated listing beside a bare walk (each certificate's value
#     and CKA_ID read once), a whole Sign on a token seen before beside the bare signature
#     through the same module (logged in already; and with login, key search and logout
#     around it), and the two ratios the targets are about (1.2 or less);
#   - over HTTP with the release program: POST /certificates and POST /sign (with a scripted
#     pinentry that answers at once), median of 20 requests each.
# Figures only; it never fails on a slow result. Needs the ports 13913-13916 free.
#
#   bench/pkcs11.sh [certificates]   (default 50)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/lib.sh
need cmake ninja g++ curl openssl softhsm2-util pkcs11-tool
build=${TAVRO_BENCH_BUILD:-$root/build/linux-release}
count=${1:-50}
module=/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so

cmake --preset linux-release -B "$build" >/dev/null || { echo "bench: configure failed" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target tavro-sign pkcs11_bench || { echo "bench: build failed" >&2; exit 1; }

tmp=$(mktemp -d /tmp/tavro-pkcs11-bench.XXXXXX)
agent_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "=== making a SoftHSM token with $count certificates"
tests/fixtures/make-softhsm-token.sh "$tmp/token" --many "$count" || { echo "bench: no token" >&2; exit 1; }
export SOFTHSM2_CONF=$tmp/token/softhsm2.conf

echo
echo "=== in-process (pkcs11_bench)"
"$build/bin/pkcs11_bench" --benchmark_min_time=2 | tee "$tmp/bench.txt"
# name -> real and CPU milliseconds, then the two ratios.
awk '
  /^BM_/ { real[$1] = $2; cpu[$1] = $4 }
  function ratio(a, b, r) { return (a in r && b in r && r[b] > 0) ? sprintf("%.2f", r[a] / r[b]) : "n/a" }
  END {
    printf "store Sign / bare login+sign+logout: %s (real), %s (CPU); target 1.2\n",
      ratio("BM_StoreSign", "BM_BareLoginSignLogout", real), ratio("BM_StoreSign", "BM_BareLoginSignLogout", cpu)
    printf "repeated listing / bare walk:        %s (real), %s (CPU); target 1.2\n",
      ratio("BM_Candidates", "BM_BareWalk", real), ratio("BM_Candidates", "BM_BareWalk", cpu)
  }' "$tmp/bench.txt"

echo
echo "=== over HTTP (release program, -pkcs11-module, median of 20)"
cat >"$tmp/pinentry" <<'SH'
#!/bin/sh
echo OK
while IFS= read -r line; do
  case "$line" in GETPIN) echo "D 123456"; echo OK ;; BYE) echo OK; exit 0 ;; *) echo OK ;; esac
done
SH
chmod 755 "$tmp/pinentry"
PINENTRY=$tmp/pinentry XDG_CONFIG_HOME=$tmp/config "$build/bin/tavro-sign" -pkcs11-module "$module" \
  -allow-http-localhost >"$tmp/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do curl -sf http://127.0.0.1:13913/health >/dev/null 2>&1 && break; sleep 0.05; done

median() { sort -n | awk '{a[NR]=$1} END {printf "%.1f ms", a[int((NR+1)/2)] * 1000}'; }
post() {
  curl -s -o "$tmp/reply" -w '%{time_total}\n' -X POST -H 'Origin: http://localhost:1' -H 'X-Tavro-Sign: 1' \
    "http://127.0.0.1:13913/$1" ${2:+-d "$2"}
}
post certificates >/dev/null  # the first request loads the module
listed=$(grep -o '"thumbprint"' "$tmp/reply" | wc -l)
tp=$(grep -o '"thumbprint":"[0-9a-f]*"' "$tmp/reply" | head -n 1 | cut -d'"' -f4)
echo "POST /certificates ($listed certificates): $(for _ in $(seq 20); do post certificates; done | median)"
body="{\"digest\":\"$(printf '5a%.0s' $(seq 32))\",\"thumbprint\":\"$tp\"}"
echo "POST /sign (with the pinentry round trip): $(for _ in $(seq 20); do post sign "$body"; done | median)"
grep -q '"signature"' "$tmp/reply" || echo "bench: /sign did not sign: $(cat "$tmp/reply")"
