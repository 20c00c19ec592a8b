#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then runs each fuzz target briefly over its seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

"$root/scripts/build.sh" "$root/build/asan" -DORBELINE_SANITIZE=ON -DORBELINE_TESTS=ON
# Every test runs once: a test that fails only sometimes is a fault to mend, not to rerun.
(cd "$root/build/asan" && ctest --output-on-failure -j"$(nproc)" --timeout 900)

"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
