#!/usr/bin/env bash
# Prints one table of the core against the programs a user would otherwise run, from an
# optimised build: medians of interleaved whole-process runs (bench/tools/fair_table.cpp).
#   scripts/bench.sh [ROUNDS] [ROW...]   rows: ts m3u xmltv hls smb png (all by default), 5 rounds
#   scripts/bench.sh --micro [ARGS...]   the table, then every micro benchmark program
#   scripts/bench.sh --playback [ROUNDS]  the engine through obplay: CPU per stream against
#                                         ffmpeg, memory with the clock stopped, time to first frame,
#                                         multicast with and without fast channel change, HLS and
#                                         DASH (first frame, playlist requests, CPU, CENC, the wait
#                                         of playbackInfo())
#   scripts/bench.sh --previews [ROUNDS]  60 live channels' preview grabs against ffmpeg -frames:v 1,
#                                         at concurrency 2 and 6 (3 rounds by default)
#   scripts/bench.sh --system-player [ROUNDS]  the system player against gst-launch-1.0 playbin
#                                         on the same HLS: time to playing and CPU (5 rounds)
#   scripts/bench.sh --zap [ZAPS]         the player's zap time with and without prewarm (50 each)
#   scripts/bench.sh --stalls [ZAPS]      the player's longest main-thread gap: zapping with the held
#                                         picture on (100 zaps), catch-up seeks, system-player stops
#   scripts/bench.sh --watch [ROW...] [--zaps N] [--seconds S] [--cpu-seconds S] [--rounds R]
#                                         the watch screen in the main window on Xvfb: arrow-key
#                                         zap against ffmpeg -frames:v 1 (50 zaps), main-thread
#                                         waits per panel page (60 s each), CPU against ffplay
#                                         with ffmpeg -benchmark's decode as the floor (3 x 30 s);
#                                         rows: zap stalls cpu (all by default); time it on
#                                         spare cores, e.g. taskset -c 0,1 scripts/bench.sh --watch
# Inputs are made once under build/release/bench/work (about 3 GB) and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
micro=0
if [[ ${1:-} == --micro ]]; then
  micro=1
  shift
fi
"$root/scripts/setup.sh"
if [[ ${1:-} == --playback ]]; then
  # obplay lives with the tests: an optimised build of only it.
  dir=$root/build/release-play
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELINE_TESTS=ON >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target obplay
  python3 "$root/bench/playback_bench.py" "$dir/tests/OrbelineMac/obplay" all "${2:-5}"
  python3 "$root/bench/ttff_bench.py" "$dir/tests/OrbelineMac/obplay" 50
  python3 "$root/bench/stream_ttff_bench.py" "$dir/tests/OrbelineMac/obplay" 30
  # Multicast in a private network namespace: fast channel change against a plain join, and a
  # 100 Mbit/s feed.
  python3 "$root/bench/multicast_bench.py" "$dir/tests/OrbelineMac/obplay" all 30
  # HLS and DASH on nginx, live streams written by a looping ffmpeg -re.
  python3 "$root/bench/adaptive_bench.py" "$dir/tests/OrbelineMac/obplay" all 30 "${2:-5}"
  exit 0
fi
dir=$root/build/release
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELINE_TESTS=OFF -DORBELINE_BENCH=ON >/dev/null
if [[ ${1:-} == --previews ]]; then
  cmake --build "$dir" -j"$(nproc)" --target previews_grab_bench
  "$dir/bench/previews_grab_bench" "${2:-3}"
  exit 0
fi
if [[ ${1:-} == --system-player ]]; then
  cmake --build "$dir" -j"$(nproc)" --target system_player_bench
  "$dir/bench/system_player_bench" "${2:-5}"
  exit 0
fi
if [[ ${1:-} == --watch ]]; then
  cmake --build "$dir" -j"$(nproc)" --target watch_bench
  shift
  "$dir/bench/watch_bench" "$@"
  exit 0
fi
if [[ ${1:-} == --zap ]]; then
  cmake --build "$dir" -j"$(nproc)" --target player_zap_bench
  "$dir/bench/player_zap_bench" "${2:-50}"
  exit 0
fi
if [[ ${1:-} == --stalls ]]; then
  cmake --build "$dir" -j"$(nproc)" --target player_stall_bench
  "$dir/bench/player_stall_bench" "${2:-100}"
  exit 0
fi
if (( micro )); then
  cmake --build "$dir" -j"$(nproc)"
else
  cmake --build "$dir" -j"$(nproc)" --target fair_table orbeline_work
fi
"$dir/bench/fair_table" "$dir/bench/work" "$@"
if (( micro )); then
  for b in "$dir"/bench/*_bench; do
    [[ -x "$b" ]] && "$b"
  done
fi
