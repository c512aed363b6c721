#!/usr/bin/env bash
# Recordings survive a killed process: a mirrored recording is started through
# Recording.State, the appliance is killed with SIGKILL at a random moment,
# and started again on the same root.  Then every recording on both drives
# decodes without an error in ffmpeg, holds all but the last few seconds
# before the kill, and the start-up log names every file that had to be
# changed.  MP4 runs first, then MPEG-TS.
#
# By default (CI) MP4_RUNS=3 kills within RECORD_SECONDS=20 and TS_RUNS=1;
# the full check is MP4_RUNS=10 RECORD_SECONDS=60 (about 12 minutes).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

MP4_RUNS=${MP4_RUNS:-3}
TS_RUNS=${TS_RUNS:-1}
RECORD_SECONDS=${RECORD_SECONDS:-20}
claim_offset offset
base=http://127.0.0.1:$((80 + offset))
# Seconds a cut may take: the sync interval, and the wait for the first key
# frame after the start.
SYNC=5
START_SLACK=2

post() { curl -gs -o /dev/null -w '%{http_code}' -X POST --data "$1" "$base/controls"; }
now() { date +%s.%N; }
duration() {
  ffprobe -v error -select_streams v:0 -show_entries stream=duration -of default=nw=1:nk=1 "$1" | awk 'NR == 1'
}

# one_run FORMAT EXT RUN: record, kill, start again, check.
one_run() {
  local format=$1 ext=$2 run=$3
  local root=$E2E_TMP/root-$ext-$run name=k$run
  start "$name" "$root" $offset
  wait_for "$name" "httpd: started" 30
  wait_for "$name" "filesys_event: device=1 event=0" 10
  wait_for "$name" "sound: input=" 30 # a recording before it would have no sound
  code=$(post "Recording.Format=$format")
  [ "$code" = 303 ] || [ "$code" = 200 ] || fail "setting the format: HTTP $code"
  post "Recording.State=start" >/dev/null
  wait_for "$name" "record starting main loop" 10
  local t0 pid
  t0=$(now)
  # A random moment of the recording, at least two seconds in.
  local at=$((2 + RANDOM % (RECORD_SECONDS - 1)))
  local frac=$((RANDOM % 10))
  sleep "$at.$frac"
  eval "pid=\$${name}_pid"
  local elapsed
  # Timed at the kill: a process inside a sync dies when the sync returns,
  # having written nothing after the kill.
  elapsed=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  local files
  files=$(ls "$root"/dev/sd[ab]1/DCIM/*."$ext" 2>/dev/null || true)
  [ -n "$files" ] || fail "run $run: no $ext file after ${elapsed}s of recording"
  local f
  declare -A before=()
  for f in $files; do before[$f]=$(md5sum <"$f"); done

  start "${name}b" "$root" $offset
  wait_for "${name}b" "httpd: started" 30
  wait_for "${name}b" "filesys_event: device=1 event=0" 10
  # Both drives are looked at on their mount; give the second one its tick.
  sleep 2
  local log=$E2E_TMP/${name}b.log
  for f in $files; do
    local board=${f#"$root"/dev/}
    board=/media/$( [ "${board%%/*}" = sda1 ] && echo int || echo ext )/${board#*/}
    if [ ! -e "$f" ]; then
      grep -qF "removed $board" "$log" || fail "run $run: $board is gone without a word"
      continue
    fi
    [ -s "$f" ] || fail "run $run: $board is empty"
    if [ "$(md5sum <"$f")" != "${before[$f]}" ]; then
      grep -qF "recovered $board" "$log" || fail "run $run: $board was changed but not named: $(grep -F "$board" "$log")"
    fi
    errors=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1 | awk 'NR <= 5')
    [ -z "$errors" ] || fail "run $run: $board after ${elapsed}s: ffmpeg: $errors"
    local d
    d=$(duration "$f")
    awk -v d="$d" -v e="$elapsed" -v s=$((SYNC + START_SLACK)) 'BEGIN { exit !(d >= e - s && d <= e + 1) }' ||
      fail "run $run: $board holds ${d}s of a recording killed after ${elapsed}s"
    echo "run $run ($ext): killed after ${elapsed}s, $board holds ${d}s"
  done
  grep -q "could not recover" "$log" && fail "run $run: $(grep "could not recover" "$log")"
  eval "pid=\$${name}b_pid"
  kill -TERM "$pid"
  wait_exit "$pid" 20 >/dev/null || true
  rm -rf "$root"
}

for ((r = 1; r <= MP4_RUNS; r++)); do one_run 0 mp4 "$r"; done
for ((r = 1; r <= TS_RUNS; r++)); do one_run 1 ts "$r"; done
echo "PASS: $MP4_RUNS MP4 and $TS_RUNS TS recordings killed within ${RECORD_SECONDS}s all play"
