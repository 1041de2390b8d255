#!/usr/bin/env bash
# Load and faults against the real release program, with figures:
#   - threads, descriptors and resident memory before, during and after each phase;
#   - 10,000 idle keep-alive connections held, and /health under wrk while they are held;
#   - the same with a hard open-file limit of 1,024 (the cap closes the excess);
#   - 50 concurrent clients x 10,000 mixed requests (/health, /certificates, preflight,
#     /sign refused, 404, HEAD), every reply as expected;
#   - a /sign held half sent and a client that never reads its replies, while /health and
#     /certificates keep answering;
#   - slow bodies at the connection cap: 16,000 connections (an open-file limit that gives a
#     cap of 16,000) that each send a /sign header announcing 100 body bytes and never send
#     them, kept up by reopening whatever the agent closes; whether a page's keep-alive
#     connection and new /health probes are answered meanwhile, and /health under wrk;
#   - bodies in flight: 300 connections that each send 1 MiB minus one byte of a 1 MiB body;
#   - request memory a client cannot squat: 64 connections that each announce a 1 MiB /sign
#     body and send none of it, while a page sends 30 /sign; then 1,000 connections that
#     each send nearly 1 MiB of header without its end (memory while held and after);
#   - 8,000 queued /sign on a SoftHSM token whose PIN dialog never answers: threads and
#     /health while they wait, and after their clients have gone.
# Runs in a network namespace of its own (loopback only), so it never meets another agent.
# The figures are reported; nothing here fails on a missed target.
#
#   bench/load.sh [--quick]   (--quick: 2,000 idle connections, 50 x 1,000 requests,
#                              2,000 slow bodies, 300 large headers, 1,000 queued /sign)
set -uo pipefail

. "$(dirname "$0")/../scripts/lib.sh"
need cmake ninja g++ curl wrk openssl softhsm2-util pkcs11-tool ip
if [[ -z ${TAVRO_LOAD_NETNS:-} ]]; then
  exec unshare -n env TAVRO_LOAD_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TAVRO_BENCH_BUILD:-$root/build/linux-release}
idle_n=10000
mixed_n=10000
slow_n=16000
sign_n=8000
header_n=1000
if [[ ${1:-} == --quick ]]; then idle_n=2000; mixed_n=1000; slow_n=2000; header_n=300; sign_n=1000; fi
port=13913
origin=https://bench.example
base=http://127.0.0.1:$port

cmake --preset linux-release -B "$build" >/dev/null || { echo "load: configure failed" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target tavro-sign load_client || { echo "load: build failed" >&2; exit 1; }
agent=$build/bin/tavro-sign
client=$build/bin/load_client

tmp=$(mktemp -d /tmp/tavro-load.XXXXXX)
agent_pid=
holders=()
cleanup() {
  for h in "${holders[@]}"; do kill "$h" 2>/dev/null; done
  # PIN dialogs left waiting by the /sign phase (each wrote its own process id).
  for f in "$tmp"/dialog.*; do [[ -e $f ]] && kill "$(cat "$f")" 2>/dev/null; done
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

agent_args=()
# start_agent [ulimit args]: starts the agent (in a subshell with those limits) and waits
# for /health.
start_agent() {
  (
    [[ $# -gt 0 ]] && ulimit "$@"
    XDG_CONFIG_HOME=$tmp/config exec "$agent" -allow-origin "$origin" "${agent_args[@]}" >"$tmp/agent.out" 2>&1
  ) &
  agent_pid=$!
  for _ in $(seq 100); do curl -sf "$base/health" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "load: the agent did not answer /health" >&2
  exit 1
}

stop_agent() {
  kill "$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  agent_pid=
}

# stats <label>: threads, open descriptors and resident memory of the agent.
stats() {
  local threads fds rss
  threads=$(awk '/^Threads/ {print $2}' "/proc/$agent_pid/status")
  fds=$(ls "/proc/$agent_pid/fd" | wc -l)
  rss=$(awk '/^VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$agent_pid/status")
  printf '  %-34s threads %4s  descriptors %6s  resident %s\n' "$1" "$threads" "$fds" "$rss"
}

# wrk_health <label>: /health under wrk for 5 s (2 threads, 32 connections).
wrk_health() {
  local text rps p99 errs
  text=$(wrk -t2 -c32 -d5s --latency "$base/health")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$text")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$text")
  errs=$(grep -E 'Non-2xx|Socket errors' <<<"$text" | tr '\n' ' ')
  printf '  %-34s /health %s requests/s, p99 %s %s\n' "$1" "$rps" "$p99" "$errs"
}

# hold <fifo> <args...>: runs a load_client mode that holds until its standard input closes;
# waits for its first line and prints it.
hold() {
  local fifo=$1
  shift
  mkfifo "$fifo"
  "$client" "$@" <"$fifo" >"$fifo.out" 2>&1 &
  holders+=($!)
  exec {hold_fd}>"$fifo"
  for _ in $(seq 600); do [[ -s $fifo.out ]] && break; sleep 0.1; done
  echo "  $(head -n 1 "$fifo.out")"
}

# release [fifo]: closes the holder's input, waits for it and prints what it said after
# its first line.
release() {
  exec {hold_fd}>&-
  wait "${holders[-1]}" 2>/dev/null
  unset 'holders[-1]'
  [[ -n ${1:-} ]] && tail -n +2 "$1.out" | sed 's/^/  /'
}

# answers <label>: /health and /certificates each answered, with their times.
answers() {
  local h c
  h=$(curl -s -o /dev/null -m 5 -w '%{http_code} in %{time_total} s' "$base/health")
  c=$(curl -s -o /dev/null -m 5 -w '%{http_code} in %{time_total} s' -X POST -H "Origin: $origin" -H 'X-Tavro-Sign: 1' "$base/certificates")
  printf '  %-34s /health %s, /certificates %s\n' "$1" "$h" "$c"
}

echo "=== idle keep-alive connections (open-file limit: soft $(ulimit -Sn), hard $(ulimit -Hn))"
start_agent
stats "before"
wrk_health "no idle connections"
hold "$tmp/idle" idle "$port" "$idle_n"
stats "holding the idle connections"
wrk_health "while they are held"
release
sleep 1
stats "after they closed"
stop_agent

echo
echo "=== idle connections with a hard open-file limit of 1,024"
start_agent -n 1024
hold "$tmp/idle1024" idle "$port" 2000
stats "holding"
answers "a new client meanwhile"
release
sleep 1
stats "after they closed"
stop_agent

echo
echo "=== 50 clients x $mixed_n mixed requests"
start_agent
stats "before"
"$client" mixed "$port" 50 "$mixed_n" "$origin" >"$tmp/mixed.out" 2>&1 &
mixed_pid=$!
sleep 2
stats "during"
wait "$mixed_pid"
echo "  $(cat "$tmp/mixed.out")"
sleep 1
stats "after"

echo
echo "=== faults"
hold "$tmp/half" halfsign "$port" "$origin"
answers "while a /sign is half sent"
stats "meanwhile"
release
hold "$tmp/noread" noread "$port" 100000
answers "while a client never reads"
stats "meanwhile"
release
sleep 1
stats "after the faults"
stop_agent

# The agent's open-file limit for a cap of 16,000 connections (the engine keeps 128 back).
echo
echo "=== slow bodies at the connection cap ($slow_n connections, open-file limit $((slow_n + 128)))"
start_agent -n $((slow_n + 128))
stats "before"
hold "$tmp/slow" slowbody "$port" "$slow_n" "$origin" 0 100
stats "holding the slow bodies"
wrk_health "while they are held"
stats "meanwhile"
release "$tmp/slow"
sleep 6
stats "6 s after they closed"
stop_agent

echo
echo "=== bodies in flight: 300 connections each sending 1 MiB minus one byte of a 1 MiB body"
start_agent
stats "before"
hold "$tmp/big" slowbody "$port" 300 "$origin" 1048575 1048576
stats "holding them"
answers "a new client meanwhile"
release "$tmp/big"
sleep 6
stats "6 s after they closed"
stop_agent

echo
echo "=== request memory: 64 connections each announcing a 1 MiB /sign body and sending none of it"
start_agent
stats "before"
hold "$tmp/announce" squat "$port" 64 "$origin" announce
stats "holding them"
release "$tmp/announce"
stop_agent

echo
echo "=== header memory: $header_n connections each sending nearly 1 MiB of header without its end"
start_agent
stats "before"
hold "$tmp/headers" squat "$port" "$header_n" "$origin" header
stats "holding them"
answers "a new client meanwhile"
release "$tmp/headers"
sleep 6
stats "6 s after they closed"
stop_agent

echo
echo "=== $sign_n queued /sign on a token whose PIN dialog never answers"
if tests/fixtures/make-softhsm-token.sh "$tmp/token" >/dev/null 2>&1; then
  export SOFTHSM2_CONF=$tmp/token/softhsm2.conf
  cat >"$tmp/pinentry" <<SH
#!/bin/sh
echo OK
while IFS= read -r line; do
  case "\$line" in GETPIN) echo \$\$ >"$tmp/dialog.\$\$"; exec sleep 600 ;; *) echo OK ;; esac
done
SH
  chmod 755 "$tmp/pinentry"
  agent_args=(-pkcs11-module /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so)
  PINENTRY=$tmp/pinentry start_agent
  tp=$(curl -s -X POST -H "Origin: $origin" -H 'X-Tavro-Sign: 1' "$base/certificates" |
    grep -o '"thumbprint":"[0-9a-f]*"' | head -n 1 | cut -d'"' -f4)
  stats "before"
  hold "$tmp/signs" signflood "$port" "$sign_n" "$origin" "$tp"
  sleep 2
  stats "while they wait"
  wrk_health "meanwhile"
  answers "a new client meanwhile"
  release "$tmp/signs"
  sleep 3
  stats "3 s after their clients went"
  answers "then"
  echo "  PIN dialogs opened: $(ls "$tmp"/dialog.* 2>/dev/null | wc -l)"
  stop_agent
  agent_args=()
else
  echo "  skipped: no SoftHSM token could be made"
fi
exit 0
