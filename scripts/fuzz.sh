#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds over its corpus.
# Usage: fuzz.sh [seconds per target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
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
  echo "fuzz: $name for ${seconds}s"
  "$root/build/fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 \
    "$work" "${seeds[@]}" >"$work.log" 2>&1 || { tail -50 "$work.log"; echo "fuzz: $name FAILED"; exit 1; }
  rm -rf "$work" "$work.log"
done
echo "fuzz: all targets ran clean"
