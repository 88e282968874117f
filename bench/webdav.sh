#!/bin/sh
# WebDAV against Apache with mod_dav on 127.0.0.1, data on tmpfs: listing a 50,000-file
# folder (PROPFIND Depth 1) against rclone lsjson and curl fetching the same answer, and
# a 1 GiB download and upload against curl. Process start included on every side.
# Usage: bench/webdav.sh [BUILD_DIR]      BENCH_DIR picks the scratch folder (tmpfs).
set -eu
BUILD=${1:-build}
B=$(cd "$BUILD" && pwd)/webdav_bench
W=${BENCH_DIR:-/dev/shm/qv-bench-webdav}
rm -rf "$W"
mkdir -p "$W/root/many" "$W/lock" "$W/run" "$W/local"
chmod 755 "$W"
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
htpasswd -cb "$W/htpasswd" bench benchpw 2>/dev/null
M=/usr/lib/apache2/modules
{
  echo "ServerRoot $W"; echo "ServerName 127.0.0.1"; echo "Listen 127.0.0.1:$PORT"
  echo "PidFile $W/run/httpd.pid"; echo "DefaultRuntimeDir $W/run"; echo "ErrorLog $W/error.log"
  for m in mpm_event authz_core authn_core authn_file authz_user auth_basic dav dav_fs; do
    echo "LoadModule ${m}_module $M/mod_${m}.so"
  done
  [ "$(id -u)" = 0 ] && { echo "User www-data"; echo "Group www-data"; }
  echo "DavLockDB $W/lock/DavLock"; echo "DocumentRoot $W/root"
  echo "<Directory $W/root>"; echo "Dav On"; echo "AuthType Basic"; echo "AuthName qv"
  echo "AuthUserFile $W/htpasswd"; echo "Require valid-user"; echo "</Directory>"
} >"$W/httpd.conf"
/usr/bin/python3 - "$W/root/many" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(50000):
    with open(os.path.join(d, "file-%05d.txt" % i), "wb") as f:
        f.write(b"x" * (i % 100))
PY
head -c 1073741824 /dev/urandom >"$W/root/big.bin"
cp "$W/root/big.bin" "$W/local/up.bin"
[ "$(id -u)" = 0 ] && chown -R www-data:www-data "$W/root" "$W/lock" "$W/run"
/usr/sbin/apache2 -f "$W/httpd.conf" -DFOREGROUND &
HTTPD=$!
trap 'kill $HTTPD 2>/dev/null; wait $HTTPD 2>/dev/null; rm -rf "$W"' EXIT
for i in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.05; done
export NO_PROXY=127.0.0.1

printf '%s' '<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/><d:getcontentlength/><d:getlastmodified/></d:prop></d:propfind>' >"$W/propfind.xml"
OBSCURED=$(rclone obscure benchpw)
RCLONE="rclone --config /dev/null lsjson :webdav:/many --webdav-url http://127.0.0.1:$PORT --webdav-user bench --webdav-pass $OBSCURED"
"$B" list "$PORT" bench benchpw /many | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)), "entries")'
hyperfine -N --warmup 2 --runs 10 \
  -n remote_list "$B list $PORT bench benchpw /many" \
  -n "rclone lsjson" "$RCLONE" \
  -n "curl PROPFIND" "curl -s -u bench:benchpw -X PROPFIND -H Depth:1 -H Content-Type:application/xml --data-binary @$W/propfind.xml -o $W/propfind-answer.xml http://127.0.0.1:$PORT/many/"
echo "curl's answer: $(grep -o '<D:href>' "$W/propfind-answer.xml" | wc -l) hrefs"

hyperfine -N --warmup 1 --runs 5 \
  -n remote_download "$B get $PORT bench benchpw /big.bin $W/local/got.bin" \
  -n "curl -s -o" "curl -s -u bench:benchpw -o $W/local/curl.bin http://127.0.0.1:$PORT/big.bin"
cmp "$W/local/got.bin" "$W/root/big.bin"
rm -f "$W/local/got.bin" "$W/local/curl.bin"

hyperfine -N --warmup 1 --runs 5 \
  -n remote_upload "$B put $PORT bench benchpw /up-qv.bin $W/local/up.bin" \
  -n "curl -T" "curl -s -u bench:benchpw -T $W/local/up.bin http://127.0.0.1:$PORT/up-curl.bin"
cmp "$W/root/up-qv.bin" "$W/local/up.bin"
