#!/usr/bin/env bash
# Fuzzes each libFuzzer target over its corpus. Usage: fuzz.sh [seconds per target]
# The targets are built in the sanitizer test tree (build/asan, made by scripts/test.sh with
# ORBELINE_FUZZ=ON); FUZZ_TREE names another tree configured the same way, such as one with
# ORBELINE_TESTS=OFF that holds the targets alone. Targets older than their sources are rebuilt.
# The seed is fixed (FUZZ_SEED, default 1) and the runs counted (FUZZ_RUNS), so a run is repeatable:
# a slower machine only stops earlier on the same sequence of inputs. FUZZ_SEED=0 picks a random seed.
# The targets are independent and single-threaded, so FUZZ_JOBS of them (default: one per core)
# run side by side; each keeps its own seed, run count and time limit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/stages.sh"
seconds=${1:-20}
runs=${FUZZ_RUNS:-300000}
seed=${FUZZ_SEED:-1}
jobs=${FUZZ_JOBS:-$(nproc)}
ls "$root"/fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "fuzz: no targets"; exit 0; }

tree=${FUZZ_TREE:-$root/build/asan}
grep -qs '^ORBELINE_FUZZ:BOOL=ON' "$tree/CMakeCache.txt" || {
  echo "fuzz: $tree holds no fuzz targets; make it as scripts/test.sh makes build/asan"; exit 1; }
"$root/scripts/build.sh" "$tree" --target orbeline_fuzzers

logs=$(mktemp -d)
trap 'stage_report; rm -rf "$logs"' EXIT

# One target over a fresh work folder and its seed corpus; its output goes to $logs/<name>.log.
fuzz_one() {
  local name=$1 work corpus="$root/fuzz/corpus/${1%_fuzz}"
  work=$(mktemp -d -p "$logs")
  local seeds=() status=0
  [[ -d "$corpus" ]] && seeds=("$corpus")
  "$tree/fuzz/$name" -seed="$seed" -runs="$runs" -max_total_time="$seconds" \
    -rss_limit_mb=4096 -print_final_stats=1 "$work" "${seeds[@]}" >"$logs/$name.log" 2>&1 || status=$?
  rm -rf "$work"
  return "$status"
}

# Says how a finished target went; a failed one shows the end of its log.
fuzz_result() {
  local name=$1 status=$2
  if ((status == 0)); then
    echo "fuzz: $name: $(grep -m1 '^stat::number_of_executed_units' "$logs/$name.log" || echo 'no stats')"
  else
    tail -50 "$logs/$name.log"
    echo "fuzz: $name FAILED (exit $status)"
    failed+=("$name")
  fi
}

fuzz_all() {
  echo "fuzz: seed $seed, up to $runs runs or ${seconds}s per target, $jobs at a time"
  local -A running=()  # pid -> target
  local src name pid status
  failed=()
  for src in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    while ((${#running[@]} >= jobs)); do
      status=0
      wait -n -p pid "${!running[@]}" || status=$?
      fuzz_result "${running[$pid]}" "$status"
      unset "running[$pid]"
    done
    fuzz_one "$name" &
    running[$!]=$name
  done
  while ((${#running[@]})); do
    status=0
    wait -n -p pid "${!running[@]}" || status=$?
    fuzz_result "${running[$pid]}" "$status"
    unset "running[$pid]"
  done
  if ((${#failed[@]})); then
    echo "fuzz: FAILED: ${failed[*]}"
    return 1
  fi
  echo "fuzz: all targets ran clean"
}

stage "fuzz" fuzz_all
