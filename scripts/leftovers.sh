# Nothing a test stage started may outlive it. Sourced by test.sh: every process the run starts
# inherits ORBELINE_TEST_RUN, a mark of this run alone, and each test program's reaper ends what
# its program left and notes it in ORBELINE_TEST_LEFTOVERS. `alone STAGE COMMAND...` runs a test
# stage, lets the reapers finish, then fails the stage if anything of it still runs: a process
# with the mark, or (for a peer that rewrote its environment block, as nginx does) one running
# from this tree's build folders, started since the run began, that is not the script's own.
ORBELINE_TEST_RUN="$$.$(date +%s%N)"
ORBELINE_TEST_LEFTOVERS=$(mktemp)
export ORBELINE_TEST_RUN ORBELINE_TEST_LEFTOVERS
leftovers_build="$root/build/"
# Processes of the run that are not this script or its children (a check's own pipeline).
leftovers_list() {
  python3 - "$$" "$ORBELINE_TEST_RUN" "$leftovers_build" <<'PY'
import os, sys
script, run, build = int(sys.argv[1]), sys.argv[2], sys.argv[3]
mark = ("ORBELINE_TEST_RUN=" + run).encode()

def read(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return b""

def stat(pid):  # (parent, start ticks), read after the command name's last ')'
    fields = read(pid, "stat").rpartition(b")")[2].split()
    return (int(fields[1]), int(fields[19])) if len(fields) > 19 else None

pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
stats = {pid: s for pid in pids if (s := stat(pid))}
since = stats.get(script, (0, 0))[1]
ours, changed = {script}, True
while changed:
    changed = False
    for pid, (parent, _) in stats.items():
        if parent in ours and pid not in ours:
            ours.add(pid)
            changed = True
for pid, (_, started) in stats.items():
    if pid in ours:
        continue
    if mark in read(pid, "environ").split(b"\0"):
        print(pid)
        continue
    if started < since:
        continue
    places = []
    for link in ("exe", "cwd"):
        try:
            places.append(os.readlink(f"/proc/{pid}/{link}"))
        except OSError:
            pass
    places.append(read(pid, "cmdline").replace(b"\0", b" ").decode(errors="replace"))
    if any(build in place for place in places):
        print(pid)
PY
}

# Runs a test stage's command; the stage fails when the command fails or something it started
# is still running once the reapers had their time (theirs take at most three seconds).
alone() {
  local status=0 left=() pid
  "$@" || status=$?
  local until=$((SECONDS + 10))
  while :; do
    mapfile -t left < <(leftovers_list)
    ((${#left[@]} == 0 || SECONDS >= until)) && break
    sleep 0.5
  done
  if [[ -s "$ORBELINE_TEST_LEFTOVERS" ]]; then
    echo "leftovers: ended by the test programs' reapers after their programs ended:"
    sed 's/^/  /' "$ORBELINE_TEST_LEFTOVERS"
    : >"$ORBELINE_TEST_LEFTOVERS"
  fi
  if ((${#left[@]})); then
    echo "leftovers: FAILED: still running after the stage:"
    for pid in "${left[@]}"; do
      echo "  $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-200)"
    done
    kill -TERM "${left[@]}" 2>/dev/null || true
    sleep 2
    kill -KILL "${left[@]}" 2>/dev/null || true
    status=1
  fi
  return "$status"
}
