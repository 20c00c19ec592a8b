#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DORBELINE_TESTS=OFF
if [[ -x "$root/build/release/OrbelineMac/Orbeline" ]]; then
  exec "$root/build/release/OrbelineMac/Orbeline" "$@"
fi
echo "The Orbeline program was not built (build/release/OrbelineMac/Orbeline)." >&2
exit 1
