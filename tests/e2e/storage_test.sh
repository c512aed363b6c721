#!/usr/bin/env bash
# Drives of the running appliance: one USB drive pulled in the middle of a
# mirrored recording (the other file keeps growing and plays), then a nearly
# full drive (the recording ends by itself with a playable file), and the
# drive put back is mounted again.  Drives are moved with scripts/drive.sh,
# the way the README tells a user to.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

root=$E2E_TMP/root
drive=$(dirname "$0")/../../scripts/drive.sh
claim_offset offset
base=http://127.0.0.1:$((80 + offset))
post() { curl -gs -o /dev/null -X POST --data "$1" "$base/controls"; }
duration() { ffprobe -v error -select_streams v:0 -show_entries stream=duration -of default=nw=1:nk=1 "$1" | awk 'NR == 1'; }
decodes() { [ -z "$(ffmpeg -nostdin -v error -i "$1" -f null - 2>&1)" ]; }

start a "$root" $offset
wait_for a "httpd: started" 30
wait_for a "filesys_event: device=1 event=0" 10
sleep 1

# 1. Pull the external drive after 4 s of a mirrored recording: the internal
# copy goes on, the screen says the recording is lost and the board restarts
# 5 s later.
post "Recording.State=start"
sleep 4
"$drive" "$root" unplug ext
wait_for a "unmounted /dev/sdb1" 10
wait_for a "Storage removed during recording!" 5
sleep 4
post "Recording.State=stop"
wait_for a "safe to remove" 20
wait_for a "the board reboots now" 20
wait_exit "$a_pid" 20 >/dev/null || true
int=$(ls "$root"/dev/sda1/DCIM/*-000.mp4)
d=$(duration "$int")
awk -v d="$d" 'BEGIN { exit !(d > 7) }' || fail "internal file lasts only $d s"
decodes "$int" || fail "internal file does not decode"

# 2. After the restart, the internal drive with 3 MiB left: the recording
# ends by itself.
start b "$root" $offset
wait_for b "httpd: started" 30
wait_for b "filesys_event: device=0 event=0" 10
sleep 1
used=$(du -sb "$root/dev/sda1" | awk '{ print $1 }')
echo $((used + 3 * 1048576)) >"$root/dev/sda1.capacity"
post "Recording.State=start"
wait_for b "error: storage full" 60
sleep 1
[ "$(curl -gs "$base/Recording.Status")" = "Storage full or write error" ] || fail "status after a full drive"
full=$(ls "$root"/dev/sda1/DCIM/*-001.mp4)
decodes "$full" || fail "the file on the full drive does not decode"
[ ! -e "$(dirname "$full")/$(basename "$full" 001.mp4)002.mp4" ] || fail "a second file on a full drive"

# 3. The pulled drive comes back and is mounted again.
"$drive" "$root" replug ext
for ((i = 0; i < 50; i++)); do [ -L "$root/media/ext" ] && break; sleep 0.2; done
[ -L "$root/media/ext" ] || fail "external drive not mounted again"
[ "$(grep -c 'filesys_event: device=1 event=0' "$E2E_TMP/b.log")" = 1 ] || fail "no insertion event"

kill -TERM "$b_pid"
wait_exit "$b_pid" 20 >/dev/null || true
echo "PASS: storage: pulled drive ${d}s, full drive file $(stat -c %s "$full") bytes"
