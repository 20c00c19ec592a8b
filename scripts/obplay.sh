#!/usr/bin/env bash
# Plays one channel address through the built-in engine.
#   scripts/obplay.sh URL                      a window with picture and sound
#   scripts/obplay.sh --headless --seconds N --frames FILE --pcm FILE URL
#                                              capture sinks at the clock's pace: one line per
#                                              presented picture "<pts> <md5 of yuv420p planes>",
#                                              the S16LE PCM that reached the sink
#   --raw FILE                                 each presented picture as raw yuv420p, in the
#                                              order of --frames
# Events are printed one per line. Exit status 0 when the input ended after all its media was
# presented, 1 on any other error event. Builds what is missing first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Its own optimised build with the test programs: run-app.sh's build/release has none.
build=${OBPLAY_BUILD:-${OBTOOLS_BUILD:-$root/build/tools}}
if ! grep -qs "ORBELINE_TESTS:BOOL=ON" "$build/CMakeCache.txt"; then
  "$root/scripts/setup.sh" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELINE_TESTS=ON >/dev/null
fi
cmake --build "$build" --target obplay -j"$(nproc)" >&2
exec "$build/tests/OrbelineMac/obplay" "$@"
