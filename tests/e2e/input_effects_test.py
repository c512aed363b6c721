#!/usr/bin/env python3
"""What the board's inputs do on the running r8126, seen from outside:
  - the keypad controller's Record key starts a recording and its Stop key
    ends it: an MP4 on both drives that plays;
  - a DIO button that Keys.Map makes Snapshot writes a JPEG to the drives;
  - a USB keyboard opens the distance entry (Ctrl+F1) and types a length,
    fixing it with Home, End, Left, Right, Backspace and Delete; the count
    the web reports follows the typed length;
  - on a touch panel (no keyboard) the file rename page shows the on-screen
    keyboard; taps on its keys erase and type characters and Enter renames
    the snapshot on the drive.
The devices are the host's: "<root>/dev/i2c-1.ctl" (keys), "<root>/dev/gpio"
(DIO levels) and "<root>/dev/event0..3" (24-byte input_event records).
"""
import glob
import http.client
import math
import os
import re
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtsp_client import R8126  # noqa: E402

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
import harness  # noqa: E402

OFFSET = harness.claim_offset()
failures = harness.failures
port_offset = [OFFSET]

EV_SYN, EV_KEY, EV_ABS = 0, 1, 3
ABS_X, ABS_Y, ABS_MT_WIDTH_MAJOR = 0, 1, 50
KEY = {"1": 2, "2": 3, "3": 4, "5": 6, "7": 8, ".": 52, "ctrl": 29, "f1": 59, "home": 102, "end": 107,
       "left": 105, "right": 106, "delete": 111, "backspace": 14, "enter": 28}
# KeyPress takes a key's bit number.
MENU_OK, DOWN = 4, 7


check = harness.check


def request(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", 80 + port_offset[0], timeout=10)
    headers = {}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        body = urllib.parse.urlencode(body)
    c.request(method, urllib.parse.quote(path, safe="/[]."), body=body, headers=headers)
    r = c.getresponse()
    data = r.read().decode("utf-8", "replace")
    c.close()
    return r.status, data


def get(name):
    return request("GET", "/" + name)[1].strip()


def post(**fields):
    return request("POST", "/controls", fields)[0]


wait = harness.wait


def write_atomic(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def event(t, typ, code, value):
    return struct.pack("<qqHHi", int(t), int((t % 1) * 1e6), typ, code, value)


def log_after(app, at):
    with open(app.log_path, "rb") as f:
        return f.read()[at:].decode(errors="replace")


def files(root, pattern):
    return sorted(glob.glob(os.path.join(root, "dev", "sd*1", "DCIM", pattern)))


def ready(app):
    return (check("menu ready", app.wait_log("ui_start: menu ready", 90)) and
            check("drives mounted", app.wait_log("filesys_event: device=1 event=0", 30)) and
            check("web up", wait(lambda: get("VideoLock") in ("0", "1"), 60)))


def keypad_records(app, root):
    ready(app)
    check("keypad controller found", app.wait_log("keypad_init: I2C_keypad=1 PIC=1"))
    ctl = os.path.join(root, "dev", "i2c-1.ctl")
    at = app.log_size()
    write_atomic(ctl, "keys 0x0100\n")  # Record
    time.sleep(0.3)
    write_atomic(ctl, "keys 0\n")
    if not check("keypad Record starts a recording", app.wait_log("Recording to int and ext storage", 30, at),
                 log_after(app, at)[-1500:]):
        return
    check("recording file appears", wait(lambda: len(files(root, "*.mp4")) >= 2, 30), str(files(root, "*")))
    time.sleep(5)
    at = app.log_size()
    write_atomic(ctl, "keys 0x0800\n")  # Stop/Back
    time.sleep(0.3)
    write_atomic(ctl, "keys 0\n")
    check("keypad Stop ends it", app.wait_log("stopped record stream", 30, at), log_after(app, at)[-1500:])
    app.wait_log("safe to remove", 20, at)
    recs = files(root, "*.mp4")
    check("a recording on both drives", len([f for f in recs if "/sda1/" in f]) == 1 and
          len([f for f in recs if "/sdb1/" in f]) == 1, str(recs))
    for f in recs:
        ok, dur, said = harness.plays(f)
        check("recording plays", ok, "%s %.1f s %s" % (f, dur, said))


def type_keys(kbd, names):
    t = time.time()
    data = b""
    for name in names:
        code = KEY[name]
        data += event(t, EV_KEY, code, 1) + event(t, EV_SYN, 0, 0) + event(t, EV_KEY, code, 0) + event(t, EV_SYN, 0, 0)
    with open(kbd, "ab") as f:
        f.write(data)


def tap(dev, x, y, t):
    with open(dev, "ab") as f:
        f.write(event(t, EV_ABS, ABS_X, x) + event(t, EV_ABS, ABS_Y, y) + event(t, EV_ABS, ABS_MT_WIDTH_MAJOR, 5) +
                event(t, EV_SYN, 0, 0))


def dio_keyboard_touch(app, root):
    dev = os.path.join(root, "dev")
    ready(app)
    check("DIO board", app.wait_log("keypad_init: I2C_keypad=0 PIC=1"))

    # Keys.Map[0] belongs to input 8 (pin 26): 2 makes it Snapshot.
    post(**{"Keys.Map[0]": "2"})
    pins = os.path.join(dev, "gpio")
    at = app.log_size()
    write_atomic(pins, "26 0\n")
    check("DIO snapshot button takes a snapshot", app.wait_log("message: Snapshot ", 30, at), log_after(app, at)[-1500:])
    write_atomic(pins, "26 1\n")
    check("a snapshot JPEG on the drives", wait(lambda: len(files(root, "*.jpg")) >= 1, 20), str(files(root, "*")))
    jpgs = files(root, "*.jpg")
    for f in jpgs:
        with open(f, "rb") as j:
            head = j.read(3)
        check("snapshot is a JPEG", head == b"\xff\xd8\xff", "%s %r" % (f, head))
    time.sleep(4)  # the snapshot's message box

    # A USB keyboard types a length into the distance entry.
    kbd = os.path.join(dev, "event0")
    with open(kbd + ".caps", "w") as f:
        f.write("keyboard\n")
    open(kbd, "wb").close()
    check("keyboard attached", app.wait_log("keyboard repeat 500 100"))
    at = app.log_size()
    t = time.time()
    with open(kbd, "ab") as f:
        f.write(event(t, EV_KEY, KEY["ctrl"], 1) + event(t, EV_KEY, KEY["f1"], 1) + event(t, EV_SYN, 0, 0) +
                event(t, EV_KEY, KEY["f1"], 0) + event(t, EV_KEY, KEY["ctrl"], 0) + event(t, EV_SYN, 0, 0))
    if check("Ctrl+F1 opens the distance entry", app.wait_log("edit: == Set length == [] cursor 0", 20, at),
             log_after(app, at)[-1500:]):
        # "25", Home, "1" -> "125"; Right, "." -> "12.5"; End, "7", Backspace;
        # Home, Delete, "3" -> "32.5"; Left twice at 0 stays; End.
        type_keys(kbd, ["2", "5", "home", "1", "right", ".", "end", "7", "backspace", "home", "delete", "3",
                        "left", "left", "end"])
        check("the typed text", app.wait_log("edit: == Set length == [32.5] cursor 4", 20, at),
              str(re.findall(r"edit: .*", log_after(app, at))[-6:]))
        type_keys(kbd, ["enter"])
        scale = float(get("Encoder[0].ScaleFactor[0]"))
        want = str(int(math.floor(32.5 / scale + 0.5)))  # rounded half away from zero
        check("Encoder[0].Count follows the typed length", wait(lambda: get("Encoder[0].Count") == want, 20),
              "%s, want %s (scale %g)" % (get("Encoder[0].Count"), want, scale))

    # Unplug it; a touch panel shows the on-screen keyboard in the rename page.
    at = app.log_size()
    os.unlink(kbd)
    check("keyboard unplugged", app.wait_log("/dev/event0: unplugged", 10, at))
    touch = os.path.join(dev, "event1")
    with open(touch + ".caps", "w") as f:
        f.write("touch 0 720 0 480\n")
    open(touch, "wb").close()
    check("touch panel attached", app.wait_log("Y: ", 10, at))
    internal = [f for f in jpgs if "/sda1/" in f]
    if not check("a snapshot on the internal drive", len(internal) == 1, str(jpgs)):
        return
    name = os.path.basename(internal[0])

    def key(bit, expect, secs=15):
        mark = app.log_size()
        post(KeyPress=str(bit))
        return check("menu shows %r" % expect, app.wait_log(expect, secs, mark), log_after(app, mark)[-800:])

    def down_to(text):
        for _ in range(12):
            if key(DOWN, "cursor", 10) and re.search(r"cursor \d+: " + re.escape(text), log_after(app, at)[-300:]):
                return True
        return check("menu reaches %r" % text, False)

    at = app.log_size()
    key(MENU_OK, "menu: == Menu ==")
    down_to("File management")
    key(MENU_OK, "menu: == File Management ==")
    at = app.log_size()
    down_to("Rename files on internal")
    at = app.log_size()
    key(MENU_OK, "menu: == Rename files on internal ==")
    at = app.log_size()
    key(MENU_OK, "edit: == Please enter filename == [%s]" % name)
    check("on-screen keyboard shown", app.wait_log("draw_on_screen_keyboard: shift=1", 10, at))

    # Width 714 centred on 720: L = 3.  Row 0 ends in "BkSp" (x >= 632),
    # row 3 starts with 'z' at 120, row 2 ends in "Enter" (x >= 616).
    t = time.time()
    text = name
    for i in range(4):
        t += 1
        text = text[:-1]
        tap(touch, 660, 480 - 112 + 5, t)
        check("tap on BkSp", app.wait_log("edit: == Please enter filename == [%s]" % text, 15, at),
              str(re.findall(r"(?:edit|touch).*", log_after(app, at))[-4:]))
    t += 1
    tap(touch, 130, 480 - 112 + 60 + 5, t)
    text += "z"
    check("tap on 'z' types it", app.wait_log("edit: == Please enter filename == [%s]" % text, 15, at),
          str(re.findall(r"(?:edit|touch).*", log_after(app, at))[-4:]))
    t += 1
    tap(touch, 650, 480 - 112 + 40 + 5, t)
    renamed = os.path.join(os.path.dirname(internal[0]), text + ".jpg")
    check("Enter renames the file", wait(lambda: os.path.exists(renamed), 20),
          "%s: %s" % (renamed, os.listdir(os.path.dirname(internal[0]))))
    check("the old name is gone", not os.path.exists(internal[0]))


def main():
    if not os.path.exists(BIN):
        print("no binary at", BIN)
        return 1
    for run, offset, extra in ((keypad_records, OFFSET, ("--set", "keypad=1")),
                               (dio_keyboard_touch, harness.claim_offset(), ())):
        port_offset[0] = offset
        app = R8126(BIN, offset, "r8126-fx-", extra)
        root = os.path.join(app.tmp, "root")
        before = len(failures)
        try:
            run(app, root)
        finally:
            app.stop(check, failures[before:])
    print("input_effects: %s" % ("all checks passed" if not failures else "%d checks failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
