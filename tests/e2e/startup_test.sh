#!/usr/bin/env bash
# r8126 starts on a new root, prints the banner, meets the rendezvous of all
# threads, runs until SIGTERM and shuts down in order with exit status 0
# within 5 seconds.  A second instance on the same root stops the first
# (which finishes its shutdown) and takes over; an instance on another root
# is left alone.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

root=$E2E_TMP/root
claim_offset offset
claim_offset other_offset
start a "$root" $offset
wait_for a "main rendezvous met"
grep -q "Kestavon Model 8126, Serial #0, Firmware 8126 build 2014, safe_boot=0" "$E2E_TMP/a.log" || fail "no banner"
[ -f "$root/dev/mtd0" ] || fail "no flash image in the new root"
[ "$(stat -c %s "$root/dev/mtd0")" -eq 16777216 ] || fail "flash image is not 16 MiB"
[ -f "$root/usr/html/index.htm" ] || [ ! -f "$(dirname "$0")/../../www/index.htm" ] || fail "web content not installed"

kill -TERM "$a_pid"
t0=$(date +%s%N)
wait_exit "$a_pid" 5 && rc=0 || rc=$?
t1=$(date +%s%N)
[ "$rc" -eq 0 ] || fail "exit status $rc after SIGTERM"
echo "shutdown took $(( (t1 - t0) / 1000000 )) ms"
# The quit line and main's wake-up come from two threads: either may log first.
in_order a "main: rendezvous 20" "main rendezvous met" "global set quit" "main cleanup rendezvous met (soundThreadCrashes=0)"
in_order a "main rendezvous met" "Before main rendezvousCleanup (waiting for 20 threads)" \
  "main cleanup rendezvous met (soundThreadCrashes=0)"
n=$(grep -c "myRendezvousCleanup: " "$E2E_TMP/a.log")
[ "$n" -eq 19 ] || fail "$n workers ended, not 19"

# The existing root is used as it is.
start b "$root" $offset
wait_for b "main rendezvous met"
grep -q "preparing a new root" "$E2E_TMP/b.log" && fail "an existing root was prepared again"

# A third instance on the same root replaces b; one on another root does not.
start other "$E2E_TMP/other-root" $other_offset
wait_for other "main rendezvous met"
start c "$root" $offset
wait_exit "$b_pid" 40 && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "replaced instance exited with $rc"
grep -q "main cleanup rendezvous met" "$E2E_TMP/b.log" || fail "replaced instance did not finish its shutdown"
wait_for c "main rendezvous met"
grep -q "killing pid $b_pid" "$E2E_TMP/c.log" || fail "c did not stop b"
kill -0 "$other_pid" || fail "an instance on another root was stopped"

kill -TERM "$c_pid" "$other_pid"
wait_exit "$c_pid" 5 || fail "c did not exit cleanly"
wait_exit "$other_pid" 5 || fail "other did not exit cleanly"

# Options: --help lists them, a bad one is refused.
"$R8126_BIN" --help | grep -q -- "--port-offset" || fail "--help does not list the options"
if "$R8126_BIN" --root "$E2E_TMP/x" --standard secam 2>/dev/null; then fail "bad option accepted"; fi
