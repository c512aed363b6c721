#!/usr/bin/env bash
# The web interface tells a person what happened, in headless Chromium
# (tests/e2e/browser/truth.js): uploads end with their result on the System
# page (a zip installed, an image already in flash, a damaged image and a zip
# over 128 KiB refused with their reasons; the firmware's date is that of the
# image in flash, also on a new root), a refused image leaves the
# recording and the UDP sender running, a Stream View user is offered no
# control it may not use and a refused write is reported on its page, a form
# with one bad field changes nothing, the menu folds away on a phone, the
# status rows say where recordings go and what each drive holds, whole at
# both widths and current after a drive is pulled, and dmesg.txt lists it.
# Afterwards every page of the web root is the stock one again, byte for
# byte, after zips A and B and clearing.  Screenshots at desktop and phone
# width go to $R8126_BINARY_DIR/e2e-output/truth.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

browser_ready || skip "needs Chromium and Node.js"
require_tool mkimage curl python3

out=${R8126_BINARY_DIR:-$(dirname "$0")/../../build}/e2e-output/truth
rm -rf "$out"
mkdir -p "$out"
root=$E2E_TMP/root
claim_offset offset
# The UDP receiver takes a port of the offset's own block (1238 is one of
# the fixed ports the offset moves and nothing here binds): the sender's
# setting is that port less the offset, always a valid port.
udp_port=$((offset + 1238))
base="http://127.0.0.1:$((80 + offset))"

# The images and zips of the test.
head -c 300000 /dev/urandom >"$E2E_TMP/fw.bin"
mkimage -A arm -O linux -T kernel -C none -a 0x80008000 -e 0x80008000 -n truth \
  -d "$E2E_TMP/fw.bin" "$E2E_TMP/good.fw" >/dev/null
# The same image with one data byte changed: its CRC no longer matches.
python3 - "$E2E_TMP" <<'EOF'
import sys, zipfile, random
d = sys.argv[1]
img = bytearray(open(f"{d}/good.fw", "rb").read())
img[1000] ^= 0xFF
open(f"{d}/bad.fw", "wb").write(img)
with zipfile.ZipFile(f"{d}/a.zip", "w") as z:
    z.writestr("index.htm", "<p>index of zip A</p>\n")
    z.writestr("a_page.htm", "<p>page of zip A</p>\n")
with zipfile.ZipFile(f"{d}/b.zip", "w") as z:
    z.writestr("b_page.htm", "<p>page of zip B</p>\n")
r = random.Random(7)
with zipfile.ZipFile(f"{d}/big.zip", "w") as z:
    z.writestr("big.bin", bytes(r.getrandbits(8) for _ in range(200 * 1024)))
EOF

# The good image is written once (the appliance restarts), so that the
# browser can upload it again and be told no update is needed.
start a "$root" "$offset"
wait_for a "httpd: started"
# A new root's flash holds an image of the running build, which the System
# page dates.
shown=$(curl -s --retry 20 --retry-connrefused "$base/FirmwareVersion")
dated=$(python3 - "$root/dev/mtd0" <<'EOF'
import struct, sys, time
with open(sys.argv[1], "rb") as f:
    f.seek(0x860000)
    h = f.read(64)
magic, t = struct.unpack(">I4xI", h[:12])
print(time.strftime("%Y %m%d %H%M", time.gmtime(t)) if magic == 0x27051956 else "no image")
EOF
)
[ "$shown" = "$dated" ] || fail "a new root's firmware: the page says '$shown', the flash holds '$dated'"
echo "ok: a new root's firmware is dated $shown, as its image in flash"
code=$(curl -s --retry 20 --retry-connrefused -o /dev/null -w '%{http_code}' -X POST \
  -H 'Content-Type: application/octet-stream' --data-binary @"$E2E_TMP/good.fw" "$base/firmware")
[ "$code" = 303 ] || fail "the good image: status $code"
set +e; wait_exit "$a_pid" 60; st=$?; set -e
[ "$st" = 2 ] || fail "exit status $st after the update, not 2"

start a "$root" "$offset"
wait_for a "httpd: started"
node "$browser_dir/truth.js" "$base" "$root" "$E2E_TMP" "$out" "$udp_port" "$offset" ||
  { echo "--- a.log" >&2; tail -60 "$E2E_TMP/a.log" >&2; fail "browser checks"; }

# Zips A and B and clearing left the stock pages, byte for byte.
src=$(cd "$(dirname "$0")/../.." && pwd)/www
for f in "$src"/*; do
  cmp -s "$f" "$root/usr/html/${f##*/}" || fail "${f##*/} is not the stock page"
done
for f in a_page.htm b_page.htm customzip.txt; do
  [ ! -e "$root/usr/html/$f" ] || fail "$f is left in the web root"
done
echo "ok: after zips A and B and clearing, every page is the stock one"
ls "$out"/*-desktop.png "$out"/*-phone.png >/dev/null || fail "no screenshots"

kill -TERM "$a_pid"
wait_exit "$a_pid" 20 || fail "exit status after SIGTERM"
echo "http_truth: all checks passed (screenshots in $out)"
