#!/usr/bin/env bash
# Installs every Debian package listed under scripts/packages/ that is not yet present,
# Debian's Node.js when the node or npm command is missing, and a pinned newer Node.js
# when Debian's is too old for the page's tools (scripts/node.sh). Silent when nothing is
# missing, so it can run before every build and test. `deps.sh bench` also installs what
# only the benchmarks need (scripts/packages/bench/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here"/packages/*.txt)
for extra in "$@"; do
  lists+=("$here/packages/$extra"/*.txt)
done
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The page's build needs the commands, wherever they come from: a nodejs that already
# carries npm makes Debian's npm package uninstallable, so only a missing command is asked for.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  # Server packages (sshd, vsftpd, apache2 ...) must not start as system services: the
  # tests start their own. A policy-rc.d answering 101 forbids it while apt runs.
  policy=/usr/sbin/policy-rc.d
  placed=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    placed=1
  fi
  status=0
  {
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  } || status=$?
  [ -n "$placed" ] && $SUDO rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
fi
# The page's tooling comes from the npm registry, pinned by the committed lock file, and
# runs on a Node.js recent enough for it.
source "$here/node.sh"
if [ -f "$here/../ui/package-lock.json" ] && [ ! -d "$here/../ui/node_modules" ]; then
  (cd "$here/../ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
