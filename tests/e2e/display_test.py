#!/usr/bin/env python3
"""The display output of the running r8126, seen as a user sees it.

r8126 runs with "--set display-png=PATH": whenever PATH is missing, the
picture on the video output is written there.  Through the web settings the
test switches the output between the live picture (its frame counter must
move), colour bars (the eight bars, at NTSC and at PAL) and back, draws the
display's own text overlay (Display.OSD) into the live picture, and starts
the file playback with nothing to play (Display.Status says so).  A kill -9
while pictures are being written leaves a whole PNG.  A second instance opens
the SDL window (offscreen video driver) and keeps running headless when no
window can open.
"""
import html
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import post_form  # noqa: E402
from rtsp_client import R8126  # noqa: E402

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
import harness  # noqa: E402

OFFSET = harness.claim_offset()
HTTP = "http://127.0.0.1:%d" % (80 + OFFSET)
failures = harness.failures

DIGITS = [[7, 5, 5, 5, 7], [2, 6, 2, 2, 7], [7, 1, 7, 4, 7], [7, 1, 7, 1, 7], [5, 5, 7, 1, 1],
          [7, 4, 7, 1, 7], [7, 4, 7, 5, 7], [7, 1, 1, 1, 1], [7, 5, 7, 5, 7], [7, 5, 7, 1, 7]]
BARS = [0xea, 0xa7, 0x8a, 0x79, 0x60, 0x4f, 0x32, 0x22]


check = harness.check


def post(fields):
    post_form(HTTP, "/controls", fields)


def get(name):
    return urllib.request.urlopen(HTTP + "/" + urllib.parse.quote(name), timeout=10).read().decode().strip()


class Screen:
    """The luma of a PNG of the display (ffmpeg's RGB to grey)."""

    def __init__(self, path):
        size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                               path], capture_output=True, text=True).stdout.strip()
        self.w, self.h = (int(v) for v in size.split(","))
        self.y = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                                capture_output=True).stdout

    def at(self, x, y):
        return self.y[y * self.w + x]

    def counter(self, rows=5):
        """The source's frame counter, or -1; rows=4 reads only the digits'
        first four rows, enough to tell them apart (a playback's time line
        covers the last)."""
        heads = [d[:rows] for d in DIGITS]
        value = 0
        for i in range(6):
            seen = []
            for r in range(rows):
                bits = 0
                for c in range(3):
                    if self.at(16 + 32 * i + c * 8 + 4, 16 + r * 8 + 4) > 128:
                        bits |= 4 >> c
                seen.append(bits)
            if seen not in heads:
                return -1
            value = value * 10 + heads.index(seen)
        return value

    def bars(self):
        # The bars' luma is limited range; ffmpeg's grey of the RGB is full range.
        full = [round((v - 16) * 255 / 219) for v in BARS]
        return all(abs(self.at(45 + 90 * i, y) - min(full[i], 255)) <= 6
                   for i in range(8) for y in (10, self.h // 2, self.h - 10))

    def text_box(self, x, y, w, h):
        """Share of grey pixels that are near black or near white."""
        n = ok = 0
        for j in range(y, y + h):
            for i in range(x, x + w):
                v = self.at(i, j)
                n += 1
                ok += v < 40 or v > 200
        return ok / max(n, 1)


def screen(png, timeout=10):
    """A fresh picture: the file is removed and written again."""
    try:
        os.unlink(png)
    except FileNotFoundError:
        pass
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(png):
            return Screen(png)
        time.sleep(0.05)
    return None


def until(png, cond, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        s = screen(png)
        if s and cond(s):
            return s
    return None


def shown():
    """The "Video output" row of the status pages (the output_status part)."""
    part = urllib.request.urlopen(HTTP + "/output_status", timeout=10).read().decode()
    m = re.search(r'data-status="display"><span>Video output</span><output>(.*?)</output>', part)
    return html.unescape(m.group(1)) if m else part


def logged(app, text):
    with open(app.log_path, "rb") as f:
        return text.encode() in f.read()


def run(png, app):
    s = until(png, lambda s: s.counter() >= 0)
    check("pass-through shows the live picture", s is not None and s.w == 720 and s.h == 480)
    first = s.counter() if s else 0
    s = until(png, lambda s: s.counter() > first + 5)
    check("the live picture moves", s is not None)
    check("the status pages say so", shown() == "Live picture (NTSC)", shown())

    post({"Display.OSD.Enabled": 1, "Display.OSD.Transparent": 0, "Display.OSD.X": 300, "Display.OSD.Y": 200,
          "Display.OSD.Message": "DISPLAY OUTPUT"})
    s = until(png, lambda s: s.text_box(300, 200, 14 * 8, 13) > 0.97 and s.counter() >= 0)
    check("Display.OSD text is drawn into the live picture", s is not None)
    post({"Display.OSD.Enabled": 0})

    post({"Display.Colorbars": 1})
    check("Display.Colorbars reads 1", get("Display.Colorbars") == "1")
    s = until(png, lambda s: s.h == 480 and s.bars())
    check("colour bars at NTSC", s is not None)
    check("the status pages say so", shown() == "Colour bars (NTSC)", shown())
    post({"Display.Standard": "PAL"})
    s = until(png, lambda s: s.h == 576 and s.bars())
    check("colour bars at PAL, 576 lines", s is not None)
    check("the status pages say so", shown() == "Colour bars (PAL)", shown())
    post({"Display.Standard": "NTSC"})
    s = until(png, lambda s: s.h == 480 and s.bars())
    check("back to NTSC", s is not None)
    post({"Display.Passthru": 1})
    s = until(png, lambda s: s.counter() >= 0)
    check("Display.Passthru brings the live picture back", s is not None)

    check("Display.Status without playback", get("Display.Status") == "Stopped", get("Display.Status"))
    post({"Display.State": "start"})
    end = time.time() + 5
    while time.time() < end and get("Display.Status") != "File not playable":
        time.sleep(0.1)
    check("playback with no file says so", get("Display.Status") == "File not playable", get("Display.Status"))
    check("and logs it", logged(app, "output filename is empty"))
    s = until(png, lambda s: s.counter() >= 0)
    check("the live picture stays", s is not None)
    check("and the status pages say the output shows it", shown() == "Live picture (NTSC)", shown())
    post({"Display.State": "stop"})


def main():
    for tool in ("ffmpeg", "ffprobe"):
        harness.require_tool(tool)
    app = R8126(BIN, OFFSET, "r8126-disp-", ["--set", "display-png=/tmp/display.png"])
    png = os.path.join(app.tmp, "root", "tmp", "display.png")
    check("started", app.wait_log("httpd: started"))
    os.makedirs(os.path.dirname(png), exist_ok=True)
    run(png, app)
    # kill -9 while pictures are asked for as fast as they come.
    end = time.time() + 1.5
    while time.time() < end:
        try:
            os.unlink(png)
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    # The last one is being written (a PNG takes some milliseconds) when the
    # process is killed: the file is there whole, or not at all.
    screen(png)
    os.unlink(png)
    time.sleep(0.03)
    app.proc.send_signal(signal.SIGKILL)
    app.proc.wait(10)
    whole = True
    if os.path.exists(png):
        s = Screen(png)
        whole = len(s.y) == s.w * s.h and s.w == 720
    check("a kill -9 while a PNG is written leaves no half file", whole)
    app.kill()
    if failures:
        print(app.log()[-4000:], file=sys.stderr)

    # The window: open with the offscreen video driver; without any, headless.
    for driver, want in (("offscreen", "display: window open"), ("nosuchdriver", "running headless")):
        os.environ["SDL_VIDEODRIVER"] = driver
        win = R8126(BIN, harness.claim_offset(), "r8126-win-", ["--set", "display=window"])
        check("window with %s: %s" % (driver, want), win.wait_log(want, 15))
        check("and the appliance keeps running", win.proc.poll() is None)
        win.stop(check, failures)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
