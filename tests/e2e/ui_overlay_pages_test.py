#!/usr/bin/env python3
"""The overlays, encoder, serial, status position and colour bar pages of the
running r8126, driven from outside.

Keys go in through the web's KeyPress setting and the letters through a USB
keyboard (24-byte input_event records appended to "<root>/dev/event0").  The
title overlay's text is typed in the overlay editor, saved to the drive and
shown: ffmpeg decodes a frame of stream A and the text region is compared
with the glyphs of the font tables (as overlay_test does).  After a restart
the text comes back from the drive and shows again.  Then one setting of each
setup page (encoder units and calibration, serial baud rate, status message
position) is changed from the menus and read back in config.txt over HTTP,
and the colour bars are seen in the Display.Colorbars state while the test
page is open and gone after it.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import menu_keys as ui  # noqa: E402
import overlay_test as ot  # noqa: E402
from menu_keys import MENU_OK, STOP_BACK  # noqa: E402

check = h.check

# Linux key codes of the letters and digits typed here.
KEYS = {c: k for k, c in enumerate("1234567890", start=2)}
KEYS.update({c: k for k, c in enumerate("qwertyuiop", start=16)})
KEYS.update({c: k for k, c in enumerate("asdfghjkl", start=30)})
KEYS.update({c: k for k, c in enumerate("zxcvbnm", start=44)})
KEYS[" "] = 57
TITLE = "hello 8126"


def type_text(kbd, text):
    for c in text:
        kbd.put(KEYS[c], 1)
        kbd.put(KEYS[c], 0)
        time.sleep(0.05)


def config(app):
    text = app.get("/config.txt")[1].decode()
    return dict(line.split(" = ", 1) for line in text.replace("\r", "").split("\n") if " = " in line)


def web_up(app):
    return h.wait(lambda: app.get("/index.htm")[0] == 200, 30)


def title_in_stream(app, what, x, y, font, style, text, secs=60):
    """The best glyph match of text at (x, y) in frames of stream A, against
    the same place with other text."""
    other = "x" * len(text)
    best = (255.0, 255.0)
    deadline = time.time() + secs
    while time.time() < deadline:
        frame, _, _ = ot.grab(app.rtsp_url("streamA.h264_aac"))
        if frame is None:
            time.sleep(0.5)
            continue
        d, o = ot.compare(frame, x, y, text, font, style), ot.compare(frame, x, y, other, font, style)
        best = min(best, (d, o))
        if d < 16 and o > 2 * d + 10:
            break
        time.sleep(0.5)
    return check(what, best[0] < 16 and best[1] > 2 * best[0] + 10,
                 "difference %.1f (other text %.1f)" % best)


def go(app, title, line, opens):
    """Chooses line in the open menu and waits until the menu titled opens
    is drawn, so the next choice never reads a stale cursor line."""
    at = app.mark()
    ui.pick(app, title, line)
    return check("%s opens" % opens, app.wait_log("menu: " + opens, 15, at))


def show_title(app):
    """Overlays menu: Secondary Overlay -> Title: the line editor opens on the
    loaded text and Back shows it."""
    ui.open_main_menu(app)
    go(app, "Menu", "Overlays", "== Overlays ==")
    go(app, "Overlays", "Secondary Overlay", "== Select Secondary Overlay ==")
    ui.pick(app, "Select Secondary Overlay", "Title")
    check("title line editor", app.wait_log("overlay 1: editing line 1", 10))
    ui.key(app, STOP_BACK, "menu: == Overlays ==")
    ui.key(app, STOP_BACK, "menu: == Menu ==")
    ui.key(app, STOP_BACK, "menu closed: == Menu ==")


def overlays():
    app = h.App("a")
    root = app.root
    check("menu ready", app.wait_log("ui_start: menu ready", 60))
    check("drives mounted", app.wait_log("filesys_event: device=1 event=0", 30))
    check("web up", web_up(app))
    kbd = ui.Keyboard(app)
    check("keyboard attached", app.wait_log("keyboard repeat", 30))

    ui.open_main_menu(app)
    go(app, "Menu", "Overlays", "== Overlays ==")
    go(app, "Overlays", "Setup Title Overlay", "== Title Overlay ==")
    ui.pick(app, "Title Overlay", "Edit Text")
    check("line editor", app.wait_log("overlay 1: editing line 1", 10))
    at = app.mark()
    type_text(kbd, TITLE)
    time.sleep(0.5)
    ui.key(app, MENU_OK, "overlay 1 line 1: %s" % TITLE)
    check("next line", app.wait_log("overlay 1: editing line 2", 10, at))
    ui.key(app, STOP_BACK, "menu: == Title Overlay ==")
    ui.pick(app, "Title Overlay", "Save")
    check("saved", app.wait_log("message: Saved parameters.txt.", 15))
    saved = os.path.join(root, "dev/sdb1/parameters.txt")
    check("file on the external drive", os.path.exists(saved) and
          open(saved, "rb").read() == b"#ovl 2 0 150 100\r\n" + TITLE.encode() + b"\r\n",
          repr(open(saved, "rb").read() if os.path.exists(saved) else None))
    ui.key(app, STOP_BACK, "menu: == Overlays ==")
    ui.key(app, STOP_BACK, "menu: == Menu ==")
    ui.key(app, STOP_BACK, "menu closed: == Menu ==")

    show_title(app)
    title_in_stream(app, "typed title in stream A", 150, 100, 2, 0, TITLE)
    app.stop()

    # The next start loads the text from the drive.
    app = h.App("b", root=root, offset=app.offset)
    check("restarted", app.wait_log("ui_start: menu ready", 60) and web_up(app))
    check("title reloaded", app.wait_log("loaded overlay parameters.txt from", 30))
    show_title(app)
    title_in_stream(app, "title in stream A after a restart", 150, 100, 2, 0, TITLE)
    return app, kbd


def setup_pages(app, kbd):
    # Encoder 1: the second unit, then a calibration at count 200 for 100.
    ui.open_main_menu(app)
    go(app, "Menu", "Setup", "== Setup ==")
    go(app, "Setup", "Rotary Encoders", "== Select Encoder ==")
    go(app, "Select Encoder", "Encoder 1", "== Setup Encoder 1 ==")
    go(app, "Setup Encoder 1", "Units", "== Set Encoder Units ==")
    go(app, "Set Encoder Units", "feet", "== Setup Encoder 1 ==")
    app.post({"Encoder[0].Count": "200"})
    go(app, "Setup Encoder 1", "Set calibration point", "== Calibrate Encoder")
    ui.pick(app, "Calibrate Encoder", "100")
    check("calibrated", app.wait_log("message: Encoder calibrated", 10))
    # Zero point, then an offset of +10 feet at 0.5 feet a count: 20 counts.
    ui.pick(app, "Setup Encoder 1", "Set zero point")
    check("zero point set", app.wait_log("message: Encoder zero point set", 10))
    check("count zeroed", app.value("Encoder[0].Count") == "0", app.value("Encoder[0].Count"))
    go(app, "Setup Encoder 1", "Set offset", "== Set Offset:")
    go(app, "Set Offset", "+ 10", "== Set Offset:    10.00 ==")
    check("offset sets the count", app.value("Encoder[0].Count") == "20", app.value("Encoder[0].Count"))
    ui.key(app, STOP_BACK, "menu: == Setup Encoder 1 ==")
    ui.key(app, STOP_BACK, "menu: == Setup ==")
    # Serial: 57600 baud.
    go(app, "Setup", "Serial Setup", "== Serial Setup ==")
    go(app, "Serial Setup", "Baudrate", "== Baudrate ==")
    go(app, "Baudrate", "57600", "== Serial Setup ==")
    ui.key(app, STOP_BACK, "menu: == Setup ==")
    ui.key(app, STOP_BACK, "menu: == Menu ==")
    ui.key(app, STOP_BACK, "menu closed: == Menu ==")
    c = config(app)
    check("Encoder[0].ScaleSelect from the menu", c.get("Encoder[0].ScaleSelect") == "1", str(c.get("Encoder[0].ScaleSelect")))
    f1 = float(c.get("Encoder[0].ScaleFactor[1]", "nan"))
    f0 = float(c.get("Encoder[0].ScaleFactor[0]", "nan"))
    check("calibrated scale 100/200", abs(f1 - 0.5) < 1e-6, str(f1))
    check("other unit derived", abs(f0 - 0.5 / 3.28084) < 1e-4, str(f0))
    check("overlay shows the distance", c.get("Video[0].OSD.Message") == "^e", str(c.get("Video[0].OSD.Message")))
    check("Serial.BaudRate from the menu", c.get("Serial.BaudRate") == "57600", str(c.get("Serial.BaudRate")))

    # Advanced configuration (keyboard K): status message position, colour bars.
    at = app.mark()
    app.last_choice = at
    kbd.tap("k")
    check("advanced configuration", app.wait_log("menu: == Advanced Configuration ==", 15, at))
    go(app, "Advanced Configuration", "Advanced options", "== Advanced Options ==")
    go(app, "Advanced Options", "Status Message Position", "== Status Message Position ==")
    go(app, "Status Message Position", "Move Down", "== Status Message Position ==")
    go(app, "Status Message Position", "Move Right", "== Status Message Position ==")
    ui.key(app, STOP_BACK, "menu: == Advanced Options ==")
    ui.key(app, STOP_BACK, "menu: == Advanced Configuration ==")
    go(app, "Advanced Configuration", "Advanced video", "== Advanced Video ==")
    go(app, "Advanced Video", "Colorbars Test", "== Video Standard ==")
    check("colour bars on the display", app.value("Display.Colorbars") == "1", app.value("Display.Colorbars"))
    ui.key(app, STOP_BACK, "menu: == Advanced Video ==")
    check("live display again", app.value("Display.Colorbars") == "0", app.value("Display.Colorbars"))
    ui.key(app, STOP_BACK, "menu: == Advanced Configuration ==")
    ui.key(app, STOP_BACK, "menu closed: == Advanced Configuration ==")
    c = config(app)
    check("DVR_StatusY from the menu", c.get("DVR_StatusY") == "55", str(c.get("DVR_StatusY")))
    check("DVR_StatusX from the menu", c.get("DVR_StatusX") == "55", str(c.get("DVR_StatusX")))


def main():
    h.require_tool("ffmpeg")
    app, kbd = overlays()
    setup_pages(app, kbd)
    app.stop()
    # The settings survive a restart.
    app = h.App("c", root=app.root, offset=app.offset)
    check("restarted again", app.wait_log("ui_start: menu ready", 60) and web_up(app))
    c = config(app)
    for name, value in (("Encoder[0].ScaleSelect", "1"), ("Serial.BaudRate", "57600"), ("DVR_StatusY", "55")):
        check("%s after a restart" % name, c.get(name) == value, str(c.get(name)))
    h.finish()


if __name__ == "__main__":
    main()
