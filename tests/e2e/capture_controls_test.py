#!/usr/bin/env python3
"""The capture's picture and sound controls change what is streamed.

Posted through the web settings while the appliance runs, judged on what a
client of the live HTTP rows gets:
  - Capture.Brightness 250 and 10 move the mean luma of streamB.jpg far
    up and down from the neutral 128; Capture.Contrast 0 leaves it flat;
    Capture.Saturation 0 leaves it grey;
  - Audio.Mute 3 makes streamA.aac silent (below -60 dBFS); with the mute
    off again, Audio.VolumeLeft/Right 40 (30 dB less capture gain) lowers
    it by more than 20 dB.
Each new value is waited for with a deadline: the check passes as soon as a
picture or a second of sound shows it.
"""
import math
import os
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from harness import check  # noqa: E402


def picture(app):
    """(luma bytes, chroma bytes) of the newest streamB.jpg, or None."""
    status, body = app.get("/streamB.jpg")
    if status != 200 or body[:2] != b"\xff\xd8":
        return None
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "mjpeg", "-i", "-", "-f", "rawvideo",
                        "-pix_fmt", "yuv444p", "-"], input=body, capture_output=True, timeout=30)
    n = len(r.stdout) // 3
    return (r.stdout[:n], r.stdout[n:]) if n else None


def stats(app):
    """Mean luma, luma spread and mean chroma distance from grey of a
    picture that is not one of the source's white flashes: the median of
    three pictures 150 ms apart (a flash lasts 100 ms)."""
    rows = []
    for _ in range(3):
        p = picture(app)
        if p:
            y, uv = p
            step = 7  # every 7th sample is plenty for a mean
            ys = y[::step]
            rows.append((sum(ys) / len(ys), statistics.pstdev(ys),
                         sum(abs(c - 128) for c in uv[::step]) / len(uv[::step])))
        time.sleep(0.15)
    if not rows:
        return None
    return tuple(statistics.median(r[i] for r in rows) for i in range(3))


def wait_picture(app, settings, cond, secs=10):
    """Posts settings, then waits until a picture's stats satisfy cond."""
    app.post(settings)
    got = [None]

    def ok():
        got[0] = stats(app)
        return got[0] is not None and cond(*got[0])
    return h.wait(ok, secs, 0.1), got[0]


def sound_level(app, seconds=1):
    """(RMS, peak) in dBFS of `seconds` of streamA.aac as ffmpeg decodes it."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", app.http + "/streamA.aac", "-t", str(seconds),
                        "-f", "s16le", "-ac", "1", "-"], capture_output=True, timeout=60)
    n = len(r.stdout) // 2
    if n < 1000:
        return None
    s = struct.unpack("<%dh" % n, r.stdout[:2 * n])
    rms = math.sqrt(sum(v * v for v in s) / n)
    peak = max(abs(v) for v in s)
    db = lambda v: 20 * math.log10(v / 32768) if v > 0 else -200.0  # noqa: E731
    return db(rms), db(peak)


def wait_sound(app, settings, cond, secs=15):
    app.post(settings)
    got = [None]

    def ok():
        got[0] = sound_level(app)
        return got[0] is not None and cond(*got[0])
    return h.wait(ok, secs, 0.1), got[0]


def main():
    h.require_tool("ffmpeg")
    app = h.App("capctl")
    if not check("started", app.wait_log("httpd: started")):
        h.finish()
    h.wait(lambda: app.get("/streamB.jpg")[0] == 200, 30, 0.2)
    neutral = stats(app)
    check("a neutral picture", neutral is not None and 40 < neutral[0] < 200 and neutral[1] > 20 and neutral[2] > 5,
          neutral)
    if neutral:
        y0 = neutral[0]
        ok, got = wait_picture(app, {"Capture.Brightness": "250"}, lambda y, s, c: y > y0 + 60)
        check("brightness 250 brightens streamB.jpg", ok, "mean luma %s, neutral %.1f" % (got, y0))
        ok, got = wait_picture(app, {"Capture.Brightness": "10"}, lambda y, s, c: y < y0 - 60)
        check("brightness 10 darkens streamB.jpg", ok, "mean luma %s, neutral %.1f" % (got, y0))
        ok, got = wait_picture(app, {"Capture.Brightness": "128", "Capture.Contrast": "0"},
                               lambda y, s, c: s < 3)
        check("contrast 0 flattens streamB.jpg", ok, "luma spread %s, neutral %.1f" % (got, neutral[1]))
        ok, got = wait_picture(app, {"Capture.Contrast": "128", "Capture.Saturation": "0"},
                               lambda y, s, c: c < 2 and s > 20)
        check("saturation 0 greys streamB.jpg", ok, "chroma %s, neutral %.1f" % (got, neutral[2]))
        app.post({"Capture.Saturation": "128"})

    loud = sound_level(app)
    check("streamA.aac carries the input", loud is not None and loud[0] > -40, loud)
    ok, got = wait_sound(app, {"Audio.Mute": "3"}, lambda rms, peak: peak < -60)
    check("Audio.Mute 3 silences streamA.aac", ok, "rms, peak dBFS: %s" % (got,))
    if loud:
        ok, got = wait_sound(app, {"Audio.Mute": "0", "Audio.VolumeLeft": "40", "Audio.VolumeRight": "40"},
                             lambda rms, peak: loud[0] - 35 < rms < loud[0] - 20)
        check("capture volume 40 lowers streamA.aac by about 30 dB", ok,
              "rms, peak dBFS: %s, at 100: %.1f" % (got, loud[0]))
    h.finish()


if __name__ == "__main__":
    main()
