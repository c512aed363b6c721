#!/usr/bin/env python3
"""Local operation of the running r8126 as a user at the appliance sees it:
keys go in through the web's KeyPress and a USB keyboard device, and the
checks read the display PNG, the GPIO outputs and the streams, never the
calls behind them.

  - Recording from the keys: the status line on the display reads
    "REC 0:00:02" and later "REC 0:00:05", holds its time while paused and
    goes on from there; the recording LED (Keys.Map[0] = 17: input 8, pin 26)
    is 1 in root/dev/gpio.out while recording and 0 after.
  - R held 1.5 s on the keyboard starts one recording and nothing more.
  - A recording started from the web shows "REC" on the display within a
    second, and goes away when the web stops it; a Menu press while "STOP"
    shows after such a stop opens the menu.
  - REC Status "Hide 5sec": the line shows for 5 (+-1) seconds of the
    recording, then goes; an input made the recording LED from the web
    while recording lights at once.
  - The title overlay's line editor shows its prompt once, above the line
    being typed; Esc keeps the line.
  - The colour-bar test of the advanced video page has its text on the
    display (read with tesseract).
  - Setup -> Audio -> Playback Volume: at 0 the sound output (its WAV copy)
    is silent, at 5 it is 6 dB below 10.
  - Setup -> Video -> Video Standard -> PAL, confirmed: the display PNG is
    720x576, stream A's SPS is 720x576, and Capture.Standard is PAL after a
    restart.

Text on the on-screen display is read cell by cell against the menu's own
16x16 font (video_overlay/overlay_font_data.inc), which reads it exactly;
the colour-bar text is burned into the picture in another font and read
with tesseract.  Skipped (77) when ffmpeg, ffprobe or tesseract is missing.
"""
import math
import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import menu_keys as m  # noqa: E402
from menu_keys import MENU_OK, REC_STOP, RECORD_PAUSE, STOP_BACK  # noqa: E402

STATUS_X, STATUS_Y = 50, 50       # DVR_StatusX / DVR_StatusY defaults
MENU_X, MENU_Y = 100, 100
LED_PIN = 26                      # input 8 of the board's DIO map
INPUT7_PIN = 27                   # input 7 (Keys.Map[1])
# A display PNG path without a leading slash lies under the root too.
OPTIONS = {"display-png": "tmp/display.png", "sound-wav": "/tmp/sound.wav"}
check, wait = h.check, h.wait


# ---- the screen and the devices -------------------------------------------------

def status_line(app, when=None):
    """The recording status line; the picture around its box (and the
    text cursor) reads as "?" and is left out.  when[0] gets the time the
    picture was taken at the earliest."""
    s = m.screen(app)
    if when is not None:
        when[0] = s.taken if s else time.time()
    return s.text(STATUS_X, STATUS_Y, 13).rstrip(" ?") if s else ""


def gpio_out(app):
    levels = {}
    try:
        with open(os.path.join(app.root, "dev/gpio.out")) as f:
            for line in f:
                pin, level = line.split()
                levels[int(pin)] = int(level)
    except OSError:
        pass
    return levels


# ---- the parts -------------------------------------------------------------------------

def rec_time_and_led(app):
    app.post({"Keys.Map[0]": "17"})
    check("Keys.Map[0] is the recording LED", wait(lambda: app.value("Keys.Map[0]") == "17", 10))
    at = app.mark()
    m.key(app, REC_STOP)
    if not check("Rec/Stop starts recording", app.wait_log("updateRecordingStatus: record=1 pause=0", 20, at)):
        return
    t0 = time.time()
    check("LED on while recording", wait(lambda: gpio_out(app).get(LED_PIN) == 1, 5), str(gpio_out(app)))
    # The line is drawn at each whole second of the board's clock: a time
    # read lags the time since the start by up to a second (and a busy
    # machine adds to it), and the picture was on the display between the
    # grab's start and its end.
    seen, wrong = {}, []
    while time.time() < t0 + 9 and not (2 in seen and 5 in seen):
        when = [0]
        text = status_line(app, when)
        early, late = when[0] - t0, time.time() - t0
        got = re.fullmatch(r"REC 0:00:(\d\d)", text)
        if not got or not early - 2.0 <= int(got.group(1)) <= late + 0.3:
            wrong.append("%r at %.1f-%.1f s" % (text, early, late))
        elif int(got.group(1)) in (2, 5):
            seen.setdefault(int(got.group(1)), text)
    for want in (2, 5):
        check("the display reads REC 0:00:%02d" % want, want in seen, "(%s)" % wrong)
    check("the time counts up with the clock", not wrong, str(wrong))

    at = app.mark()
    m.key(app, RECORD_PAUSE)
    check("Record/Pause pauses", app.wait_log("updateRecordingStatus: record=1 pause=1", 10, at))
    time.sleep(0.3)
    first = status_line(app)
    time.sleep(2.5)
    second = status_line(app)
    check("paused, the time holds", re.fullmatch(r"PAUSE 0:00:\d\d", first) is not None and first == second,
          "%r then %r" % (first, second))
    check("LED stays on while paused", gpio_out(app).get(LED_PIN) == 1, str(gpio_out(app)))
    held = int(first[-2:]) if first[-2:].isdigit() else -1
    at = app.mark()
    m.key(app, RECORD_PAUSE)
    check("Record/Pause resumes", app.wait_log("updateRecordingStatus: record=1 pause=0", 10, at))
    t1 = time.time()
    time.sleep(2.2)
    text = status_line(app)
    got = re.fullmatch(r"REC 0:00:(\d\d)", text)
    since = time.time() - t1
    # The held reading is whole seconds (the count was anywhere in the second
    # after it) and the resume is seen in the log a moment after it came, so
    # the count may show up to a second and a little more than held + since;
    # counting the paused time too would add the whole pause (over 2.8 s).
    check("the time goes on from the pause",
          got is not None and held + since - 2.0 <= int(got.group(1)) <= held + since + 1.3,
          "paused at %d, %r %.1f s after the resume" % (held, text, since))

    at = app.mark()
    m.key(app, REC_STOP)
    check("Rec/Stop stops", app.wait_log("stopped record stream", 20, at))
    check("LED off after", wait(lambda: gpio_out(app).get(LED_PIN) == 0, 10), str(gpio_out(app)))
    app.wait_log("message: STOP", 20, at)
    time.sleep(3.5)  # the STOP message


def stamp(app, text, at):
    """The log time stamp (seconds) of the first line holding text after at."""
    for line in app.log(at).splitlines():
        if text in line:
            got = re.match(r"\[\s*(\d+\.\d+)\]", line)
            return float(got.group(1)) if got else None
    return None


def menu_during_stop(app):
    """A web-started recording stopped from the web: a Menu press while
    "STOP" shows opens the menu (the box ends and hands the key on).  The
    key counts only when the log shows it came while the box was up (3 s);
    on a machine too busy for that the round is done again."""
    for _ in range(3):
        at = app.mark()
        app.post({"Recording.State": "start"})
        if not check("the menu follows the web's recording", app.wait_log("updateRecordingStatus: record=1", 10, at)):
            return
        app.post({"Recording.State": "stop"})
        if not check("STOP shows", app.wait_log("message: STOP", 20, at)):
            return
        m.key(app, MENU_OK)
        opened = app.wait_log("menu: == Menu ==", 10, at)
        shown, pressed = stamp(app, "message: STOP", at), stamp(app, "post_key_event: 00000010", at)
        if opened:
            m.key(app, STOP_BACK, "menu closed", 10)
        if shown is not None and pressed is not None and pressed - shown < 2.5:
            check("Menu pressed during STOP opens the menu", opened, app.log(at)[-1500:])
            return
        app.wait_log(re.compile("menu closed|ui_key_dispatch"), 5, at)
    check("a Menu press reached the STOP message in time", False)


def rec_status_hidden(app):
    """REC Status "Hide 5sec" (DVR_RecordingShow bit 1) over a recording
    started from a key: the line is on the display for 5 (+-1) of the
    recording's own seconds, read from the times it shows, and then gone.
    Meanwhile the web makes input 7 a recording LED (active low): it is
    lit at once (pin 27 at 0), not at the next start or stop."""
    app.post({"DVR_RecordingShow": "6"})
    check("Hide 5sec", wait(lambda: app.value("DVR_RecordingShow") == "6", 10))
    at = app.mark()
    m.key(app, REC_STOP)
    if not check("Rec/Stop starts recording", app.wait_log("updateRecordingStatus: record=1 pause=0", 20, at)):
        return
    app.post({"Keys.Map[1]": "18"})
    check("input 7 made the LED is lit at once", wait(lambda: gpio_out(app).get(INPUT7_PIN) == 0, 5),
          str(gpio_out(app)))
    seen = set()
    gone = False

    def elapsed():
        got = re.search(r"(\d+):(\d\d):(\d\d)", app.value("Recording.Status"))
        return int(got.group(2)) * 60 + int(got.group(3)) if got else -1

    deadline = time.time() + 30
    while time.time() < deadline:
        text = status_line(app)
        got = re.fullmatch(r"REC 0:00:(\d\d)", text)
        if got:
            seen.add(int(got.group(1)))
        elif seen and elapsed() >= 8:
            gone = True
            break
    last = max(seen) if seen else -1
    check("the REC line shows for 5 +-1 s of the recording", 4 <= last <= 6, "last seen REC 0:00:%02d" % last)
    check("and is gone after it", gone, status_line(app))
    at = app.mark()
    m.key(app, REC_STOP)
    check("Rec/Stop stops", app.wait_log("stopped record stream", 20, at))
    check("input 7's LED off (high)", wait(lambda: gpio_out(app).get(INPUT7_PIN) == 1, 10), str(gpio_out(app)))
    app.post({"DVR_RecordingShow": "4", "Keys.Map[1]": "1"})
    # A key pressed while STOP shows goes on to the idle loop: no need to
    # wait for the message to end.
    app.wait_log("message: STOP", 20, at)


def held_key(app, kbd):
    at = app.mark()
    kbd.hold("r", 1.5)
    check("R starts a recording", app.wait_log("updateRecordingStatus: record=1 pause=0", 10, at))
    time.sleep(1.5)
    text = app.log(at)
    presses = text.count("post_key_event: 2c000000")
    check("held 1.5 s, R acts once", presses == 1 and "pause=1" not in text,
          "%d record keys; %s" % (presses, re.findall(r"updateRecordingStatus: .*", text)))
    at = app.mark()
    m.key(app, REC_STOP)
    check("stopped", app.wait_log("stopped record stream", 20, at))
    app.wait_log("message: STOP", 20, at)
    time.sleep(3.5)


def web_recording(app):
    at = app.mark()
    app.post({"Recording.State": "start"})
    t0 = time.time()
    when = [0]
    ok = wait(lambda: status_line(app, when).startswith("REC "), 3)
    check("a recording started from the web shows on the display within a second",
          ok and when[0] - t0 <= 1.0, "%s after %.2f s" % (ok, when[0] - t0))
    time.sleep(1.5)
    check("recording LED on", gpio_out(app).get(LED_PIN) == 1, str(gpio_out(app)))
    app.post({"Recording.State": "stop"})
    check("and goes when the web stops it", wait(lambda: not status_line(app).startswith("REC"), 10),
          status_line(app))
    check("no out-of-sync complaint", "out of sync" not in app.log(at))
    app.wait_log("message: STOP", 10, at)
    time.sleep(3.5)


def line_editor(app, kbd):
    at = app.mark()
    kbd.tap("t")
    if not check("T opens the title line editor", app.wait_log("edit: Enter title text: []", 10, at),
                 app.log(at)[-800:]):
        return
    kbd.tap("h", "e", "l", "l", "o", gap=0.15)
    check("typed", app.wait_log("edit: Enter title text: [hello]", 10, at))
    time.sleep(0.3)
    s = m.screen(app)
    prompt = s.text(MENU_X, MENU_Y - 21, 17) if s else ""
    first = s.text(MENU_X, MENU_Y, 17) if s else ""
    below = [s.text(MENU_X, MENU_Y + 16 * k, 17) for k in range(1, 6)] if s else []
    check("the prompt above the box", prompt == "Enter title text:", repr(prompt))
    check("the first line shows what is typed, in its place", first.rstrip(" ?") == "hello", repr(first))
    check("the prompt is there once", not any("Enter" in b for b in below), repr(below))
    at = app.mark()
    kbd.tap("esc")
    check("Esc keeps the line", app.wait_log("overlay 1 line 1: hello", 10, at), app.log(at)[-600:])
    time.sleep(1.5)


def colour_bars(app, kbd):
    at = app.mark()
    kbd.tap("k")
    if not check("K opens the advanced configuration", app.wait_log("menu: == Advanced Configuration ==", 10, at)):
        return
    kbd.tap("down", "enter")
    check("advanced video", app.wait_log("menu: == Advanced Video ==", 10, at))
    kbd.tap("up", "enter")  # from the first line up to the last: Colorbars Test
    check("colour bars on", app.wait_log("setting output colorbars", 10, at))
    found = ""

    def text_shown():
        nonlocal found
        s = m.screen(app)
        found = s.ocr(270, 232, 340, 24) if s else ""
        return re.search(r"Colorbars Test Mode \d\d-\d\d-\d{4} \d\d:\d\d:\d\d", found) is not None

    check("the colour-bar text is on the display", wait(text_shown, 10), repr(found))
    kbd.tap("esc", "esc", "esc")
    check("back to live", app.wait_log("passthru stream started", 10, at))


def wav_since(app, at):
    """The left channel of what the sound output played since byte `at` of
    its WAV copy (past the header)."""
    with open(os.path.join(app.root, "tmp/sound.wav"), "rb") as f:
        f.seek(max(at, 44))
        data = f.read()
    data = data[:len(data) // 4 * 4]
    return struct.unpack("<%dh" % (len(data) // 2), data)[0::2]


def wav_size(app):
    try:
        return os.path.getsize(os.path.join(app.root, "tmp/sound.wav"))
    except OSError:
        return 0


def level_db(samples):
    """The median level of 100 ms pieces, in dB below full scale (-200
    for silence): the synthetic line input's beep is left out."""
    levels = []
    for i in range(0, len(samples) - 4800, 4800):
        piece = samples[i:i + 4800]
        power = sum(v * v for v in piece) / len(piece)
        levels.append(10 * math.log10(power / 32768.0 ** 2) if power > 0 else -200)
    levels.sort()
    return levels[len(levels) // 2] if levels else -300


def playback_volume(app):
    """Setup -> Audio: pass-through on, then the playback volume at 10, 0
    and 5: what the sound output plays is silent at 0 and 6 dB down at 5."""
    for _ in range(5):
        if m.key(app, MENU_OK, "menu: == Menu ==", 5):
            break
    m.pick(app, "Menu", "Setup")
    m.pick(app, "Setup", "Audio")
    m.pick(app, "Setup Audio", "Audio passthru")
    check("pass-through plays the line input", wait(lambda: wav_size(app) > 48000 * 4, 10), str(wav_size(app)))
    levels = {}
    for name, line in (("max", "10 (max)"), ("zero", "0 (min)"), ("half", "5")):
        m.pick(app, "Setup Audio", "Playback Volume")
        m.pick(app, "Playback Volume", line)
        time.sleep(1.0)
        at = wav_size(app)
        time.sleep(2.0)
        levels[name] = level_db(wav_since(app, at))
    check("volume 0 is silence", levels["zero"] == -200, "%.1f dB" % levels["zero"])
    check("volume 5 is 6 dB below 10", abs(levels["half"] - levels["max"] + 6.0) <= 1.0,
          "%.1f dB against %.1f dB" % (levels["half"], levels["max"]))
    m.key(app, STOP_BACK, "menu: == Setup ==")
    m.key(app, STOP_BACK, "menu: == Menu ==")
    m.key(app, STOP_BACK, "menu closed")


def video_standard(app):
    at = app.mark()
    for _ in range(5):
        if m.key(app, MENU_OK, "menu: == Menu ==", 5):
            break
    m.pick(app, "Menu", "Setup")
    m.pick(app, "Setup", "Video")
    check("setup video", app.wait_log("menu: == Setup Video ==", 10, at))
    m.pick(app, "Setup Video", "Video Standard")
    m.pick(app, "Video Standard", "PAL")
    check("asks to confirm", app.wait_log("message: Press OK/Enter to confirm... 14", 10, at))
    time.sleep(1.5)
    m.key(app, MENU_OK)
    check("the page comes back", app.wait_log("menu: == Setup Video ==", 10, at), app.log(at)[-600:])
    check("nothing refused", "refused" not in app.log(at), re.findall(r".*refused.*", app.log(at)))
    s = None

    def pal_screen():
        nonlocal s
        s = m.screen(app)
        return s is not None and (s.w, s.h) == (720, 576)

    check("the display is 720x576", wait(pal_screen, 15), "%sx%s" % (s.w, s.h) if s else "no picture")
    size = ""
    for _ in range(3):
        size = subprocess.run(["timeout", "20", "ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                               "stream=width,height", "-of", "csv=p=0", app.http + "/streamA.h264"],
                              capture_output=True, text=True).stdout.strip()
        if size == "720,576":
            break
        time.sleep(2)
    check("stream A's SPS is 720x576", size == "720,576", size)
    m.key(app, STOP_BACK, "menu: == Setup ==")
    m.key(app, STOP_BACK, "menu: == Menu ==")
    m.key(app, STOP_BACK, "menu closed")
    app.stop()
    again = h.App("restart", set_opts=OPTIONS, root=app.root, offset=app.offset)
    check("restarted", again.wait_log("ui_start: menu ready", 90))
    check("Capture.Standard=PAL after the restart", wait(lambda: again.value("Capture.Standard") == "PAL", 30))
    again.stop()


def main():
    h.require_tool("ffmpeg", "ffprobe", "tesseract")
    app = h.App("uilocal", set_opts=OPTIONS)
    app.last_choice = 0
    check("menu ready", app.wait_log("ui_start: menu ready", 90))
    check("drives mounted", app.wait_log("filesys_event: device=1 event=0", 30))
    check("web up", wait(lambda: app.value("VideoLock") in ("0", "1"), 60))
    rec_time_and_led(app)
    menu_during_stop(app)
    rec_status_hidden(app)
    kbd = m.Keyboard(app)
    check("keyboard attached", app.wait_log("keyboard repeat 500 100", 10))
    held_key(app, kbd)
    web_recording(app)
    line_editor(app, kbd)
    colour_bars(app, kbd)
    playback_volume(app)
    video_standard(app)
    h.finish()


if __name__ == "__main__":
    main()
