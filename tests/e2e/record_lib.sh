# Shared steps of the recording end-to-end scripts: record through the web
# interface's Recording.State for a while, in segments of two minutes, then
# check the files on both USB drives with cmp, ffprobe and ffmpeg, and for
# MP4 that the space kept for the moov is at most 2 % of the file, and that
# an open-ended file reserves at most 2 % of a two-minute recording.  Sourced
# after lib.sh with FORMAT (0 MP4, 1 MPEG-TS), EXT and OFFSET set.

root=$E2E_TMP/root
base=http://127.0.0.1:$((80 + OFFSET))
SECONDS_TO_RECORD=${SECONDS_TO_RECORD:-30}

post() { curl -gs -o /dev/null -w '%{http_code}' -X POST --data "$1" "$base/controls"; }
now() { date +%s.%N; }
# probe FILE STREAM KEY: one value of ffprobe's stream entries.
probe() {
  ffprobe -v error -select_streams "$2" -show_entries "stream=$3" -of default=nw=1:nk=1 "$1" | awk "NR == 1"
}
close_to() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= t) }'; }

start a "$root" "$OFFSET"
wait_for a "httpd: started" 30
# A recording asked for before the storage poll mounts the drives is refused.
wait_for a "filesys_event: device=1 event=0" 30
# The sound thread opens its input a second after it starts: a recording
# begun before that would start without sound.
wait_for a "sound: input=" 30
code=$(post "Recording.Format=$FORMAT&Recording.DurationMode=2&Recording.Duration=2")
[ "$code" = 303 ] || [ "$code" = 200 ] || fail "setting the format: HTTP $code"

# The recording begins while the start request is answered and ends while
# the stop request is: on a loaded host each may take a while, so the
# recording's length is bounded by the time between the answers (inner)
# and the time between the requests (outer).
t0=$(now)
post "Recording.State=start" >/dev/null
t0b=$(now)
sleep 2
status=$(curl -gs "$base/Recording.Status")
[[ $status == Recording* ]] || fail "status while recording: '$status'"
sleep $((SECONDS_TO_RECORD - 2))
t1a=$(now)
post "Recording.State=stop" >/dev/null
t1=$(now)
wait_for a "safe to remove" 20
wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
inner=$(awk -v a="$t0b" -v b="$t1a" 'BEGIN { print b - a }')

int=$(ls "$root"/dev/sda1/DCIM/*-000."$EXT" 2>/dev/null | awk "NR == 1")
ext=$(ls "$root"/dev/sdb1/DCIM/*-000."$EXT" 2>/dev/null | awk "NR == 1")
[ -n "$int" ] && [ -n "$ext" ] || fail "no $EXT file on both drives: $(ls -R "$root"/dev/sd*1)"
[[ $(basename "$int") =~ ^[0-9]{8}-000\.$EXT$ ]] || fail "file name $(basename "$int")"
cmp "$int" "$ext" || fail "the mirrored files differ"

[ "$(probe "$int" v:0 codec_name)" = h264 ] || fail "video is not H.264"
[ "$(probe "$int" a:0 codec_name)" = aac ] || fail "audio is not AAC"
vstart=$(probe "$int" v:0 start_time); vdur=$(probe "$int" v:0 duration)
astart=$(probe "$int" a:0 start_time); adur=$(probe "$int" a:0 duration)
awk -v d="$vdur" -v lo="$inner" -v hi="$wall" 'BEGIN { exit !(d >= lo - 0.5 && d <= hi + 0.5) }' ||
  fail "video lasts $vdur s for $inner..$wall s of recording"
# In step within one frame at the start, and ending together.
close_to "$vstart" "$astart" 0.034 || fail "video starts at $vstart, audio at $astart"
vend=$(awk -v a="$vstart" -v b="$vdur" 'BEGIN { print a + b }')
aend=$(awk -v a="$astart" -v b="$adur" 'BEGIN { print a + b }')
close_to "$vend" "$aend" 0.1 || fail "video ends at $vend, audio at $aend"
errors=$(ffmpeg -nostdin -v error -i "$int" -f null - 2>&1)
[ -z "$errors" ] || fail "ffmpeg: $errors"
if [ "$EXT" = mp4 ]; then
  # The top-level free boxes are what was kept for the moov and not used.
  kept=$(python3 - "$int" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at, free = 0, 0
while at + 8 <= len(data):
    size, kind = struct.unpack(">I4s", data[at:at + 8])
    if size == 1:
        size = struct.unpack(">Q", data[at + 8:at + 16])[0]
    if size < 8:
        break
    if kind in (b"free", b"skip"):
        free += size
    at += size
print("%d %d" % (free, len(data)))
PY
)
  awk -v k="$kept" 'BEGIN { split(k, v, " "); exit !(v[2] > 0 && v[1] <= 0.02 * v[2]) }' ||
    fail "space kept for the moov: $kept (free bytes, file size)"
  echo "moov space kept: $kept (free bytes, file size)"

  # With the default settings (no duration limit) the space reserved for the
  # moov is sized for a few minutes: at most 2 % of a two-minute recording
  # at the rate this one ran at.
  code=$(post "Recording.DurationMode=0&Recording.Duration=0")
  [ "$code" = 303 ] || [ "$code" = 200 ] || fail "setting the duration mode: HTTP $code"
  post "Recording.State=start" >/dev/null
  sleep 6
  post "Recording.State=stop" >/dev/null
  for ((i = 0; i < 200 && $(grep -c "safe to remove" "$E2E_TMP/a.log") < 2; i++)); do sleep 0.1; done
  open_ended=$(ls "$root"/dev/sda1/DCIM/*-001.mp4 2>/dev/null | awk "NR == 1")
  [ -n "$open_ended" ] || fail "no open-ended recording: $(ls "$root"/dev/sda1/DCIM)"
  reserve=$(python3 - "$open_ended" "$(probe "$open_ended" v:0 duration)" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at, mdat = 0, None
while at + 8 <= len(data):
    size, kind = struct.unpack(">I4s", data[at:at + 8])
    if size == 1:
        size = struct.unpack(">Q", data[at + 8:at + 16])[0]
    if size < 8:
        break
    if kind == b"ftyp":
        first = at + size
    if kind == b"mdat":
        mdat = at
        break
    at += size
reserved = mdat - first  # the moov's slots (and the free box before the mdat)
per_second = (len(data) - reserved) / float(sys.argv[2])
print("%d %d" % (reserved, reserved + per_second * 120))
PY
)
  awk -v k="$reserve" 'BEGIN { split(k, v, " "); exit !(v[1] > 0 && v[1] <= 0.02 * v[2]) }' ||
    fail "moov reserve of an open-ended file: $reserve (bytes, two-minute file)"
  echo "moov reserve of an open-ended file: $reserve (bytes, two-minute file)"
fi

kill -TERM "$a_pid"
wait_exit "$a_pid" 20 >/dev/null || true
echo "PASS: $EXT ${vdur}s for ${wall}s, audio ${astart}+${adur}"
