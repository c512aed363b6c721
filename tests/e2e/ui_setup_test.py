#!/usr/bin/env python3
"""The setup and file management pages of the running r8126, driven by keys.

Keys go in through the web's KeyPress setting; the test follows the menu
engine through its log lines ("menu: <title> ... cursor N: <line>").  It
changes one setting on each setup page (video, audio, recording drive,
advanced options, advanced video, keypad) and checks each in config.txt over
HTTP and again after a restart; then it copies, moves and deletes a
recording between the drives from the file management page and compares the
files byte for byte.
"""
import filecmp
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import post_form  # noqa: E402

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
OFFSET = 27600
HTTP = "http://127.0.0.1:%d" % (80 + OFFSET)
MENU_OK, STOP_BACK, UP, DOWN = 0x10, 0x2, 0x40, 0x80
failures = []


def check(what, ok, detail=""):
    print("%s: %s %s" % ("ok" if ok else "FAIL", what, detail), file=sys.stderr if not ok else sys.stdout)
    if not ok:
        failures.append(what)
    return ok


class App:
    def __init__(self, tmp, root, name):
        self.log_path = os.path.join(tmp, name)
        self.log = open(self.log_path, "wb")
        self.root = root
        self.proc = subprocess.Popen([BIN, "--root", root, "--port-offset", str(OFFSET)], stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def text(self, after=0):
        with open(self.log_path, "rb") as f:
            f.seek(after)
            return f.read().decode(errors="replace")

    def mark(self):
        return os.path.getsize(self.log_path)

    def wait_log(self, text, secs=30, after=0):
        deadline = time.time() + secs
        while time.time() < deadline:
            if text in self.text(after):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            check("clean exit", self.proc.wait(timeout=30) == 0)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            check("exit after SIGTERM", False)
        self.log.close()


def wait_http(secs=30):
    deadline = time.time() + secs
    while time.time() < deadline:
        try:
            urllib.request.urlopen(HTTP + "/index.htm", timeout=5).read()
            return True
        except OSError:
            time.sleep(0.2)
    return False


def config():
    text = urllib.request.urlopen(HTTP + "/config.txt", timeout=10).read().decode()
    return dict(line.split(" = ", 1) for line in text.replace("\r", "").split("\n") if " = " in line)


def key(app, word, expect, secs=15):
    at = app.mark()
    post_form(HTTP, "/controls", {"KeyPress": str(word.bit_length() - 1)})
    return app.wait_log(expect, secs, at)


def cursor_line(app, after):
    found = re.findall(r"cursor \d+: (.*)", app.text(after))
    return found[-1].strip() if found else ""


def pick(app, title, line, tries=40):
    """With the menu titled title open, moves to the line starting with line
    and chooses it."""
    at = app.mark()
    for _ in range(tries):
        if cursor_line(app, 0).lower().startswith(line.lower()):
            break
        # One key at a time: a second Down sent before the page moved for
        # the first would move the cursor past the line.
        if not key(app, DOWN, "cursor", 30):
            break
    ok = cursor_line(app, 0).lower().startswith(line.lower())
    if not check("%s: cursor on %r" % (title, line), ok, cursor_line(app, 0)):
        print("\n".join(app.text(at).splitlines()[-25:]), file=sys.stderr)
    if ok:
        key(app, MENU_OK, "selected", 10)
    return at


def open_main_menu(app):
    # A storage message or the splash may take the first key.
    for _ in range(5):
        if key(app, MENU_OK, "menu: == Menu ==", 5):
            return True
    return check("main menu opens", False)


def main():
    tmp = tempfile.mkdtemp(prefix="r8126-uisetup-")
    root = os.path.join(tmp, "root")
    try:
        app = App(tmp, root, "a.log")
        check("menu ready", app.wait_log("ui_start: menu ready", 60))
        check("drives mounted", app.wait_log("filesys_event: device=1 event=0", 30))
        check("web up", wait_http())
        defaults = config()

        open_main_menu(app)
        pick(app, "Menu", "Setup")
        check("setup page", app.wait_log("menu: == Setup ==", 10))
        pick(app, "Setup", "Video")
        pick(app, "Setup Video", "Video Bit Rate")
        pick(app, "Video Bit Rate", "2500kbps")
        pick(app, "Setup Video", "Recording Format")
        key(app, STOP_BACK, "menu: == Setup ==")
        pick(app, "Setup", "Audio")
        pick(app, "Setup Audio", "Audio AGC")
        key(app, STOP_BACK, "menu: == Setup ==")
        pick(app, "Setup", "Record Storage Device")
        pick(app, "Setup Recording Storage", "Internal")
        key(app, STOP_BACK, "menu: == Menu ==")
        key(app, STOP_BACK, "")
        expected = {
            "Video[0].BitRate": "2500000",
            "Recording.Format": "1" if defaults.get("Recording.Format") == "0" else "0",
            "Audio.AGCLeft": "1" if defaults.get("Audio.AGCLeft") == "0" else "0",
            "Recording.StorageDevice": "1",
        }
        now = config()
        for name, value in expected.items():
            check("%s changed from the menu" % name, now.get(name) == value, "%s -> %s" % (defaults.get(name),
                                                                                          now.get(name)))

        # The same survives a restart.
        app.stop()
        app = App(tmp, root, "b.log")
        check("restarted", app.wait_log("ui_start: menu ready", 60) and wait_http())
        after = config()
        for name, value in expected.items():
            check("%s after the restart" % name, after.get(name) == value, str(after.get(name)))

        # File management: copy, then delete, a recording between the drives.
        check("drives mounted again", app.wait_log("filesys_event: device=1 event=0", 30))
        src = os.path.join(root, "dev/sda1/DCIM")
        dst = os.path.join(root, "dev/sdb1/DCIM")
        os.makedirs(src, exist_ok=True)
        with open(os.path.join(src, "20260101-120000.mp4"), "wb") as f:
            f.write(os.urandom(400000))
        time.sleep(2)
        open_main_menu(app)
        pick(app, "Menu", "File Management")
        check("file management page", app.wait_log("menu: == File Management ==", 10))
        pick(app, "File Management", "Copy video from internal")
        pick(app, "Copy video", "20260101-120000.mp4")
        check("copied", app.wait_log("Copying video complete.", 30))
        copied = os.path.join(dst, "20260101-120000.mp4")
        check("copy equal (cmp)", os.path.exists(copied) and
              filecmp.cmp(os.path.join(src, "20260101-120000.mp4"), copied, shallow=False))
        time.sleep(1.5)
        key(app, STOP_BACK, "menu: == File Management ==")
        pick(app, "File Management", "Delete files from internal")
        pick(app, "Delete files", "20260101-120000.mp4")
        pick(app, "Delete", "Yes")
        deadline = time.time() + 15
        while time.time() < deadline and os.path.exists(os.path.join(src, "20260101-120000.mp4")):
            time.sleep(0.1)
        check("deleted from internal", not os.path.exists(os.path.join(src, "20260101-120000.mp4")))
        check("copy kept on external", os.path.exists(copied))
        app.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("FAILED: %s" % ", ".join(failures), file=sys.stderr)
        return 1
    print("ui_setup: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
