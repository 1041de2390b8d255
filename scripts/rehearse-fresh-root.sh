#!/usr/bin/env bash
# A fresh machine, rehearsed: a clean Debian root (debootstrap's minbase, from the Debian
# archive this machine's apt uses, made once and kept in build/fresh-root/base), in which
# scripts/install-deps.sh runs as it would on a new machine; then every program of the list
# in scripts/lib.sh must be found there (command -v), and scripts/check-deps.sh must pass
# there too. Run it after adding a program to any step. Needs root (debootstrap, chroot,
# mounts) and the network; takes some minutes, most of them apt's.
#
# Each run starts from the clean root: the changes live in an overlay on top of it, mounted
# in a private mount namespace, and are deleted afterwards (kept with --keep). The machine's
# own apt cache lends the packages it already holds; no service starts in the root.
#
#   scripts/rehearse-fresh-root.sh [--keep] [--new]   (--new: make the clean root again)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
need debootstrap
keep= new=
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    --new) new=1 ;;
    *) echo "usage: rehearse-fresh-root.sh [--keep] [--new]" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "rehearse-fresh-root.sh: run as root (debootstrap, chroot and mounts need it)" >&2
  exit 1
fi

cache=${TAVRO_FRESH_ROOT_DIR:-$root/build/fresh-root}
base=$cache/base
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
arch=$(dpkg --print-architecture)

# The Debian archive entries apt uses here (origin Debian, this release and its updates).
mapfile -t entries < <(apt-get indextargets --format '$(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Identifier: Packages' "Architecture: $arch" | awk '$1 == "Debian" { print $2, $3, $4 }' | sort -u)
mirror=
for e in "${entries[@]}"; do
  read -r uri suite _ <<<"$e"
  [[ $suite == "$codename" ]] && mirror=$uri
done
if [[ -z $mirror ]]; then
  echo "rehearse-fresh-root.sh: apt here knows no Debian archive for $codename (run apt-get update)" >&2
  exit 1
fi

# A folder is removed only when nothing is mounted under it (debootstrap mounts /proc in the
# root while it works; an interrupted run may leave that behind).
unmounted() {
  if awk -v d="$1/" 'index($2 "/", d) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "rehearse-fresh-root.sh: something is still mounted under $1; unmount it first" >&2
    exit 1
  fi
}

started=$SECONDS
if [[ -n $new || ! -e $base/.complete ]]; then
  unmounted "$base"
  echo "=== a clean $codename root (debootstrap --variant=minbase from $mirror) in $base"
  rm -rf "$base"
  mkdir -p "$cache"
  debootstrap --variant=minbase --arch="$arch" "$codename" "$base" "$mirror"
  touch "$base/.complete"
  echo "made in $((SECONDS - started)) s"
fi

run=$cache/run
unmounted "$run"
rm -rf "$run"
mkdir -p "$run/upper" "$run/work" "$run/merged"
cleanup() {
  if [[ -z $keep ]]; then rm -rf "$run"; else echo "kept: $run/upper (the changes over $base)"; fi
}
trap cleanup EXIT

# The machine's apt cache, linked in (same file system) or copied, so that a package this
# machine downloaded already is not fetched again; apt checks each file against its index.
mkdir -p "$run/upper/var/cache/apt/archives"
cp -l /var/cache/apt/archives/*.deb "$run/upper/var/cache/apt/archives/" 2>/dev/null ||
  cp /var/cache/apt/archives/*.deb "$run/upper/var/cache/apt/archives/" 2>/dev/null || true

# The same archive entries as this machine's apt, the release's keyring (in the root).
mkdir -p "$run/upper/etc/apt/sources.list.d" "$run/upper/usr/sbin" "$run/upper/opt/rehearsal"
: >"$run/upper/etc/apt/sources.list"
for e in "${entries[@]}"; do
  read -r uri suite component <<<"$e"
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
    "$uri" "$suite" "$component"
done >"$run/upper/etc/apt/sources.list.d/debian.sources"
echo "apt sources of the root:"
sed 's/^/  /' "$run/upper/etc/apt/sources.list.d/debian.sources" | grep -E 'URIs|Suites|Components'
# No service of an installed package starts (nginx would take the machine's port 80).
printf '#!/bin/sh\nexit 101\n' >"$run/upper/usr/sbin/policy-rc.d"
chmod 755 "$run/upper/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$run/upper/etc/resolv.conf"
cp "$root/scripts/install-deps.sh" "$root/scripts/lib.sh" "$root/scripts/check-deps.sh" "$run/upper/opt/rehearsal/"

# Inside: the overlay, /proc, /dev and /sys, in a mount namespace that ends with the run.
inside=$(cat <<'SH'
set -euo pipefail
run=$1 base=$2
m=$run/merged
mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$m"
mount -t proc proc "$m/proc"
mount --rbind /dev "$m/dev"
mount -t sysfs sysfs "$m/sys"
in_root() { chroot "$m" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
echo "=== scripts/install-deps.sh in the root"
began=$SECONDS
in_root bash /opt/rehearsal/install-deps.sh 2>&1 |
  { grep -vE '^(Get:|Selecting previously|Preparing to unpack|Unpacking|Setting up|Processing triggers)' || true; } |
  tail -n 25
echo "install-deps.sh: $((SECONDS - began)) s, $(in_root dpkg-query -W | wc -l) packages in the root"
echo "=== every program of scripts/lib.sh's list (command -v)"
in_root bash -c '. /opt/rehearsal/lib.sh
  found=0 missing=0
  for p in $(printf "%s\n" "${!tavro_program_package[@]}" | sort); do
    if path=$(command -v "$p"); then found=$((found + 1)); printf "  %-32s %s\n" "$p" "$path"
    else missing=$((missing + 1)); echo "  MISSING $p (package ${tavro_program_package[$p]})"; fi
  done
  echo "$found found, $missing missing"
  [[ $missing -eq 0 ]]'
echo "=== scripts/check-deps.sh in the root"
in_root bash /opt/rehearsal/check-deps.sh /opt/rehearsal/install-deps.sh
SH
)
status=0
unshare -m --propagation private bash -c "$inside" rehearse "$run" "$base" || status=$?
echo "rehearse-fresh-root.sh: $((SECONDS - started)) s in all"
if [[ $status -ne 0 ]]; then
  echo "rehearse-fresh-root.sh: FAILED: a fresh machine does not get every program from install-deps.sh" >&2
  exit 1
fi
echo "rehearse-fresh-root.sh: a fresh $codename root gets every program of the list from install-deps.sh"
