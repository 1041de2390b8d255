# Shared pieces of the scripts; source it: . "$(dirname "$0")/lib.sh"

# Every program a script step, a release script or a test calls, with the Debian package to
# install for it (scripts/install-deps.sh installs each one). Programs of Debian's required
# set, present on every Debian system (coreutils, util-linux, dpkg, sed, grep, findutils,
# gzip, tar, mawk, libc-bin's iconv), need no entry. A step calls `need` with its programs
# before it starts; scripts/check-deps.sh checks, for every program here, that the package
# owning it on this machine comes from install-deps.sh, and scripts/rehearse-fresh-root.sh
# that install-deps.sh brings every one of them to a fresh Debian root.
declare -A tavro_program_package=(
  # building: the Linux and fuzz builds, the Windows cross build and its resources
  [cmake]=cmake [ctest]=cmake [ninja]=ninja-build [g++]=g++ [pkg-config]=pkg-config
  [strip]=build-essential [dpkg-shlibdeps]=build-essential [git]=git [python3]=python3
  [clang++-16]=clang-16 [x86_64-w64-mingw32-g++-posix]=g++-mingw-w64-x86-64-posix
  [x86_64-w64-mingw32-gcc-posix]=g++-mingw-w64-x86-64-posix
  [x86_64-w64-mingw32-windres]=g++-mingw-w64-x86-64-posix
  # Wine, an X screen and what looks at it
  [wine]=wine [wineserver]=wine [winepath]=wine [Xvfb]=xvfb [xvfb-run]=xvfb [xauth]=xauth
  [import]=imagemagick [convert]=imagemagick [xdotool]=xdotool
  # the Linux status icon: a session bus and a panel
  [dbus-daemon]=dbus-daemon [dbus-send]=dbus-daemon [xfce4-panel]=xfce4-panel
  # HTTP clients and servers, the page side, the browsers
  [curl]=curl [nginx]=nginx-light [wrk]=wrk [node]=nodejs [npm]=npm
  [chromium]=chromium [firefox-esr]=firefox-esr
  # certificates, PKCS#11 test tokens and modules
  [openssl]=openssl [softhsm2-util]=softhsm2 [pkcs11-tool]=opensc [p11-kit]=p11-kit
  # installers and the release
  [makensis]=nsis [lintian]=lintian [osslsigncode]=osslsigncode [wixl]=wixl
  [msibuild]=msitools [msiinfo]=msitools [faketime]=faketime
  # network namespaces and processes
  [ip]=iproute2 [pgrep]=procps
  # the fresh-root rehearsal
  [debootstrap]=debootstrap
)

# need <program>...: stops the calling script, naming the package to install, when one of
# the programs is missing. A program without an entry above is a mistake in the script.
need() {
  local program missing=()
  for program in "$@"; do
    if [[ -z ${tavro_program_package[$program]:-} ]]; then
      echo "${0##*/}: $program is not in the program list of scripts/lib.sh; add it there with its package" >&2
      exit 1
    fi
    command -v "$program" >/dev/null || missing+=("$program (package ${tavro_program_package[$program]})")
  done
  if [[ ${#missing[@]} -ne 0 ]]; then
    for program in "${missing[@]}"; do echo "${0##*/}: missing: $program" >&2; done
    echo "${0##*/}: install them with scripts/install-deps.sh (as root)" >&2
    exit 1
  fi
}

# The agent's fixed loopback ports, in the order it tries them.
tavro_ports=(13913 13914 13915 13916)

# tavro_health <seconds> [settled]: prints the /health reply of the first agent port that
# answers within the time; with "settled", only a reply that carries the autostart state
# (the agent serves from the moment its port is bound and attaches the state after).
# Fails when none answers in time. Sets tavro_port to the port that answered.
tavro_health() {
  local limit=$1 settled=${2:-} deadline port reply
  deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    for port in "${tavro_ports[@]}"; do
      reply=$(curl -sf --max-time 2 "http://127.0.0.1:$port/health") || continue
      [[ $reply == *'"host":"tavro-sign"'* ]] || continue
      if [[ -z $settled || $reply == *'"autostart":'* ]]; then
        tavro_port=$port
        echo "$reply"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}

# tavro_private_network <marker variable> <script> [args...]: runs the script again inside a
# private network namespace with only the loopback up (the agent takes the fixed ports), once:
# the marker variable is set inside. Returns (and the script goes on where it is) when the
# marker is already set or no namespace can be made here.
tavro_private_network() {
  local marker=$1
  shift
  [[ -z ${!marker:-} ]] || return 0
  unshare -n true 2>/dev/null || return 0
  exec unshare -n env "$marker=1" bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
}

# tavro_wait_file <file> <seconds>: true once the file is there and not empty.
tavro_wait_file() {
  local deadline=$((SECONDS + $2))
  until [[ -s $1 ]]; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
