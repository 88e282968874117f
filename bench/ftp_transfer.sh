#!/bin/bash
# remote_download and remote_upload of one 1 GiB file through qvcall on a vsftpd session
# on 127.0.0.1 (data on tmpfs), against curl over FTP and over FTPS (TLS 1.2 for curl's
# uploads: its TLS 1.3 uploads are reset by vsftpd). Connect and process start included
# on both sides.
# Usage: bench/ftp_transfer.sh [BUILD_DIR [paired-upload [OTHER_QVCALL] | paired-download]]
#   BENCH_DIR picks the scratch folder (tmpfs). paired-upload: instead of hyperfine, the plain
#   upload in turns with curl -T through bench/paired_runs.py (an empty file, whose time is
#   process start, login and the commands around the data, then the 1 GiB file, then the 1 GiB
#   file over FTPS), and with
#   OTHER_QVCALL, that build against BUILD_DIR's. paired-download: the 1 GiB download over FTPS and
#   over FTP in turns with curl.
set -eu
BUILD=${1:-build}
QV=$(cd "$BUILD" && pwd)/qvcall
W=${BENCH_DIR:-/dev/shm/qv-bench-ftp}
rm -rf "$W"
mkdir -p "$W/root/in" "$W/empty" "$W/local"
chown ftp "$W/root/in"
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$W/key.pem" -out "$W/cert.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cat >"$W/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$PORT
listen_ipv6=NO
background=NO
secure_chroot_dir=$W/empty
anonymous_enable=YES
local_enable=NO
anon_root=$W/root
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
no_anon_password=YES
anon_world_readable_only=NO
seccomp_sandbox=NO
ssl_enable=YES
allow_anon_ssl=YES
rsa_cert_file=$W/cert.pem
rsa_private_key_file=$W/key.pem
ssl_ciphers=HIGH
require_ssl_reuse=YES
xferlog_enable=NO
CONF
/usr/sbin/vsftpd "$W/vsftpd.conf" &
FTPD=$!
trap 'kill $FTPD 2>/dev/null; rm -rf "$W"' EXIT
sleep 0.3
head -c 1073741824 /dev/urandom >"$W/root/big"
head -c 1073741824 /dev/urandom >"$W/local/up"
export QUORVANTILE_CA_FILE="$W/cert.pem" HOME="$W" DBUS_SESSION_BUS_ADDRESS="unix:path=$W/no-bus"

# One qvcall process: connect, then one transfer once the connect has answered.
cat >"$W/qv.sh" <<'QVS'
#!/bin/bash
# qv.sh QVCALL PROTO PORT CMD LOCALDIR
set -eu
# exec: the coprocess is qvcall itself, not a subshell that waits for it.
coproc Q { exec "$1" - 2>/dev/null; }
SPEC="{\"proto\":\"$2\",\"host\":\"127.0.0.1\",\"port\":$3,\"user\":\"\",\"path\":\"\",\"keyFile\":null}"
echo "{\"id\":1,\"cmd\":\"remote_connect\",\"args\":{\"spec\":$SPEC,\"password\":null,\"save\":false,\"trust\":null}}" >&"${Q[1]}"
read -r line <&"${Q[0]}"
# The local folder as JSON components, by parameter expansion: a sed in a command
# substitution cost this side two processes that curl's side does not start.
LP=${5#/}
LP=${LP//\//\",\"}
if [ "$4" = down ]; then
  ARGS="{\"id\":1,\"path\":[\"big\"],\"drive\":\"C\",\"lpath\":[\"$LP\",\"got\"],\"op\":1,\"progress\":\"__CHANNEL__:1\"}"
  echo "{\"id\":2,\"cmd\":\"remote_download\",\"args\":$ARGS}" >&"${Q[1]}"
else
  ARGS="{\"drive\":\"C\",\"lpath\":[\"$LP\",\"up\"],\"id\":1,\"path\":[\"in\",\"up\"],\"op\":1,\"progress\":\"__CHANNEL__:1\"}"
  echo "{\"id\":2,\"cmd\":\"remote_upload\",\"args\":$ARGS}" >&"${Q[1]}"
fi
read -r line <&"${Q[0]}"
case "$line" in *'"ok"'*) ;; *) echo "$line" >&2; exit 1;; esac
QVS
U="ftp://127.0.0.1:$PORT"
TLS="--ssl-reqd --cacert $W/cert.pem"
bash "$W/qv.sh" "$QV" ftp "$PORT" down "$W/local" && cmp "$W/root/big" "$W/local/got"
bash "$W/qv.sh" "$QV" ftps "$PORT" up "$W/local" && cmp "$W/local/up" "$W/root/in/up"
if [ "${2:-}" = paired-download ]; then
  P=$(dirname "$0")/paired_runs.py
  ROUNDS=${ROUNDS:-12}
  echo "== 1 GiB download over FTPS (A remote_download, B curl -s -o --ssl-reqd)"
  $P "$ROUNDS" true "bash $W/qv.sh $QV ftps $PORT down $W/local" true "curl -s --ftp-skip-pasv-ip $TLS -o $W/local/got $U/big"
  echo "== 1 GiB download over FTP (A remote_download, B curl -s -o)"
  $P "$ROUNDS" true "bash $W/qv.sh $QV ftp $PORT down $W/local" true "curl -s --ftp-skip-pasv-ip -o $W/local/got $U/big"
  exit 0
fi
if [ "${2:-}" = paired-upload ]; then
  P=$(dirname "$0")/paired_runs.py
  ROUNDS=${ROUNDS:-12}
  mkdir -p "$W/small"; : >"$W/small/up"
  if [ -n "${3:-}" ]; then
    echo "== empty upload (A $3, B $QV)"
    $P "$ROUNDS" true "bash $W/qv.sh $3 ftp $PORT up $W/small" true "bash $W/qv.sh $QV ftp $PORT up $W/small"
    echo "== 1 GiB upload (A $3, B $QV)"
    $P "$ROUNDS" true "bash $W/qv.sh $3 ftp $PORT up $W/local" true "bash $W/qv.sh $QV ftp $PORT up $W/local"
  fi
  echo "== empty upload (A remote_upload, B curl -T)"
  $P "$ROUNDS" true "bash $W/qv.sh $QV ftp $PORT up $W/small" true "curl -s --ftp-skip-pasv-ip -T $W/small/up $U/in/up0"
  echo "== 1 GiB upload (A remote_upload, B curl -T)"
  $P "$ROUNDS" true "bash $W/qv.sh $QV ftp $PORT up $W/local" true "curl -s --ftp-skip-pasv-ip -T $W/local/up $U/in/up"
  echo "== 1 GiB upload over FTPS (A remote_upload, B curl -T --ssl-reqd, on TLS 1.2 as in the blocks below)"
  $P "$ROUNDS" true "bash $W/qv.sh $QV ftps $PORT up $W/local" true "curl -s --ftp-skip-pasv-ip --tls-max 1.2 $TLS -T $W/local/up $U/in/up"
  exit 0
fi
hyperfine -N --warmup 1 --runs 5 \
  -n "remote_download ftp" "bash $W/qv.sh $QV ftp $PORT down $W/local" \
  -n "curl -s -o ftp" "curl -s --ftp-skip-pasv-ip -o $W/local/got $U/big" \
  -n "remote_download ftps" "bash $W/qv.sh $QV ftps $PORT down $W/local" \
  -n "curl -s -o ftps" "curl -s --ftp-skip-pasv-ip $TLS -o $W/local/got $U/big" \
  -n "remote_upload ftp" "bash $W/qv.sh $QV ftp $PORT up $W/local" \
  -n "curl -T ftp" "curl -s --ftp-skip-pasv-ip -T $W/local/up $U/in/up" \
  -n "remote_upload ftps" "bash $W/qv.sh $QV ftps $PORT up $W/local" \
  -n "curl -T ftps" "curl -s --ftp-skip-pasv-ip --tls-max 1.2 $TLS -T $W/local/up $U/in/up"
