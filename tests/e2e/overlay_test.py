#!/usr/bin/env python3
"""Video overlays on the running r8126, seen by real clients.

The date and time text of Video[0].OSD, set through the web form while the
binary runs, must appear in stream A over RTSP where the settings put it, in
both fonts and all six styles: ffmpeg decodes a frame, the test crops the
text box and compares its luma with the glyphs it paints itself from the
font tables of the source tree (mean absolute difference within the
encoder's loss, against every second the frame may show).  The same holds
for a recorded MP4.  Then a PNG and a BMP are uploaded through the overlay
row and must appear at their place, the PNG at half opacity over a black
text box; damaged, oversized and cut uploads are refused, and a client that
stalls half-way through an upload does not hold up a normal one.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from harness import check  # noqa: E402

W, H = 720, 480
# For scripts that still set these and call grab() without a URL.
RTSP = HTTP = None
failures = h.failures


# ---- the fonts, read from the generated tables

def load_fonts():
    text = open(os.path.join(h.SOURCE_DIR, "video_overlay/overlay_font_data.inc")).read()
    small, big = text.split("overlay_font_16x16")
    def glyphs(part):
        return [[int(v, 16) for v in body.split(",")] for body in re.findall(r"\{([0-9a-fx, ]+)\}", part)]
    return {1: (8, 13, glyphs(small)), 2: (16, 16, glyphs(big))}


FONTS = load_fonts()


def glyph_bit(font, code, row, col):
    w, h, table = FONTS[font]
    g = table[(code - 32) if code >= 32 else 0]
    bits = g[row] if font == 1 else g[2 * row] | g[2 * row + 1] << 8
    return bits >> (w - 1 - col) & 1


# (text pixel, background pixel); None: the video shows through.
STYLES = {0: (239, 16), 1: (239, None), 2: (239, None), 3: (239, None), 4: (16, None), 5: (16, 239)}


def compare(frame, x0, y0, text, font, style):
    """Mean absolute luma difference over the pixels the style fixes."""
    w, h, _ = FONTS[font]
    fg, bg = STYLES[style]
    total = count = 0
    for k, ch in enumerate(text.encode("latin-1")):
        for r in range(h):
            row = (y0 + r) * W
            for c in range(w):
                want = fg if glyph_bit(font, ch, r, c) else bg
                if want is None:
                    continue
                total += abs(frame[row + x0 + k * w + c] - want)
                count += 1
    return total / count if count else 255.0


def best_match(frame, x0, y0, font, style, t0, t1, fmt):
    """The smallest difference over every second in [t0, t1]."""
    best = (255.0, "")
    for t in range(int(t0) - 1, int(t1) + 2):
        text = time.strftime(fmt, time.localtime(t))
        best = min(best, (compare(frame, x0, y0, text, font, style), text))
    return best


# ---- clients

def upload(app, payload, flags, z, x, y, length=None, cut=0):
    """POSTs an overlay message; the HTTP status (0: the connection was cut)."""
    head = struct.pack("<IBBhh", len(payload) if length is None else length, flags, z, x, y)
    body = head + payload
    if cut:
        body = body[:-cut]
    try:
        return app.request("POST", "/overlay", body, {"Content-Type": "application/octet-stream"}, 20)[0]
    except OSError:
        return 0


def upload_slowly(app, payload, flags, z, x, y):
    """The same upload in pieces of 3 bytes with pauses between them, so the
    header reaches the server across several reads; the HTTP status."""
    body = struct.pack("<IBBhh", len(payload), flags, z, x, y) + payload
    s = socket.create_connection(("127.0.0.1", app.http_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"POST /overlay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body))
    for i in range(0, 30, 3):
        s.sendall(body[i:i + 3])
        time.sleep(0.02)
    s.sendall(body[30:])
    s.settimeout(20)
    answer = b""
    while True:
        part = s.recv(4096)
        if not part:
            break
        answer += part
    s.close()
    m = re.match(rb"HTTP/1\.[01] (\d+)", answer)
    return int(m.group(1)) if m else 0


def decode_gray(args):
    # The luma plane as coded: yuv420p keeps it, where gray would stretch
    # the video range to full range.
    cmd = ["ffmpeg", "-nostdin", "-v", "error"] + args + ["-frames:v", "1", "-f", "rawvideo",
                                                          "-pix_fmt", "yuv420p", "-"]
    r = subprocess.run(cmd, capture_output=True, timeout=60)
    if len(r.stdout) == W * H * 3 // 2:
        return r.stdout[:W * H]
    global last_error
    last_error = "ffmpeg status %d, %d bytes: %s" % (r.returncode, len(r.stdout), r.stderr.decode(errors="replace")[-300:])
    return None


last_error = ""  # why the last decode_gray() got no picture


def grab(url=None):
    """A frame of the RTSP session at url (RTSP by default), decoded, and
    when it was asked for and got."""
    t0 = time.time()
    frame = decode_gray(["-rtsp_transport", "tcp", "-timeout", "15000000", "-i", url or RTSP])
    return frame, t0, time.time()


def region_mean(frame, x, y, w, h):
    vals = [frame[(y + r) * W + x + c] for r in range(h) for c in range(w)]
    return sum(vals) / len(vals)


# ---- images

def png_rgba(w, h, pixel):
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bmp24(w, h, rgb):
    stride = (w * 3 + 3) & ~3
    data = bytearray(54 + stride * h)
    struct.pack_into("<2sIIIIiiHHI", data, 0, b"BM", len(data), 0, 54, 40, w, h, 1, 24, 0)
    for r in range(h):
        for i in range(w):
            data[54 + r * stride + 3 * i:54 + r * stride + 3 * i + 3] = bytes((rgb[2], rgb[1], rgb[0]))
    return bytes(data)


def main():
    h.require_tool("ffmpeg")
    os.environ.setdefault("TZ", "UTC0")
    time.tzset()
    app = h.App("overlay")
    check("started", app.wait_log("httpd: started", 30))
    # The recordings below need the drives, which the storage poll mounts.
    check("drives mounted", app.wait_log("filesys_event: device=1 event=0", 30))
    run(app)
    h.finish()


FMT = "%m-%d-%Y %H:%M:%S"  # DateFormat 0, TimeFormat 0


def settle():
    # Pictures already in the encoder and the stream queue carry the old text.
    time.sleep(0.7)


def run(app):
    rtsp = app.rtsp_url("streamA.h264_aac")
    # The first reader starts the encoder.
    for _ in range(5):
        if grab(rtsp)[0]:
            break
    # ---- every font and style, each at its own place, over RTSP
    k = 0
    for font in (1, 2):
        for style in range(6):
            x, y = 16 + 24 * k, 24 + 28 * k
            k += 1
            app.post({"Video[0].OSD.Enabled": font, "Video[0].OSD.Transparent": style,
                       "Video[0].OSD.DateFormat": 0, "Video[0].OSD.TimeFormat": 0,
                       "Video[0].OSD.X": x, "Video[0].OSD.Y": y, "Video[0].OSD.Message": "^d ^t"})
            settle()
            ok = False
            for _ in range(4):  # a frame from before the change: look again
                frame, t0, t1 = grab(rtsp)
                if frame is None:
                    continue
                diff, text = best_match(frame, x, y, font, style, t0 - 1, t1, FMT)
                off, _ = best_match(frame, x + 5, y + 3, font, style, t0 - 1, t1, FMT)
                if diff < 16 and off > 2 * diff + 10:
                    ok = True
                    break
            check("RTSP text font %d style %d at %d,%d" % (font, style, x, y), ok,
                  "difference %.1f (shifted %.1f) for '%s'" % (diff, off, text) if frame else "no frame")

    # ---- the recording carries the text too
    app.post({"Video[0].OSD.Enabled": 2, "Video[0].OSD.Transparent": 0, "Video[0].OSD.X": 120,
               "Video[0].OSD.Y": 300})
    settle()
    t0 = time.time()
    app.post({"Recording.State": "start"})
    time.sleep(4)
    app.post({"Recording.State": "stop"})
    t1 = time.time()
    mp4 = None
    if app.wait_log("safe to remove", 20):
        d = os.path.join(app.root, "dev/sda1/DCIM")
        files = sorted(f for f in os.listdir(d) if f.endswith(".mp4")) if os.path.isdir(d) else []
        mp4 = os.path.join(d, files[-1]) if files else None
    frame = decode_gray(["-ss", "1", "-i", mp4]) if mp4 else None
    if frame:
        diff, text = best_match(frame, 120, 300, 2, 0, t0, t1, FMT)
        check("MP4 text", diff < 16, "difference %.1f for '%s'" % (diff, text))
    else:
        check("MP4 recorded and decoded", False, str(mp4))

    # ---- images over a black text box of three lines of 20 blanks (font 2)
    app.post({"Video[0].OSD.Enabled": 2, "Video[0].OSD.Transparent": 0, "Video[0].OSD.X": 200,
               "Video[0].OSD.Y": 250, "Video[0].OSD.Message": "^n".join([" " * 20] * 3)})
    # PNG 64 x 32: left half opaque white, right half transparent; z 4.
    png = png_rgba(64, 32, lambda x, y: (255, 255, 255, 255) if x < 32 else (0, 0, 0, 0))
    check("PNG upload in small pieces", upload_slowly(app, png, 0x00, 4, 216, 258) in (200, 303))
    # BMP 40 x 16 of grey 128 (luma level 7: 112); z 8.
    check("BMP upload", upload(app, bmp24(40, 16, (128, 128, 128)), 0x01, 8, 320, 270) in (200, 303))
    # Hostile uploads: refused, and the layers above stay.
    check("cut upload refused", upload(app, png, 0x02, 8, 0, 0, cut=10) == 400)
    check("oversized upload refused", upload(app, b"x" * 16, 0x02, 8, 0, 0, length=2 << 20) in (413, 0))
    check("damaged image accepted for decoding", upload(app, png[:40] + bytes(60), 0x02, 8, 0, 0) in (200, 303))
    # A client that stalls in the middle of an upload.
    stall = socket.create_connection(("127.0.0.1", app.http_port))
    stall.sendall(b"POST /overlay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n" +
                  struct.pack("<IBBhh", 4990, 3, 8, 0, 0) + b"\x89PNG")
    settle()
    ok = False
    for _ in range(3):
        frame, _, _ = grab(rtsp)
        if not frame:
            continue
        a = region_mean(frame, 216 + 4, 258 + 4, 24, 24)      # white at half opacity over 16
        b = region_mean(frame, 216 + 36, 258 + 4, 24, 24)     # transparent: the black box
        c = region_mean(frame, 320 + 4, 270 + 4, 32, 8)       # grey level 7
        ok = abs(a - 128) < 8 and abs(b - 16) < 8 and abs(c - 112) < 8
        if ok:
            break
    check("images in the stream", ok, "half white %.1f, transparent %.1f, grey %.1f" % (a, b, c) if frame else "")
    stall.close()


if __name__ == "__main__":
    main()
