"""The on-screen menu driven by keys, and the display read, for end-to-end
scripts on the harness.

Keys go in through the web's KeyPress setting (the key's bit number) or a
USB keyboard device (root/dev/event0 and its caps file); the menu engine
logs what it shows ("menu: <title> (N lines) cursor N: <line>", "menu cursor
N: <line>" when the cursor moves, "selected <line>" when a line is chosen),
and the scripts follow those lines.  Text on the on-screen display is read
from the display PNG (r8126 with --set display-png=/tmp/display.png) cell by
cell against the menu's own 16x16 font (video_overlay/overlay_font_data.inc),
which reads it exactly.

    open_main_menu(app)
    pick(app, "Menu", "Setup")
    kbd = Keyboard(app); kbd.tap("k")
    screen(app).text(50, 50, 13)
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import time

import harness as h

RECORD_PAUSE, STOP_BACK, SNAPSHOT, MENU_OK = 0x1, 0x2, 0x4, 0x10
UP, DOWN, PLAY_PAUSE, REC_STOP, FF_OK, REW_BACK = 0x40, 0x80, 0x200, 0x400, 0x800, 0x1000
# Linux key codes of a keyboard.
KEYCODE = {"esc": 1, "r": 19, "t": 20, "k": 37, "enter": 28, "up": 103, "down": 108,
           "h": 35, "e": 18, "l": 38, "o": 24}


def key(app, word, expect="", secs=15):
    """Presses a key; whether `expect` is logged after it within secs."""
    at = app.mark()
    if word & (MENU_OK | STOP_BACK):
        app.last_choice = at  # the menu shown next is drawn after this
    app.post({"KeyPress": str(word.bit_length() - 1)})
    return app.wait_log(expect, secs, at)


def cursor_line(app, after=0):
    found = re.findall(r"cursor \d+: (.*)", app.log(after))
    return found[-1].strip() if found else ""


def wait_menu(app, title, secs=30):
    """Waits for a menu whose title holds title, drawn after the last key
    that chose or left a line."""
    deadline = time.monotonic() + secs
    while time.monotonic() < deadline:
        for shown in re.findall(r"menu: (.*?) \(\d+ lines\)", app.log(getattr(app, "last_choice", 0))):
            if title.lower() in shown.lower():
                return True
        time.sleep(0.05)
    return False


def pick(app, title, line, tries=40):
    """Waits for the menu titled title, moves to the line starting with line
    and chooses it; whether it could."""
    at = app.mark()
    h.check("menu %r shown" % title, wait_menu(app, title))
    for _ in range(tries):
        if cursor_line(app).lower().startswith(line.lower()):
            break
        # One key at a time, each seen moving the cursor before the next: a
        # Down the page had not taken yet would move the cursor after the
        # line was read, and the choice would go to the next line.
        if not key(app, DOWN, "menu cursor ", 30):
            break
    ok = cursor_line(app).lower().startswith(line.lower())
    if not h.check("%s: cursor on %r" % (title, line), ok, cursor_line(app)):
        print("\n".join(app.log(at).splitlines()[-25:]), file=sys.stderr)
    if ok:
        key(app, MENU_OK, "selected", 10)
    return ok


def open_main_menu(app):
    # A storage message or the splash may take the first key.
    for _ in range(5):
        if key(app, MENU_OK, "menu: == Menu ==", 5):
            return True
    return h.check("main menu opens", False)


class Keyboard:
    """A USB keyboard on the board: root/dev/event0 with its caps file."""

    def __init__(self, app):
        self.path = os.path.join(app.root, "dev/event0")
        with open(self.path + ".caps", "w") as f:
            f.write("keyboard\n")
        open(self.path, "wb").close()

    def put(self, code, value):
        t = time.time()
        sec, usec = int(t), int(t % 1 * 1e6)
        with open(self.path, "ab") as f:
            f.write(struct.pack("<qqHHi", sec, usec, 1, code, value) + struct.pack("<qqHHi", sec, usec, 0, 0, 0))

    def tap(self, *names, gap=0.4):
        for name in names:
            self.put(KEYCODE[name], 1)
            self.put(KEYCODE[name], 0)
            time.sleep(gap)

    def hold(self, name, secs):
        """Pressed for secs, with the auto-repeats the kernel sends (after
        500 ms, every 100 ms), then released."""
        self.put(KEYCODE[name], 1)
        start = time.time()
        next_repeat = start + 0.5
        while time.time() < start + secs:
            if time.time() >= next_repeat:
                self.put(KEYCODE[name], 2)
                next_repeat += 0.1
            time.sleep(0.01)
        self.put(KEYCODE[name], 0)


# ---- the screen ------------------------------------------------------------------

_font = None


def menu_font():
    """The menu's 16x16 glyphs of the printable ASCII codes: 16 rows of 16 bits."""
    global _font
    if _font is None:
        text = open(os.path.join(h.SOURCE_DIR, "video_overlay/overlay_font_data.inc")).read()
        body = text[text.index("overlay_font_16x16"):]
        _font = {}
        for m in re.finditer(r"\{(0x[0-9a-f]{2}(?:, 0x[0-9a-f]{2})*)\}, // (\d+)", body):
            code = int(m.group(2))
            if 32 <= code < 127:
                b = [int(v, 16) for v in m.group(1).split(", ")]
                _font[chr(code)] = [b[2 * r] | b[2 * r + 1] << 8 for r in range(16)]
    return _font


class Screen:
    """One display picture: its size and grey levels."""

    def __init__(self, path, taken):
        with open(path, "rb") as f:
            head = f.read(24)
        self.w, self.h = struct.unpack(">II", head[16:24])  # the IHDR chunk
        self.path = path
        self.taken = taken  # the picture was on the display at or after this time
        self.y = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                                capture_output=True).stdout

    def text(self, x, y, n):
        """n menu-font cells from (x, y): each the glyph its white pixels
        match, "?" when none matches closely."""
        font = menu_font()
        out = ""
        for k in range(n):
            rows = []
            for r in range(16):
                bits = 0
                base = (y + r) * self.w + x + 16 * k
                for c in range(16):
                    if self.y[base + c] > 200:
                        bits |= 0x8000 >> c
                rows.append(bits)
            best, score = "?", 257
            for ch, glyph in font.items():
                d = sum(bin(a ^ b).count("1") for a, b in zip(rows, glyph))
                if d < score:
                    best, score = ch, d
            out += best if score <= 12 else "?"
        return out

    def ocr(self, x, y, w, h):
        """tesseract's line of text in a box of the picture (light text on
        dark, made black on white)."""
        crop = self.path + ".crop.png"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", self.path, "-vf",
                        "crop=%d:%d:%d:%d,format=gray,lutyuv=y='if(gt(val,160),0,255)',scale=%d:%d:flags=bicubic"
                        % (w, h, x, y, 3 * w, 3 * h), crop], check=True)
        return subprocess.run(["tesseract", crop, "-", "--psm", "7"], capture_output=True,
                              text=True).stdout.strip()


def screen(app, png="/tmp/display.png", secs=10):
    """A fresh picture of the display (r8126 runs with --set display-png=png):
    the PNG is removed and written again."""
    path = os.path.join(app.root, png.lstrip("/"))
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    taken = time.time()
    deadline = taken + secs
    while not os.path.exists(path):
        if time.time() > deadline:
            return None
        time.sleep(0.05)
    keep = path + ".seen.png"
    shutil.copyfile(path, keep)
    return Screen(keep, taken)
