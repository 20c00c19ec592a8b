#!/usr/bin/env bash
# The test cases a run skipped, and why, from the notes its test programs left in each build
# tree's test-skips folder (tests/guard/SkipNotes.cpp; test.sh empties the folders at its start and
# points ORBELINE_TEST_SKIPS at one for each test stage).
#   skipped.sh <build tree>...          lists them; a tree whose tests did not run this time has no
#                                       folder and is left out.
#   skipped.sh --check <stage> <tree>   fails, naming each, when a case skipped for a reason that
#                                       tests/expected-skips.txt does not list for the stage.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Every note of a tree, one per line: program, case, reason (tab-separated), each once.
notes() {
  local files=("$1"/test-skips/*.txt)
  [[ -e "${files[0]}" ]] || return 0
  sort -u "${files[@]}"
}

if [[ "${1:-}" == "--check" ]]; then
  stage=$2 tree=$3
  expected=()  # "stages|program|case|reason", each field a shell pattern
  while IFS= read -r line; do
    [[ -z "${line//[[:space:]]/}" || "$line" == \#* ]] && continue
    expected+=("$line")
  done <"$root/tests/expected-skips.txt"
  trim() { local text=$1; text=${text#"${text%%[![:space:]]*}"}; printf '%s' "${text%"${text##*[![:space:]]}"}"; }
  unexpected=0
  while IFS=$'\t' read -r program name reason; do
    [[ -n "$program" ]] || continue
    listed=0
    for entry in "${expected[@]}"; do
      IFS='|' read -r stages want_program want_name want_reason <<<"$entry"
      [[ " $(trim "$stages") " == *" $stage "* ]] || continue
      # Unquoted right-hand sides: the file's fields are patterns.
      # shellcheck disable=SC2053
      if [[ "$program" == $(trim "$want_program") && "$name" == $(trim "$want_name") &&
            "$reason" == $(trim "$want_reason") ]]; then
        listed=1
        break
      fi
    done
    if ((!listed)); then
      ((unexpected == 0)) && echo "== unexpected skips, $stage (not in tests/expected-skips.txt; setup installed every peer):"
      echo "   $program $name: $reason"
      unexpected=$((unexpected + 1))
    fi
  done < <(notes "$tree")
  if ((unexpected)); then
    echo "skips: FAILED: $unexpected case(s) of the $stage stage skipped for a reason not expected there"
    exit 1
  fi
  exit 0
fi

for tree in "$@"; do
  [[ -d "$tree/test-skips" ]] || continue
  notes "$tree" | awk -F'\t' -v tree="$(basename "$tree")" '
    { lines[NR] = sprintf("   %s %s: %s", $1, $2, $3) }
    END {
      printf "== skipped test cases, %s: %s\n", tree, NR ? NR : "none"
      for (i = 1; i <= NR; i++) print lines[i]
    }'
done
exit 0
