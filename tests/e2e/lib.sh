# Helpers for the end-to-end shell scripts: ports from the shared registry
# (harness.py: lock files under /tmp/r8126-ports, so scripts of several
# checkouts never share a port), r8126 started on a fresh root, waiting for
# a line in its output, stopping it and checking how it ended, skipping.
#
#   claim_offset VAR          VAR= a port offset whose board ports are held
#   claim_port VAR [N [A]]    VAR= the first of N free ports (a multiple of A)
#   start NAME ROOT OFFSET [options]   r8126 in the background, NAME_pid
#   wait_for NAME TEXT [SECONDS]; in_order NAME LINE...; wait_exit PID SECONDS
#   fail TEXT; skip REASON (exit 77); require_tool PROGRAM...
#   skip_part REASON: a part could not run; a script that passes otherwise
#   ends as skipped
#
# Claim at the script's top level, not in a subshell: the claim is held by a
# helper process that lives as long as the shell that started it.  r8126
# dies with the script too, so a script killed by a time-out leaves nothing
# running on its ports.

R8126_BIN=${R8126_BIN:-$(dirname "$0")/../../build/r8126}
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_TMP=$(mktemp -d /tmp/r8126-e2e-XXXXXX)
E2E_HOLDERS=""
E2E_SKIPPED=""
trap 'e2e_cleanup' EXIT

e2e_cleanup() {
  local status=$?
  for p in $(jobs -p) $E2E_HOLDERS; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$E2E_TMP"
  if [ "$status" = 0 ] && [ -n "$E2E_SKIPPED" ]; then
    echo "passed, but parts were skipped:$E2E_SKIPPED"
    exit 77
  fi
}

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
skip_part() { echo "SKIP (part): $*"; E2E_SKIPPED="$E2E_SKIPPED $*;"; }
require_tool() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || skip "needs $t (see scripts/packages.txt)"
  done
}

e2e_claim() {
  local var=$1 fd line; shift
  exec {fd}< <(exec python3 "$E2E_DIR/harness.py" "$@")
  E2E_HOLDERS="$E2E_HOLDERS $!"
  read -r line <&"$fd" || fail "no free ports ($*)"
  exec {fd}<&-
  printf -v "$var" %s "$line"
}
claim_offset() { e2e_claim "$1" offset; }
claim_port() { e2e_claim "$1" port "${2:-1}" "${3:-1}"; }

# start NAME ROOT PORT_OFFSET [more options]: runs r8126 in the background,
# output in $E2E_TMP/NAME.log, pid in the variable NAME_pid.
start() {
  local name=$1 root=$2 offset=$3; shift 3
  setpriv --pdeathsig KILL "$R8126_BIN" --root "$root" --port-offset "$offset" "$@" >"$E2E_TMP/$name.log" 2>&1 &
  eval "${name}_pid=$!"
}

# wait_for NAME TEXT [SECONDS]
wait_for() {
  local name=$1 text=$2 secs=${3:-20} i
  for ((i = 0; i < secs * 10; i++)); do
    grep -qF -- "$text" "$E2E_TMP/$name.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- $name.log" >&2; cat "$E2E_TMP/$name.log" >&2
  fail "$name: '$text' did not appear within ${secs}s"
}

# wait_exit PID SECONDS: the process's exit status, or fails on time-out.
wait_exit() {
  local pid=$1 secs=$2 i
  for ((i = 0; i < secs * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"; return $?
    fi
    sleep 0.1
  done
  fail "pid $pid still running after ${secs}s"
}

# in_order NAME LINE1 LINE2 ...: the lines appear in this order in the log.
in_order() {
  local name=$1; shift
  local prev=0 n
  for text in "$@"; do
    n=$(grep -nF -- "$text" "$E2E_TMP/$name.log" | head -1 | cut -d: -f1)
    [ -n "$n" ] || fail "$name: missing '$text'"
    [ "$n" -gt "$prev" ] || fail "$name: '$text' out of order"
    prev=$n
  done
}

# browser_ready: sets browser_dir to tests/e2e/browser with its node
# modules installed from the lock file; returns 1 (after saying why) when
# Chromium or Node.js is not installed, so the caller can skip.
browser_ready() {
  browser_dir=$(cd "$(dirname "$0")/browser" && pwd)
  if [ ! -x /usr/bin/chromium ] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "Chromium (/usr/bin/chromium) or Node.js is not installed"
    return 1
  fi
  # Several browser tests start at once under ctest -j: one installs while
  # the others wait on the lock, so none runs against a half-written
  # node_modules.  A copy of the lock file is kept in node_modules only
  # after a complete install, so a changed lock file installs again.
  (
    flock 9
    if ! cmp -s "$browser_dir/package-lock.json" "$browser_dir/node_modules/.r8126-lock"; then
      (cd "$browser_dir" && npm ci --no-audit --no-fund) &&
        cp "$browser_dir/package-lock.json" "$browser_dir/node_modules/.r8126-lock"
    fi
  ) 9>"$browser_dir/.npm-install.lock" || fail "npm ci in $browser_dir"
}
