#!/usr/bin/env bash
# Builds the HTTP engine and service tests with ThreadSanitizer (the linux-tsan preset) and
# runs them: the engine's threads, sessions and shutdown must be free of data races.
#
# The preset turns off Asio's fenced blocks: ThreadSanitizer does not model standalone
# fences (GCC refuses them under -Werror), and Asio's queues synchronise through mutexes.
#
#   scripts/test-tsan.sh   (TAVRO_TSAN_BUILD=<dir> builds elsewhere)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/lib.sh
need cmake ctest ninja g++
dir=${TAVRO_TSAN_BUILD:-$root/build/linux-tsan}
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset linux-tsan -B "$dir"
cmake --build "$dir" -j "$jobs" --target http_test httpapi_test
# halt_on_error: the first race fails the run; second_deadlock_stack for readable reports.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$dir" --output-on-failure -R '^http(api)?$'
