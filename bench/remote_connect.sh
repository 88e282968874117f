#!/bin/sh
# remote_connect to a trusted server (key login, SFTP start, REALPATH of the home folder)
# through qvcall, against `sftp -b` running `pwd` on the same sshd; process start included.
# Usage: bench/remote_connect.sh [BUILD_DIR]      BENCH_DIR picks the scratch folder.
set -eu
BUILD=${1:-build}
QV=$(cd "$BUILD" && pwd)/qvcall
W=${BENCH_DIR:-${TMPDIR:-/tmp}/qv-bench-remote}
rm -rf "$W"
mkdir -p "$W/home/.ssh" "$W/cfg" /run/sshd
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$W/host_ed25519" </dev/null
ssh-keygen -q -t ed25519 -N '' -f "$W/home/.ssh/id_ed25519" </dev/null
cp "$W/home/.ssh/id_ed25519.pub" "$W/authorized_keys"
cat >"$W/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $PORT
HostKey $W/host_ed25519
PidFile none
AuthorizedKeysFile $W/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin yes
PasswordAuthentication no
Subsystem sftp internal-sftp
CONF
/usr/sbin/sshd -D -e -f "$W/sshd_config" 2>"$W/sshd.log" &
SSHD=$!
trap 'kill $SSHD 2>/dev/null; rm -rf "$W"' EXIT
for i in $(seq 100); do grep -q "Server listening" "$W/sshd.log" && break; sleep 0.05; done

USER_NAME=$(id -un)
# No session bus: the saved-password read of a call without a password fails at once.
export HOME="$W/home" XDG_CONFIG_HOME="$W/cfg" DBUS_SESSION_BUS_ADDRESS="unix:path=$W/no-bus"
SPEC="{\"proto\":\"sftp\",\"host\":\"127.0.0.1\",\"port\":$PORT,\"user\":\"$USER_NAME\",\"path\":\"\",\"keyFile\":null}"
FP=$(ssh-keygen -lf "$W/host_ed25519.pub" | cut -d' ' -f2)
"$QV" remote_connect "{\"spec\":$SPEC,\"password\":null,\"save\":false,\"trust\":\"$FP\"}"
ssh-keyscan -p "$PORT" -t ed25519 127.0.0.1 2>/dev/null >"$W/known_hosts"
printf 'pwd\n' >"$W/batch"
CALL="{\"spec\":$SPEC,\"password\":null,\"save\":false,\"trust\":null}"
sftp -q -b "$W/batch" -i "$W/home/.ssh/id_ed25519" -o UserKnownHostsFile="$W/known_hosts" -o BatchMode=yes \
  -P "$PORT" "$USER_NAME@127.0.0.1"
hyperfine -N --warmup 5 --runs 40 \
  -n remote_connect "$QV remote_connect '$CALL'" \
  -n "sftp -b pwd" "sftp -q -b $W/batch -i $W/home/.ssh/id_ed25519 -o UserKnownHostsFile=$W/known_hosts -o BatchMode=yes -P $PORT $USER_NAME@127.0.0.1"
