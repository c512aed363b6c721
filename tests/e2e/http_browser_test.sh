#!/usr/bin/env bash
# Log-in by cookie and log-out in a real browser: headless Chromium, driven
# by playwright-core (tests/e2e/browser/login.js), against a running r8126 on
# a fresh root; then another site's page tries to reset a second r8126
# through the browser's cached credentials (tests/e2e/browser/cross_site.js).  Installs playwright-core from the lock file when its
# node_modules folder is missing.  Skipped only when Chromium or Node.js is
# not installed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

browser_ready || skip "needs Chromium and Node.js"

root=$E2E_TMP/root
claim_offset offset
start a "$root" $offset
wait_for a "httpd: started"
node "$browser_dir/login.js" "http://127.0.0.1:$((80 + offset))" ||
  { echo "--- a.log" >&2; tail -40 "$E2E_TMP/a.log" >&2; fail "browser log-in checks"; }

kill -TERM "$a_pid"
wait_exit "$a_pid" 10 || fail "exit status after SIGTERM"

claim_offset offset
start b "$E2E_TMP/root-b" $offset
wait_for b "httpd: started"
node "$browser_dir/cross_site.js" "http://127.0.0.1:$((80 + offset))" ||
  { echo "--- b.log" >&2; tail -40 "$E2E_TMP/b.log" >&2; fail "browser cross-site checks"; }
kill -TERM "$b_pid"
wait_exit "$b_pid" 10 || fail "exit status after SIGTERM"
echo "http_browser: all checks passed"
