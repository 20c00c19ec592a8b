#!/usr/bin/env bash
# The test cases a run skipped, and why, from the notes its test programs left in each build
# tree's test-skips folder (tests/guard/SkipNotes.cpp; test.sh empties the folders at its start and
# points ORBELINE_TEST_SKIPS at one for each test stage). Usage: skipped.sh <build tree>...
# A tree whose tests did not run this time has no folder and is left out.
set -uo pipefail
for tree in "$@"; do
  [[ -d "$tree/test-skips" ]] || continue
  # Each line: program, case, reason (tab-separated).
  cat "$tree"/test-skips/*.txt 2>/dev/null | sort -u | awk -F'\t' -v tree="$(basename "$tree")" '
    { lines[NR] = sprintf("   %s %s: %s", $1, $2, $3) }
    END {
      printf "== skipped test cases, %s: %s\n", tree, NR ? NR : "none"
      for (i = 1; i <= NR; i++) print lines[i]
    }'
done
