#!/usr/bin/env python3
"""Live media over HTTP from a running r8126, read with ffmpeg and ffprobe:

- every stream row of picture A (H.264 with AAC) and picture B (JPEG) plays
  for 20 s with `ffmpeg -v error` silent and the right codecs; then the two
  pictures swap formats and the rows of the other picture play; a row whose
  picture is in another format is refused with a reason;
- 60 s of streamA.ts pass the tests' strict TS checker;
- 60 s of streamA.m3u8 (live HLS) play with ffmpeg, and the copy has no gap;
- ten clients of streamA.ts and ten of the MJPEG stream, with clients that
  never read beside them, all get pictures while the pages still answer;
- the viewer pages point at the players.

Needs ffmpeg; skipped without it."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from harness import check  # noqa: E402
from hostile import post_form  # noqa: E402

PLAY_SECONDS = int(os.environ.get("HTTP_STREAM_SECONDS", "20"))
LONG_SECONDS = int(os.environ.get("HTTP_STREAM_LONG_SECONDS", "60"))
app = None  # the appliance under test (main starts it)


def get(path, timeout=10):
    """(status, content type, body) of a whole answer."""
    try:
        with urllib.request.urlopen(app.http + path, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


def status_of(path, timeout=10):
    """The status of an answer, without reading its body (streams never end)."""
    try:
        with urllib.request.urlopen(app.http + path, timeout=timeout) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return 0


def codecs(url, extra=()):
    r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "15000000"] + list(extra) +
                       ["-show_entries", "stream=codec_name", "-of", "json", url],
                       capture_output=True, text=True, timeout=60)
    try:
        return sorted(s["codec_name"] for s in json.loads(r.stdout).get("streams", []))
    except ValueError:
        return []


def play(url, seconds, extra=()):
    """ffmpeg -v error reads url for `seconds`: (return code, what it printed)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "15000000"] + list(extra) +
                       ["-i", url, "-t", str(seconds), "-f", "null", "-"],
                       capture_output=True, text=True, timeout=seconds + 120)
    return r.returncode, r.stderr.strip()


def check_rows(rows):
    """rows: (path, wanted codecs, ffmpeg input options); all played at once."""
    results = {}

    def one(path, extra):
        results[path] = (codecs(app.http + path, extra), play(app.http + path, PLAY_SECONDS, extra))

    threads = [threading.Thread(target=one, args=(p, e)) for p, _, e in rows]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for path, want, _ in rows:
        found, (rc, err) = results[path]
        check("%s codecs %s" % (path, want), all(c in found for c in want), str(found))
        check("%s plays %d s silently" % (path, PLAY_SECONDS), rc == 0 and not err, "rc=%d %s" % (rc, err[-500:]))


def refused(path, reason):
    status, _, body = get(path)
    check("%s refused with a reason" % path, status == 404 and reason.encode() in body,
          "%d %r" % (status, body[:200]))


def ts_report(path):
    r = subprocess.run([os.path.join(h.BINARY_DIR, "tests", "ts_check"), path], capture_output=True, text=True,
                       timeout=300)
    if r.returncode != 0:
        return None, r.stderr
    return json.loads(r.stdout), ""


def capture(path, seconds, out):
    """The bytes of `seconds` of a streaming answer, in file out."""
    with urllib.request.urlopen(app.http + path, timeout=15) as r, open(out, "wb") as f:
        end = time.time() + seconds
        while time.time() < end:
            chunk = r.read(65536)
            if not chunk:
                break
            f.write(chunk)


def hls_play(tmp):
    out = os.path.join(tmp, "hls.ts")
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", app.http + "/streamA.m3u8", "-t", str(LONG_SECONDS),
                        "-c", "copy", "-f", "mpegts", out], capture_output=True, text=True,
                       timeout=LONG_SECONDS + 120)
    check("HLS %d s plays silently" % LONG_SECONDS, r.returncode == 0 and not r.stderr.strip(),
          "rc=%d %s" % (r.returncode, r.stderr[-800:]))
    p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time",
                        "-of", "csv=p=0", out], capture_output=True, text=True, timeout=120)
    times = sorted(float(t.split(",")[0]) for t in p.stdout.split() if t.split(",")[0] not in ("", "N/A"))
    span = times[-1] - times[0] if len(times) > 1 else 0
    gap = max((b - a for a, b in zip(times, times[1:])), default=99)
    print("HLS: %d video packets over %.1f s, largest gap %.3f s" % (len(times), span, gap))
    check("HLS copy spans the time played", span >= LONG_SECONDS - 5, "%.1f s" % span)
    check("HLS copy has no gap", gap < 0.5, "%.3f s" % gap)


def load(tmp):
    """Ten streamA.ts and ten MJPEG clients, three clients that never read;
    the pages answer meanwhile."""
    counts = {}
    stop = threading.Event()

    def reader(name, path):
        got = 0
        try:
            with urllib.request.urlopen(app.http + path, timeout=15) as r:
                while not stop.is_set():
                    chunk = r.read(16384)
                    if not chunk:
                        break
                    got += len(chunk)
        except OSError as e:
            counts[name + "-error"] = str(e)
        counts[name] = got

    stuck = []
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", app.http_port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /streamA.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        stuck.append(s)
    threads = [threading.Thread(target=reader, args=("ts%d" % i, "/streamA.ts")) for i in range(10)]
    threads += [threading.Thread(target=reader, args=("mjpg%d" % i, "/streamB.mjpg?multipart=true"))
                for i in range(10)]
    for t in threads:
        t.start()
    time.sleep(3)
    latencies = []
    for _ in range(20):
        t0 = time.time()
        status, _, body = get("/index.htm")
        latencies.append(time.time() - t0)
        if status != 200:
            check("page answers under load", False, str(status))
        time.sleep(0.25)
    stop.set()
    for t in threads:
        t.join(30)
    for s in stuck:
        s.close()
    latencies.sort()
    print("pages under load: median %.1f ms, worst %.1f ms" % (latencies[10] * 1000, latencies[-1] * 1000))
    # Not a timing assertion: a web thread that waited on a frame would take
    # seconds here.
    check("pages answer under load", latencies[-1] < 2.0, "%.3f s" % latencies[-1])
    for name in sorted(n for n in counts if not n.endswith("-error")):
        check("%s received pictures" % name, counts[name] > 100000, "%d bytes %s" %
              (counts[name], counts.get(name + "-error", "")))


def main():
    global app
    h.require_tool("ffmpeg", "ffprobe")
    app = server = h.App("httpstream")
    try:
        if not check("started", server.wait_log("httpd: started")):
            h.finish()
        deadline = time.time() + 30
        while time.time() < deadline and status_of("/streamB.jpg") != 200:
            time.sleep(0.5)

        status, ctype, body = get("/streamB.jpg")
        check("streamB.jpg is one JPEG", status == 200 and ctype == "image/jpeg" and body[:2] == b"\xff\xd8"
              and body[-2:] == b"\xff\xd9", "%d %s %d bytes" % (status, ctype, len(body)))
        status, _, body = get("/streamA7.ts")
        check("a segment name beyond the ring is not found", status == 404, str(status))
        status, _, body = get("/view_streama.htm")
        check("viewer of stream A plays HLS", status == 200 and b'data-hls="streamA.m3u8"' in body, str(status))
        status, _, body = get("/view_streamb.htm")
        check("viewer of stream B shows MJPEG", status == 200 and b'data-mjpeg="streamB.mjpg' in body, str(status))
        status, _, body = get("/hls.min.js")
        check("the player library is served", status == 200 and len(body) > 100000, str(status))

        check_rows([
            ("/streamA.h264", ["h264"], ["-f", "h264"]),
            ("/streamA_vid.ts", ["h264"], []),
            ("/streamA.ts", ["aac", "h264"], []),
            ("/streamA.flv", ["h264"], []),
            ("/streamA.aac", ["aac"], []),
            ("/streamC.pcm", ["pcm_s16be"], []),
            ("/streamB.mjpg", ["mjpeg"], ["-f", "mjpeg"]),
            ("/streamB.mjpg?multipart=true", ["mjpeg"], []),
            ("/streamA.m3u8", ["aac", "h264"], []),
        ])
        refused("/streamB.ts", "Stream B is not set to")
        refused("/streamA.jpg", "Stream A is not set to")

        tmp = server.tmp
        ts_path = os.path.join(tmp, "a.ts")
        threading_ts = threading.Thread(target=capture, args=("/streamA.ts", LONG_SECONDS, ts_path))
        threading_ts.start()
        hls_play(tmp)
        threading_ts.join()
        report, err = ts_report(ts_path)
        check("streamA.ts over %d s passes the TS checker" % LONG_SECONDS,
              report is not None and not report.get("faults") and report.get("packets", 0) > 10000,
              err or json.dumps(report)[:800])

        load(tmp)

        # A client of the sound row (which the format swap below leaves
        # alone) that never reads: once its socket is full and it took
        # nothing for the idle time, the server resets the connection
        # instead of keeping its buffers.
        idle = socket.create_connection(("127.0.0.1", app.http_port))
        idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        idle.sendall(b"GET /streamC.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        idle_since = time.time()

        # Swap the formats: A JPEG, B H.264 with AAC.
        post_form(app.http, "/controls", {"Video[0].StreamMode": "3", "Video[1].StreamMode": "0"})
        deadline = time.time() + 30
        while time.time() < deadline and (status_of("/streamA.jpg") != 200 or status_of("/streamB.ts") != 200):
            time.sleep(0.5)
        check_rows([
            ("/streamB.h264", ["h264"], ["-f", "h264"]),
            ("/streamB_vid.ts", ["h264"], []),
            ("/streamB.ts", ["aac", "h264"], []),
            ("/streamB.flv", ["h264"], []),
            ("/streamB.aac", ["aac"], []),
            ("/streamA.mjpg?multipart=true", ["mjpeg"], []),
            ("/streamB.m3u8", ["aac", "h264"], []),
        ])
        status, _, body = get("/streamB.m3u8")
        check("stream B's playlist names its own segments", b"streamB" in body and b"streamA" not in body,
              body.decode(errors="replace")[:300])
        refused("/streamA.ts", "Stream A is not set to")
        refused("/streamA.m3u8", "Stream A is not set to")
        status, _, body = get("/view_streama.htm")
        check("viewer of stream A now shows MJPEG", b'data-mjpeg="streamA.mjpg' in body, str(status))

        ended = server.wait_log("took nothing for the idle time", 120)
        reset = False
        idle.settimeout(10)
        try:
            while idle.recv(65536):
                pass
        except ConnectionResetError:
            reset = True
        except OSError:
            pass
        idle.close()
        check("a client that never reads is reset after the idle time", ended and reset,
              "ended %s reset %s after %.0f s" % (ended, reset, time.time() - idle_since))

        # The guest below the viewing level gets the challenge.
        post_form(app.http, "/controls", {"create_user_name": "admin", "create_user_perm": "5",
                                      "create_user_pass": "s3cret"})
        post_form(app.http, "/controls", {"GuestPermission": "0"}, "admin:s3cret")
        status = status_of("/streamB.ts")
        check("guest without viewing rights refused", status == 401, str(status))
    finally:
        server.stop()
    h.finish()


if __name__ == "__main__":
    main()
