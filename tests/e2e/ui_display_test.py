#!/usr/bin/env python3
"""What the local display shows besides the menus, seen in the display PNG.

Start-up: a splash image in the root's /usr/html/images/splash.jpg is shown
on the display for DVR.SplashScreenTime seconds, then live video returns.
Images uploaded for the display channel (overlay channel 2) are drawn on the
on-screen display at their position and follow the layer commands: hidden
(length 0), shown again (length 1) and moved (length 3); a second and third
image go to other layers, and what is no image changes nothing.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

OFFSET = harness.claim_offset()
HTTP = "http://127.0.0.1:%d" % (80 + OFFSET)
W, H = 720, 480
BUILD = os.environ.get("R8126_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
OUT = os.path.join(BUILD, "tests", "ui_pages")
failures = harness.failures
check = harness.check


def png_rgba(w, h, pixel):
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def upload(payload, layer, x, y, length=None):
    """An overlay message for channel 2; the HTTP status."""
    head = struct.pack("<IBBhh", len(payload) if length is None else length, 0x20 | layer, 0, x, y)
    req = urllib.request.Request(HTTP + "/overlay", data=head + payload, method="POST",
                                 headers={"Content-Type": "application/octet-stream"})
    try:
        return urllib.request.urlopen(req, timeout=20).status
    except urllib.error.HTTPError as e:
        return e.code
    except (ConnectionError, urllib.error.URLError):
        return 0


def screen(root, secs=10):
    """A fresh display PNG as RGB bytes, or b""."""
    png = os.path.join(root, "tmp/display.png")
    deadline = time.time() + secs
    try:
        os.unlink(png)
    except FileNotFoundError:
        pass
    while time.time() < deadline:
        if os.path.exists(png):
            rgb = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                                 capture_output=True).stdout
            if len(rgb) == W * H * 3:
                return rgb
        time.sleep(0.05)
    return b""


def mean(rgb, x, y, w, h):
    if not rgb:
        return (-1, -1, -1)
    s = [0, 0, 0]
    for r in range(y, y + h):
        for c in range(x, x + w):
            for k in range(3):
                s[k] += rgb[(r * W + c) * 3 + k]
    return tuple(v / (w * h) for v in s)


def near(c, want, tol=30):
    return all(abs(a - b) <= tol for a, b in zip(c, want))


def wait_screen(root, x, y, w, h, pred, secs=30):
    """Polls the display until pred(mean of the box); the last mean."""
    deadline = time.time() + secs
    c = None
    while time.time() < deadline:
        c = mean(screen(root), x, y, w, h)
        if pred(c):
            return True, c
        time.sleep(0.2)
    return False, c


class App(harness.App):
    """r8126 drawing its display into root/tmp/display.png."""

    def __init__(self, tmp, root, name):
        super().__init__(name, extra_args=["--set", "display-png=/tmp/display.png"], root=root, offset=OFFSET,
                         binary=BIN)

    def text(self):
        return self.log()

    def wait_log(self, what, secs=40, after=0):
        return super().wait_log(what, secs, after)

    def stop(self, secs=30):
        return super().stop(secs)


def images(root):
    check("the menu starts", app_ready(root))
    green = png_rgba(64, 32, lambda x, y: (0, 255, 0, 255))
    check("a display image is taken", upload(green, 2, 200, 150) == 200)
    ok, c = wait_screen(root, 208, 158, 48, 16, lambda c: near(c, (0, 255, 0)))
    check("the image is on the display PNG at its place", ok, str(c))
    # A half-transparent blue one on another layer blends with the picture.
    blue = png_rgba(40, 40, lambda x, y: (0, 0, 255, 128 if x < 20 else 255))
    check("a second image is taken", upload(blue, 5, 500, 300) == 200)
    ok, c = wait_screen(root, 522, 305, 16, 30, lambda c: near(c, (0, 0, 255)))
    check("the opaque half is blue", ok, str(c))
    c = mean(screen(root), 502, 305, 16, 30)
    check("the translucent half is blended", c[2] > 80 and not near(c, (0, 0, 255), 20), str(c))

    check("hide", upload(b"", 2, 0, 0) == 200)
    ok, c = wait_screen(root, 208, 158, 48, 16, lambda c: c[0] >= 0 and not near(c, (0, 255, 0), 60))
    check("a hidden image leaves the display", ok, str(c))
    check("show again", upload(b"", 2, 0, 0, length=1) == 200)
    ok, c = wait_screen(root, 208, 158, 48, 16, lambda c: near(c, (0, 255, 0)))
    check("the image comes back", ok, str(c))
    check("move", upload(b"\0\0\0", 2, 40, 380) == 200)
    ok, c = wait_screen(root, 48, 388, 48, 16, lambda c: near(c, (0, 255, 0)))
    check("the moved image is at its new place", ok, str(c))
    c = mean(screen(root), 208, 158, 48, 16)
    check("and not at the old one", c[0] >= 0 and not near(c, (0, 255, 0), 60), str(c))
    # What is no image changes nothing, and the thread keeps taking images.
    upload(b"not an image at all", 2, 0, 0)
    upload(b"\x89PNG\r\n\x1a\n" + b"\xff" * 100, 2, 0, 0)
    red = png_rgba(16, 16, lambda x, y: (255, 0, 0, 255))
    check("an image after bad ones is taken", upload(red, 7, 600, 40) == 200)
    ok, c = wait_screen(root, 602, 42, 12, 12, lambda c: near(c, (255, 0, 0)))
    check("it is shown", ok, str(c))
    c = mean(screen(root), 48, 388, 48, 16)
    check("the green image stays after the bad uploads", near(c, (0, 255, 0)), str(c))
    # A burst: each upload is answered (taken, or refused while the queue is
    # full), and the display goes on taking images after it.
    codes = [upload(red, 8 + i % 8, 20 * i, 20) for i in range(24)]
    check("a burst of uploads is answered", all(c in (200, 400) for c in codes), str(codes))
    deadline, code = time.time() + 20, 0
    while time.time() < deadline and code != 200:
        code = upload(green, 2, 600, 400)
        time.sleep(0.1)
    ok, c = wait_screen(root, 608, 408, 48, 16, lambda c: near(c, (0, 255, 0)))
    check("an image after the burst is shown", code == 200 and ok, str(c))
    os.makedirs(OUT, exist_ok=True)
    png = os.path.join(root, "tmp/display.png")
    if os.path.exists(png):
        shutil.copy(png, os.path.join(OUT, "display_images.png"))


def app_ready(root, secs=60):
    return wait_screen(root, 0, 0, 8, 8, lambda c: c[0] >= 0, secs=secs)[0]


def splash(app, root):
    magenta = lambda c: c[0] > 180 and c[2] > 180 and c[1] < 80  # noqa: E731
    ok, c = wait_screen(root, 300, 200, 100, 60, magenta, secs=40)
    check("the splash picture is on the display at start", ok, str(c))
    if ok:
        os.makedirs(OUT, exist_ok=True)
        shutil.copy(os.path.join(root, "tmp/display.png"), os.path.join(OUT, "splash.png"))
    check("the splash waits are logged", app.wait_log("output_pause = "))
    ok, c = wait_screen(root, 300, 200, 100, 60, lambda c: c[0] >= 0 and not magenta(c), secs=40)
    check("live video follows the splash", ok, str(c))
    check("the menu is ready after it", app.wait_log("ui_start: menu ready"))


def main():
    harness.require_tool("ffmpeg")
    tmp = tempfile.mkdtemp(prefix="r8126-uidisp-")
    root = os.path.join(tmp, "root")
    app = App(tmp, root, "first.log")
    try:
        images(root)
    finally:
        app.stop()
    # A plain magenta splash picture of the display's size for the restart.
    folder = os.path.join(root, "usr/html/images")
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xFF00FF:s=720x480",
                    "-frames:v", "1", os.path.join(folder, "splash.jpg")], check=True)
    if not failures:
        app = App(tmp, root, "second.log")
        try:
            splash(app, root)
        finally:
            app.stop()
    shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
