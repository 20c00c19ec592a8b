# Wall time of each stage of the test command, so every change can see what it costs.
# Sourced by test.sh and fuzz.sh. `stage NAME COMMAND...` runs one stage and prints its time;
# the outermost script prints every stage's time when it exits, passed or failed, with the
# stage that failed named as such. Nested scripts add their stages to the same list.

stage_clock() { date +%s.%N; }

stage_span() {  # seconds -> "12m05s"
  awk -v s="$1" 'BEGIN { s = int(s + 0.5); printf "%dm%02ds", s / 60, s % 60 }'
}

stage_report() {
  local status=$?
  if [[ -n "${stage_current:-}" ]]; then
    local span
    span=$(awk -v a="$stage_started" -v b="$(stage_clock)" 'BEGIN { print b - a }')
    printf '%s\t%s\tFAILED\n' "$stage_current" "$span" >>"$ORBELINE_STAGE_LOG"
  fi
  if [[ "${stage_owner:-}" == "$$" ]]; then
    # The owner may say more about where the time went (stage_details), before the table.
    if declare -F stage_details >/dev/null; then
      stage_details || true
    fi
    echo "== stage times (wall)"
    local name span result total=0
    while IFS=$'\t' read -r name span result; do
      printf '   %-24s %9s  %s\n' "$name" "$(stage_span "$span")" "$result"
      total=$(awk -v a="$total" -v b="$span" 'BEGIN { print a + b }')
    done <"$ORBELINE_STAGE_LOG"
    printf '   %-24s %9s\n' "total" "$(stage_span "$total")"
    rm -f "$ORBELINE_STAGE_LOG"
  fi
  return "$status"
}

# The first script to source this file owns the list and prints it at its exit.
if [[ -z "${ORBELINE_STAGE_LOG:-}" ]]; then
  ORBELINE_STAGE_LOG=$(mktemp)
  export ORBELINE_STAGE_LOG
  stage_owner=$$
fi
trap stage_report EXIT

# Runs one stage; under `set -e` a failing command ends the script and the report names the stage.
stage() {
  stage_current=$1
  shift
  echo "== stage: $stage_current"
  stage_started=$(stage_clock)
  "$@"
  local span
  span=$(awk -v a="$stage_started" -v b="$(stage_clock)" 'BEGIN { print b - a }')
  printf '%s\t%s\tok\n' "$stage_current" "$span" >>"$ORBELINE_STAGE_LOG"
  echo "== stage: $stage_current: $(stage_span "$span")"
  stage_current=
}
