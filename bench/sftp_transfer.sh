#!/bin/sh
# SFTP against one OpenSSH sshd on 127.0.0.1, data on tmpfs: a 1 GiB download and upload
# through the back end's transfer code (build/sftp_bench) against `sftp -b` at its defaults
# and at `-B 261120 -R 64`, and against `curl sftp://`; the listing of a 20,000-file folder
# against `sftp -b` running `ls -la`. Process start, connection and key login included on
# every side. Usage: bench/sftp_transfer.sh [BUILD_DIR [OTHER_BUILD_DIR]]
#   OTHER_BUILD_DIR: a second build measured in the same hyperfine runs (before/after).
#   BENCH_DIR picks the scratch folder (tmpfs); RUNS the runs per command (5);
#   CIPHER an ssh cipher for every side (the default: each side's own first choice);
#   PARTS a subset of "get put list"; SIZE_MIB the size of the transferred file (1024).
set -eu
BUILD=${1:-build}
B=$(cd "$BUILD" && pwd)/sftp_bench
B2=
[ $# -ge 2 ] && B2=$(cd "$2" && pwd)/sftp_bench
W=${BENCH_DIR:-/dev/shm/qv-bench-sftp}
RUNS=${RUNS:-5}
PARTS=${PARTS:-get put list}
rm -rf "$W"
mkdir -p "$W/home/.ssh" "$W/cfg" "$W/srv/many" "$W/local" /run/sshd
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$W/host_ed25519" </dev/null
ssh-keygen -q -t ed25519 -N '' -f "$W/home/.ssh/id_ed25519" </dev/null
cp "$W/home/.ssh/id_ed25519.pub" "$W/authorized_keys"
{
  echo "ListenAddress 127.0.0.1"; echo "Port $PORT"; echo "HostKey $W/host_ed25519"; echo "PidFile none"
  echo "AuthorizedKeysFile $W/authorized_keys"; echo "StrictModes no"; echo "UsePAM no"
  echo "PermitRootLogin yes"; echo "PasswordAuthentication no"; echo "Subsystem sftp internal-sftp"
  [ -n "${CIPHER:-}" ] && echo "Ciphers $CIPHER"
} >"$W/sshd_config"
/usr/sbin/sshd -D -e -o LogLevel=VERBOSE -f "$W/sshd_config" 2>"$W/sshd.log" &
SSHD=$!
trap 'kill $SSHD 2>/dev/null; rm -rf "$W"' EXIT
for i in $(seq 100); do grep -q "Server listening" "$W/sshd.log" && break; sleep 0.05; done

/usr/bin/python3 - "$W/srv/many" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(20000):
    with open(os.path.join(d, "file-%05d.txt" % i), "wb") as f:
        f.write(b"x" * (i % 100))
PY
head -c $(( ${SIZE_MIB:-1024} * 1048576 )) /dev/urandom >"$W/srv/big.bin"
cp "$W/srv/big.bin" "$W/local/up.bin"

USER_NAME=$(id -un)
# No session bus: no saved password is looked for.
export HOME="$W/home" XDG_CONFIG_HOME="$W/cfg" DBUS_SESSION_BUS_ADDRESS="unix:path=$W/no-bus"
FP=$(ssh-keygen -lf "$W/host_ed25519.pub" | cut -d' ' -f2)
QV_BENCH_TRUST=$FP "$B" list "$PORT" "$USER_NAME" "$W/srv" >/dev/null
ssh-keyscan -p "$PORT" -t ed25519 127.0.0.1 2>/dev/null >"$W/home/.ssh/known_hosts"
SSHOPT="-i $W/home/.ssh/id_ed25519 -o UserKnownHostsFile=$W/home/.ssh/known_hosts -o BatchMode=yes"
[ -n "${CIPHER:-}" ] && SSHOPT="$SSHOPT -c $CIPHER"
SFTP="sftp -q $SSHOPT -P $PORT"
FAST="-B 261120 -R 64"
DEST="$USER_NAME@127.0.0.1"
CURL="curl -s --key $W/home/.ssh/id_ed25519 --pubkey $W/home/.ssh/id_ed25519.pub -u $USER_NAME:"
printf 'get %s %s\n' "$W/srv/big.bin" "$W/local/sftp.bin" >"$W/get.batch"
printf 'put %s %s\n' "$W/local/up.bin" "$W/srv/up-sftp.bin" >"$W/put.batch"
printf 'ls -la %s\n' "$W/srv/many" >"$W/ls.batch"
$SFTP -b "$W/ls.batch" "$DEST" >/dev/null

for part in $PARTS; do
  case $part in
  get)
    set -- -n remote_download "$B get $PORT $USER_NAME $W/srv/big.bin $W/local/got.bin"
    [ -n "$B2" ] && set -- "$@" -n "remote_download (other build)" "$B2 get $PORT $USER_NAME $W/srv/big.bin $W/local/got2.bin"
    hyperfine -N --warmup 1 --runs "$RUNS" "$@" \
      -n "sftp -b get" "$SFTP -b $W/get.batch $DEST" \
      -n "sftp $FAST -b get" "$SFTP $FAST -b $W/get.batch $DEST" \
      -n "curl sftp:// get" "$CURL -o $W/local/curl.bin sftp://127.0.0.1:$PORT$W/srv/big.bin"
    cmp "$W/local/got.bin" "$W/srv/big.bin"
    [ -n "$B2" ] && cmp "$W/local/got2.bin" "$W/srv/big.bin"
    cmp "$W/local/curl.bin" "$W/srv/big.bin"
    rm -f "$W/local/got.bin" "$W/local/got2.bin" "$W/local/curl.bin" "$W/local/sftp.bin"
    ;;
  put)
    set -- -n remote_upload "$B put $PORT $USER_NAME $W/srv/up-qv.bin $W/local/up.bin"
    [ -n "$B2" ] && set -- "$@" -n "remote_upload (other build)" "$B2 put $PORT $USER_NAME $W/srv/up-qv2.bin $W/local/up.bin"
    hyperfine -N --warmup 1 --runs "$RUNS" "$@" \
      -n "sftp -b put" "$SFTP -b $W/put.batch $DEST" \
      -n "sftp $FAST -b put" "$SFTP $FAST -b $W/put.batch $DEST" \
      -n "curl sftp:// put" "$CURL -T $W/local/up.bin sftp://127.0.0.1:$PORT$W/srv/up-curl.bin"
    cmp "$W/srv/up-qv.bin" "$W/local/up.bin"
    [ -n "$B2" ] && cmp "$W/srv/up-qv2.bin" "$W/local/up.bin"
    cmp "$W/srv/up-curl.bin" "$W/local/up.bin"
    rm -f "$W/srv/up-"*
    ;;
  list)
    "$B" list "$PORT" "$USER_NAME" "$W/srv/many" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)), "entries")'
    set -- -n remote_list "$B list $PORT $USER_NAME $W/srv/many"
    [ -n "$B2" ] && set -- "$@" -n "remote_list (other build)" "$B2 list $PORT $USER_NAME $W/srv/many"
    hyperfine -N --warmup 2 --runs $((RUNS * 2)) --output=pipe "$@" \
      -n "sftp -b ls -la" "$SFTP -b $W/ls.batch $DEST"
    ;;
  esac
done
