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
# Memory the board keeps apart for media (stream rings, picture buffers,
# the file player's pictures) costs the process only as it is written: a
# new appliance that streams nothing stays within 64 MB.  A sanitizer
# build's shadow memory does not count.
if [ "${R8126_SANITIZED:-0}" != 1 ]; then
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$a_pid/status")
  echo "resident after start-up: $((rss / 1024)) MB"
  [ "$rss" -le $((64 * 1024)) ] || fail "resident after start-up: $rss kB, over 64 MB"
fi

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

# scripts/run.sh starts the appliance again when it asks for a reboot
# (System -> Restart now), and not when it is told to quit.
claim_offset run_offset
R8126_BIN="$R8126_BIN" setpriv --pdeathsig KILL "$(dirname "$0")/../../scripts/run.sh" \
  --root "$E2E_TMP/run-root" --port-offset "$run_offset" >"$E2E_TMP/run.log" 2>&1 &
run_pid=$!
wait_for run "httpd: started" 30
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST --data 'Reboot=1' "http://127.0.0.1:$((80 + run_offset))/controls")
[[ $code == [23]* ]] || fail "Restart now: HTTP $code"
wait_for run "starting it again" 30
for ((i = 0; i < 300 && $(grep -c "httpd: started" "$E2E_TMP/run.log") < 2; i++)); do sleep 0.1; done
[ "$(grep -c "httpd: started" "$E2E_TMP/run.log")" -eq 2 ] || fail "run.sh did not start r8126 again"
curl -sf -o /dev/null "http://127.0.0.1:$((80 + run_offset))/" || fail "the web interface is not back"
kill -TERM "$run_pid"
wait_exit "$run_pid" 20 && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "run.sh ended with $rc after SIGTERM"
[ "$(grep -c "httpd: started" "$E2E_TMP/run.log")" -eq 2 ] || fail "run.sh started r8126 again after a quit"
echo "PASS"
