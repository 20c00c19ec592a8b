#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh <dir> [cmake options...] [--target <name>...]
# Without --target it builds everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=() targets=()
while (($#)); do
  if [[ "$1" == "--target" ]]; then
    targets+=(--target "$2"); shift 2
  else
    options+=("$1"); shift
  fi
done
# A compiler cache in the user's cache folder: a second build of the same sources, in this tree or
# another clone of it, compiles only what changed. Paths below the tree are hashed relative to it
# and the build folder is left out of the hash, so clones share entries. ORBELINE_CCACHE=0 builds
# without it (the cold figure of the test command is measured that way).
launcher=()
if [[ "${ORBELINE_CCACHE:-1}" != 0 ]] && command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  # Files that read a precompiled header are cached too: ccache hashes the header itself, and
  # takes the one made moments earlier in the same build.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
# A tree made by another compiler than the one named in the options is configured afresh: on a
# change of compiler CMake empties the cache itself and drops the other options given.
fresh=()
for option in "${options[@]}"; do
  if [[ "$option" == -DCMAKE_CXX_COMPILER=* && -f "$dir/CMakeCache.txt" ]]; then
    wanted=$(command -v "${option#*=}" || echo "${option#*=}")
    grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$wanted" "$dir/CMakeCache.txt" || fresh=(--fresh)
  fi
done
cmake "${fresh[@]}" -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "${options[@]}" >/dev/null
# ORBELINE_JOBS caps the parallel jobs on a machine shared with other work.
cmake --build "$dir" -j"${ORBELINE_JOBS:-$(nproc)}" "${targets[@]}"
