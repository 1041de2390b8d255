#!/usr/bin/env bash
# The page side: the package's development tools (npm ci), its build, declarations (tsc) and
# unit tests (`npm test`: the module, the server-side check, the README's examples), the
# packed tarball installed into a scratch project and used there (also packed from a copy of
# the package folder alone), then the demo page, the module and the packed classic script
# driven in Debian's Chromium and Firefox ESR against the real Linux agent with a
# PKCS#12 demo store. The browsers run in a network namespace of their own (the agent's ports
# are fixed and other runs may use them at the same time) with a public documentation address
# on its loopback device, for the public-HTTPS-page checks; screenshots go to build/browser/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
exe=${TAVRO_SIGN_EXE:-${TAVRO_LINUX_BUILD:-$root/build/linux}/bin/tavro-sign}
out=${TAVRO_BROWSER_OUT:-$root/build/browser}
public=203.0.113.7 # TEST-NET-3, never routed: only on the namespace's loopback device

. scripts/lib.sh
need node npm openssl xvfb-run xauth chromium firefox-esr ip
[[ -x $exe ]] || { echo "test-browser.sh: no agent at $exe (build it first)" >&2; exit 1; }
export CHROMIUM=${CHROMIUM:-$(command -v chromium || true)} FIREFOX=${FIREFOX:-$(command -v firefox-esr || true)}
started=$SECONDS
status=0
mkdir -p "$out"
work=$(mktemp -d)
ns=""
cleanup() {
  [[ -n $ns ]] && ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The package's development tools, exactly as locked; its build (version check, the agent's
# words, CCA trust set, the bundles), its declarations against the code, its unit tests.
(cd web && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent)
(cd web && npx tsc -p tsconfig.json) && echo "tsc: the declarations agree with the code" || status=1
node --test tests/web/ || status=1

# The tarball a portal would install: its files and sizes, then installed into a scratch
# project and imported by the package's name.
tarball=$(cd web && npm pack --silent --pack-destination "$out" 2>/dev/null | tail -n 1)
echo "package: $out/$tarball"
tar -tvzf "$out/$tarball" | awk '{ printf "  %8d  %s\n", $3, $6 }'
for f in web/dist/tavro-sign.js web/dist/tavro-sign.global.js web/dist/server.js; do
  echo "  $f: $(wc -c <"$f") bytes, $(gzip -9c "$f" | wc -c) gzipped"
done
echo "  tarball: $(wc -c <"$out/$tarball") bytes"
mkdir "$work/scratch"
(cd "$work/scratch" && npm init -y >/dev/null && npm install --offline --no-audit --no-fund --loglevel=error "$out/$tarball")
cp tests/browser/package-check.mjs "$work/scratch/check.mjs"
intermediates=$(find data/cca/intermediate -name '*.pem' | wc -l)
(cd "$work/scratch" && node check.mjs "$intermediates" "$root/web/node_modules/.bin") || status=1
# The package folder alone, outside the repository, packs what it built before.
mkdir "$work/alone" && tar -C web --exclude=node_modules -cf - . | tar -C "$work/alone" -xf -
if (cd "$work/alone" && npm pack --silent --pack-destination "$work" >/dev/null 2>"$work/alone.log"); then
  echo "ok   package: npm pack from a copy of the package folder alone"
else
  echo "FAIL package: npm pack from a copy of the package folder alone: $(cat "$work/alone.log")"; status=1
fi

mapfile -t demo < <(scripts/make-demo-cert.sh "$work" 2>/dev/null)
TAVRO_SIGN_P12_PASSWORD=$(<"${demo[1]}")
export TAVRO_SIGN_P12_PASSWORD TAVRO_SIGN_EXE=$exe TAVRO_BROWSER_OUT=$out
export TAVRO_DEMO_P12=${demo[0]} TAVRO_DEMO_ROOTS=${demo[2]} TAVRO_PACKAGE_DIR=$work/scratch/node_modules/tavro-sign

# A network namespace of the test's own: nothing routed, the public address on its loopback
# device. Chromium runs with a window on an Xvfb screen (only a window shows its prompt).
browse() { xvfb-run -a -s "-screen 0 1280x1024x24" node tests/browser/browser-test.mjs; }
if [[ ${TAVRO_NO_NETNS:-} != 1 ]] && ip netns add "tavro-web-$$" 2>/dev/null; then
  ns=tavro-web-$$
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$public/32" dev lo
  ip netns exec "$ns" env TAVRO_PUBLIC_HOST=$public bash -c "$(declare -f browse); browse" || status=1
else
  echo "test-browser.sh: no network namespace could be made (ip netns add needs root): the public-page checks are skipped, the rest runs on this machine's loopback"
  browse || status=1
fi
echo "test-browser.sh: $((SECONDS - started)) s in all"
exit $status
