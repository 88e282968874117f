#!/usr/bin/env bash
# Builds and runs the sound codec benchmark (size and single-thread speed per effort).
# Usage: bench/vac.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cmake --build "$build" --target vac_bench -j3 >/dev/null
exec "$build/vac_bench"
