#!/usr/bin/env bash
# Builds the unsigned release files twice and compares them byte for byte: the first time in
# the usual build folders (build/windows, build/linux-release), the second time from a copy
# of the same sources in another folder, under a clock three days ahead (faketime). Prints
# the SHA-256 of each file from both builds and fails when any differs. Signing is not part
# of this: a signature differs with its time; the unsigned bytes must not.
# TAVRO_REPRO_NO_CCACHE=1 makes the second build compile everything again instead of taking
# objects from the compiler cache; TAVRO_REPRO_WINDOWS_ONLY=1 leaves the .deb out;
# TAVRO_REPRO_KEEP=1 keeps both builds in <windows build>/reproducible.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
windows_dir=${TAVRO_WINDOWS_BUILD:-$root/build/windows}
release_dir=${TAVRO_RELEASE_BUILD:-$root/build/linux-release}
version=$(sed -n 's/^project(tavro_sign VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
jobs=$(nproc 2>/dev/null || echo 2)
. "$root/scripts/lib.sh"
need cmake ninja g++ x86_64-w64-mingw32-g++-posix git faketime makensis wixl msibuild dpkg-shlibdeps strip
SOURCE_DATE_EPOCH=$("$root/installer/source-date-epoch.sh")
export SOURCE_DATE_EPOCH
unset TAVRO_CODESIGN_PKCS12 TAVRO_CODESIGN_PKCS11_MODULE
[[ ${TAVRO_REPRO_NO_CCACHE:-} == 1 ]] && export CCACHE_DISABLE=1

work=$windows_dir/reproducible
rm -rf "$work"
mkdir -p "$work/first" "$work/second" "$work/src"
[[ ${TAVRO_REPRO_KEEP:-} == 1 ]] || trap 'rm -rf "$work"' EXIT

# release_files <windows build> <linux-release build> <output folder>
release_files() {
  cmake --build "$1" -j "$jobs" --target tavro-sign >/dev/null
  "$root/installer/windows/make-release.sh" "$1/bin/tavro-sign.exe" "$version" "$3/windows" >/dev/null
  [[ ${TAVRO_REPRO_WINDOWS_ONLY:-} == 1 ]] && return
  cmake --build "$2" -j "$jobs" --target deb >/dev/null
  cp "$2/tavro-sign_${version}_amd64.deb" "$3/"
}

echo "--- first build: $windows_dir, $release_dir"
[[ -f $release_dir/CMakeCache.txt || ${TAVRO_REPRO_WINDOWS_ONLY:-} == 1 ]] || (cd "$root" && cmake --preset linux-release -B "$release_dir" >/dev/null)
release_files "$windows_dir" "$release_dir" "$work/first"

echo "--- second build: $work, three days later by the clock"
# The same sources (tracked files, and new ones not ignored), in another folder.
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src" 2>/dev/null) || true
(
  cd "$work/src"
  faketime -f +3d cmake --preset windows -B "$work/windows" -DTAVRO_TESTS=OFF >/dev/null
  [[ ${TAVRO_REPRO_WINDOWS_ONLY:-} == 1 ]] ||
    faketime -f +3d cmake --preset linux-release -B "$work/linux-release" -DTAVRO_TESTS=OFF -DTAVRO_BENCH=OFF >/dev/null
  faketime -f +3d bash -c "$(declare -f release_files); root=$work/src version=$version jobs=$jobs \
    TAVRO_REPRO_WINDOWS_ONLY=${TAVRO_REPRO_WINDOWS_ONLY:-} release_files '$work/windows' '$work/linux-release' '$work/second'"
)

echo "--- SHA-256 of each file, first and second build"
differ=0
for f in windows/tavro-sign.exe "windows/tavro-sign-setup-$version.exe" "windows/tavro-sign-$version.msi" \
  "tavro-sign_${version}_amd64.deb"; do
  [[ -f $work/first/$f ]] || continue
  a=$(sha256sum <"$work/first/$f" | cut -d' ' -f1)
  b=$(sha256sum <"$work/second/$f" | cut -d' ' -f1)
  if [[ $a == "$b" ]]; then
    echo "same       $a  ${f##*/}"
  else
    echo "DIFFERENT  $a  ${f##*/} (first)"
    echo "           $b  ${f##*/} (second)"
    cmp -l "$work/first/$f" "$work/second/$f" | head -5 || true
    differ=$((differ + 1))
  fi
done
if [[ $differ -ne 0 ]]; then
  echo "test-reproducible.sh: $differ file(s) differ between the two builds" >&2
  exit 1
fi
echo "test-reproducible.sh: both builds gave the same bytes"
