#!/usr/bin/env bash
# Where a run of the test command spent its time: the slowest compile units of each build tree
# (from ninja's log of the last build of each output) and the slowest test programs (from ctest's
# timings, shards of one program added up). Usage: slowest.sh <count> <build tree>...
# A tree that was not built, or whose tests did not run, is left out.
set -uo pipefail
count=$1; shift
for tree in "$@"; do
  [[ -f "$tree/.ninja_log" ]] || continue
  # .ninja_log v5: start end mtime output hash, times in milliseconds; a rebuilt output is logged
  # again, and its last line holds.
  awk -v tree="$(basename "$tree")" '
    !/^#/ { span[$4] = ($2 - $1) / 1000 }
    END {
      for (o in span) {
        total += span[o]
        if (o ~ /\.o$/) compile += span[o]
      }
      printf "%s: %d steps, %.1f CPU-min, %.1f of them compiling\n", tree, length(span), total / 60, compile / 60
      for (o in span) if (o ~ /\.o$/) printf "%8.1fs  %s\n", span[o], o
    }' "$tree/.ninja_log" | { read -r head; echo "== slowest compile units, $head"; sort -rn | head -n "$count"; }
done
for tree in "$@"; do
  # ctest's lines "name runs seconds" up to "---", then the names of failed tests; test.sh writes
  # the same for the programs it runs itself (test-times.txt).
  costs="$tree/Testing/Temporary/CTestCostData.txt"
  [[ -f "$costs" ]] || costs="$tree/test-times.txt"
  [[ -f "$costs" ]] || continue
  awk '/^---/ { exit } { name = $1; sub(/\/[0-9]+$/, "", name); t[name] += $3; n[name]++ }
       END { for (p in t) printf "%8.1fs  %s%s\n", t[p], p, n[p] > 1 ? " (" n[p] " shards)" : "" }' "$costs" |
    { echo "== slowest test programs, $(basename "$tree") (seconds summed over shards)"; sort -rn | head -n "$count"; }
done
