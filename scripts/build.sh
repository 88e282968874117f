#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info). Pass extra CMake options through.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
# The page is built by the Node.js deps.sh chose; CMake records the one first on PATH.
source scripts/node.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja "$@" >/dev/null
fi
cmake --build build -j "$jobs"
