#!/bin/sh
# Desktop integration against its peers: sys_open with a launcher that exits at once against
# posix_spawn + waitpid of it, and the update check on a loopback HTTPS server against
# `curl --cacert`. Median of 50 each, all in one run of build/desktop_bench.
# Usage: bench/desktop.sh [BUILD_DIR] [N]
set -eu
BUILD=${1:-build}
N=${2:-50}
top=$(cd "$(dirname "$0")/.." && pwd)
W=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-desktop.XXXXXX")
srv=""
trap '[ -n "$srv" ] && kill "$srv"; rm -rf "$W"' EXIT
mkdir "$W/bin"
printf '#!/bin/sh\nexit 0\n' > "$W/bin/xdg-open"
chmod 755 "$W/bin/xdg-open"
: > "$W/target.txt"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/key.pem" -out "$W/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
/usr/bin/python3 "$top/desktop/testdata/update_server.py" "$W/cert.pem" "$W/key.pem" > "$W/port" &
srv=$!
while [ ! -s "$W/port" ]; do sleep 0.05; done
port=$(cat "$W/port")
env -u ALL_PROXY -u all_proxy -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy \
  "$BUILD/desktop_bench" "$W/bin" "$W/target.txt" "https://127.0.0.1:$port/newer" "$W/cert.pem" "$N"
