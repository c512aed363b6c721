#!/usr/bin/env python3
"""Many players start one RTSP session at the same moment.

Twenty ffmpeg clients of streamA.h264_aac are started together, half over
UDP and half interleaved in the RTSP connection, five times over; each
copies 20 s of the session into a file with the stream's own timestamps.
Every client's video and audio start within 100 ms of each other (ffprobe
start_time of both streams), and every client keeps 20 s of audio: no
track is placed hours away from the other, and none is cut short by a
timestamp jump when its first sender report comes.  The first client of a
round starts the stream; the others join it while it starts or runs.
ROUNDS=N in the environment runs fewer or more rounds (a sanitizer build).
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

CLIENTS = 20
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SECONDS = 20


def check(what, ok, detail=""):
    """Only failures are reported: passing checks are many."""
    if not ok:
        h.check(what, ok, detail)


def streams_of(path):
    """{codec_type: (start_time, duration)} of a capture."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "stream=codec_type,start_time:stream_tags=DURATION", "-of", "json", path],
                       capture_output=True, text=True, timeout=60)
    out = {}
    for s in json.loads(r.stdout or "{}").get("streams", []):
        h, m, sec = (s.get("tags", {}).get("DURATION") or "0:0:0").split(":")
        out[s["codec_type"]] = (float(s.get("start_time", "nan")), int(h) * 3600 + int(m) * 60 + float(sec))
    return out


def one_round(server, url, n):
    """Starts every client at once and checks what each one kept."""
    procs = []
    for i in range(CLIENTS):
        out = os.path.join(server.tmp, "round%d-%02d.mkv" % (n, i))
        transport = "udp" if i % 2 == 0 else "tcp"
        # -copyts keeps the timestamps the client gave each track, so the
        # capture shows where each one started.
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-timeout", "15000000",
               "-i", url, "-t", str(SECONDS), "-c", "copy", "-copyts", "-y", out]
        procs.append((i, transport, out, subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                                          text=True)))
    worst = 0.0
    for i, transport, out, p in procs:
        try:
            _, err = p.communicate(timeout=SECONDS + 60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            check("round %d client %d (%s) ends" % (n, i, transport), False, "still running")
            continue
        what = "round %d client %d (%s)" % (n, i, transport)
        check(what + " exits cleanly", p.returncode == 0, err[-500:])
        s = streams_of(out)
        if "video" not in s or "audio" not in s:
            check(what + " has video and audio", False, s)
            continue
        (vstart, _), (astart, adur) = s["video"], s["audio"]
        gap = abs(vstart - astart)
        worst = max(worst, gap)
        check(what + " starts both tracks within 100 ms", gap <= 0.1,
              "video at %.3f s, audio at %.3f s" % (vstart, astart))
        # 20 s of output, less the part of an AAC frame -t cuts off.
        check(what + " keeps 20 s of audio", adur >= SECONDS - 0.1, "%.3f s" % adur)
        os.unlink(out)
    print("round %d: largest start gap %.1f ms" % (n, worst * 1000))


def main():
    h.require_tool("ffmpeg", "ffprobe")
    server = h.App("clients")
    if h.check("RTSP server", server.wait_log("RTSP server created on port %d" % server.rtsp_port)):
        time.sleep(2)  # the sound thread delivers from its second second on
        for n in range(ROUNDS):
            one_round(server, server.rtsp_url("streamA.h264_aac"), n)
    h.finish()


if __name__ == "__main__":
    main()
