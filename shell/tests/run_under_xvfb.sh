#!/usr/bin/env bash
# Runs a command on a private X display with a session bus, HOME and the XDG folders in a
# temporary folder, and a hard time limit, so a stuck web view can never hang the suite.
set -euo pipefail
tmp=$(mktemp -d /tmp/qv-shell-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime" "$tmp/tmp"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime" TMPDIR="$tmp/tmp" QV_TEST_TMP="$tmp/tmp"
# A launcher installed on PATH at start-up lands in the temporary home, never in the system.
mkdir -p "$tmp/home/.local/bin"
export PATH="$tmp/home/.local/bin:/usr/local/bin:/usr/bin:/bin"
# The web process sandbox cannot start as root inside a test.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
# The PATH launcher stays off in tests: it would link the test build into a bin folder.
export QV_NO_PATH_LAUNCHER=1
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
# Not exec: the temporary folder goes only when this shell is still there to remove it.
status=0
timeout -k 5 "${QV_TEST_TIMEOUT:-150}" dbus-run-session -- \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@" || status=$?
exit "$status"
