#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, page and end-to-end) under CTest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
bash scripts/build.sh
cd build
ctest -j "$(nproc)" --output-on-failure --timeout 900 "$@"
