#!/usr/bin/env bash
# The viewer pages in headless Chromium (tests/e2e/browser/viewer.js): stream
# A plays through HLS with hls.js, stream B shows MJPEG, and a page whose
# stream is in another format shows why.  Skipped only when Chromium or
# Node.js is not installed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

browser_ready || skip "needs Chromium and Node.js"

claim_offset offset
start a "$E2E_TMP/root" $offset
wait_for a "httpd: started"
node "$browser_dir/viewer.js" "http://127.0.0.1:$((80 + offset))" ||
  { echo "--- a.log" >&2; grep -v "frames dropped" "$E2E_TMP/a.log" | tail -40 >&2; fail "viewer checks"; }
kill -TERM "$a_pid"
wait_exit "$a_pid" 20 || fail "exit status after SIGTERM"
echo "http_viewer: all checks passed"
