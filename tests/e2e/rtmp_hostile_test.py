#!/usr/bin/env python3
"""Hostile RTMP peers against a running r8126, while normal players play.

Every attack comes from other loopback addresses (other hosts) than the
players (127.0.0.1).  During each scenario a new player must start within
2 s and get its pictures with no gap over 200 ms, ffmpeg must play the
stream, and the server must keep one thread for all its connections:

- 600 silent connections from one host, reconnecting as soon as they are
  closed, half of them sending a byte every 2 s;
- 480 connections from 16 hosts, each holding a message of just under
  1 MiB half sent: the server's memory stays within 64 MB of what it was
  before, during the attack and after it;
- 20 connections that finish the handshake and then send a byte every 2 s,
  never a whole message, are closed by the idle deadline all the same;
- 40 hosts, then 80, hold 32 silent connections each, more than the cap,
  and open each again as soon as it is closed: 8 new players from other
  hosts all start within 2 s (the cap is shared by address: the hosts
  holding the most give way);
- a failed log-in stays in log.txt through 80,000 refused POSTs and 70,000
  RTMP connections from 64 hosts (lines peers cause are on a budget, and
  a bare connection writes two of them);
- with guests below the viewing level, a player without a user name and
  password is refused, and one with them in the URL's query plays.
"""
import base64
import os
import re
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import Appliance, Checks, Crowd, connect_from, flood, post_form, raise_nofile  # noqa: E402

import harness  # noqa: E402

OFFSET = harness.claim_offset()
PORT = 1935 + OFFSET
MAX_GAP = 0.2
MAX_START = 2.0
MAX_RSS_GROWTH_KB = 64 * 1024

checks = Checks("rtmp_hostile")


check = checks.check


def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(x):
    return b"\x00" + struct.pack(">d", x)


def chunk(csid, type_id, stream_id, body, size=128):
    out = bytes([csid]) + b"\0\0\0" + struct.pack(">I", len(body))[1:] + bytes([type_id]) + struct.pack("<I", stream_id)
    for i in range(0, len(body), size):
        if i:
            out += bytes([0xC0 | csid])
        out += body[i:i + size]
    return out


def handshake(s):
    s.sendall(b"\x03" + bytes(1536))
    got = b""
    while len(got) < 3073:
        part = s.recv(3073 - len(got))
        if not part:
            raise OSError("closed in the handshake")
        got += part
    s.sendall(got[1:1537])  # C2 echoes S1


class Player(threading.Thread):
    """A player of our own: handshake, connect, createStream, play, then it
    parses the server's chunks and notes when each video message ends."""

    def __init__(self, name="streamA.m3u8", tc_url="rtmp://127.0.0.1/live", source="127.0.0.1"):
        super().__init__(daemon=True)
        self.name = name
        self.tc_url = tc_url
        self.source = source
        self.started = time.time()
        self.first_video = None
        self.video_times = []
        self.codes = []
        self.closed = False
        self.stop_at = None
        self.error = ""

    def run(self):
        self.started = time.time()
        try:
            s = connect_from(self.source, PORT, timeout=10)
            handshake(s)
            obj = b"\x03" + struct.pack(">H", 3) + b"app" + amf_string("live") + struct.pack(">H", 5) + b"tcUrl" + \
                amf_string(self.tc_url) + b"\x00\x00\x09"
            s.sendall(chunk(3, 20, 0, amf_string("connect") + amf_number(1) + obj))
            s.sendall(chunk(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05"))
            s.sendall(chunk(8, 20, 1, amf_string("play") + amf_number(3) + b"\x05" + amf_string(self.name)))
            self.read(s)
            s.close()
        except OSError as e:
            self.error = str(e)
            self.closed = True

    def read(self, s):
        s.settimeout(0.5)
        buf = b""
        slots = {}
        chunk_size = 128
        while self.stop_at is None or time.time() < self.stop_at:
            try:
                data = s.recv(262144)
            except socket.timeout:
                continue
            if not data:
                self.closed = True
                return
            buf += data
            pos = 0
            while pos < len(buf):
                b0 = buf[pos]
                fmt, csid, n = b0 >> 6, b0 & 0x3F, 1
                if csid == 0:
                    if len(buf) - pos < 2:
                        break
                    csid, n = 64 + buf[pos + 1], 2
                elif csid == 1:
                    if len(buf) - pos < 3:
                        break
                    csid, n = 64 + buf[pos + 1] + 256 * buf[pos + 2], 3
                hl = (11, 7, 3, 0)[fmt]
                if len(buf) - pos < n + hl:
                    break
                slot = slots.setdefault(csid, {"ts": 0, "len": 0, "type": 0, "body": b"", "ext": False})
                h = buf[pos + n:pos + n + hl]
                ext = (h[0] << 16 | h[1] << 8 | h[2]) == 0xFFFFFF if fmt < 3 else slot["ext"]
                need = n + hl + (4 if ext else 0)
                if len(buf) - pos < need:
                    break
                if fmt <= 1:
                    slot["len"] = h[3] << 16 | h[4] << 8 | h[5]
                    slot["type"] = h[6]
                if fmt < 3:
                    slot["ext"] = ext
                take = min(chunk_size, slot["len"] - len(slot["body"]))
                if len(buf) - pos < need + take:
                    break
                slot["body"] += buf[pos + need:pos + need + take]
                pos += need + take
                if len(slot["body"]) == slot["len"]:
                    self.message(slot["type"], slot["body"])
                    if slot["type"] == 1 and len(slot["body"]) >= 4:
                        chunk_size = struct.unpack(">I", slot["body"][:4])[0]
                    slot["body"] = b""
            buf = buf[pos:]

    def message(self, type_id, body):
        now = time.time()
        if type_id == 9 and len(body) > 1 and body[1] == 1:
            if self.first_video is None:
                self.first_video = now
            self.video_times.append(now)
        elif type_id == 20 and b"NetStream.Play." in body:
            at = body.index(b"NetStream.Play.")
            self.codes.append(body[at:at + 40].split(b"\x00")[0].decode(errors="replace"))

    def gap_since(self, t0):
        times = [t for t in self.video_times if t >= t0]
        return max((b - a for a, b in zip(times, times[1:])), default=None), len(times)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def ffmpeg_plays(url, secs=4):
    """ffmpeg plays `secs` of the stream: (ok, detail)."""
    t0 = time.time()
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "10000000", "-i", url, "-t", str(secs),
                        "-map", "0:v", "-f", "null", "-"], capture_output=True, text=True, timeout=60)
    return r.returncode == 0 and r.stderr.strip() == "", "rc=%d in %.1f s: %s" % (r.returncode, time.time() - t0,
                                                                             r.stderr.strip()[-300:])


def new_player_is_served(app, what):
    """A new player starts within MAX_START and plays 5 s without a gap over
    MAX_GAP; ffmpeg plays; the server runs no thread per connection."""
    base_threads = app.base_threads
    p = Player()
    p.stop_at = time.time() + 8
    p.start()
    time.sleep(2.5)
    check(what + ": the new player starts within %.0f s" % MAX_START,
          p.first_video is not None and p.first_video - p.started <= MAX_START,
          "first picture after %s s (%s)" % (None if p.first_video is None else round(p.first_video - p.started, 2),
                                             p.error or p.codes))
    t0 = time.time()
    time.sleep(5)
    gap, frames = p.gap_since(t0)
    check(what + ": the player gets its pictures with no gap over %.0f ms" % (MAX_GAP * 1000),
          gap is not None and gap <= MAX_GAP and frames >= 100, "longest gap %s s, %d pictures in 5 s" % (gap, frames))
    n = threads(app.proc.pid)
    check(what + ": no thread per connection", n <= base_threads + 4, "%d threads, %d before" % (n, base_threads))
    ok, detail = ffmpeg_plays(app.rtmp_url)
    check(what + ": ffmpeg plays", ok, detail)
    p.join(10)


class Silent(threading.Thread):
    """`count` connections from `source` that send nothing (or a byte every
    2 s for the odd ones) and reconnect as soon as they are closed."""

    def __init__(self, source, count, first_index):
        super().__init__(daemon=True)
        self.source, self.count, self.first = source, count, first_index
        self.stop = False
        self.reconnects = 0

    def run(self):
        sel = selectors.DefaultSelector()
        socks = {}

        def open_one(i):
            try:
                s = connect_from(self.source, PORT, self.first + i, blocking=False)
            except OSError:
                return
            socks[i] = s
            sel.register(s, selectors.EVENT_READ, i)

        for i in range(self.count):
            open_one(i)
        last_trickle = time.time()
        while not self.stop:
            for key, _ in sel.select(timeout=0.2):
                i = key.data
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    del socks[i]
                    self.reconnects += 1
                    open_one(i)
            if time.time() - last_trickle >= 2:
                last_trickle = time.time()
                for i, s in list(socks.items()):
                    if i % 2:
                        try:
                            s.send(b"\x03")
                        except OSError:
                            pass
        for s in socks.values():
            s.close()
        sel.close()


class Trickle(threading.Thread):
    """Connections from `source` that finish the handshake and then send a
    byte every 2 s (a chunk header that never ends): closed_after holds,
    for each, the seconds until the server closed it."""

    def __init__(self, source, count, first_index):
        super().__init__(daemon=True)
        self.source, self.count, self.first = source, count, first_index
        self.closed_after = []

    def run(self):
        socks = []
        for i in range(self.count):
            try:
                s = connect_from(self.source, PORT, self.first + i, timeout=10)
                handshake(s)
                s.setblocking(False)
                socks.append(s)
            except OSError:
                pass
        t0 = time.time()
        while socks and time.time() - t0 < 30:
            for s in list(socks):
                try:
                    s.send(b"\x03")
                    if s.recv(65536) == b"":
                        raise OSError("closed")
                except BlockingIOError:
                    continue
                except OSError:
                    self.closed_after.append(time.time() - t0)
                    socks.remove(s)
                    s.close()
            time.sleep(2)
        for s in socks:
            s.close()


def half_message(source, index, hold):
    """Handshake, then a message of just under 1 MiB, half of it sent in
    chunks of 64 KiB; the connection is returned open (None when the server
    closed it)."""
    try:
        s = connect_from(source, PORT, index, timeout=10)
        handshake(s)
        s.sendall(chunk(2, 1, 0, struct.pack(">I", 65536)))
        length = (1 << 20) - 256
        head = bytes([3]) + b"\0\0\0" + struct.pack(">I", length)[1:] + bytes([20]) + struct.pack("<I", 0)
        body = bytes(65536)
        s.sendall(head + body)
        for _ in range(7):
            s.sendall(bytes([0xC3]) + body)
        hold.append(s)
    except OSError:
        pass


def attack_half_messages(app):
    before = rss_kb(app.proc.pid)
    hold = []
    workers = []
    for h in range(16):
        source = "127.0.1.%d" % (h + 1)
        t = threading.Thread(target=lambda src=source, h=h: [half_message(src, 600 + h * 30 + k, hold)
                                                             for k in range(30)], daemon=True)
        t.start()
        workers.append(t)
    for t in workers:
        t.join(120)
    during = rss_kb(app.proc.pid)
    check("480 half messages: memory within 64 MB during the attack", during - before <= MAX_RSS_GROWTH_KB,
          "RSS %d MB before, %d MB with %d connections held" % (before // 1024, during // 1024, len(hold)))
    new_player_is_served(app, "480 half messages")
    for s in hold:
        s.close()
    time.sleep(1)
    after = rss_kb(app.proc.pid)
    check("480 half messages: memory within 64 MB after", after - before <= MAX_RSS_GROWTH_KB,
          "RSS %d MB before, %d MB after" % (before // 1024, after // 1024))


def crowd_at_the_cap(app, hosts, net):
    """`hosts` hosts hold 32 silent connections each, more than the cap,
    and open each again as soon as it is closed; 8 new players from other
    hosts start meanwhile, each within MAX_START."""
    crowd = Crowd(["127.0.%d.%d" % (net, i) for i in range(1, hosts + 1)], 32, PORT)
    crowd.start()
    time.sleep(2)
    players = []
    for i in range(8):
        p = Player(source="127.0.%d.%d" % (net + 1, i + 1))
        p.stop_at = time.time() + 3
        p.start()
        players.append(p)
        time.sleep(0.25)
    for p in players:
        p.join(15)
    took = [round(p.first_video - p.started, 2) if p.first_video else None for p in players]
    print("%d hosts x 32 connections: the new players' first pictures after %s s; the crowd opened %d again"
          % (hosts, took, crowd.reopened), flush=True)
    check("%d hosts x 32 crowding the cap: 8 new players start within %.0f s" % (hosts, MAX_START),
          all(t is not None and t <= MAX_START for t in took),
          "; ".join("%s: %s" % (p.source, p.error or p.codes) for p, t in zip(players, took)
                    if t is None or t > MAX_START))
    check("%d hosts x 32: the crowd was closed and came back" % hosts, crowd.error is None and crowd.reopened >= 100,
          "%s, %d reopened" % (crowd.error, crowd.reopened))
    crowd.stop()


def log_lines(text, what):
    return sum(1 for line in text.splitlines() if what in line)


def wait_re(app, pattern, secs):
    deadline = time.time() + secs
    while time.time() < deadline:
        if re.search(pattern, app.log_text()):
            return True
        time.sleep(0.2)
    return False


def bare_connection(app):
    """A bare connection on a quiet server writes two lines (accepted, closed)."""
    at = len(app.log_text())
    s = connect_from("127.0.0.1", PORT, timeout=5)
    port = s.getsockname()[1]
    s.close()
    app.wait_log("127.0.0.1:%d: closed" % port, 5)
    lines = [line for line in app.log_text()[at:].splitlines() if re.search(r"RTMP|serverThread|created server", line)]
    check("a bare RTMP connection writes two log lines", len(lines) == 2, "; ".join(lines))


def log_flood(app):
    """A failed log-in, then 80,000 POSTs refused for their size and 70,000
    bare RTMP connections from 64 hosts: the failed log-in is still in
    log.txt, and the floods left summary counts in it."""
    post_form(app.http, "/controls", {"create_user_name": "operator", "create_user_perm": "5",
                                      "create_user_pass": "op3rator"})
    req = urllib.request.Request(app.http + "/Video[0].BitRate",
                                 headers={"Authorization": "Basic " + base64.b64encode(b"operator:wrong").decode()})
    try:
        urllib.request.urlopen(req, timeout=10).read()
    except urllib.error.HTTPError:
        pass
    failed = 'log-in failed for "operator"'
    check("the failed log-in is logged", app.wait_log(failed, 10))
    sources = ["127.0.6.%d" % i for i in range(1, 65)]
    t0 = time.time()
    body = b"x" * 64
    post = (b"POST /controls HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: 9000000\r\n\r\n" + body)
    posts, answers = flood(80 + OFFSET, 80000, sources, post)
    refused = sum(n for line, n in answers.items() if " 413 " in line)
    t1 = time.time()
    connects, _ = flood(PORT, 70000, sources)
    t2 = time.time()
    print("log flood: %d POSTs (%d answered 413) in %.1f s, %d RTMP connections in %.1f s"
          % (posts, refused, t1 - t0, connects, t2 - t1), flush=True)
    check("80,000 POSTs refused for their size", refused >= 79000, "%d of %d: %s" % (refused, posts, answers))
    # The summaries of the floods come at the end of their first period.
    check("the floods are summed up",
          wait_re(app, r"log: \d+ more like .*body of 9000000 bytes refused.* from 127\.0\.6\.\d+ and \d+ other "
                       r"addresses", 20) and wait_re(app, r"log: \d+ more like .RTMP accepted connection", 20))
    req = urllib.request.Request(app.http + "/log.txt",
                                 headers={"Authorization": "Basic " + base64.b64encode(b"operator:op3rator").decode()})
    text = urllib.request.urlopen(req, timeout=10).read().decode(errors="replace")
    print("log.txt: %d lines, %d of the refused bodies and %d of the RTMP connections logged one by one, "
          "%d summary lines" % (text.count("\n"), log_lines(text, "bytes refused, the most"),
                                log_lines(text, "RTMP accepted connection"), log_lines(text, "] log: ")), flush=True)
    check("the failed log-in is still in log.txt after the floods", failed in text, text[:300])


def guest_level(app):
    post_form(app.http, "/controls", {"create_user_name": "admin", "create_user_perm": "5",
                                      "create_user_pass": "s3cret"})
    post_form(app.http, "/controls", {"create_user_name": "viewer", "create_user_perm": "1",
                                      "create_user_pass": "look&see"}, "admin:s3cret")
    post_form(app.http, "/controls", {"GuestPermission": "0"}, "admin:s3cret")
    for what, url, plays in (
            ("a guest", "rtmp://127.0.0.1/live", False),
            ("the viewer's name and password", "rtmp://127.0.0.1/live?user=viewer&password=look%26see", True)):
        p = Player(tc_url=url)
        p.stop_at = time.time() + 4
        p.start()
        p.join(10)
        if plays:
            check("guests below the viewing level: %s plays" % what,
                  "NetStream.Play.Start" in p.codes and len(p.video_times) > 30, "%s, %d pictures" % (p.codes, len(p.video_times)))
        else:
            check("guests below the viewing level: %s is refused" % what,
                  "NetStream.Play.Failed" in p.codes and not p.video_times and p.closed,
                  "%s, %d pictures, closed %s" % (p.codes, len(p.video_times), p.closed))
    ok, _ = ffmpeg_plays(app.rtmp_url, 2)
    check("guests below the viewing level: ffmpeg without a name fails", not ok)
    ok, detail = ffmpeg_plays("rtmp://127.0.0.1:%d/live/streamA.m3u8?user=viewer&password=look%%26see" % PORT, 2)
    check("guests below the viewing level: ffmpeg with the name in the play name plays", ok, detail)


def main():
    harness.require_binary()
    harness.require_tool("ffmpeg")
    raise_nofile(8192)
    if harness.SANITIZED:
        # AddressSanitizer keeps freed memory in a quarantine of up to 256 MB
        # to catch later uses; that is the sanitizer's memory, not the
        # server's, and would hide what the memory checks look for.
        opts = os.environ.get("ASAN_OPTIONS", "")
        os.environ["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "quarantine_size_mb=16"
    app = Appliance(OFFSET)
    app.rtmp_url = "rtmp://127.0.0.1:%d/live/streamA.m3u8" % PORT
    try:
        check("started", app.wait_log("RTMP server listening", 30))
        # Warm up: stream A running and one player served.
        warm = Player()
        warm.stop_at = time.time() + 3
        warm.start()
        warm.join(10)
        time.sleep(1)
        app.base_threads = threads(app.proc.pid)
        bare_connection(app)

        trickle = Trickle("127.0.0.3", 20, 1200)
        trickle.start()
        silent = Silent("127.0.0.2", 600, 0)
        silent.start()
        time.sleep(3)
        new_player_is_served(app, "600 silent connections from one host")
        silent.stop = True
        silent.join(10)
        check("600 silent connections: the server closed them and they came back", silent.reconnects >= 600,
              "%d reconnects" % silent.reconnects)

        trickle.join(40)
        check("a byte every 2 s after the handshake: closed at the idle deadline",
              len(trickle.closed_after) == 20 and max(trickle.closed_after) <= 15,
              "%d of 20 closed, after %s s" % (len(trickle.closed_after),
                                                [round(t) for t in trickle.closed_after]))
        attack_half_messages(app)
        crowd_at_the_cap(app, 40, 7)
        crowd_at_the_cap(app, 80, 9)
        log_flood(app)
        guest_level(app)
    finally:
        app.stop(check, bool(checks.failures))
    sys.exit(checks.report())


if __name__ == "__main__":
    main()
