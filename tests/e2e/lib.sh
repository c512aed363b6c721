# Helpers for the end-to-end scripts: start r8126 on a fresh root, wait for a
# line in its output, stop it and check how it ended.
# Each script picks its own port offset so that scripts can run in parallel,
# and keeps every port it makes (board port + offset, up to 1935 + offset)
# below 32768: ports of the ephemeral range may be taken at any moment by the
# local end of some other connection.

R8126_BIN=${R8126_BIN:-$(dirname "$0")/../../build/r8126}
E2E_TMP=$(mktemp -d /tmp/r8126-e2e-XXXXXX)
trap 'e2e_cleanup' EXIT

e2e_cleanup() {
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$E2E_TMP"
}

fail() { echo "FAIL: $*" >&2; exit 1; }

# start NAME ROOT PORT_OFFSET [more options]: runs r8126 in the background,
# output in $E2E_TMP/NAME.log, pid in the variable NAME_pid.
start() {
  local name=$1 root=$2 offset=$3; shift 3
  "$R8126_BIN" --root "$root" --port-offset "$offset" "$@" >"$E2E_TMP/$name.log" 2>&1 &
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
    echo "skipped: Chromium (/usr/bin/chromium) or Node.js is not installed"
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
