#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
bash scripts/build.sh
exec ./build/quorvantile "$@"
