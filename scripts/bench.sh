#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DORBELINE_TESTS=OFF -DORBELINE_BENCH=ON
for b in "$root"/build/release/bench/*_bench; do
  [[ -x "$b" ]] && "$b" "$@"
done
