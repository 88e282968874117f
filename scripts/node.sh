# Sourced by deps.sh and build.sh: puts a Node.js that the page's build tools accept (20.19
# or later) first on PATH. Debian 12's nodejs is 18; where the node on PATH is older, the
# Node.js below, checked against its pinned SHA-512, is fetched from the npm registry (its
# node-linux-<arch> package ships the binary) into .tools/node/ and used instead.
# The callers run under `set -euo pipefail`: nothing here may fail for a folder not yet there.
qv_node_version=22.24.0
qv_node_sha512_x64='vZYPlB3Ivt4JXaj4/JyQy3FOgL8BrEwEoNMhjDA5NgzfkuuoYq3alI41jqdAMjOXbTp1Uc4mLtkU4YJFeVkKIw=='
qv_node_sha512_arm64='+QnrFxw9BR1/ucZqYz0vDhgTJ3twG6NC0w3zzOVRdeJvSGgE09t+FWRzTz2IRL2eNUkYx22WFoA28DKqe9mLHg=='
qv_node_usable() {
  node -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}
if ! qv_node_usable; then
  qv_tools="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node"
  qv_bin="$qv_tools/$qv_node_version/bin"
  if [ ! -x "$qv_bin/node" ]; then
    case "$(uname -m)" in
      x86_64) qv_arch=x64 qv_sum=$qv_node_sha512_x64 ;;
      aarch64) qv_arch=arm64 qv_sum=$qv_node_sha512_arm64 ;;
      *) echo "No pinned Node.js for $(uname -m): install Node.js 20.19 or later" >&2; exit 1 ;;
    esac
    echo "Fetching Node.js $qv_node_version (the system's is $(node --version 2>/dev/null || echo missing))"
    qv_tmp=$(mktemp -d)
    (cd "$qv_tmp" && npm pack "node-linux-$qv_arch@$qv_node_version" --silent --loglevel=error >/dev/null)
    qv_tgz="$qv_tmp/node-linux-$qv_arch-$qv_node_version.tgz"
    if [ "$(openssl dgst -sha512 -binary "$qv_tgz" | base64 -w0)" != "$qv_sum" ]; then
      rm -rf "$qv_tmp"
      echo "The fetched Node.js does not match its pinned SHA-512: not used" >&2
      exit 1
    fi
    mkdir -p "$qv_tools/$qv_node_version"
    tar -xzf "$qv_tgz" -C "$qv_tools/$qv_node_version" --strip-components=1
    rm -rf "$qv_tmp"
  fi
  export PATH="$qv_bin:$PATH"
  if ! qv_node_usable; then
    echo "No usable Node.js: the page's build needs 20.19 or later" >&2
    exit 1
  fi
fi
