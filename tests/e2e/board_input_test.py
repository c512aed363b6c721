#!/usr/bin/env python3
"""The board's inputs on the running r8126, driven through the host devices
under its root:
  - a DIO button (pin table "<root>/dev/gpio") mapped by Keys.Map posts its
    key word to the menu, once per press; an input set to the recording LED
    (17) posts nothing;
  - the keypad controller (--set keypad=1, "<root>/dev/i2c-1.ctl") posts the
    words of its keys;
  - encoder pulses ("enc0" in the same control file) reach Encoder[0].Count
    and the distance text burned into stream A (a frame ffmpeg decodes over
    RTSP, compared with the glyphs of the font tables), and a count set
    through the web reaches the encoder microcontroller;
  - the video-lock input ("vlock" in the pin table) drives VideoLock and,
    with VlockAlarmEnabled, its alarm;
  - a USB keyboard ("<root>/dev/event0", 24-byte input_event records) posts
    key words, and unplugging it is noticed;
  - the watchdog ("<root>/dev/watchdog") is kicked while the loop runs;
  - a hostile NetworkHostname never reaches a command.
"""
import http.client
import os
import re
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtsp_client import R8126  # noqa: E402

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
OFFSET = 27700
failures = []
port_offset = [OFFSET]  # of the appliance the helpers talk to


def check(what, ok, detail=""):
    print("%s: %s %s" % ("ok" if ok else "FAIL", what, detail), file=sys.stderr if not ok else sys.stdout)
    if not ok:
        failures.append(what)
    return ok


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


def wait(cond, secs=30):
    deadline = time.time() + secs
    while True:
        try:
            if cond():
                return True
        except OSError:
            pass  # the web server is not up yet
        if time.time() >= deadline:
            return False
        time.sleep(0.05)


def write_atomic(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def event(t, typ, code, value):
    return struct.pack("<qqHHi", int(t), int((t % 1) * 1e6), typ, code, value)


def keys_posted(app, after):
    with open(app.log_path, "rb") as f:
        text = f.read()[after:].decode(errors="replace")
    return re.findall(r"post_key_event: ([0-9a-f]{8})", text)


def started(app):
    return app.wait_log("keypad_init: I2C_keypad=", 60) and wait(lambda: get("VideoLock") in ("0", "1"), 60)


def dio_and_devices(app, root):
    dev = os.path.join(root, "dev")
    pins = os.path.join(dev, "gpio")
    check("started", started(app))
    check("DIO board without a keypad controller", app.wait_log("keypad_init: I2C_keypad=0 PIC=1"))

    # Keys.Map[0] belongs to input 8 (pin 26): press -> 0x1 (Record/Pause).
    post(**{"Keys.Map[0]": "0", "Keys.Map[1]": "17"})
    at = app.log_size()
    write_atomic(pins, "26 0\n")
    check("DIO press posts its word", wait(lambda: "00000001" in keys_posted(app, at)))
    time.sleep(0.3)
    check("held: once", keys_posted(app, at).count("00000001") == 1, str(keys_posted(app, at)))
    write_atomic(pins, "26 1\n27 0\n")  # release; input 7 is the LED (17)
    time.sleep(0.5)
    check("release and LED input post nothing", keys_posted(app, at) == ["00000001"], str(keys_posted(app, at)))
    write_atomic(pins, "26 0\n")
    check("a new press posts again", wait(lambda: keys_posted(app, at).count("00000001") == 2))

    # Encoder pulses reach the setting; a count set on the web reaches the PIC.
    ctl = os.path.join(dev, "i2c-1.ctl")
    write_atomic(ctl, "enc0 250\nenc1 -3\n")
    check("encoder 0 pulses reach Encoder[0].Count", wait(lambda: get("Encoder[0].Count") == "250"),
          get("Encoder[0].Count"))
    check("encoder 1 pulses reach Encoder[1].Count", wait(lambda: get("Encoder[1].Count") == "-3"))
    post(**{"Encoder[0].Count": "1000"})
    # Pulses counted before the microcontroller took the new count are lost
    # in it, as on the board: give the gpio loop a few passes first.
    time.sleep(0.5)
    write_atomic(ctl, "enc0 260\nenc1 -3\n")
    check("a set count goes on from there", wait(lambda: get("Encoder[0].Count") == "1010"),
          get("Encoder[0].Count"))

    # The distance text of stream A follows the pulses.
    distance_in_stream(app, ctl)

    # Video lock.
    post(VlockAlarmEnabled="1", VlockThreshold="20")
    at = app.log_size()
    write_atomic(pins, "vlock 0\n")
    check("lost lock reads VideoLock 0", wait(lambda: get("VideoLock") == "0"))
    write_atomic(pins, "vlock 1\n")
    check("lock reads VideoLock 1", wait(lambda: get("VideoLock") == "1"))
    check("locking raises the alarm", app.wait_log("gpio: video lock alarm", 10, at))

    # USB keyboard: R posts the record command; Esc the back pair.
    kbd = os.path.join(dev, "event0")
    with open(kbd + ".caps", "w") as f:
        f.write("keyboard\n")
    open(kbd, "wb").close()
    check("keyboard attached", app.wait_log("keyboard repeat 500 100"))
    at = app.log_size()
    t = time.time()
    with open(kbd, "ab") as f:
        f.write(event(t, 1, 19, 1) + event(t, 0, 0, 0) + event(t, 1, 19, 0) + event(t, 0, 0, 0))
        f.write(event(t, 1, 1, 1) + event(t, 0, 0, 0))
    check("keyboard keys post", wait(lambda: keys_posted(app, at)[:2] == ["2c000000", "00001002"]),
          str(keys_posted(app, at)))
    os.unlink(kbd)
    check("unplug noticed", app.wait_log("/dev/event0: unplugged", 10, at))

    # Watchdog kicks.
    wd = os.path.join(dev, "watchdog")
    check("watchdog opened", app.wait_log("watchdog is enabled"))
    n = os.path.getsize(wd) if os.path.exists(wd) else 0
    check("watchdog kicked", wait(lambda: os.path.getsize(wd) > n, 15))

    # A hostile host name is refused, not run.
    at = app.log_size()
    post(NetworkHostname="x;reboot")
    time.sleep(1)
    with open(app.log_path, "rb") as f:
        text = f.read()[at:].decode(errors="replace")
    check("hostile host name never in a command", "cmd: /bin/hostname x;reboot" not in text)


def distance_in_stream(app, ctl):
    import overlay_test as ot
    ot.HTTP = "http://127.0.0.1:%d" % (80 + port_offset[0])
    ot.RTSP = "rtsp://127.0.0.1:%d/streamA.h264_aac" % (554 + port_offset[0])
    x, y, font, style = 40, 60, 2, 0
    post(**{"Video[0].OSD.Enabled": font, "Video[0].OSD.Transparent": style, "Video[0].OSD.X": x,
            "Video[0].OSD.Y": y, "Video[0].OSD.Message": "^e"})
    for pulses in (4321, 98765):
        before = get("Encoder[0].Count")
        write_atomic(ctl, "enc0 %d\nenc1 -3\n" % pulses)
        wait(lambda: get("Encoder[0].Count") != before)
        want = get("Encoder[0].Count")  # the pulses plus the count set before
        other = str(int(want) + 1111)
        best = (255.0, 255.0)
        grabbed = tries = 0
        # A loaded host may need several tries before ffmpeg gets a frame.
        deadline = time.time() + 90
        while time.time() < deadline:
            tries += 1
            frame, _, _ = ot.grab()
            if frame is None:
                time.sleep(0.5)
                continue
            grabbed += 1
            d, o = ot.compare(frame, x, y, want, font, style), ot.compare(frame, x, y, other, font, style)
            best = min(best, (d, o))
            if d < 16 and o > 2 * d + 10:
                break
            time.sleep(0.5)
        check("stream A shows distance %s" % want, best[0] < 16 and best[1] > 2 * best[0] + 10,
              "difference %.1f (other number %.1f), %d of %d grabs decoded" % (best + (grabbed, tries)))


def keypad(app, root):
    dev = os.path.join(root, "dev")
    check("keypad started", started(app))
    check("keypad controller found", app.wait_log("keypad_init: I2C_keypad=1 PIC=1"))
    at = app.log_size()
    write_atomic(os.path.join(dev, "i2c-1.ctl"), "keys 0x0100\n")
    check("keypad Record key posts 0x1", wait(lambda: keys_posted(app, at) == ["00000001"]),
          str(keys_posted(app, at)))
    write_atomic(os.path.join(dev, "i2c-1.ctl"), "keys 0\n")
    time.sleep(0.3)
    write_atomic(os.path.join(dev, "i2c-1.ctl"), "keys 0x0002\n")
    check("keypad Snapshot key posts 0x4", wait(lambda: keys_posted(app, at) == ["00000001", "00000004"]),
          str(keys_posted(app, at)))


def main():
    if not os.path.exists(BIN):
        print("no binary at", BIN)
        return 1
    for run, offset, extra in ((dio_and_devices, OFFSET, ()), (keypad, OFFSET + 10, ("--set", "keypad=1"))):
        port_offset[0] = offset
        app = R8126(BIN, offset, "r8126-io-", extra)
        root = os.path.join(app.tmp, "root")
        before = len(failures)
        try:
            run(app, root)
        finally:
            app.stop(check, failures[before:])
    print("board_input: %s" % ("all checks passed" if not failures else "%d checks failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
