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
  # the same for the programs it runs itself (test-times.txt). Each ctest entry is one case or
  # one shard: ctest's own listing names the program each runs, and the seconds add up by program.
  costs="$tree/Testing/Temporary/CTestCostData.txt"
  [[ -f "$costs" ]] || costs="$tree/test-times.txt"
  [[ -f "$costs" ]] || continue
  listing=$(mktemp)
  ctest --test-dir "$tree" --show-only=json-v1 >"$listing" 2>/dev/null || echo '{}' >"$listing"
  python3 - "$costs" "$listing" "$count" "$(basename "$tree")" <<'PY'
import json, os, re, sys
costs, listing, count, tree = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
try:
    tests = json.load(open(listing)).get("tests", [])
except ValueError:
    tests = []
program = {t["name"]: os.path.basename(t["command"][0]) for t in tests if t.get("command")}
seconds, entries = {}, {}
for line in open(costs):
    if line.startswith("---"):
        break
    fields = line.rsplit(None, 2)
    if len(fields) != 3:
        continue
    name = program.get(fields[0]) or re.sub(r"/[0-9]+$", "", fields[0])  # a shard of a whole program
    seconds[name] = seconds.get(name, 0.0) + float(fields[2])
    entries[name] = entries.get(name, 0) + 1
print(f"== slowest test programs, {tree} (seconds summed over their ctest entries)")
for name in sorted(seconds, key=seconds.get, reverse=True)[:count]:
    print(f"{seconds[name]:8.1f}s  {name}" + (f" ({entries[name]} entries)" if entries[name] > 1 else ""))
PY
  rm -f "$listing"
done
