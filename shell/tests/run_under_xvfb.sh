#!/usr/bin/env bash
# Runs a command on a private X display with a session bus, HOME and the XDG folders in a
# temporary folder, and a hard time limit, so a stuck web view can never hang the suite.
#
# WebKit ends an automated page whose web process crashes or stops answering for a few
# seconds, and WebKitWebDriver then drops the session ("page crash or hang"): on a small,
# loaded machine that can happen to a page that is doing nothing wrong. wd.py leaves a mark
# when the driver says so; such a run goes once more, from a fresh temporary folder, and
# says why. A fault of ours fails both runs.
set -euo pipefail

tmp=
trap 'if [ -n "$tmp" ]; then rm -rf "$tmp"; fi' EXIT

run_once() {
  local status=0
  tmp=$(mktemp -d /tmp/qv-shell-test.XXXXXX)
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime" "$tmp/tmp"
  chmod 700 "$tmp/runtime"
  # A subshell, so the second run starts from the caller's environment again.
  (
    export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
    export XDG_RUNTIME_DIR="$tmp/runtime" TMPDIR="$tmp/tmp" QV_TEST_TMP="$tmp/tmp"
    export QV_PAGE_LOST_MARK="$tmp/page-lost"
    # A launcher installed on PATH at start-up lands in the temporary home, never in the system.
    mkdir -p "$tmp/home/.local/bin"
    export PATH="$tmp/home/.local/bin:/usr/local/bin:/usr/bin:/bin"
    # The web process sandbox cannot start as root inside a test.
    export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
    # The PATH launcher stays off in tests: it would link the test build into a bin folder.
    export QV_NO_PATH_LAUNCHER=1
    export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
    exec timeout -k 5 "${QV_TEST_TIMEOUT:-150}" dbus-run-session -- \
      xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
  ) || status=$?
  lost=no
  [ -e "$tmp/page-lost" ] && lost=yes
  rm -rf "$tmp"
  tmp=
  return "$status"
}

status=0
run_once "$@" || status=$?
if [ "$status" -ne 0 ] && [ "$lost" = yes ]; then
  echo "run_under_xvfb: WebKit ended the page as crashed or hung; the run goes once more" >&2
  status=0
  run_once "$@" || status=$?
  [ "$lost" = yes ] && echo "run_under_xvfb: the page was lost again" >&2
fi
exit "$status"
