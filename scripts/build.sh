#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info). Pass extra CMake options through.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja "$@" >/dev/null
fi
cmake --build build -j "$jobs"
