#!/usr/bin/env bash
# The web interface's pages in a real browser: headless Chromium, driven by
# playwright-core (tests/e2e/browser/pages.js), walks every page of the
# menus as the administrator and as a guest, changes a setting, creates and
# logs in a user, records, downloads and deletes a recording, and runs
# axe-core over the main pages.  Screenshots (desktop and phone width), the
# downloaded recording and the recorded original are kept in the output
# folder ($R8126_BINARY_DIR/e2e-output/pages, or build/e2e-output/pages),
# and the two files are compared with cmp.  Skipped only when Chromium or
# Node.js is not installed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

browser_ready || skip "needs Chromium and Node.js"

out=${R8126_BINARY_DIR:-$(dirname "$0")/../../build}/e2e-output/pages
rm -rf "$out"
mkdir -p "$out"
root=$E2E_TMP/root
claim_offset offset
start a "$root" $offset
wait_for a "httpd: started"
node "$browser_dir/pages.js" "http://127.0.0.1:$((80 + offset))" "$root" "$E2E_TMP/a.log" "$out" ||
  { echo "--- a.log" >&2; tail -60 "$E2E_TMP/a.log" >&2; fail "browser page checks"; }

recorded=$(ls "$out"/recorded-*.mp4)
downloaded=$out/downloaded-${recorded##*/recorded-}
cmp "$recorded" "$downloaded" || fail "the downloaded recording differs from the recorded file"
codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$downloaded")
[[ $codecs == *h264* ]] || fail "the downloaded recording has no H.264 video ($codecs)"
ls "$out"/*-desktop.png "$out"/*-phone.png >/dev/null || fail "no screenshots"

kill -TERM "$a_pid"
wait_exit "$a_pid" 20 || fail "exit status after SIGTERM"
echo "http_pages: all checks passed (screenshots in $out)"
