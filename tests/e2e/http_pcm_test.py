#!/usr/bin/env python3
"""The HTTP PCM stream plays in players told nothing about its format.

streamC.pcm is answered as "audio/L16;rate=48000;channels=2": ffmpeg reads
it with no format option, and GStreamer's souphttpsrc and decodebin (when
installed) make raw audio of it.  What both decode is the synthetic line
input: a 440 Hz tone on the left and a 1000 Hz tone on the right, which
only comes out when the samples are read in the byte order they were sent
in (swapped bytes are noise).
"""
import os
import shutil
import struct
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from harness import check  # noqa: E402


def tone(samples, rate=48000):
    """The median over 100 ms windows of the zero-crossing rate (Hz): the
    tone's frequency, whatever a beep adds to a few windows."""
    step = rate // 10
    rates = []
    for at in range(0, len(samples) - step + 1, step):
        w = samples[at:at + step]
        rates.append(sum(1 for a, b in zip(w, w[1:]) if a < 0 <= b) * 10)
    rates.sort()
    return rates[len(rates) // 2] if rates else 0


def check_tones(who, raw):
    """raw: interleaved stereo signed 16-bit little-endian samples."""
    n = len(raw) // 4
    check(who + " decoded at least 2 s", n >= 2 * 48000, "%d sample frames" % n)
    if n < 48000:
        return
    s = struct.unpack("<%dh" % (2 * n), raw[:4 * n])
    left, right = tone(s[0::2]), tone(s[1::2])
    check(who + " hears 440 Hz on the left and 1000 Hz on the right",
          abs(left - 440) <= 30 and abs(right - 1000) <= 50, "%d Hz, %d Hz" % (left, right))


def main():
    h.require_tool("ffmpeg")
    server = h.App("pcm")
    url = server.http + "/streamC.pcm"
    if not check("web server", server.wait_log("httpd: started")):
        h.finish()
    with urllib.request.urlopen(url, timeout=10) as r:
        check("content type names the format", r.headers.get("Content-Type") == "audio/L16;rate=48000;channels=2",
              r.headers.get("Content-Type"))
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "3", "-f", "s16le", "-"],
                       capture_output=True, timeout=60)
    check("ffmpeg reads it without format options", p.returncode == 0, p.stderr[-500:])
    check_tones("ffmpeg", p.stdout)
    gst = shutil.which("gst-launch-1.0")
    if not gst:
        h.skip_part("GStreamer: gst-launch-1.0 missing (see scripts/packages.txt)")
    else:
        out = os.path.join(server.tmp, "gst.raw")
        # 6 s of the stream, then an interrupt: with -e the pipeline ends
        # at the end of what it had (its buffers are what each read took,
        # so a count of them is no measure of time).
        p = subprocess.run(["timeout", "--preserve-status", "-k", "20", "-s", "INT", "6", gst, "-e", "-q",
                            "souphttpsrc", "location=" + url, "!", "decodebin", "!", "audioconvert", "!",
                            "audio/x-raw,format=S16LE,channels=2", "!", "filesink", "location=" + out],
                           capture_output=True, text=True)
        # 130: ended by the interrupt itself, which on a busy machine can
        # come before gst-launch has taken it over; an error is any other.
        check("GStreamer decodebin plays it", p.returncode in (0, 130),
              "exit %d: %s" % (p.returncode, (p.stdout + p.stderr)[-500:]))
        check_tones("GStreamer", open(out, "rb").read() if os.path.exists(out) else b"")
    h.finish()


if __name__ == "__main__":
    main()
