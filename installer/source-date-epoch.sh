#!/usr/bin/env bash
# Prints the date every release file carries, in seconds since 1970: SOURCE_DATE_EPOCH when
# it is set, else the time of the source tree's last commit, else the time of CMakeLists.txt
# (a source tree without its history).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
  echo "$SOURCE_DATE_EPOCH"
else
  git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$root/CMakeLists.txt"
fi
