#!/usr/bin/env bash
# Builds the release preset and prints the project's performance figures:
#   - start-up: time from exec to the first /health reply (median and p90 of many runs);
#   - idle resident memory of the agent (VmRSS);
#   - GET /health with keep-alive under wrk: requests/s and p50/p99 latency, side by side
#     with nginx serving the same bytes on another loopback port;
#   - every Google Benchmark program bench/*_bench.cpp.
# Targets: first /health within 15 ms of exec (median), idle RSS under 7 MB headless and
# under 8 MB with the status icon (on a private session bus with a panel's watcher), at
# least 1.0 of nginx's requests/s with a p99 no worse than nginx's. The figures are reported;
# a missed target never makes this script fail. bench/load.sh adds the load-and-fault figures.
#
#   bench/run.sh [--quick]   (--quick: fewer runs and shorter wrk rounds)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/lib.sh
need cmake ninja g++ curl wrk nginx python3 dbus-daemon
build=${TAVRO_BENCH_BUILD:-$root/build/linux-release}  # another folder: set TAVRO_BENCH_BUILD
runs=50
duration=10s
if [[ ${1:-} == --quick ]]; then runs=15; duration=3s; fi

cmake --preset linux-release -B "$build" >/dev/null || { echo "bench: configure failed" >&2; exit 1; }
targets=(tavro-sign startup_probe)
for src in bench/*_bench.cpp; do [[ -e $src ]] && targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" || { echo "bench: build failed" >&2; exit 1; }
agent=$build/bin/tavro-sign

for port in 13913 13914 13915 13916; do
  if (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "bench: port $port is busy; stop the running agent first" >&2
    exit 1
  fi
done

tmp=$(mktemp -d /tmp/tavro-bench.XXXXXX)
chmod 755 "$tmp"
agent_pid=
nginx_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

results=()

echo "=== start-up and idle memory ($runs runs)"
if out=$("$build/bin/startup_probe" "$agent" "$runs"); then
  echo "$out"
  results+=("$out")
else
  echo "bench: the start-up probe failed" >&2
fi
echo
echo "=== start-up and idle memory with the status icon ($runs runs)"
if out=$(/usr/bin/python3 bench/startup/status_bus.py "$build/bin/startup_probe" "$agent" "$runs"); then
  echo "$out"
  results+=("with the status icon: $(grep -v '^status icons' <<<"$out" | tr '\n' ' ')")
else
  echo "bench: the start-up probe with the status icon failed" >&2
fi

echo
echo "=== GET /health with keep-alive under wrk ($duration, 2 threads, 32 connections)"
XDG_CONFIG_HOME=$tmp/config "$agent" >"$tmp/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do curl -sf http://127.0.0.1:13913/health >"$tmp/health.json" 2>/dev/null && break; sleep 0.05; done
if [[ ! -s $tmp/health.json ]]; then
  echo "bench: the agent did not answer /health" >&2
  exit 1
fi

# nginx serves the very same bytes from a file, one worker per core, keep-alive.
mkdir -p "$tmp/www" "$tmp/nginx"
cp "$tmp/health.json" "$tmp/www/health"
chmod -R a+rX "$tmp/www"
nginx_port=18913
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
error_log $tmp/nginx/error.log;
pid $tmp/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      alias $tmp/www/health;
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null 2>&1 && break; sleep 0.05; done
if ! cmp -s <(curl -s "http://127.0.0.1:$nginx_port/health") "$tmp/health.json"; then
  echo "bench: nginx does not serve the same body" >&2
fi

# wrk_round <url>: prints "requests/s p50 p99" (latencies as wrk prints them).
wrk_round() {
  local text
  text=$(wrk -t2 -c32 -d"$duration" --latency "$1")
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$text")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$text")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$text")
  local errors
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$text" | tr '\n' ' ')
  echo "$rps $p50 $p99 $errors"
}

wrk_round http://127.0.0.1:13913/health >/dev/null  # warm-up
read -r a_rps a_p50 a_p99 a_err <<<"$(wrk_round http://127.0.0.1:13913/health)"
read -r n_rps n_p50 n_p99 n_err <<<"$(wrk_round "http://127.0.0.1:$nginx_port/health")"
ratio=$(awk -v a="$a_rps" -v n="$n_rps" 'BEGIN { if (n > 0) printf "%.2f", a / n; else print "n/a" }')
line1=$(printf 'tavro-sign: %10s requests/s, latency p50 %s, p99 %s %s' "$a_rps" "$a_p50" "$a_p99" "$a_err")
line2=$(printf 'nginx:      %10s requests/s, latency p50 %s, p99 %s %s' "$n_rps" "$n_p50" "$n_p99" "$n_err")
line3="tavro-sign / nginx requests/s: $ratio"
printf '%s\n%s\n%s\n' "$line1" "$line2" "$line3"
results+=("$line1" "$line2" "$line3")
echo "idle resident memory after the load: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$agent_pid/status")"

kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null; agent_pid=
kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=

for b in "$build"/bin/*_bench; do
  [[ -x $b ]] || continue
  echo
  echo "=== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || echo "bench: $(basename "$b") failed" >&2
done

echo
echo "=== summary (targets: start-up median <= 15 ms, idle RSS < 7 MB headless and < 8 MB with the icon, requests/s >= 1.0 of nginx with p99 no worse)"
printf '%s\n' "${results[@]}"
exit 0
