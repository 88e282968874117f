# Sourced by deps.sh and build.sh: puts a Node.js that the page's build tools accept (20.19
# or later) first on PATH. Debian 12's nodejs is 18.19; where the node on PATH is older, the
# Node.js pinned in scripts/node/package-lock.json (by its integrity hash) is installed from
# the npm registry into scripts/node/node_modules and used instead.
qv_node_usable() {
  node -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}
if ! qv_node_usable; then
  qv_pin="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node"
  qv_bin=$(ls -d "$qv_pin"/node_modules/node-linux-*/bin 2>/dev/null | head -n 1)
  if [ -z "$qv_bin" ]; then
    echo "Installing the pinned Node.js (the system's is $(node --version 2>/dev/null || echo missing))"
    (cd "$qv_pin" && npm ci --no-audit --no-fund --loglevel=error)
    qv_bin=$(ls -d "$qv_pin"/node_modules/node-linux-*/bin 2>/dev/null | head -n 1)
  fi
  export PATH="$qv_bin:$PATH"
  if ! qv_node_usable; then
    echo "No usable Node.js: the page's build needs 20.19 or later (scripts/node/ pins one for linux x64 and arm64)" >&2
    exit 1
  fi
fi
