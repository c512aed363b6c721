#!/usr/bin/env python3
"""A change of the capture standard while r8126 streams and records.

Stream A is set to a fixed 352 x 240 with the date and time text of
Video[0].OSD over it; one ffmpeg client keeps the RTSP session open and a
recording runs while Capture.Standard goes from NTSC to PAL.  Before and
after the change the picture must be right, seen in a fresh RTSP session,
in the kept session and in the recording:
  - the text is drawn in the encoder's own picture layout (compared with
    the glyphs painted from the font tables, as the overlay test does);
  - the whole input picture is scaled into the stream: the synthetic
    source's band of noise covers its lower quarter, so the band starts at
    three quarters of the stream's height (a scaler still set up for the
    old input size would cut the picture and move it down);
  - the display follows the standard in pass-through (a 720 x 576 PNG with
    the live frame counter).
Then back to NTSC, seen in a fresh session.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import overlay_test as ovl  # noqa: E402
from display_test import screen  # noqa: E402
from harness import check  # noqa: E402

W, H = 352, 240
TEXT_X, TEXT_Y, FONT, STYLE = 150, 60, 1, 0
FMT = "%m-%d-%Y %H:%M:%S"


def luma(args):
    """The luma plane of one decoded frame, or None."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error"] + args + ["-frames:v", "1", "-f", "rawvideo",
                                                          "-pix_fmt", "yuv420p", "-"]
    r = subprocess.run(cmd, capture_output=True, timeout=60)
    return r.stdout[:W * H] if len(r.stdout) == W * H * 3 // 2 else None


def row_activity(frame, y):
    """Mean difference between neighbouring pixels of a row."""
    row = frame[y * W:(y + 1) * W]
    return sum(abs(row[x + 1] - row[x]) for x in range(W - 1)) / (W - 1)


def noise_start(frame):
    """The first row of the noisy band that runs down to the bottom.  Rows of
    the band measure about 20 (a little less where the bouncing box covers
    part of them), rows of the bars about 1."""
    y = H
    while y > 0 and row_activity(frame, y - 1) > 7:
        y -= 1
    return y


def text_difference(frame, t0, t1):
    ovl.W = W
    diff, text = ovl.best_match(frame, TEXT_X, TEXT_Y, FONT, STYLE, t0 - 1, t1, FMT)
    return diff, text


def picture_right(frame, t0, t1):
    """(ok, detail) for one frame: the text in place and the band at 3/4."""
    if frame is None:
        return False, "no frame"
    diff, text = text_difference(frame, t0, t1)
    band = noise_start(frame)
    ok = diff < 16 and abs(band - H * 3 // 4) <= 8
    detail = "text difference %.1f for '%s', noise from row %d of %d" % (diff, text, band, H)
    if not ok:
        detail += " (rows %d to %d: %s)" % (band - 20, band, " ".join(
            "%.0f" % row_activity(frame, y) for y in range(max(band - 20, 0), min(band + 1, H))))
    return ok, detail


def fresh_session_right(app, what, timeout=30):
    end = time.time() + timeout
    detail = ""
    while time.time() < end:
        t0 = time.time()
        frame = luma(["-rtsp_transport", "tcp", "-timeout", "15000000", "-i", app.rtsp_url("streamA.h264")])
        ok, detail = picture_right(frame, t0, time.time())
        if ok:
            break
    check(what, ok, detail)


def in_flash(frame):
    """Whether a picture is one of the source's white flashes (a whole white
    frame every four seconds, for the sound's sync): its bottom rows are
    flat and bright."""
    rows = range(H - 8, H)
    return all(row_activity(frame, y) < 2 for y in rows) and \
        min(frame[y * W + x] for y in rows for x in range(0, W, 8)) > 200


def last_frame(path):
    """The luma of the last picture of a file (decoded to its end) that is
    not in a flash."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                        "-"], capture_output=True, timeout=120)
    size = W * H * 3 // 2
    for i in range(len(r.stdout) // size - 1, -1, -1):
        frame = r.stdout[i * size:i * size + W * H]
        if not in_flash(frame):
            return frame
    return None


def run(app, png, tmp):
    post = app.post
    # The recording started below shows on the display (a status line and a
    # red dot over the top left corner, where the counter is read): hidden.
    post({"DVR_RecordingShow": 1})
    post({"Video[0].Resolution": "352x240", "Video[0].OSD.Enabled": FONT, "Video[0].OSD.Transparent": STYLE,
          "Video[0].OSD.DateFormat": 0, "Video[0].OSD.TimeFormat": 0, "Video[0].OSD.X": TEXT_X,
          "Video[0].OSD.Y": TEXT_Y, "Video[0].OSD.Message": "^d ^t", "Capture.Standard": "NTSC"})
    fresh_session_right(app, "NTSC: text and whole picture in a fresh session")

    kept = os.path.join(tmp, "kept.ts")
    client = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "15000000",
                               "-i", app.rtsp_url("streamA.h264"), "-c", "copy", "-f", "mpegts", kept],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        post({"Recording.State": "start"})
        time.sleep(2)
        mark = app.mark()
        post({"Capture.Standard": "PAL"})
        check("the capture restarts at PAL", app.wait_log("PAL, 720x576", 20, mark))
        fresh_session_right(app, "PAL: text and whole picture in a fresh session")
        s = None
        end = time.time() + 20
        while time.time() < end:
            s = screen(png)
            if s and s.w == 720 and s.h == 576 and s.counter() >= 0:
                break
        check("the display shows the live picture at PAL", s is not None and s.h == 576 and s.counter() >= 0,
              "%dx%d" % (s.w, s.h) if s else "no picture")
        time.sleep(2)
        t1 = time.time()
        post({"Recording.State": "stop"})
    finally:
        client.terminate()
        try:
            err = client.communicate(timeout=20)[1]
        except subprocess.TimeoutExpired:
            client.kill()
            err = b""
    ok, detail = picture_right(last_frame(kept), t1 - 6, t1 + 2)
    check("the session kept through the change ends right", ok, detail + " " + err.decode(errors="replace")[-300:])

    check("the recording is closed", app.wait_log("safe to remove", 30, mark))
    d = os.path.join(app.root, "dev/sda1/DCIM")
    files = sorted(f for f in os.listdir(d) if f.endswith(".mp4")) if os.path.isdir(d) else []
    if not files:
        check("a recording was made", False)
    else:
        ok, detail = picture_right(last_frame(os.path.join(d, files[-1])), t1 - 6, t1 + 2)
        check("the recording ends right", ok, "%s: %s" % (files[-1], detail))

    # And back: the smaller input is scaled whole again.
    mark = app.mark()
    post({"Capture.Standard": "NTSC"})
    check("the capture restarts at NTSC", app.wait_log("NTSC, 720x480", 20, mark))
    fresh_session_right(app, "NTSC again: text and whole picture in a fresh session")


def main():
    h.require_tool("ffmpeg")
    os.environ.setdefault("TZ", "UTC0")
    time.tzset()
    # The PNG path is one of the root's.
    app = h.App("standard", set_opts={"display-png": "/tmp/display.png"})
    png = os.path.join(app.root, "tmp", "display.png")
    check("started", app.wait_log("httpd: started", 60))
    # The recordings below need the drives, which the storage poll mounts.
    check("drives mounted", app.wait_log("filesys_event: device=1 event=0", 30))
    os.makedirs(os.path.dirname(png), exist_ok=True)
    run(app, png, app.tmp)
    h.finish()


if __name__ == "__main__":
    main()
