#!/usr/bin/env bash
# Installs, as root, the Debian 12 packages the project needs. Safe to run again: apt-get
# skips what is already there.
#   install-deps.sh run   what building and running the Linux agent needs (scripts/run.sh)
#   install-deps.sh       everything: also the Windows cross build, Wine, the tests, the
#                         installers and the benchmarks (scripts/test-all.sh)
#   install-deps.sh --list [run|all]   prints the package names, one a line, and installs nothing
# Every program a step calls comes from a package named here (the list of programs is in
# scripts/lib.sh; scripts/check-deps.sh checks the two against each other).
set -euo pipefail

# Building and running the Linux agent.
run_packages=(
  build-essential cmake ninja-build g++ python3
  libssl-dev openssl libboost1.81-dev
  unicode-data
  p11-kit-modules  # the PKCS#11 proxy module the agent reaches tokens through
  # PKCS#11 tokens: p11-kit finds the token modules; pinentry asks for the PIN
  libp11-kit-dev p11-kit pkg-config pinentry-curses
  libsystemd-dev  # sd-bus: the status icon and start notification on the session bus
  curl  # scripts/demo.sh waits for the agent's /health
)

# Building the Windows program, testing, packaging and benchmarking.
dev_packages=(
  googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64 libgnutls30 xvfb xauth
  # the tray test: screenshots of the Xvfb screen and clicks on Wine's tray
  imagemagick xdotool
  # the Linux status icon: a private session bus, stand-in services, a real panel
  dbus-daemon python3-dbus python3-gi xfce4-panel
  nginx-light wrk
  git  # the reproducible-build test copies the tracked sources; release dates from the last commit
  # the page side: the package's tests and build (Node, npm), the demo page in Chromium and
  # Firefox ESR on an Xvfb screen, and a Devanagari font for the Hindi words
  nodejs chromium firefox-esr fonts-lohit-deva
  # SoftHSM2 and OpenSC's tools make the PKCS#11 test tokens
  softhsm2 opensc
  nsis lintian     # the Windows setup (makensis) and the Debian package's check
  # the release: Authenticode signing, the MSI (wixl is a package of its own; msitools has
  # msibuild and msiinfo), a pinned clock
  osslsigncode wixl msitools faketime
  iproute2 procps  # tests in a network namespace of their own (loopback only), pgrep
  # libFuzzer targets (scripts/fuzz.sh): clang 16 compiles our C++23 with libstdc++ 12; the
  # runtime package holds libFuzzer and the sanitizer runtimes for it
  clang-16 libclang-rt-16-dev
  debootstrap  # scripts/rehearse-fresh-root.sh: install-deps.sh tried on a fresh Debian root
)

# Debian's nodejs needs Debian's npm beside it; NodeSource's Node.js carries npm itself (its
# package provides npm and conflicts with Debian's). Decided by the package, not by whether an
# npm program is there, so the list is the same before and after the install.
if ! dpkg-query -W -f='${Provides}' nodejs 2>/dev/null | tr ',' '\n' | grep -qE '^ *npm( |$)'; then
  dev_packages+=(npm)
fi

list=
if [[ ${1:-} == --list ]]; then
  list=1
  shift
fi
case ${1:-all} in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${dev_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--list] [run|all]" >&2; exit 2 ;;
esac
if [[ -n $list ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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
