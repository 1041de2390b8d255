#!/usr/bin/env bash
# Runs the demo: the agent with the demo certificate (through scripts/run.sh, which builds it
# and passes -allow-http-localhost), and web/ served on http://localhost:<port> by Python's
# static file server, bound to the loopback address only. Prints the demo page's address once
# the agent answers. Ctrl+C stops both. The port is TAVRO_DEMO_PORT, else 8080.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
port=${TAVRO_DEMO_PORT:-8080}

. scripts/lib.sh
scripts/install-deps.sh run
need python3 curl
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root/web" >/dev/null 2>&1 &
server=$!

# Prints the page's address when an agent answers on one of its ports (the build comes first).
(
  if tavro_health 1800 >/dev/null; then
    echo "demo.sh: the agent answers on port $tavro_port; open http://localhost:$port/demo/ in your browser" >&2
  fi
) &
watcher=$!

cleanup() {
  kill "$server" "$watcher" 2>/dev/null || true
}
trap cleanup EXIT
# The page server is up once its port takes connections (or it has already given up).
deadline=$((SECONDS + 10))
while kill -0 "$server" 2>/dev/null && ((SECONDS < deadline)) &&
  ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null || ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "demo.sh: could not serve web/ on port $port (set TAVRO_DEMO_PORT)" >&2
  exit 1
fi
echo "demo.sh: serving web/ on http://localhost:$port/ (the demo page: http://localhost:$port/demo/)" >&2
scripts/run.sh "$@"
