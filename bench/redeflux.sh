#!/usr/bin/env bash
# Builds and runs the redeflux benchmark (reader, writer and estimation against zlib).
# Usage: bench/redeflux.sh [BUILD_DIR] [MB]
set -euo pipefail
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cmake --build "$build" --target redeflux_bench -j4 >/dev/null
exec "$build/redeflux_bench" "${2:-100}"
