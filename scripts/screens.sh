#!/usr/bin/env bash
# Writes a picture of each main view, in the light and the dark palette, for a person to look at
# (the first run, the empty states, the panel's guide page and the player bar also in English):
#   scripts/screens.sh [DIR]         (default build/screens)
# It makes three channels with ffmpeg, a list with groups and logos and a guide from yesterday
# to tomorrow, serves them on 127.0.0.1, and runs the application's launch path on a private X
# server with a window manager, in a private home whose library it fills as a user would.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/screens}")
build=${OBTOOLS_BUILD:-$root/build/tools}
"$root/scripts/setup.sh" >&2
if ! grep -qs "ORBELINE_TESTS:BOOL=ON" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELINE_TESTS=ON >/dev/null
fi
cmake --build "$build" --target obscreens -j"$(nproc)" >&2

# The home's runtime folder holds the program's sockets, whose paths hold at most 107 bytes: the
# work folder is made in the temporary folder (TMPDIR when it is short, else /tmp), not in DIR.
tmp=${TMPDIR:-/tmp}
[[ "$tmp" == /* && ${#tmp} -le 40 && -d "$tmp" ]] || tmp=/tmp
work=$(mktemp -d "$tmp/orbeline-screens.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/home"/{config,data,cache,state,runtime}
chmod 700 "$work/home/runtime"

# Three channels, each a few seconds of a moving test picture with a tone, and their logos.
names=("Harbour News" "Summit Sport" "Lantern Films")
colours=("0x0369a1" "0x2e7d32" "0xb45309")
for i in 0 1 2; do
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=$((440 + 110 * i))" \
    -t 12 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -f mpegts "$work/www/ch$i.ts"
  ffmpeg -loglevel error -y -f lavfi -i "color=c=${colours[$i]}:size=128x128" -frames:v 1 "$work/www/logo$i.png"
done

# The server: the files above, and the list and guide once the port is known.
python3 - "$work/www" > "$work/port" <<'PY' &
import functools, http.server, os, sys, time
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        # Channels are live: their bytes go out at the pace they play (12 s a file), not at once.
        if not self.path.endswith(".ts"):
            return super().do_GET()
        path = os.path.join(sys.argv[1], os.path.basename(self.path))
        if not os.path.isfile(path):
            return self.send_error(404)
        data = open(path, "rb").read()
        rate = len(data) / 12.0
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.end_headers()
        start = time.monotonic()
        try:
            for at in range(0, len(data), 188 * 64):
                chunk = data[at:at + 188 * 64]
                self.wfile.write(chunk)
                ahead = (at + len(chunk)) / rate - (time.monotonic() - start)
                if ahead > 0.5:
                    time.sleep(ahead - 0.5)
        except (BrokenPipeError, ConnectionResetError):
            pass
handler = functools.partial(Quiet, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
base="http://127.0.0.1:$(head -1 "$work/port")"

{
  echo "#EXTM3U"
  groups=("News" "Sport" "Films")
  for i in 0 1 2; do
    echo "#EXTINF:-1 tvg-name=\"${names[$i]}\" tvg-logo=\"$base/logo$i.png\" group-title=\"${groups[$i]}\",${names[$i]}"
    echo "$base/ch$i.ts"
  done
} > "$work/www/list.m3u"

python3 - "$work/www/guide.xml" "${names[@]}" <<'PY'
import datetime, sys
path, names = sys.argv[1], sys.argv[2:]
start = datetime.datetime.now(datetime.timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0) - datetime.timedelta(days=1)
titles = ["Morning Report", "Midday Matters", "Evening Edition", "Late Review", "Night Desk", "Early Brief"]
out = ['<?xml version="1.0" encoding="UTF-8"?>', "<tv>"]
for name in names:
    out.append(f'<channel id="{name}"><display-name>{name}</display-name></channel>')
for c, name in enumerate(names):
    t = start
    n = 0
    while t < start + datetime.timedelta(days=3):
        length = datetime.timedelta(minutes=60 + 30 * ((n + c) % 3))
        fmt = lambda d: d.strftime("%Y%m%d%H%M%S +0000")
        out.append(f'<programme start="{fmt(t)}" stop="{fmt(t + length)}" channel="{name}"><title>{titles[(n + c) % len(titles)]}</title></programme>')
        t += length
        n += 1
out.append("</tv>")
open(path, "w").write("\n".join(out) + "\n")
PY

# A guide address whose answer is no guide, for the panel's note without a guide.
echo "this is no guide" > "$work/www/broken.xml"

# A private X server that picks its own display, and a window manager on it.
exec 3> >(cat > "$work/display")
# It never resets: a client that connects while the server resets for the last one that left
# may never be answered.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
display=":$(head -1 "$work/display")"
DISPLAY=$display openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

mkdir -p "$out"
env -u XDG_CURRENT_DESKTOP DISPLAY="$display" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 \
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
  XDG_CACHE_HOME="$work/home/cache" XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/home/runtime" \
  "$build/tests/OrbelineMac/obscreens" "$out" "$base/list.m3u" "$base/guide.xml"
echo "pictures in $out"
