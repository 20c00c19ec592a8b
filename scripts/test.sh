#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then runs each fuzz target briefly over its seed corpus.
# The sanitizer tree (build/asan) is compiled by clang and holds the fuzz targets too, so the
# code they share is compiled once; the ThreadSanitizer tree (build/tsan) is compiled by gcc, so
# the tests also run code made by the other compiler.
# Each stage prints its wall time, and all of them are listed at the end (scripts/stages.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/stages.sh"
jobs=$(nproc)

# At the end, passed or failed: the slowest compile units of each tree and the slowest test
# programs, then the cases each test stage skipped with their reasons, above the stage table.
stage_details() {
  "$root/scripts/slowest.sh" 15 "$root/build/asan" "$root/build/tsan"
  "$root/scripts/skipped.sh" "$root/build/asan" "$root/build/tsan"
}
# Each test stage's programs note the cases they skip in their tree's test-skips folder
# (ORBELINE_TEST_SKIPS); an earlier run's notes go now, so a stage that does not run lists none.
rm -rf "$root/build/asan/test-skips" "$root/build/tsan/test-skips"

stage "setup" "$root/scripts/setup.sh"

# Setup has installed every program and peer the cases use, so a test stage also fails when one
# of its cases skipped for a reason tests/expected-skips.txt does not list for it.
# Usage: skips_checked STAGE TREE COMMAND...
skips_checked() {
  local stage=$1 tree=$2 status=0
  shift 2
  "$@" || status=$?
  "$root/scripts/skipped.sh" --check "$stage" "$tree" || status=1
  return "$status"
}
# From here on every process carries the run's mark; each test stage fails if one outlives it.
source "$root/scripts/leftovers.sh"

# The sanitizer runtime (GCC 12's, and clang 14's of the same sources) intercepts __tls_get_addr
# and may take a dynamic TLS block for an old glibc's header by a coincidence of its address, so
# the leak checker's tracer read a bogus range and crashed after a test had passed. Our own
# libraries' thread-locals live in static TLS, which the leak checker still scans.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The compilers are named as options, not in CC/CXX: an existing tree made by another compiler is
# then made anew rather than kept. The benchmark programs are built here too, never run: their
# own optimised tree (scripts/bench.sh) is made only by hand, and a benchmark that no longer
# builds would otherwise go unseen.
stage "build asan" "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORBELINE_SANITIZE=ON -DORBELINE_TESTS=ON -DORBELINE_TEST_HOOKS=ON -DORBELINE_FUZZ=ON -DORBELINE_BENCH=ON
# Tests write real files (uploads, copies from the SMB server): a full disk shows here first.
df -h "$root/build" | sed 's/^/disk: /'
# Every test runs once: a test that fails only sometimes is a fault to mend, not to rerun.
# One program more than cores: the playback and window programs wait on real time (media at its
# pace, servers, displays), and two of them kept two cores only 70 % busy.
mkdir -p "$root/build/asan/test-skips"
stage "test asan" alone skips_checked asan "$root/build/asan" env ORBELINE_TEST_SKIPS="$root/build/asan/test-skips" \
  ctest --test-dir "$root/build/asan" --output-on-failure -j"$((jobs + 1))" --timeout 900

# The threaded tests once more under ThreadSanitizer, in a small build of only those programs.
# Death tests fork a multi-threaded process, which TSan cannot follow; ASan covers them.
stage "build tsan" "$root/scripts/build.sh" "$root/build/tsan" -DORBELINE_TSAN=ON -DORBELINE_TESTS=ON -DORBELINE_TEST_HOOKS=ON \
  --target orbeline_tsan_tests

# The programs are independent: $jobs of them run side by side, each one's output kept apart
# and shown when it fails.
tsan_tests() {
  local logs program name status pid failed=() times="$root/build/tsan/test-times.txt"
  local -A running=() started=()  # pid -> program, start time
  logs=$(mktemp -d)
  : >"$times"
  mkdir -p "$root/build/tsan/test-skips"
  tsan_result() {
    name=$(basename "$1")
    echo "$name 1 $(awk -v a="$3" -v b="$(stage_clock)" 'BEGIN { printf "%.1f", b - a }')" >>"$times"
    if (($2 == 0)); then
      echo "tsan: $name: $(grep -m1 -E '^\[  PASSED  \]' "$logs/$name.log" || echo passed)"
    else
      cat "$logs/$name.log"
      echo "tsan: $name FAILED (exit $2)"
      failed+=("$name")
    fi
  }
  while read -r program; do
    [[ -n "$program" ]] || continue
    while ((${#running[@]} >= jobs)); do
      status=0
      wait -n -p pid "${!running[@]}" || status=$?
      tsan_result "${running[$pid]}" "$status" "${started[$pid]}"
      unset "running[$pid]" "started[$pid]"
    done
    # Each suppressed report would otherwise add its address to a list the runtime searches
    # linearly under one lock: the system player's buffers, copied between GStreamer's threads,
    # made a hundred thousand of them and slowed its streaming threads to a crawl.
    # Standard input stays with the list being read: a program (or the ffmpeg it runs) must not eat it.
    # The sanitizer splits its options at spaces: the file's path is quoted, as the checkout's may
    # hold one.
    TSAN_OPTIONS="halt_on_error=1 suppress_equal_addresses=0 suppressions='$root/scripts/tsan-suppressions.txt'" \
      QT_QPA_PLATFORM=offscreen ORBELINE_TEST_SKIPS="$root/build/tsan/test-skips" \
      "$program" --gtest_brief=1 --gtest_filter=-*DeathTest* </dev/null >"$logs/$(basename "$program").log" 2>&1 &
    running[$!]=$program
    started[$!]=$(stage_clock)
  done <"$root/build/tsan/tsan-tests.txt"
  while ((${#running[@]})); do
    status=0
    wait -n -p pid "${!running[@]}" || status=$?
    tsan_result "${running[$pid]}" "$status" "${started[$pid]}"
    unset "running[$pid]" "started[$pid]"
  done
  rm -rf "$logs"
  ((${#failed[@]} == 0)) || { echo "tsan: FAILED: ${failed[*]}"; return 1; }
}
stage "test tsan" alone skips_checked tsan "$root/build/tsan" tsan_tests

# fuzz.sh times its own stage: the runs of the targets built above, 10 s each after their seed
# corpus (a fixed seed, so a run is repeatable); longer runs are fuzz.sh's own job.
"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-10}"
