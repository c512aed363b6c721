#!/usr/bin/env bash
# Live video end to end: r8126 captures the synthetic analog source and
# encodes picture A to H.264; a player pulls 20 s of it over RTSP.  The
# stream must be accepted silently by ffprobe and ffmpeg as H.264 720x480
# at 30000/1001 fps, High profile at level 4.0, no B-frames, an IDR every
# 30 frames (the default GOPSize), about 600 frames and the default 3.5
# Mbit/s within 15 %.  PAL likewise at 720x576 and 25 fps.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

require_tool ffmpeg ffprobe

# check NAME OFFSET SECONDS WIDTH HEIGHT RATE FRAMES_MIN FRAMES_MAX [options]
check() {
  local name=$1 offset=$2 secs=$3 w=$4 h=$5 rate=$6 fmin=$7 fmax=$8; shift 8
  local out=$E2E_TMP/$name.h264
  start "$name" "$E2E_TMP/root-$name" "$offset" "$@"
  wait_for "$name" "RTSP server created on port $((554 + offset))"
  timeout $((secs + 30)) ffmpeg -nostdin -v error -rtsp_transport tcp \
    -i "rtsp://127.0.0.1:$((554 + offset))/streamA.h264" -t "$secs" -c copy -f h264 -y "$out" \
    >"$E2E_TMP/$name.ffmpeg" 2>&1 || { cat "$E2E_TMP/$name.ffmpeg"; fail "$name: RTSP pull failed"; }
  kill -TERM "$(eval echo \$${name}_pid)"
  wait_exit "$(eval echo \$${name}_pid)" 10 || fail "$name: r8126 did not exit cleanly"

  [ -z "$(ffprobe -v error "$out" 2>&1)" ] || fail "$name: ffprobe complains: $(ffprobe -v error "$out" 2>&1 | head -3)"
  [ -z "$(ffmpeg -nostdin -v error -i "$out" -f null - 2>&1)" ] || fail "$name: decoding prints errors"
  local info
  info=$(ffprobe -v error -select_streams v:0 -show_entries \
    stream=width,height,profile,level,r_frame_rate,has_b_frames -of default=nw=1 "$out")
  for want in "width=$w" "height=$h" "r_frame_rate=$rate" "profile=High" "level=40" "has_b_frames=0"; do
    grep -qx "$want" <<<"$info" || fail "$name: expected $want in: $info"
  done
  local types
  types=$(ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 "$out")
  grep -qx B <<<"$types" && fail "$name: B-frames in the stream"
  local n dropped
  n=$(wc -l <<<"$types")
  # A busy host's capture loses pictures, which the encoder counts and logs
  # when it stops; the count covers its whole run, a little more than the
  # pull, so the least number of frames allowed may fall a little short.
  dropped=$(sed -n 's/.*videoA: stopped .* kbps, \([0-9]*\) frames dropped.*/\1/p' "$E2E_TMP/$name.log" | tail -n 1)
  dropped=${dropped:-0}
  [ "$n" -ge $((fmin - dropped)) ] && [ "$n" -le "$fmax" ] ||
    fail "$name: $n frames, expected $fmin..$fmax less the $dropped the encoder dropped"
  # IDR every 30 frames: the gaps between I frames, past the first one (the
  # player may join on the keyframe of an earlier start).
  local gaps
  gaps=$(grep -n I <<<"$types" | cut -d: -f1 | awk 'NR>1 {print $1 - p} {p = $1}' | tail -n +2 | sort -u)
  [ "$gaps" = "30" ] || fail "$name: I-frame gaps are not all 30: $(echo $gaps)"
  local bytes kbps
  bytes=$(stat -c %s "$out")
  # The bit rate over the frames the file holds: the encoder spends its
  # budget per picture, so a dropped picture takes its bits along.
  kbps=$(awk -v b="$bytes" -v n="$n" -v r="$rate" 'BEGIN { split(r, q, "/"); printf "%d", b * 8 * q[1] / q[2] / n / 1000 }')
  [ "$kbps" -ge 2975 ] && [ "$kbps" -le 4025 ] || fail "$name: $kbps kbit/s, expected 3500 within 15 %"
  echo "$name: $n frames, $kbps kbit/s, $info" | tr '\n' ' '; echo
}

claim_offset ntsc_offset
claim_offset pal_offset
check ntsc $ntsc_offset 20 720 480 30000/1001 560 620
check pal $pal_offset 10 720 576 25/1 235 265 --standard pal
exit 0
