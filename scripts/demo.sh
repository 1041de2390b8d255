#!/usr/bin/env bash
# Runs the demo: the agent with the demo certificate (through scripts/run.sh, which builds it
# and passes -allow-http-localhost), and web/ served on http://localhost:<port> by Python's
# static file server, bound to the loopback address only. Prints the demo page's address once
# the agent answers. Ctrl+C stops both. The port is TAVRO_DEMO_PORT, else 8080.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
port=${TAVRO_DEMO_PORT:-8080}

scripts/install-deps.sh
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root/web" >/dev/null 2>&1 &
server=$!

# Prints the page's address when an agent answers on one of its ports (the build comes first).
(
  for _ in $(seq 1 1800); do
    for p in 13913 13914 13915 13916; do
      if curl -sf --max-time 1 "http://127.0.0.1:$p/health" | grep -q '"host":"tavro-sign"'; then
        echo "demo.sh: the agent answers on port $p; open http://localhost:$port/demo/ in your browser" >&2
        exit 0
      fi
    done
    sleep 1
  done
) &
watcher=$!

cleanup() {
  kill "$server" "$watcher" 2>/dev/null || true
}
trap cleanup EXIT
sleep 1
if ! kill -0 "$server" 2>/dev/null; then
  echo "demo.sh: could not serve web/ on port $port (set TAVRO_DEMO_PORT)" >&2
  exit 1
fi
echo "demo.sh: serving web/ on http://localhost:$port/ (the demo page: http://localhost:$port/demo/)" >&2
scripts/run.sh "$@"
