#!/usr/bin/env bash
# Installs every Debian package listed under scripts/packages/ that is not yet present.
# Silent when nothing is missing, so it can run before every build and test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The page's tooling comes from the npm registry, pinned by the committed lock file.
if [ -f "$here/../ui/package-lock.json" ] && [ ! -d "$here/../ui/node_modules" ]; then
  (cd "$here/../ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
