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
  - with the Wi-Fi tools installed from a USB drive, the host name setting
    reaches the hostname command, and a hostile one never does.
"""
import io
import os
import re
import struct
import sys
import tarfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from harness import check, wait  # noqa: E402


def write_atomic(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def event(t, typ, code, value):
    return struct.pack("<qqHHi", int(t), int((t % 1) * 1e6), typ, code, value)


def keys_posted(app, after):
    return re.findall(r"post_key_event: ([0-9a-f]{8})", app.log(after))


def started(app):
    return app.wait_log("keypad_init: I2C_keypad=", 60) and wait(lambda: app.value("VideoLock") in ("0", "1"), 60)


def dio_and_devices(app):
    get, post = app.value, lambda **f: app.post(f)
    dev = os.path.join(app.root, "dev")
    pins = os.path.join(dev, "gpio")
    check("started", started(app))
    check("DIO board without a keypad controller", app.wait_log("keypad_init: I2C_keypad=0 PIC=1"))

    # Keys.Map[0] belongs to input 8 (pin 26): press -> 0x1 (Record/Pause).
    post(**{"Keys.Map[0]": "0", "Keys.Map[1]": "17"})
    at = app.mark()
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
    at = app.mark()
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
    at = app.mark()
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



def wifi_archive():
    """A Wi-Fi tools archive as a user would put it on a USB drive."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, text in (("Wifi/wifi_configure.sh", b"#!/bin/sh\n"), ("Wifi/README", b"tools\n")):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(text), 0o755
            t.addfile(info, io.BytesIO(text))
    return out.getvalue()


def host_name(first):
    """The host name goes to the hostname command only while Wi-Fi is
    present: the tools come first, from an archive on the internal drive at
    the next start.  A good name must reach the command, so that a hostile
    one missing from it means it was refused, not that nothing ran."""
    check("started for the host name", started(first))
    first.stop()
    with open(os.path.join(first.root, "dev/sda1/wifi_archive.tar"), "wb") as f:
        f.write(wifi_archive())
    app = h.App("wifi", root=first.root)
    check("Wi-Fi tools installed from the drive", app.wait_log("cmd: /Wifi/wifi_configure.sh", 60))
    for name, runs in (("cam-7", True), ("x;reboot", False), ("-rf", False), ("cam-8", True)):
        at = app.mark()
        # The network settings rebuild the web server's listener, which
        # refuses connections meanwhile: a setting sent twice does no harm.
        check("host name %r posted" % name, wait(lambda: app.post({"NetworkHostname": name}) in (200, 303), 15))
        if runs:
            check("host name %r reaches the hostname command" % name,
                  app.wait_log("cmd: /bin/hostname %s\n" % name, 10, at), app.log(at)[-500:])
        else:
            check("host name %r refused" % name, app.wait_log("refusing host name", 10, at))
            check("host name %r never in a command" % name, "cmd: /bin/hostname %s" % name not in app.log(at))
    app.stop()


def distance_in_stream(app, ctl):
    import overlay_test as ot
    get, post = app.value, lambda **f: app.post(f)
    rtsp = app.rtsp_url("streamA.h264_aac")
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
            frame, _, _ = ot.grab(rtsp)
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
              "difference %.1f (other number %.1f), %d of %d grabs decoded%s" %
              (best + (grabbed, tries, "" if grabbed == tries else "; the last failed: " + ot.last_error)))


def keypad(app):
    dev = os.path.join(app.root, "dev")
    check("keypad started", started(app))
    check("keypad controller found", app.wait_log("keypad_init: I2C_keypad=1 PIC=1"))
    at = app.mark()
    write_atomic(os.path.join(dev, "i2c-1.ctl"), "keys 0x0100\n")
    check("keypad Record key posts 0x1", wait(lambda: keys_posted(app, at) == ["00000001"]),
          str(keys_posted(app, at)))
    write_atomic(os.path.join(dev, "i2c-1.ctl"), "keys 0\n")
    time.sleep(0.3)
    write_atomic(os.path.join(dev, "i2c-1.ctl"), "keys 0x0002\n")
    check("keypad Snapshot key posts 0x4", wait(lambda: keys_posted(app, at) == ["00000001", "00000004"]),
          str(keys_posted(app, at)))


def main():
    h.require_tool("ffmpeg")
    for run, opts in ((dio_and_devices, {}), (keypad, {"keypad": 1}), (host_name, {})):
        app = h.App(run.__name__, set_opts=opts)
        run(app)
        app.stop()
    h.finish()


if __name__ == "__main__":
    main()
