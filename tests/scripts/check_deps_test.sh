#!/usr/bin/env bash
# The dependency check (scripts/check-deps.sh) against copies of the scripts with one fault
# each: it passes on the real ones and fails, naming the program and its package, when
# install-deps.sh leaves out a package (named, or brought only as another's dependency), when
# a program's only copy belongs to no package, and when a step needs a program that is not on
# the list. Runs on a machine where install-deps.sh has run.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# tree <name>: a copy of the check, the list and install-deps.sh in $work/<name>/scripts.
tree() {
  mkdir -p "$work/$1/scripts"
  cp "$root"/scripts/{check-deps.sh,lib.sh,install-deps.sh} "$work/$1/scripts/"
  echo "$work/$1"
}
# without <tree> <package>: that package's name taken out of the tree's install-deps.sh.
without() { sed -i -E "s/(^|[[:space:]])$2([[:space:]]|\$)/\\1\\2/" "$1/scripts/install-deps.sh"; }

# expect <case> <status> <text...>: runs the check of tree <case> (with PATH=$path) and wants
# its exit status and every text in its output.
path=$PATH
expect() {
  local name=$1 want=$2 out status text
  shift 2
  out=$(PATH=$path bash "$work/$name/scripts/check-deps.sh" 2>&1)
  status=$?
  local ok=1
  [[ $status -eq $want ]] || ok=
  for text in "$@"; do [[ $out == *"$text"* ]] || ok=; done
  if [[ -n $ok ]]; then
    echo "ok: $name (status $status)"
  else
    echo "FAIL: $name: status $status (wanted $want), wanted the texts: $*"
    echo "$out" | tail -n 15 | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

t=$(tree as-is)
expect as-is 0 "programs, each from a package install-deps.sh installs"

t=$(tree without-wixl)
without "$t" wixl
expect without-wixl 1 "check-deps.sh: wixl: its package wixl is not installed by install-deps.sh"

# imagemagick brings ImageMagick's programs through its dependency imagemagick-6.q16.
t=$(tree without-imagemagick)
without "$t" imagemagick
expect without-imagemagick 1 "check-deps.sh: convert: its package imagemagick-6.q16 is not installed by install-deps.sh" \
  "check-deps.sh: import: its package imagemagick-6.q16"

# A program installed by hand, outside any package, whose only copy is on the PATH.
t=$(tree hand-installed)
mkdir -p "$work/bin"
printf '#!/bin/sh\necho debootstrap by hand\n' >"$work/bin/debootstrap"
chmod 755 "$work/bin/debootstrap"
path=$work/bin:/usr/bin:/bin
expect hand-installed 1 "check-deps.sh: debootstrap: $work/bin/debootstrap belongs to no Debian package"
path=$PATH

t=$(tree unlisted)
printf '#!/usr/bin/env bash\n. "$(dirname "$0")/lib.sh"\nneed cmake frobnicate\n' >"$t/scripts/step.sh"
expect unlisted 1 "check-deps.sh: frobnicate: named in scripts/step.sh but not on the list in scripts/lib.sh"

if [[ $failures -ne 0 ]]; then
  echo "check_deps_test.sh: $failures case(s) failed"
  exit 1
fi
echo "check_deps_test.sh: all cases passed"
