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
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import menu_keys as m  # noqa: E402
from menu_keys import (DOWN, FF_OK, MENU_OK, PLAY_PAUSE, REC_STOP, REW_BACK, SNAPSHOT,  # noqa: E402
                       STOP_BACK, UP)

DRIVE = os.path.join(h.SOURCE_DIR, "scripts/drive.sh")
OUT = os.path.join(h.BINARY_DIR, "tests", "ui_pages")
DOWN_MUTE_FF, UP_UNMUTE_REW = 0x8, 0x20
OPTIONS = {"display-png": "/tmp/display.png"}
check = h.check


def key(app, word, expect=None, secs=15):
    """Presses a key; with expect, checks that the log shows it after."""
    ok = m.key(app, word, expect or "", secs)
    return check("key %#x shows %r" % (word, expect), ok) if expect is not None else True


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


def wait_count(app, text, n, after, secs):
    return h.wait(lambda: app.log(after).count(text) >= n, secs)


def wait_files(root, pattern, n, secs):
    return h.wait(lambda: len(files(root, pattern)) >= n, secs)


def files(root, pattern):
    return sorted(glob.glob(os.path.join(root, "dev", "sd*1", "DCIM", pattern)))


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
    check("Audio.Mute set by the key", app.value("Audio.Mute") == "3", app.value("Audio.Mute"))
    key(app, UP_UNMUTE_REW, "message: Unmute")
    check("Audio.Mute cleared by the key", app.value("Audio.Mute") == "0", app.value("Audio.Mute"))

    # Record from the keys, to both drives; a keyframe every 5 pictures, so
    # that fast forward (key frames only) takes a second through the file
    # rather than a fraction of one, and the press that ends it comes in
    # time on a busy machine.
    app.post({"Video[0].GOPSize": "5"})
    at = app.mark()
    key(app, REC_STOP, "Recording to int and ext storage")
    save_page(app, "recording_started")
    time.sleep(5)
    y = save_page(app, "recording_status")
    # "REC 0:00:05" at the status origin (DVR_StatusX, DVR_StatusY).
    sx, sy = int(app.value("DVR_StatusX")), int(app.value("DVR_StatusY"))
    if check("status PNG", len(y) >= 720 * 480):
        _, bright = box_stats(y, sx, sy, 16 * 11, 16)
        check("recording status line shown", bright > 60, str(bright))
    key(app, REC_STOP, "stopped record stream", 30)
    app.wait_log("message: STOP", 20, at)
    recs = files(app.root, "*.mp4")
    check("a recording on both drives", len([f for f in recs if "/sda1/" in f]) == 1 and
          len([f for f in recs if "/sdb1/" in f]) == 1, str(recs))
    for f in recs:
        ok, dur, said = h.plays(f)
        check("recording plays", ok, "%s %.1f s %s" % (f, dur, said))

    # A snapshot; the Snapshot key pressed again while its message shows
    # takes the next one (the key goes on, it is not dropped).
    at = app.mark()
    key(app, SNAPSHOT, "message: Snapshot ", 30)
    check("a snapshot JPEG", len(files(app.root, "*.jpg")) >= 1, str(files(app.root, "*")))
    key(app, SNAPSHOT)
    check("a second snapshot from the key pressed during the message",
          wait_count(app, "message: Snapshot ", 2, at, 30), app.log(at)[-800:])
    check("two snapshot JPEGs", wait_files(app.root, "*.jpg", 2 * 2, 20), str(files(app.root, "*.jpg")))
    time.sleep(4)  # the second message

    # Browse to the recording and play it to the display.
    app.post({"Recording.SeekAmount": "0"})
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
    # Fast forward shows key frames only and reads this short recording to
    # its end within a fraction of a second.  The second press goes as soon
    # as the first is taken (the keypad holds one key word, so a press
    # posted before that would be the same press) and brings normal speed
    # back, unless the reader reached the file's end first (a slow build):
    # at the end FF waits, and the end is what the second press finds.
    at = app.mark()
    key(app, FF_OK)
    check("fast forward", app.wait_log("play_video_action: state FF", 10, at))
    key(app, FF_OK)
    check("normal speed, or the end the file reached first",
          app.wait_log(re.compile(r"state FF.*(state PLAY|eof.*state END)", re.S), 10, at), app.log(at)[-600:])
    app.post({"Recording.SeekAmount": "2"})
    at = app.mark()
    key(app, REW_BACK)
    check("seek back", app.wait_log("seek to", 10, at))
    # At the end FF stays there and Rew plays on from 2 s before it.
    check("the end of the file", app.wait_log("play_video_action: state END", 30, at))
    at = app.mark()
    key(app, FF_OK)
    time.sleep(1.5)
    check("FF at the end stays at the end", "seek to" not in app.log(at) and
          "state PLAY" not in app.log(at), app.log(at)[-600:])
    key(app, REW_BACK)
    check("Rew at the end goes back", app.wait_log("seek to", 10, at))
    check("and plays on", app.wait_log("play_video_action: state PLAY", 10, at))
    check("to the end again", app.wait_log("play_video_action: state END", 20, at))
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
    app.post({"DVR_Language": "Test"})
    at = app.mark()
    key(app, MENU_OK, "menu: == Hauptmenü == (6 lines) cursor 1: Video abspielen")
    save_page(app, "main_menu_language")
    check("wrong format refused", app.wait_log("text 228", 5, 0))
    key(app, STOP_BACK, "menu closed: == Hauptmenü ==")
    app.post({"DVR_Language": "Nope"})
    key(app, MENU_OK, "menu: == Menu == (6 lines) cursor 1: Play video")
    key(app, STOP_BACK, "menu closed: == Menu ==")


def start_mode(first):
    app = h.App("restart", set_opts=OPTIONS, root=first.root, offset=first.offset)
    check("restarted", app.wait_log("ui_start: menu ready", 60))
    check("recording at power-on starts from the key", app.wait_log("Recording to", 60))
    time.sleep(3)
    app.post({"Recording.StartMode": "0"})
    key(app, REC_STOP, "stopped record stream", 30)
    check("second recording", len(files(app.root, "*-001.mp4")) >= 1, str(files(app.root, "*")))
    app.stop()


def main():
    h.require_tool("ffmpeg")
    app = h.App("ui", set_opts=OPTIONS)
    walk(app)
    language(app)
    app.post({"Recording.StartMode": "1"})
    time.sleep(1)
    app.stop()
    if h.failures:
        os.makedirs(OUT, exist_ok=True)
        shutil.copy(app.log_path, os.path.join(OUT, "r8126.log"))
    else:
        start_mode(app)
    h.finish()


if __name__ == "__main__":
    main()
