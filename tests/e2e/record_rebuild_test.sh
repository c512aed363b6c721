#!/usr/bin/env bash
# A recording running while the encoder of picture A is rebuilt: the H.264
# profile and then the resolution are changed through the web interface in
# the middle of a mirrored MP4 recording.  Each change starts a new file at
# the first picture of the rebuilt encoder, so every file has one sample
# description: 000 High 720x480, 001 Baseline 720x480, 002 Baseline 352x240,
# each starting with a key frame, decoding without an error, the same on
# both drives, and together as long as the recording.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

root=$E2E_TMP/root
claim_offset offset
base=http://127.0.0.1:$((80 + offset))
post() { curl -gs -o /dev/null -w '%{http_code}' -X POST --data "$1" "$base/controls"; }
probe() { ffprobe -v error -select_streams v:0 -show_entries "stream=$2" -of csv=p=0:s=x "$1"; }
now() { date +%s.%N; }

start a "$root" $offset
wait_for a "httpd: started" 30
wait_for a "filesys_event: device=1 event=0" 10
wait_for a "sound: input=" 30 # a recording before it would have no sound
post "Recording.State=start" >/dev/null
wait_for a "record starting main loop" 10
t0=$(now)
sleep 4
code=$(post "Video[0].H264Profile=66")
[ "$code" = 303 ] || [ "$code" = 200 ] || fail "profile: HTTP $code"
sleep 4
code=$(post "Video[0].Resolution=352x240")
[ "$code" = 303 ] || [ "$code" = 200 ] || fail "resolution: HTTP $code"
sleep 4
post "Recording.State=stop" >/dev/null
wall=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
wait_for a "safe to remove" 20

n=$(grep -c "the video parameters changed: next file" "$E2E_TMP/a.log" || true)
[ "$n" = 2 ] || fail "$n new files for two rebuilds"
total=0
i=0
for want in High,720,480 "Constrained Baseline,720,480" "Constrained Baseline,352,240"; do
  int=$(ls "$root"/dev/sda1/DCIM/*-00$i.mp4) || fail "no file 00$i"
  ext=$(ls "$root"/dev/sdb1/DCIM/*-00$i.mp4) || fail "no mirror of 00$i"
  cmp -s "$int" "$ext" || fail "00$i differs between the drives"
  got=$(probe "$int" profile,width,height | tr x ,)
  [ "$got" = "$want" ] || fail "00$i is $got, not $want"
  first=$(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$int" | awk 'NR == 1')
  [ "${first:0:1}" = K ] || fail "00$i does not start with a key frame"
  errors=$(ffmpeg -nostdin -v error -i "$int" -f null - 2>&1 | awk 'NR <= 5')
  [ -z "$errors" ] || fail "00$i: ffmpeg: $errors"
  d=$(probe "$int" duration)
  echo "00$i: $got, ${d}s"
  total=$(awk -v a="$total" -v b="$d" 'BEGIN { print a + b }')
  i=$((i + 1))
done
[ ! -e "$(ls "$root"/dev/sda1/DCIM/*-003.mp4 2>/dev/null)" ] || fail "a fourth file"
awk -v t="$total" -v w="$wall" 'BEGIN { exit !(t >= w - 1.5 && t <= w + 0.5) }' ||
  fail "the files hold ${total}s of a ${wall}s recording"
kill -TERM "$a_pid"
wait_exit "$a_pid" 20 >/dev/null || true
echo "PASS: two rebuilds, three files of ${total}s for ${wall}s"
