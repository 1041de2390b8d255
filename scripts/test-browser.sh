#!/usr/bin/env bash
# The page side: the client module's unit tests (Node's test runner), then the demo page
# driven in a headless Chromium against the real Linux agent with a PKCS#12 demo store.
# The browser part runs in a private network namespace (the agent's ports are fixed and
# other runs may use them at the same time); its screenshots go to build/browser/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
exe=${TAVRO_SIGN_EXE:-${TAVRO_LINUX_BUILD:-$root/build/linux}/bin/tavro-sign}
out=${TAVRO_BROWSER_OUT:-$root/build/browser}

command -v node >/dev/null || { echo "test-browser.sh: node is needed (scripts/install-deps.sh)" >&2; exit 1; }
[[ -x $exe ]] || { echo "test-browser.sh: no agent at $exe (build it first)" >&2; exit 1; }
chromium=${CHROMIUM:-$(command -v chromium || true)}
[[ -n $chromium ]] || { echo "test-browser.sh: chromium is needed (scripts/install-deps.sh)" >&2; exit 1; }

echo "web/tavro-sign.js: $(wc -c <web/tavro-sign.js) bytes unminified, $(wc -l <web/tavro-sign.js) lines"
status=0
node --test --test-reporter=spec tests/web/tavro-sign.test.mjs || status=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t demo < <(scripts/make-demo-cert.sh "$work" 2>/dev/null)
TAVRO_SIGN_P12_PASSWORD=$(<"${demo[1]}")
export TAVRO_SIGN_P12_PASSWORD TAVRO_SIGN_EXE=$exe TAVRO_BROWSER_OUT=$out CHROMIUM=$chromium
export TAVRO_DEMO_P12=${demo[0]} TAVRO_DEMO_ROOTS=${demo[2]}
mkdir -p "$out"

# A private network namespace keeps the agent's fixed ports apart from other runs. Where
# none can be made (no privilege for it), or when already inside one, run directly.
if [[ ${TAVRO_NO_NETNS:-} != 1 ]] && unshare -n true 2>/dev/null; then
  # A public address on the namespace's loopback device serves the page from a public origin.
  unshare -n sh -c 'ip link set lo up && ip addr add 203.0.113.5/32 dev lo &&
    TAVRO_PUBLIC_HOST=203.0.113.5 exec node tests/browser/browser-test.mjs' || status=1
else
  [[ ${TAVRO_NO_NETNS:-} == 1 ]] || echo "test-browser.sh: no private network namespace; using the real loopback" >&2
  node tests/browser/browser-test.mjs || status=1
fi
exit $status
