#!/usr/bin/env bash
# The Windows release files from a built program, in <output folder>:
#   make-release.sh <tavro-sign.exe> <version> <output folder>
# tavro-sign.exe, the per-user setup tavro-sign-setup-<version>.exe and the per-machine
# package tavro-sign-<version>.msi, then SHA256SUMS over them. With a signing certificate in
# the environment (see codesign.sh) the program is signed first, the uninstaller as the
# setup writes it, then the setup and the package, so each carries signed files; without
# one the files stay unsigned and a line says so. SOURCE_DATE_EPOCH (default: the time of
# the source tree's last commit) pins every date, so the unsigned files of one commit are
# the same bytes wherever and whenever they are built.
set -euo pipefail
umask 022

program=$1 version=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib.sh"
need makensis
SOURCE_DATE_EPOCH=$("$root/installer/source-date-epoch.sh")
export SOURCE_DATE_EPOCH
IFS=. read -r major minor patch <<<"$version"

rm -rf "$out"
mkdir -p "$out"
exe=$out/tavro-sign.exe
setup=$out/tavro-sign-setup-$version.exe
msi=$out/tavro-sign-$version.msi

sign=()
if "$here/codesign.sh" --configured; then
  sign=("$here/codesign.sh")
else
  echo "release: no signing certificate configured (TAVRO_CODESIGN_PKCS12 or TAVRO_CODESIGN_PKCS11_MODULE): the files are unsigned"
fi

cp "$program" "$exe"
touch -d "@$SOURCE_DATE_EPOCH" "$exe"
[[ ${#sign[@]} -eq 0 ]] || "${sign[@]}" "$exe"

nsis_sign=()
[[ ${#sign[@]} -eq 0 ]] || nsis_sign=("-DSIGN=$here/codesign.sh")
makensis -V2 -NOCD "-DVERSION=$version" "-DVERSION_QUAD=$major.$minor.$patch.0" "-DPROGRAM=$exe" \
  "-DTASK_XML=$here/task.xml" "-DOUTFILE=$setup" "${nsis_sign[@]}" "$here/tavro-sign.nsi"
[[ ${#sign[@]} -eq 0 ]] || "${sign[@]}" "$setup"

"$here/make-msi.sh" "$exe" "$version" "$msi"
[[ ${#sign[@]} -eq 0 ]] || "${sign[@]}" "$msi"

(cd "$out" && sha256sum -- tavro-sign.exe "${setup##*/}" "${msi##*/}" >SHA256SUMS)
cat "$out/SHA256SUMS"
