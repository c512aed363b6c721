#!/usr/bin/env python3
"""RTMP players of a running r8126.

ffprobe finds H.264 and AAC (and nothing else) in streams A and B; ffmpeg
reads both for 20 seconds at the full frame rate without printing a single
line at error level, while other connections misbehave next to it: silent
sockets, a player that never reads, one that reads a trickle, one that sends
garbage after the handshake and a flood of connections past the server's
cap.  Any name other than stream A's and B's plays stream A; a stream that
is not H.264 is refused with an error status at once.  (GStreamer, mpv and
VLC play RTMP in readme_urls_test.py, as the README's table gives it.)  SIGTERM
ends the process cleanly with stuck players still connected.
"""
import json
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

OFFSET = harness.claim_offset()
RTMP_PORT = 1935 + OFFSET
HTTP = "http://127.0.0.1:%d" % (80 + OFFSET)
URL = "rtmp://127.0.0.1:%d/live/" % RTMP_PORT
failures = harness.failures
check = harness.check


def post(data):
    body = urllib.parse.urlencode(data).encode()
    req = urllib.request.Request(HTTP + "/controls", data=body, method="POST")
    try:
        urllib.request.urlopen(req, timeout=10).read()
    except urllib.error.HTTPError as e:
        if e.code not in (302, 303):
            raise


def probe(name):
    cmd = ["ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
           "stream=codec_name,width,height,sample_rate,channels", "-of", "json", URL + name]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=40)
    streams = json.loads(r.stdout).get("streams", []) if r.returncode == 0 else []
    return sorted(s["codec_name"] for s in streams), r.stderr.strip(), r.returncode


# ---- small RTMP client for the misbehaving players -------------------------------

def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(x):
    return b"\x00" + struct.pack(">d", x)


def chunk(csid, type_id, stream_id, body):
    out = bytes([csid]) + b"\0\0\0" + struct.pack(">I", len(body))[1:] + bytes([type_id]) + struct.pack("<I", stream_id)
    for i in range(0, len(body), 128):
        if i:
            out += bytes([0xC0 | csid])
        out += body[i:i + 128]
    return out


def rtmp_player(name, rcvbuf=None):
    """Handshake, connect, createStream and play; returns the socket."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", RTMP_PORT))
    s.sendall(b"\x03" + bytes(1536))
    got = b""
    while len(got) < 3073:
        got += s.recv(3073 - len(got))
    s.sendall(got[1:1537])  # C2 echoes S1
    s.sendall(chunk(3, 20, 0, amf_string("connect") + amf_number(1) + b"\x03\x00\x03app" + amf_string("live") +
                    b"\x00\x00\x09"))
    s.sendall(chunk(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05"))
    s.sendall(chunk(8, 20, 1, amf_string("play") + amf_number(3) + b"\x05" + amf_string(name)))
    return s


def closed_within(s, secs):
    """True when the server closes the socket within secs (data is read away)."""
    s.settimeout(0.5)
    deadline = time.time() + secs
    while time.time() < deadline:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            pass
        except OSError:
            return True
    return False


def count_closed(socks, secs):
    """How many of the sockets the server closed within secs."""
    import selectors
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    closed = 0
    deadline = time.time() + secs
    while sel.get_map() and time.time() < deadline:
        for key, _ in sel.select(timeout=0.1):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                closed += 1
                sel.unregister(key.fileobj)
    sel.close()
    return closed


def main():
    harness.require_tool("ffprobe", "ffmpeg")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    app = harness.App("rtmp", offset=OFFSET, binary=BIN)
    tmp, log_path = app.tmp, app.log_path
    held = []
    try:
        if not app.wait_log("RTMP server listening on port %d" % RTMP_PORT):
            sys.exit("FAIL: no RTMP server:\n" + app.log()[-3000:])
        check("web server started", app.wait_log("httpd: started"))
        at = app.mark()
        post({"Video[1].StreamMode": "2"})  # stream B as H.264 (JPEG by default)
        check("stream B restarted as H.264",
              app.wait_log("Video[1].StreamMode=StreamMode_H264_ES", after=at))

        for name in ("streamA.m3u8", "streamB.m3u8", "liveA.m3u8"):
            codecs, err, rc = probe(name)
            check("ffprobe " + name, codecs == ["aac", "h264"] and err == "", "%s %r rc=%d" % (codecs, err, rc))

        # Any other name plays stream A.
        codecs, err, rc = probe("anything")
        check("any other name plays stream A", codecs == ["aac", "h264"] and err == "" and rc == 0,
              "%s %r rc=%d" % (codecs, err, rc))

        # Misbehaving connections next to the real players.
        silent = [socket.create_connection(("127.0.0.1", RTMP_PORT)) for _ in range(40)]
        never_reads = rtmp_player("streamA.m3u8", rcvbuf=4096)
        trickle = rtmp_player("streamB.m3u8", rcvbuf=4096)
        garbage = socket.create_connection(("127.0.0.1", RTMP_PORT))
        garbage.sendall(b"\x03" + bytes(1536))
        garbage.settimeout(10)
        hs = b""
        while len(hs) < 3073:
            hs += garbage.recv(3073)
        garbage.sendall(hs[1:1537] + bytes(range(256)) * 40)
        held += silent + [never_reads, trickle, garbage]
        stop = threading.Event()

        def read_trickle():
            trickle.settimeout(1)
            while not stop.is_set():
                try:
                    trickle.recv(64)
                except OSError:
                    pass
                time.sleep(0.25)
        reader = threading.Thread(target=read_trickle)
        reader.start()

        def play(name):
            prog = os.path.join(tmp, name + ".progress")
            r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "15000000", "-i", URL + name,
                                "-t", "20", "-progress", prog, "-f", "null", "-"],
                               capture_output=True, text=True, timeout=90)
            frames = 0
            if os.path.exists(prog):
                for line in open(prog):
                    if line.startswith("frame="):
                        frames = int(line.split("=")[1])
            return r, frames

        # Pictures the encoders dropped (a busy host's capture loses some):
        # the log says how many so far, at most every 10 s.
        def dropped(encoder):
            with open(log_path, "rb") as f:
                counts = re.findall(rb"%s: (\d+) frames dropped" % encoder, f.read())
            return int(counts[-1]) if counts else 0
        dropped_before = {n: dropped(e) for n, e in (("streamA.m3u8", b"videoA"), ("streamB.m3u8", b"videoB"))}
        log_before = os.path.getsize(log_path)

        results = {}
        players = [threading.Thread(target=lambda n=n: results.__setitem__(n, play(n)))
                   for n in ("streamA.m3u8", "streamB.m3u8")]
        for t in players:
            t.start()
        # A flood of connections past the cap while the players play: the
        # ones past it are closed at once, the players go on.
        time.sleep(3)
        flood = []
        for _ in range(600):
            try:
                flood.append(socket.create_connection(("127.0.0.1", RTMP_PORT), timeout=5))
            except OSError:
                break
        refused = count_closed(flood, 2)
        check("connections past the cap are closed", refused >= 100, "%d of %d" % (refused, len(flood)))
        for s in flood:
            s.close()
        for t in players:
            t.join()
        with open(log_path, "rb") as f:
            f.seek(log_before)
            if b"frames dropped" in f.read():
                time.sleep(11)  # the next count, covering the end of the play
        for name in ("streamA.m3u8", "streamB.m3u8"):
            r, frames = results[name]
            # 20 s at 30000/1001 fps are 599 frames, less what the encoder
            # dropped meanwhile (counted over a window a little wider than
            # the play).  A player held up by the others would get a
            # fraction of what was made; 60 % leaves room for the rest.
            made = 599 - max(0, dropped(b"videoA" if name == "streamA.m3u8" else b"videoB") - dropped_before[name])
            check("ffmpeg reads %s silently while others misbehave" % name,
                  r.returncode == 0 and r.stderr.strip() == "" and frames >= 0.6 * made,
                  "rc=%d frames=%d of about %d made %s" % (r.returncode, frames, made, r.stderr[-1500:]))

        check("silent connections are closed", all(closed_within(s, 15) for s in silent[:5]))
        check("garbage after the handshake is closed", closed_within(garbage, 5))
        # The player that never reads is dropped once a send has waited too
        # long.  A send only waits once the socket buffers are full, and an
        # encoder slowed by a loaded host fills them later; reading before
        # the server gave up would make it a player that reads.  So wait
        # (generously) for the server's word that it gave up, then for the
        # close behind the data still queued.
        port = str(never_reads.getsockname()[1]).encode()
        deadline = time.time() + 120
        while time.time() < deadline:
            with open(log_path, "rb") as f:
                if any(b"player took" in line and port in line for line in f):
                    break
            time.sleep(0.5)
        check("a player that never reads is dropped", closed_within(never_reads, 20))
        stop.set()
        reader.join()

        # Stream B as JPEG: play is refused with an error status.
        at = app.mark()
        post({"Video[1].StreamMode": "3"})
        check("stream B restarted as JPEG", app.wait_log("Video[1].StreamMode=StreamMode_JPEG", after=at))
        codecs, err, rc = probe("streamB.m3u8")
        check("JPEG stream refused", rc != 0 and "not H.264" in err, "rc=%d %r" % (rc, err))
    finally:
        t0 = time.time()
        app.stop()  # checks the exit status; the log goes to stderr on failures
        check("exit with players connected within 15 s", time.time() - t0 < 15,
              "%.1f s" % (time.time() - t0))
        for s in held:
            s.close()
        shutil.copy(log_path, "/tmp/rtmp_e2e_last.log") if os.environ.get("KEEP_LOG") else None
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("rtmp: all checks passed")
    return harness.SKIP if harness.skipped_parts else 0


if __name__ == "__main__":
    sys.exit(main())
