#!/usr/bin/env bash
# Builds the release program and runs the agent in the foreground (Ctrl+C stops it).
# With scripts/make-demo-cert.sh present, the agent signs with a demo PKCS#12 certificate
# made once in the configuration directory (its demo CA trusted through -roots), and also accepts pages served from
# http://localhost and http://127.0.0.1 (for the demo page). Extra arguments go to the agent.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# A folder of its own: the release preset without the tests and benchmarks, whose packages
# running does not need.
build=${TAVRO_RUN_BUILD:-$root/build/run}

. scripts/lib.sh
scripts/install-deps.sh run
need cmake ninja g++ pkg-config openssl
cmake --preset linux-release -B "$build" -DTAVRO_TESTS=OFF -DTAVRO_BENCH=OFF
cmake --build "$build" --target tavro-sign -j "$(nproc)"

args=()
if [[ -x scripts/make-demo-cert.sh ]]; then
  config=${XDG_CONFIG_HOME:-$HOME/.config}/tavro-sign
  mkdir -p "$config"
  chmod 700 "$config"
  mapfile -t demo < <(scripts/make-demo-cert.sh "$config")
  p12=${demo[0]:-}
  passfile=${demo[1]:-}
  roots=${demo[2]:-}
  if [[ -f $p12 && -f $passfile && -d $roots ]]; then
    # The password travels in the environment, never on the command line.
    TAVRO_SIGN_P12_PASSWORD=$(<"$passfile")
    export TAVRO_SIGN_P12_PASSWORD
    args=(-pkcs12 "$p12" -roots "$roots" -allow-http-localhost)
  else
    echo "run.sh: no demo certificate; the agent starts without one" >&2
  fi
fi

echo "run.sh: starting $build/bin/tavro-sign ${args[*]} $*" >&2
exec "$build/bin/tavro-sign" "${args[@]}" "$@"
