#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DORBELINE_TESTS=OFF
if [[ -x "$root/build/release/OrbelineMac/Orbeline" ]]; then
  exec "$root/build/release/OrbelineMac/Orbeline" "$@"
fi
echo "The media core is built (build/release/core); the Orbeline application is not there yet."
