#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each over its corpus.
# Usage: fuzz.sh [seconds per target]
# The seed is fixed (FUZZ_SEED, default 1) and the runs counted (FUZZ_RUNS), so a run is repeatable:
# a slower machine only stops earlier on the same sequence of inputs. FUZZ_SEED=0 picks a random seed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
runs=${FUZZ_RUNS:-300000}
seed=${FUZZ_SEED:-1}
ls "$root"/fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "fuzz: no targets"; exit 0; }

CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build/fuzz" \
  -DORBELINE_TESTS=OFF -DORBELINE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined"

for src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$root/fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  seeds=()
  [[ -d "$corpus" ]] && seeds=("$corpus")
  echo "fuzz: $name, seed $seed, up to $runs runs or ${seconds}s"
  "$root/build/fuzz/fuzz/$name" -seed="$seed" -runs="$runs" -max_total_time="$seconds" \
    -rss_limit_mb=4096 -print_final_stats=1 "$work" "${seeds[@]}" >"$work.log" 2>&1 \
    || { tail -50 "$work.log"; echo "fuzz: $name FAILED"; exit 1; }
  grep -m1 '^stat::number_of_executed_units' "$work.log" || true
  rm -rf "$work" "$work.log"
done
echo "fuzz: all targets ran clean"
