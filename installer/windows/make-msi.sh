#!/usr/bin/env bash
# Builds the per-machine Windows Installer package from a built program with msitools' wixl:
#   make-msi.sh <tavro-sign.exe> <version> <output.msi>
# The same inputs give the same bytes: wixl stamps the current time and a random package code
# into the summary information and orders its string pool by memory address, so it runs
# with the clock held at SOURCE_DATE_EPOCH (libfaketime) and without address randomisation,
# and the package code, derived from the version and the program's bytes, is set afterwards.
set -euo pipefail

program=$1 version=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib.sh"
need wixl msibuild
: "${SOURCE_DATE_EPOCH:?make-msi.sh: set SOURCE_DATE_EPOCH (the commit time)}"

# A GUID from the first 128 bits of a SHA-256 (with the version and variant bits of a
# name-based UUID), so it is stable for the same text.
guid_of() {
  local h
  h=$(printf '%s' "$1" | sha256sum | cut -c1-32 | tr a-f A-F)
  local v=$((0x${h:16:1} & 0x3 | 0x8))
  printf '%s-%s-5%s-%X%s-%s\n' "${h:0:8}" "${h:8:4}" "${h:13:3}" "$v" "${h:17:3}" "${h:20:12}"
}
product_code=$(guid_of "tavro-sign product $version")
package_code=$(guid_of "tavro-sign package $version $(sha256sum <"$program" | cut -d' ' -f1)")

faketime_lib=
for f in /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
  [[ -f $f ]] && { faketime_lib=$f; break; }
done
[[ -n $faketime_lib ]] || { echo "make-msi.sh: libfaketime is missing (apt install faketime)" >&2; exit 1; }
pinned() {
  TZ=UTC LD_PRELOAD=$faketime_lib FAKETIME="$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')" \
    setarch "$(uname -m)" -R "$@"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The file's date goes into the cabinet.
cp "$program" "$work/tavro-sign.exe"
cp "$here/../../data/icon/tavro-sign.ico" "$work/tavro-sign.ico"
touch -d "@$SOURCE_DATE_EPOCH" "$work/tavro-sign.exe" "$work/tavro-sign.ico"
# wixl finds sources relative to the current folder. It is given no path of the source tree:
# the length of one changes where its tables land in memory, and so their order in the file.
cp "$here/tavro-sign.wxs" "$work/tavro-sign.wxs"
(cd "$work" && pinned wixl -a x64 -D "Version=$version" -D "ProductCode=$product_code" \
  -D "PackageCode=$package_code" -D "Program=tavro-sign.exe" -D "Icon=tavro-sign.ico" -o out.msi tavro-sign.wxs)
pinned msibuild "$work/out.msi" -s "TAVRO DSC Signer $version" TAVRO "x64;1033" "{$package_code}"
mv -f "$work/out.msi" "$out"
