#!/usr/bin/env bash
# Installs the packages, builds r8126 and starts it on a root folder.
#   scripts/run.sh [--root DIR] [--port-offset N] [--standard ntsc|pal] [...]
# With no --root the root is ./root (prepared on first start: flash image,
# web content, SD card and USB drives).  All options go to r8126 (--help).
# R8126_BIN=PATH runs that binary as it is, without installing or building.
#
# Where the board would reboot (System -> Restart now, a firmware update, the
# Reboot setting) r8126 ends with exit status 2, and this script starts it
# again, as the board comes back by itself.  A halt (3), a quit (0: SIGINT or
# SIGTERM, which this script passes on) or any other end is final, and so is
# a restart loop: five restarts within a minute.  The script ends with the
# last status of r8126.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${R8126_BIN:-}" ]; then
  bin=$R8126_BIN
else
  "$top/scripts/install-deps.sh"
  cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$top/build" r8126
  bin=$top/build/r8126
fi
args=("$@")
has_root=0
for a in "${args[@]}"; do case "$a" in --root|--root=*) has_root=1;; esac; done
[ $has_root -eq 1 ] || args=(--root "$top/root" "${args[@]}")

# The appliance stops (cleanly, on SIGTERM) when this script is gone.
guard=()
command -v setpriv >/dev/null && guard=(setpriv --pdeathsig TERM)

child=""
quitting=0
# SIGTERM is passed on; a second SIGINT would end r8126 at once, in the middle
# of its shutdown, so an interrupt is passed on as SIGTERM too (from a terminal
# r8126 has the SIGINT already).
stop_child() {
  quitting=1
  [ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true
}
trap stop_child INT TERM HUP

say() { echo "run.sh: $*" >&2; }
restarts=()
while :; do
  "${guard[@]}" "$bin" "${args[@]}" &
  child=$!
  # A signal handled above interrupts the wait; wait again until r8126 ends,
  # then once more for its own status (the shell keeps it).
  while kill -0 "$child" 2>/dev/null; do wait "$child" || true; done
  wait "$child" && status=0 || status=$?
  child=""
  if [ $quitting -eq 1 ]; then
    exit $status
  fi
  case $status in
    2)
      now=$(date +%s)
      recent=()
      for t in "${restarts[@]}"; do [ $((now - t)) -lt 60 ] && recent+=("$t"); done
      restarts=("${recent[@]}" "$now")
      if [ ${#restarts[@]} -ge 5 ]; then
        say "r8126 asked to reboot 5 times within a minute: not starting it again"
        exit $status
      fi
      say "r8126 ended with status 2 (the board reboots): starting it again"
      ;;
    3)
      say "r8126 ended with status 3 (the board halts): not starting it again"
      exit $status
      ;;
    0)
      exit 0
      ;;
    *)
      say "r8126 ended with status $status: not starting it again"
      exit $status
      ;;
  esac
done
