#!/usr/bin/env bash
# A thread that cannot be created ends the start-up: the error is logged, the
# shutdown runs without waiting for the threads never started, and the
# process exits non-zero.  Nothing reboots.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

claim_offset offset
for thread in capture record serial; do
  start f "$E2E_TMP/root-$thread" $offset --set inject.thread_fail=$thread
  wait_exit "$f_pid" 10 && rc=0 || rc=$?
  [ "$rc" -ne 0 ] || fail "$thread: exit status 0 after a start-up failure"
  case $thread in
    capture) text="Failed to create capture thread" ;;
    record) text="Failed to create record thread" ;;
    serial) text="Failed to create serial thread" ;;
  esac
  grep -qE "main [0-9]+: $text" "$E2E_TMP/f.log" || { cat "$E2E_TMP/f.log"; fail "$thread: no '$text'"; }
  in_order f "$text" "Before main rendezvousCleanup" "main cleanup rendezvous met"
  grep -q "main rendezvous met" "$E2E_TMP/f.log" && fail "$thread: start-up went on after the failure"
  grep -q "reboots now\|halts now" "$E2E_TMP/f.log" && fail "$thread: would reboot or halt"
done
exit 0
