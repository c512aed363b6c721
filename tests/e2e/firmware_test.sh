#!/usr/bin/env bash
# Firmware update and custom web content on the running appliance:
#   1. damaged images posted to /firmware are refused with their reason and
#      leave the kernel region of the flash byte for byte;
#   2. a good image made by mkimage goes up from the System page in headless
#      Chromium: the flash holds it and the process ends with the restart
#      status (2);
#   3. an image found on a USB drive at start is flashed the same way;
#   4. the process killed at each step of the write: the next start finishes
#      the update and says so;
#   5. a custom zip with a page is served, still served after a restart
#      (unpacked again from flash), and zips with a link or ".." are refused.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

require_tool mkimage
root=$E2E_TMP/root
claim_offset offset
base=http://127.0.0.1:$((80 + offset))
kernel=$((0x860000))

# image NAME SIZE SEED: an image of SIZE pseudo-random bytes, made by mkimage.
image() {
  python3 -c "import random,sys; r=random.Random($3); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range($2)))" >"$E2E_TMP/$1.bin"
  mkimage -A arm -O linux -T kernel -C none -a 0x80008000 -e 0x80008000 -n "$1" \
    -d "$E2E_TMP/$1.bin" "$E2E_TMP/$1.fw" >/dev/null
}
# region FILE: the kernel region of the flash, as long as FILE.
region() {
  dd if="$root/dev/mtd0" iflag=skip_bytes,count_bytes skip=$kernel count="$(stat -c %s "$1")" status=none
}
flash_holds() { cmp -s <(region "$1") "$1"; }
# post_file URL FILE: prints the status, the answer in $E2E_TMP/answer.
post_file() {
  curl -s --retry 20 --retry-delay 1 --retry-connrefused -o "$E2E_TMP/answer" -w '%{http_code}' -X POST \
    -H 'Content-Type: application/octet-stream' --data-binary @"$2" "$base/$1"
}
# The listener may be rebuilt just after the start: wait until it answers.
restart_root() {
  start a "$root" $offset "$@"
  wait_for a "httpd: started" 30
  curl -s --retry 30 --retry-delay 1 --retry-connrefused -o /dev/null "$base/index.htm" ||
    fail "the appliance does not answer"
}
stop_a() {
  kill -TERM "$a_pid"
  wait_exit "$a_pid" 20 || fail "exit status after SIGTERM"
}

image old 150000 1
image new 220000 2
image usb 180000 3
image cut 260000 4

restart_root
kernel_before=$(region "$E2E_TMP/new.fw" | md5sum)

# 1. Damaged images.
python3 - "$E2E_TMP" <<'EOF'
import struct, sys, zlib
d = sys.argv[1]
good = bytearray(open(f"{d}/new.fw", "rb").read())
def reseal(b):
    b[4:8] = b"\0\0\0\0"
    b[4:8] = struct.pack(">I", zlib.crc32(bytes(b[:64])))
    return b
bad_header = bytearray(good); bad_header[40] ^= 1
bad_data = bytearray(good); bad_data[5000] ^= 1
short = good[:-1000]
huge = reseal(bytearray(good)); huge[12:16] = struct.pack(">I", 0xF00000); huge = reseal(huge)
for name, b in [("bad_header", bad_header), ("bad_data", bad_data), ("short", short),
                ("huge", huge), ("tiny", good[:40])]:
    open(f"{d}/{name}.fw", "wb").write(bytes(b))
EOF
while read -r name reason; do
  code=$(post_file firmware "$E2E_TMP/$name.fw")
  [ "$code" = 400 ] || fail "$name: status $code"
  grep -qF "$reason; nothing was changed." "$E2E_TMP/answer" || fail "$name: answer $(cat "$E2E_TMP/answer")"
  [ "$(region "$E2E_TMP/new.fw" | md5sum)" = "$kernel_before" ] || fail "$name: the flash changed"
  kill -0 "$a_pid" || fail "$name: the appliance went away"
  echo "ok: $name refused: $reason"
done <<'EOF'
bad_header not a valid firmware file
bad_data not a valid firmware file
short Firmware image truncated
huge firmware file too large
tiny firmware file too small
EOF

# 5. Custom web content (before the restart of the update).
python3 - "$E2E_TMP" <<'EOF'
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(f"{d}/good.zip", "w") as z:
    z.writestr("mine.htm", "<p>custom page of this appliance</p>\n")
    z.writestr("css/mine.css", "p { color: red }\n", compress_type=zipfile.ZIP_DEFLATED)
with zipfile.ZipFile(f"{d}/link.zip", "w") as z:
    z.writestr("fine.htm", "fine")
    zi = zipfile.ZipInfo("passwd.htm"); zi.create_system = 3; zi.external_attr = 0o120777 << 16
    z.writestr(zi, "/etc/passwd")
with zipfile.ZipFile(f"{d}/dotdot.zip", "w") as z:
    z.writestr("../../escape.htm", "escaped")
EOF
code=$(post_file customzip "$E2E_TMP/good.zip")
[ "$code" = 200 ] || fail "custom zip: status $code $(cat "$E2E_TMP/answer")"
curl -sf --retry 10 --retry-connrefused "$base/mine.htm" | grep -qF "custom page of this appliance" || fail "custom page not served"
for z in link dotdot; do
  code=$(post_file customzip "$E2E_TMP/$z.zip")
  [ "$code" = 400 ] || fail "$z.zip: status $code"
  echo "ok: $z.zip refused: $(sed 's/<[^>]*>//g' "$E2E_TMP/answer" | head -2 | tr -d '\n')"
done
[ ! -e "$root/usr/html/passwd.htm" ] && [ ! -e "$root/usr/html/fine.htm" ] && [ ! -e "$root/escape.htm" ] &&
  [ ! -e "$root/usr/escape.htm" ] || fail "a refused zip left files"
stop_a
rm -f "$root/usr/html/mine.htm"
restart_root
curl -sf --retry 10 --retry-connrefused "$base/mine.htm" | grep -qF "custom page of this appliance" || fail "custom page lost at the restart"
echo "ok: the custom page is served again after a restart"

# 2. The good image from the browser.
if browser_ready; then
  node "$browser_dir/firmware.js" "$base" "$E2E_TMP/new.fw" "$E2E_TMP/bad_data.fw" ||
    { tail -30 "$E2E_TMP/a.log" >&2; fail "browser firmware upload"; }
  set +e; wait_exit "$a_pid" 30; st=$?; set -e
else
  skip_part "the upload from a browser"
  code=$(post_file firmware "$E2E_TMP/new.fw")
  [ "$code" = 303 ] || fail "good image: status $code"
  set +e; wait_exit "$a_pid" 30; st=$?; set -e
fi
[ "$st" = 2 ] || { tail -20 "$E2E_TMP/a.log" >&2; fail "exit status $st after the update, not 2"; }
flash_holds "$E2E_TMP/new.fw" || fail "the flash does not hold the uploaded image"
grep -qF "flash_thread: done" "$E2E_TMP/a.log" || fail "no restart message"
grep -qF "stopping all streams" "$E2E_TMP/a.log" || fail "the streams did not stop for the upload"
echo "ok: uploaded image written, read back equal, exit status 2"

# 3. A rescue image on the USB drive.
cp "$E2E_TMP/usb.fw" "$root/dev/sda1/rescue_8126.fw"
start a "$root" $offset
set +e; wait_exit "$a_pid" 60; st=$?; set -e
[ "$st" = 2 ] || { tail -20 "$E2E_TMP/a.log" >&2; fail "exit status $st after the USB update"; }
flash_holds "$E2E_TMP/usb.fw" || fail "the flash does not hold the USB image"
rm "$root/dev/sda1/rescue_8126.fw"
echo "ok: USB image written, exit status 2"

# 4. Killed at each step of the write (an image of its own for each step,
# so that none is already in flash).
for step in 1 2 3; do
  image "cut$step" 260000 $((10 + step))
  restart_root --set fw_kill_step=$step
  post_file firmware "$E2E_TMP/cut$step.fw" >/dev/null || true
  set +e; wait_exit "$a_pid" 30; st=$?; set -e
  [ "$st" = 137 ] || fail "step $step: exit status $st, not killed"
  cp "$E2E_TMP/a.log" "$E2E_TMP/killed.log"
  if flash_holds "$E2E_TMP/cut$step.fw"; then fail "step $step: the image is whole before its header"; fi
  restart_root
  grep -qF "writing it again" "$E2E_TMP/a.log" ||
    { cat "$E2E_TMP/killed.log" >&2; fail "step $step: no recovery at the start"; }
  flash_holds "$E2E_TMP/cut$step.fw" || fail "step $step: the next start did not finish the update"
  # A loaded host may answer the first requests of a fresh start slowly.
  shown=0
  for _ in $(seq 30); do
    curl -s -m 10 --retry 10 --retry-connrefused "$base/config.txt" >"$E2E_TMP/config.txt" || true
    if grep -qF "Firmware update completed after an interruption" "$E2E_TMP/config.txt"; then shown=1; break; fi
    sleep 1
  done
  [ "$shown" = 1 ] ||
    { grep -i "firmware\|flash" "$E2E_TMP/a.log" "$E2E_TMP/config.txt" >&2
      fail "step $step: config.txt does not show the status"; }
  stop_a
  echo "ok: killed at step $step, the next start finished the update and said so"
done
echo "firmware: all checks passed"
