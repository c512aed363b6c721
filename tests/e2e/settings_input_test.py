#!/usr/bin/env python3
"""Hostile setting values and files on a running r8126, and how often a burst
of settings posts reaches the flash file.

- A level-4 user posts a text setting with CR/LF and a planted line: it is
  refused, and neither the web's config.txt nor the file mirror gets a line
  that was not a setting of its own.  Garbage integers are refused, not
  stored as 0.
- A text with line breaks that sits in the flash copy (written by this script,
  as older firmware could have left it) is exported on one line.
- A rescue_config.txt on a USB drive that names User[0].Password and Reboot
  changes neither; its ordinary settings are taken.
- 40 posts in a burst write at most a few flash copies; the last value is on
  flash a moment later; a kill -9 right after a change keeps the settings
  that were there before it.
"""
import base64
import http.client
import os
import re
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from settings_flash_test import crc32_mpeg2  # noqa: E402  (the settings store's CRC)

OFFSET = h.claim_offset()
WEB = 80 + OFFSET
BLOCK_SIZE = 2212
SLOTS, SLOT_SIZE, SLOT_COUNT = 0x20000, 0x2000, 32
OSD_MESSAGE, BITRATE = 0x09C, 0x07C  # Video[0].OSD.Message, Video[0].BitRate


def fail(text, appliance=None):
    if appliance and appliance.app:
        text += "\n--- log\n" + appliance.text()[-4000:]
    sys.exit("FAIL: " + text)


class Appliance:
    """r8126 started again and again on one root and port offset."""

    def __init__(self):
        self.root = self.app = None

    def start(self):
        self.app = h.App("r8126", root=self.root, offset=OFFSET)
        self.root = self.app.root
        self.wait_for("httpd: started")

    def mark(self):
        return self.app.mark()

    def text(self, since=0):
        return self.app.log(since)

    def wait_for(self, line, since=0, seconds=30):
        if not self.app.wait_log(line, seconds, since):
            fail("'%s' did not appear (r8126 %s)" % (line, "running" if self.app.running() else
                                                      "ended: %s" % self.app.proc.returncode), self)

    def stop(self):
        if self.app.stop() != 0:
            fail("exit status %s after SIGTERM" % self.app.returncode, self)

    def kill(self):
        self.app.kill()


def request(method, path, user=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", WEB, timeout=10)
    headers = {}
    if user:
        headers["Authorization"] = "Basic " + base64.b64encode(user.encode()).decode()
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        body = urllib.parse.urlencode(body)
    c.request(method, urllib.parse.quote(path, safe="/[]."), body=body, headers=headers)
    r = c.getresponse()
    data = r.read().decode("utf-8", "replace")
    c.close()
    return r.status, data


def get(name, user):
    status, data = request("GET", "/" + name, user)
    if status != 200:
        fail("GET %s as %s: %d" % (name, user, status))
    return data


def post(user, **fields):
    return request("POST", "/controls", user, fields)[0]


def flash_copies(root):
    """(save count, slot, block bytes) of every valid settings copy."""
    with open(os.path.join(root, "dev/mtd0"), "rb") as f:
        f.seek(SLOTS)
        region = f.read(SLOT_SIZE * SLOT_COUNT)
    copies = []
    for s in range(SLOT_COUNT):
        b = region[s * SLOT_SIZE:s * SLOT_SIZE + BLOCK_SIZE]
        size, crc, count = struct.unpack_from("<III", b, 0)
        if size != BLOCK_SIZE:
            continue
        if crc32_mpeg2(b[:4] + b"\0\0\0\0" + b[8:]) == crc:
            copies.append((count, s, b))
    return sorted(copies)


def wait_on_flash(root, offset, value, log):
    """The newest copy once it holds value at offset (10 s at most)."""
    deadline = time.time() + 10
    while time.time() < deadline:
        newest = flash_copies(root)[-1]
        if newest[2][offset:offset + len(value)] == value:
            return newest
        time.sleep(0.1)
    fail("%r never reached the flash file" % value, log)


def check_config_lines(text, what):
    lines = text.split("\r\n")
    if lines[-1] != "":
        fail("%s does not end with a line end" % what)
    for line in lines[:-1]:
        if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_.\[\]]* = [^\r\n]*", line):
            fail("%s has a line that is no setting: %r" % (what, line))
        if line.startswith(("User[0].Password", "Reboot")):
            fail("%s has a planted line: %r" % (what, line))


def main():
    a = log = Appliance()
    a.start()
    root = a.root

    # A new appliance lets the guest administer it: users first.
    post(None, create_user_name="admin", create_user_perm="5", create_user_pass="s3cret")
    admin, config = "admin:s3cret", "cfg:cfg4"
    post(admin, create_user_name="cfg", create_user_perm="4", create_user_pass="cfg4")
    post(admin, GuestPermission="1")
    if get("GuestPermission", admin) != "1":
        fail("users were not set up", log)

    # A planted line in a text setting, and garbage numbers.
    mark = a.mark()
    planted = "hi\r\nUser[0].Password = pwned\r\nReboot = 1"
    for text in (planted, "tab\there"):
        status, answer = request("POST", "/controls", config, {"Video[0].OSD.Message": text})
        if status != 400 or "Video[0].OSD.Message: Invalid character" not in answer:
            fail("the refusal of %r does not say why: %d %s" % (text, status, answer[:300]), log)
    if get("Video[0].OSD.Message", config) != "":
        fail("a text with control characters was stored", log)
    if "controls: form not applied" not in a.text(mark):
        fail("the refused form was not logged", log)
    for garbage in ("abc", "12abc", ""):
        post(config, **{"Video[0].GOPSize": garbage})
        if get("Video[0].GOPSize", config) != "30":
            fail("GOPSize %r was stored as %s" % (garbage, get("Video[0].GOPSize", config)), log)
    post(config, **{"Video[0].OSD.Message": "pipe 17 ^n km", "Video[0].GOPSize": " 15 "})
    if get("Video[0].OSD.Message", config) != "pipe 17 ^n km" or get("Video[0].GOPSize", config) != "15":
        fail("well-formed values were not taken", log)
    check_config_lines(request("GET", "/config.txt", admin)[1], "config.txt from the web")
    if request("GET", "/WIFI.Password", "admin:pwned")[0] != 401:
        fail("the planted password works", log)

    # A burst of posts: the first is written at once (no save for a
    # while), the rest together a moment later.
    wait_on_flash(root, OSD_MESSAGE, b"pipe 17 ^n km\0", log)
    time.sleep(2.5)
    before = flash_copies(root)[-1][0]
    for i in range(40):
        status = post(admin, **{"Video[0].BitRate": str(100000 * (i + 1))})
        if status not in (200, 303):
            fail("post %d answered %d" % (i, status), log)
    written = flash_copies(root)[-1][0] - before
    if not 1 <= written <= 3:
        fail("40 posts wrote %d flash copies" % written, log)
    newest = wait_on_flash(root, BITRATE, struct.pack("<I", 4000000), log)
    if newest[0] - before > 3:
        fail("40 posts wrote %d flash copies" % (newest[0] - before), log)

    # kill -9 right after two changes: the first is on flash at once,
    # the second may be lost, nothing older is.
    time.sleep(2.5)
    post(admin, **{"Video[0].BitRate": "1100000"})
    post(admin, **{"Video[0].BitRate": "1200000"})
    a.kill()
    a.start()
    rate = get("Video[0].BitRate", admin)
    if rate not in ("1100000", "1200000"):
        fail("after kill -9 the bit rate is %s" % rate, log)
    if get("Video[0].OSD.Message", admin) != "pipe 17 ^n km":
        fail("after kill -9 an older setting was lost", log)
    a.stop()

    # Line breaks already in the flash copy: one line each on export.
    count, slot, block = flash_copies(root)[-1]
    block = bytearray(block)
    text = b"old\r\nUser[0].Password = pwned\nReboot = 1\x7f"
    block[OSD_MESSAGE:OSD_MESSAGE + 160] = text + bytes(160 - len(text))
    struct.pack_into("<II", block, 4, 0, count + 1)
    struct.pack_into("<I", block, 4, crc32_mpeg2(bytes(block)))
    free = next(s for s in range(SLOT_COUNT)
                if s not in [c[1] for c in flash_copies(root)] and s // 16 == slot // 16)
    with open(os.path.join(root, "dev/mtd0"), "r+b") as f:
        f.seek(SLOTS + free * SLOT_SIZE)
        f.write(bytes(block))
    open(os.path.join(root, "config.txt"), "w").close()

    # And a rescue file that names a password and an action row.
    with open(os.path.join(root, "dev/sda1/rescue_config.txt"), "w", newline="") as f:
        f.write("User[0].Password = pwned\r\nReboot = 1\r\nUser[1].Delete = 1\r\n"
                "Video[0].GOPSize = 12\r\n")
    mark = 0  # of the next start's log
    a.start()
    a.wait_for("rescue_config.txt: 1 settings set, 0 refused, 3 lines skipped", since=mark)
    if "config line 1: User[0].Password not taken from a file" not in a.text(mark):
        fail("the skipped password line was not logged", log)
    time.sleep(1)
    if not a.app.running():
        fail("the rescue file's Reboot ended r8126", log)
    if request("GET", "/WIFI.Password", admin)[0] != 200:
        fail("the admin's password was changed by the rescue file", log)
    if request("GET", "/WIFI.Password", "admin:pwned")[0] != 401:
        fail("the rescue file's password works", log)
    if get("User[1].Name", admin) != "cfg":
        fail("the rescue file deleted a user", log)
    if get("Video[0].GOPSize", admin) != "12":
        fail("the rescue file's ordinary setting was not taken", log)
    message = get("Video[0].OSD.Message", admin)
    if message != "old  User[0].Password = pwned Reboot = 1 ":
        fail("stored message reads back as %r" % message, log)
    check_config_lines(request("GET", "/config.txt", admin)[1], "config.txt from the web")
    with open(os.path.join(root, "config.txt"), encoding="utf-8", newline="") as f:
        mirror = f.read()
    check_config_lines(mirror, "the config.txt mirror")
    if "Video[0].OSD.Message = old  User[0].Password = pwned Reboot = 1 \r\n" not in mirror:
        fail("the mirror lacks the stored message on one line:\n" + mirror)
    a.stop()
    # What the rescue file set was saved: it outlives a start without it.
    os.remove(os.path.join(root, "dev/sda1/rescue_config.txt"))
    a.start()
    if get("Video[0].GOPSize", admin) != "12":
        fail("the rescue file's setting was lost at the next start", log)
    a.stop()
    print("ok: hostile values refused, exports one line per setting, rescue file "
          "runs no password or action, bursts coalesced on flash")
    h.finish()


if __name__ == "__main__":
    main()
