#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then runs each fuzz target briefly over its seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

"$root/scripts/build.sh" "$root/build/asan" -DORBELINE_SANITIZE=ON -DORBELINE_TESTS=ON
# Tests write real files (uploads, copies from the SMB server): a full disk shows here first.
df -h "$root/build" | sed 's/^/disk: /'
# Every test runs once: a test that fails only sometimes is a fault to mend, not to rerun.
(cd "$root/build/asan" && ctest --output-on-failure -j"$(nproc)" --timeout 900)

# The threaded tests once more under ThreadSanitizer, in a small build of only those programs.
# Death tests fork a multi-threaded process, which TSan cannot follow; ASan covers them.
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DORBELINE_TSAN=ON -DORBELINE_TESTS=ON >/dev/null
cmake --build "$root/build/tsan" -j"$(nproc)" --target orbeline_tsan_tests
while read -r program; do
  [[ -n "$program" ]] || continue
  echo "tsan: $(basename "$program")"
  TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan-suppressions.txt" QT_QPA_PLATFORM=offscreen "$program" --gtest_brief=1 --gtest_filter=-*DeathTest*
done < "$root/build/tsan/tsan-tests.txt"

"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
