#!/usr/bin/env bash
# The end-to-end tests on a machine where more PKCS#11 modules are registered than any test
# chose. In a mount namespace of its own (and a network namespace with only the loopback),
# p11-kit's package folder for .module files holds the machine's registrations plus OpenSC's,
# a stand-in that writes to the standard error of every program that loads it (the test
# module tests/fixtures/tools/failing_pkcs11_module.cpp built with TAVRO_NOISY) and the
# .module files of the folder TAVRO_EXTRA_MODULES, if set (a vendor's or tpm2-pkcs11's, say).
# Nothing is registered outside this run. p11-kit must list the stand-in here (so the
# registration is real); then the tests must pass, each program they start seeing only the
# modules its test chose.
# Needs root (the mount) and the linux build (the tests and the stand-in module).
#
#   scripts/test-extra-modules.sh [ctest regex]   (default: the end-to-end tests, ^e2e)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRO_LINUX_BUILD:-$root/build/linux}
. "$root/scripts/lib.sh"
need ctest p11-kit pkg-config ip
if [[ $(id -u) -ne 0 ]]; then
  echo "test-extra-modules.sh: run as root (it mounts over p11-kit's module folder, in a namespace of its own)" >&2
  exit 1
fi
if [[ -z ${TAVRO_EXTRA_MODULES_NS:-} ]]; then
  exec unshare -m -n --propagation private env TAVRO_EXTRA_MODULES_NS=1 \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

stand_in=$build/lib/noisy_pkcs11.so
[[ -f $stand_in ]] || { echo "test-extra-modules.sh: $stand_in is not built" >&2; exit 1; }
folder=$(pkg-config --variable=p11_module_configs p11-kit-1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/modules"
cp "$folder"/*.module "$work/modules/" 2>/dev/null || true
[[ -e $work/modules/opensc-pkcs11.module ]] || printf 'module: opensc-pkcs11.so\n' >"$work/modules/opensc-pkcs11.module"
printf 'module: %s\n' "$stand_in" >"$work/modules/noisy-stand-in.module"
if [[ -n ${TAVRO_EXTRA_MODULES:-} ]]; then cp "$TAVRO_EXTRA_MODULES"/*.module "$work/modules/"; fi
mount --bind "$work/modules" "$folder"

echo "=== modules registered for every program in this run ($folder)"
mkdir "$work/home"  # tpm2-pkcs11 keeps a store in the home folder of whoever loads it
HOME=$work/home p11-kit list-modules >"$work/list" 2>"$work/list.err" || true
{ grep -E '^[^ ]' "$work/list" || true; } | sed 's/^/  /'
echo "what p11-kit list-modules wrote to standard error:"
sed 's/^/  /' "$work/list.err"
if ! grep -q '^noisy-stand-in:' "$work/list" || ! grep -q 'noisy-pkcs11' "$work/list.err"; then
  echo "test-extra-modules.sh: the stand-in module is not registered here; this run would prove nothing" >&2
  exit 1
fi

echo "=== the tests (ctest -R '${1:-^e2e}')"
HOME=$work/home ctest --test-dir "$build" -R "${1:-^e2e}" --output-on-failure
