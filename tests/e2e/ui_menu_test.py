#!/usr/bin/env python3
"""The on-screen menu of the running r8126, driven by keys as a user would.

Keys go in through the web's KeyPress setting (the same word a keypad or
keyboard posts); the test follows the menu engine through its log lines
("menu: <title> ... cursor N: <line>") and looks at the display PNG, where
the menus lie over the live picture.  It records from the keys (files on
both drives that play), takes a snapshot, plays the recording back to the
display with pause, fast forward and back, mutes through a key (the setting
follows), sees the storage messages of a pulled and replugged drive, loads a
language file (and a file whose format text does not match is refused),
and restarts with Recording.StartMode 1, which records after the countdown.
PNGs of the main pages go to build/tests/ui_pages/ for a person to look at.
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import post_form  # noqa: E402

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
BUILD = os.environ.get("R8126_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SRC = os.environ.get("R8126_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
DRIVE = os.path.join(SRC, "scripts/drive.sh")
OFFSET = 27400
HTTP = "http://127.0.0.1:%d" % (80 + OFFSET)
OUT = os.path.join(BUILD, "tests", "ui_pages")
failures = []

MENU_OK, STOP_BACK, SNAPSHOT, DOWN_MUTE_FF, UP_UNMUTE_REW = 0x10, 0x2, 0x4, 0x8, 0x20
UP, DOWN, PLAY_PAUSE, REC_STOP, FF_OK, REW_BACK = 0x40, 0x80, 0x200, 0x400, 0x800, 0x1000


def check(what, ok, detail=""):
    print("%s: %s %s" % ("ok" if ok else "FAIL", what, detail), file=sys.stderr if not ok else sys.stdout)
    if not ok:
        failures.append(what)
    return ok


class App:
    def __init__(self, tmp, root, log_name):
        self.log_path = os.path.join(tmp, log_name)
        self.log = open(self.log_path, "wb")
        self.root = root
        self.proc = subprocess.Popen([BIN, "--root", root, "--port-offset", str(OFFSET), "--set",
                                      "display-png=/tmp/display.png"], stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def mark(self):
        return os.path.getsize(self.log_path)

    def wait_log(self, text, secs=30, after=0):
        deadline = time.time() + secs
        while time.time() < deadline:
            if text in self.text()[after:]:
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=30)
            check("clean exit", rc == 0, str(rc))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            check("exit after SIGTERM", False)
        self.log.close()


def post(fields):
    post_form(HTTP, "/controls", fields)


def get(name):
    return urllib.request.urlopen(HTTP + "/" + urllib.parse.quote(name), timeout=10).read().decode().strip()


def key(app, word, expect=None, secs=15):
    """Presses a key; with expect, waits for that log text after the press."""
    at = app.mark()
    # KeyPress takes the number of the key's bit.
    post({"KeyPress": str(word.bit_length() - 1)})
    if expect is not None:
        return check("key %#x shows %r" % (word, expect), app.wait_log(expect, secs, at))
    return True


def screen(app, secs=10):
    """A fresh display PNG as luma rows (ffmpeg's RGB to grey)."""
    png = os.path.join(app.root, "tmp/display.png")
    try:
        os.unlink(png)
    except FileNotFoundError:
        pass
    deadline = time.time() + secs
    while time.time() < deadline:
        if os.path.exists(png):
            time.sleep(0.05)
            y = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                               capture_output=True).stdout
            if len(y) >= 720 * 480:
                return png, y
        time.sleep(0.05)
    return None, b""


def box_stats(y, x0, y0, w, h):
    vals = [y[r * 720 + c] for r in range(y0, y0 + h) for c in range(x0, x0 + w)]
    return sum(vals) / len(vals), sum(1 for v in vals if v > 200)


def save_page(app, name):
    png, y = screen(app)
    if png:
        os.makedirs(OUT, exist_ok=True)
        shutil.copy(png, os.path.join(OUT, name + ".png"))
    return y


def files(root, pattern):
    return sorted(glob.glob(os.path.join(root, "dev", "sd*1", "DCIM", pattern)))


def plays(path):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                       text=True)
    d = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       capture_output=True, text=True).stdout.strip()
    try:
        dur = float(d)
    except ValueError:
        dur = 0
    return r.returncode == 0 and not r.stderr.strip() and dur > 1, dur


def walk(app):
    at = 0
    check("menu ready", app.wait_log("ui_start: menu ready", 60))
    check("drives mounted", app.wait_log("filesys_event: device=1 event=0", 20))
    time.sleep(1)
    _, before = screen(app)
    # The main menu over the live picture.
    key(app, MENU_OK, "menu: == Menu == (6 lines) cursor 1: Play video")
    y = save_page(app, "main_menu")
    if check("display PNG", len(y) >= 720 * 480):
        # The box's margin left of the cursor column holds no text.
        dark, _ = box_stats(y, 78, 120, 4, 80)
        was, _ = box_stats(before, 78, 120, 4, 80) if before else (255, 0)
        _, bright = box_stats(y, 100, 100, 160, 16)
        check("menu box darkens the picture", dark < was * 0.5 + 2, "%.0f vs %.0f" % (dark, was))
        check("menu text is drawn", bright > 100, str(bright))
    key(app, DOWN, "menu cursor 2: View snapshots")
    key(app, DOWN, "menu cursor 3: Overlays")
    key(app, UP, "menu cursor 2: View snapshots")
    key(app, STOP_BACK, "menu closed: == Menu ==")
    bright = -1
    deadline = time.time() + 20
    while time.time() < deadline:
        _, y = screen(app)
        if y:
            _, bright = box_stats(y, 100, 100, 160, 16)
            if bright < 60:
                break
        time.sleep(0.2)
    check("menu gone after Back", 0 <= bright < 60, str(bright))

    # Mute and unmute through keys: the setting follows.
    key(app, DOWN_MUTE_FF, "message: Mute")
    check("Audio.Mute set by the key", get("Audio.Mute") == "3", get("Audio.Mute"))
    key(app, UP_UNMUTE_REW, "message: Unmute")
    check("Audio.Mute cleared by the key", get("Audio.Mute") == "0", get("Audio.Mute"))

    # Record from the keys, to both drives.
    at = app.mark()
    key(app, REC_STOP, "Recording to int and ext storage")
    save_page(app, "recording_started")
    time.sleep(5)
    y = save_page(app, "recording_status")
    # "REC 0:00:05" at the status origin (DVR_StatusX, DVR_StatusY).
    sx, sy = int(get("DVR_StatusX")), int(get("DVR_StatusY"))
    if check("status PNG", len(y) >= 720 * 480):
        _, bright = box_stats(y, sx, sy, 16 * 11, 16)
        check("recording status line shown", bright > 60, str(bright))
    key(app, REC_STOP, "stopped record stream", 30)
    app.wait_log("message: STOP", 20, at)
    recs = files(app.root, "*.mp4")
    check("a recording on both drives", len([f for f in recs if "/sda1/" in f]) == 1 and
          len([f for f in recs if "/sdb1/" in f]) == 1, str(recs))
    for f in recs:
        ok, dur = plays(f)
        check("recording plays", ok, "%s %.1f s" % (f, dur))

    # A snapshot.
    key(app, SNAPSHOT, "message: Snapshot ", 30)
    check("a snapshot JPEG", len(files(app.root, "*.jpg")) >= 1, str(files(app.root, "*")))
    time.sleep(4)  # the snapshot's message box drops keys that come while it shows

    # Browse to the recording and play it to the display.
    post({"Recording.SeekAmount": "0"})
    key(app, MENU_OK, "menu: == Menu ==")
    key(app, MENU_OK, "menu: == Play Video Source ==")
    save_page(app, "play_source")
    key(app, MENU_OK, "menu: == Play Video : External ==")
    save_page(app, "play_list")
    at = app.mark()
    key(app, MENU_OK, "play_video_action: main loop")
    check("playback shows PLAY", app.wait_log("play_video_action: state PLAY", 15, at))
    save_page(app, "playing")
    key(app, PLAY_PAUSE)
    check("pause", app.wait_log("play_video_action: state PAUSE", 10, at))
    at = app.mark()
    key(app, PLAY_PAUSE)
    check("play again", app.wait_log("play_video_action: state PLAY", 10, at))
    # Without a seek amount FF/Ok toggles fast forward; with one it seeks.
    at = app.mark()
    key(app, FF_OK)
    check("fast forward", app.wait_log("play_video_action: state FF", 10, at))
    key(app, FF_OK)
    check("normal speed", app.wait_log("play_video_action: state PLAY", 10, at))
    post({"Recording.SeekAmount": "2"})
    at = app.mark()
    key(app, REW_BACK)
    check("seek back", app.wait_log("seek to", 10, at))
    key(app, STOP_BACK, "play_video_action: stopping")
    check("back at the list", app.wait_log("menu: == Play Video : External ==", 10, app.mark() - 2000))
    key(app, STOP_BACK, "menu: == Menu ==")
    key(app, STOP_BACK, "menu closed: == Menu ==")

    # Storage removal and insertion messages in the status line.
    at = app.mark()
    subprocess.run([DRIVE, app.root, "unplug", "ext"], check=True)
    check("removal message", app.wait_log("status: External storage removed", 15, at))
    subprocess.run([DRIVE, app.root, "replug", "ext"], check=True)
    check("insertion message", app.wait_log("status: External storage inserted", 15, at))


def language(app):
    lang = os.path.join(app.root, "usr/html/lang")
    os.makedirs(lang, exist_ok=True)
    # Numbered texts, two of them real translations.
    with open(os.path.join(lang, "Test.txt"), "w") as f:
        f.write("# comment lines and blank lines take no number\n\n")
        for n in range(229):
            if n == 220:
                f.write("== Hauptmenü ==\n")
            elif n == 221:
                f.write("Video abspielen\n")
            elif n == 228:
                f.write("Kein %d Gerät\n")  # %s in the default: refused
            else:
                f.write("t%d\n" % n)
    post({"DVR_Language": "Test"})
    at = app.mark()
    key(app, MENU_OK, "menu: == Hauptmenü == (6 lines) cursor 1: Video abspielen")
    save_page(app, "main_menu_language")
    check("wrong format refused", app.wait_log("text 228", 5, 0))
    key(app, STOP_BACK, "menu closed: == Hauptmenü ==")
    post({"DVR_Language": "Nope"})
    key(app, MENU_OK, "menu: == Menu == (6 lines) cursor 1: Play video")
    key(app, STOP_BACK, "menu closed: == Menu ==")


def start_mode(tmp, root):
    app = App(tmp, root, "restart.log")
    try:
        check("restarted", app.wait_log("ui_start: menu ready", 60))
        check("recording at power-on starts from the key", app.wait_log("Recording to", 60))
        time.sleep(3)
        post({"Recording.StartMode": "0"})
        at = app.mark()
        key(app, REC_STOP, "stopped record stream", 30)
        check("second recording", len(files(root, "*-001.mp4")) >= 1, str(files(root, "*")))
    finally:
        app.stop()


def main():
    if shutil.which("ffmpeg") is None:
        print("SKIP: no ffmpeg")
        return 0
    tmp = __import__("tempfile").mkdtemp(prefix="r8126-ui-")
    root = os.path.join(tmp, "root")
    app = App(tmp, root, "r8126.log")
    try:
        walk(app)
        language(app)
        post({"Recording.StartMode": "1"})
        time.sleep(1)
    finally:
        app.stop()
        if failures:
            print(app.text()[-6000:], file=sys.stderr)
            os.makedirs(OUT, exist_ok=True)
            shutil.copy(app.log_path, os.path.join(OUT, "r8126.log"))
    if not failures:
        start_mode(tmp, root)
    shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("FAILED: " + ", ".join(failures), file=sys.stderr)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
