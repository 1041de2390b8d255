#!/usr/bin/env bash
# Installs, as root, every Debian 12 package the project needs to build, test, run and
# benchmark. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ python3
  libssl-dev openssl libboost1.81-dev
  googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64 libgnutls30 xvfb xauth
  unicode-data curl nginx-light wrk
  # libFuzzer targets (scripts/fuzz.sh): clang 16 compiles our C++23 with libstdc++ 12; the
  # runtime package holds libFuzzer and the sanitizer runtimes for it
  clang-16 libclang-rt-16-dev
)

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then sudo=(sudo); else
    echo "install-deps.sh: run as root (or install sudo)" >&2
    exit 1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps.sh: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
