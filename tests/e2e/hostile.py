"""Helpers for the end-to-end scripts that attack a running r8126 as hostile
peers would, and check that normal clients are served meanwhile.

- Appliance: r8126 on a fresh root with a port offset (rtsp_client.R8126),
  with its log text and forms posted to its web server.
- connect_from: a TCP connection from a chosen loopback address (any
  127.x.y.z is this host), so that one script can be many client hosts, and
  peer_closed: whether the server closed a connection whose data we never
  read (the kernel's TCP state, since unread data hides the close from recv).
- RtspViewer: a normal viewer that plays a session over RTP interleaved in
  its RTSP connection (RFC 2326 section 10.12), answers Digest challenges,
  sends keep-alives, and notes when each picture's last packet arrived:
  window() gives the pictures and the longest gap since the last call.
- WebProbe: a normal web client asking for a page a few times a second:
  window() gives the slowest answer and the failures since the last call.
- Crowd: silent connections from many hosts, each opened again (from the
  next local port) as soon as the server closes it.
- flood: many short connections from many hosts, each sending a request
  (or nothing) and reset once answered, as fast as the server takes them.
- digest_header: an RTSP/HTTP Digest Authorization header (RFC 2617, no qop);
  post_form: a form posted to the web server.

Standard library only.
"""
import base64
import hashlib
import os
import re
import resource
import select
import selectors
import socket
import struct
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from rtsp_client import R8126  # noqa: E402

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))


def raise_nofile(wanted):
    """Raises this process's soft open-file limit (within the hard one);
    returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = min(wanted, hard) if hard != resource.RLIM_INFINITY else wanted
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# The local port of a connection is the kernel's choice, made at connect
# time (IP_BIND_ADDRESS_NO_PORT): a port is then taken per (source, server)
# pair rather than per socket, so thousands of hostile connections from a
# few loopback addresses neither run the ephemeral range dry nor touch the
# tests' port registry (15000-30999, below the ephemeral range).  A fixed
# range of source ports would collide with whatever else listens there.
# `index` numbers a script's hostile connections (0 <= index <
# SOURCE_PORTS_COUNT); it no longer picks the port.
SOURCE_PORTS_COUNT = 2500
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def connect_from(source, port, index=None, rcvbuf=None, timeout=5.0, blocking=True):
    """A TCP connection to 127.0.0.1:port from the loopback address source
    and a port the kernel picks.  index: the number of a hostile connection
    (None for the few connections of normal clients).  rcvbuf: a small
    receive buffer (set before connecting, so the window stays small).
    blocking=False returns at once, the connect in flight."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if index is not None:
        assert 0 <= index < SOURCE_PORTS_COUNT
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((source, 0))
    if blocking:
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    else:
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
    return s


TCP_ESTABLISHED = 1


def peer_closed(sock):
    """Whether the server has closed this connection (FIN or RST seen),
    whatever this side left unread."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except OSError:
        return True
    return info[0] != TCP_ESTABLISHED


def post_form(base, path, data, user=None):
    """POSTs a form to the web server at base; user is "name:password" for
    Basic credentials.  A redirect after the post is success."""
    req = urllib.request.Request(base + path, data=urllib.parse.urlencode(data).encode(), method="POST")
    if user:
        req.add_header("Authorization", "Basic " + base64.b64encode(user.encode()).decode())
    try:
        urllib.request.urlopen(req, timeout=10).read()
    except urllib.error.HTTPError as e:
        if e.code not in (302, 303):
            raise


def digest_header(user, password, realm, nonce, method, uri):
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    resp = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n'
            % (user, realm, nonce, uri, resp))


def challenge(head):
    """(realm, nonce, stale) of a 401 answer's WWW-Authenticate header."""
    realm = re.search(r'realm="([^"]*)"', head)
    nonce = re.search(r'nonce="([^"]*)"', head)
    return (realm.group(1) if realm else "", nonce.group(1) if nonce else "", "stale=TRUE" in head)


def status_of(head):
    m = re.match(r"RTSP/1\.0 (\d{3})", head)
    return int(m.group(1)) if m else 0


class RtspConnection:
    """One RTSP connection speaking plain requests (no media expected)."""

    def __init__(self, port, source="127.0.0.1", timeout=10.0):
        self.sock = connect_from(source, port, timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = b""
        self.cseq = 0

    def send(self, text):
        self.sock.sendall(text.encode())

    def read_answer(self):
        """(head, body) of the next answer; interleaved frames are skipped.
        ("", "") when the server closed the connection."""
        while True:
            while self.buf[:1] == b"$" and len(self.buf) >= 4:
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                self.buf = self.buf[4 + n:]
            if self.buf[:1] not in (b"$", b"") and b"\r\n\r\n" in self.buf:
                break
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionError, socket.timeout):
                chunk = b""
            if not chunk:
                return "", ""
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: *(\d+)", head, re.I)
        body = b""
        if m:
            n = int(m.group(1))
            while len(self.buf) < n:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
            body, self.buf = self.buf[:n], self.buf[n:]
        return head.decode(errors="replace"), body.decode(errors="replace")

    def request(self, method, url, headers=""):
        self.cseq += 1
        self.send("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, self.cseq, headers))
        return self.read_answer()

    def close(self):
        self.sock.close()


class RtspViewer(threading.Thread):
    """Plays `session` over interleaved TCP from `source`, as `user` when
    given, until stop().  Each track i is on channels 2i and 2i+1."""

    def __init__(self, port, session, user=None, password=None, source="127.0.0.1", keepalive=10.0):
        super().__init__(daemon=True)
        self.port, self.session, self.user, self.password = port, session, user, password
        self.source, self.keepalive = source, keepalive
        self.base = "rtsp://127.0.0.1:%d/%s" % (port, session)
        self.session_id = None
        self.realm = self.nonce = ""
        self.error = None
        self.lock = threading.Lock()
        self.pictures = 0
        self.bytes = 0
        self.max_gap = 0.0
        self.last = None
        self.last_ts = 0
        self.first_picture = None  # when the first picture's last packet came
        self.frame_time = None  # the shortest step of the video timestamps
        self.answers = []  # status of each keep-alive answer
        # (time the gap ended, seconds the server caused, seconds between the
        # pictures) of gaps over long_gap
        self.long_gaps = []
        self.long_gap = 0.15
        self.stopping = False
        self.ready = threading.Event()

    def auth(self, method, url):
        if not self.user or not self.nonce:
            return ""
        return digest_header(self.user, self.password, self.realm, self.nonce, method, url)

    def ask(self, conn, method, url, extra=""):
        """A request answered on conn, retried once on a challenge."""
        for _ in range(3):
            head, body = conn.request(method, url, self.auth(method, url) + extra)
            if status_of(head) != 401:
                return head, body
            self.realm, self.nonce, _ = challenge(head)
        return head, body

    def run(self):
        try:
            conn = RtspConnection(self.port, self.source)
            head, sdp = self.ask(conn, "DESCRIBE", self.base, "Accept: application/sdp\r\n")
            if status_of(head) != 200:
                raise RuntimeError("DESCRIBE: " + head.split("\r\n")[0])
            tracks = re.findall(r"a=control:(\S+)", sdp.split("m=", 1)[1] if "m=" in sdp else "")
            for i, t in enumerate(tracks):
                url = t if t.startswith("rtsp:") else self.base + "/" + t
                extra = "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n" % (2 * i, 2 * i + 1)
                if self.session_id:
                    extra += "Session: %s\r\n" % self.session_id
                head, _ = self.ask(conn, "SETUP", url, extra)
                if status_of(head) != 200:
                    raise RuntimeError("SETUP: " + head.split("\r\n")[0])
                self.session_id = re.search(r"Session: *([^;\r\n]+)", head).group(1)
            head, _ = self.ask(conn, "PLAY", self.base, "Session: %s\r\n" % self.session_id)
            if status_of(head) != 200:
                raise RuntimeError("PLAY: " + head.split("\r\n")[0])
            self.conn = conn
            self.ready.set()
            self.play(conn)
        except Exception as e:  # reported through self.error
            self.error = "%s: %s" % (type(e).__name__, e)
        finally:
            self.ready.set()

    def play(self, conn):
        sock = conn.sock
        sock.settimeout(0.05)
        buf = conn.buf
        next_keepalive = time.time() + self.keepalive
        while not self.stopping:
            now = time.time()
            if now >= next_keepalive:
                conn.cseq += 1
                sock.sendall(("GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n%s\r\n"
                              % (self.base, conn.cseq, self.session_id,
                                 self.auth("GET_PARAMETER", self.base))).encode())
                next_keepalive = now + self.keepalive
            try:
                chunk = sock.recv(262144)
            except socket.timeout:
                continue
            if not chunk:
                raise RuntimeError("the server closed the viewer's connection")
            buf += chunk
            arrival = time.time()
            while buf:
                if buf[:1] == b"$":
                    if len(buf) < 4:
                        break
                    n = struct.unpack(">H", buf[2:4])[0]
                    if len(buf) < 4 + n:
                        break
                    ch, pkt, buf = buf[1], buf[4:4 + n], buf[4 + n:]
                    with self.lock:
                        self.bytes += 4 + n
                        if ch == 0 and len(pkt) >= 12 and pkt[1] & 0x80:
                            ts = struct.unpack(">I", pkt[4:8])[0]
                            if self.last is not None:
                                gap = arrival - self.last
                                # Pictures the source never made (a capture
                                # or encoder drop on a starved host) are not
                                # the server's: the part of the gap that the
                                # timestamps skip past one picture's time is
                                # taken off.
                                step = ((ts - self.last_ts) & 0xFFFFFFFF) / 90000.0
                                if 0 < step < 10:
                                    if self.frame_time is None or step < self.frame_time:
                                        self.frame_time = step
                                    gap -= max(0.0, min(step - self.frame_time, gap))
                                self.max_gap = max(self.max_gap, gap)
                                if gap > self.long_gap:
                                    self.long_gaps.append((arrival, gap, arrival - self.last))
                            if self.first_picture is None:
                                self.first_picture = arrival
                            self.last = arrival
                            self.last_ts = ts
                            self.pictures += 1
                    continue
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                head = buf[:end].decode(errors="replace")
                m = re.search(r"Content-Length: *(\d+)", head, re.I)
                n = int(m.group(1)) if m else 0
                if len(buf) < end + 4 + n:
                    break
                buf = buf[end + 4 + n:]
                st = status_of(head)
                with self.lock:
                    self.answers.append(st)
                if st == 401:
                    # The nonce expired: the next keep-alive uses the new one.
                    self.realm, self.nonce, _ = challenge(head)
                    next_keepalive = time.time()

    def window(self):
        """(pictures, longest gap in seconds, bytes) since the last call; the
        gap counts the time since the last picture too."""
        with self.lock:
            now = time.time()
            gap = max(self.max_gap, now - self.last) if self.last is not None else float("inf")
            r = (self.pictures, gap, self.bytes)
            self.pictures, self.max_gap, self.bytes = 0, 0.0, 0
            return r

    def stop(self):
        self.stopping = True
        self.join(timeout=5)


class WebProbe(threading.Thread):
    """Asks for url every `period` seconds until stop(); answers slower than
    `slow` seconds are counted."""

    def __init__(self, url, period=0.25, timeout=5.0, slow=0.1):
        super().__init__(daemon=True)
        self.url, self.period, self.timeout, self.slow = url, period, timeout, slow
        self.lock = threading.Lock()
        self.slowest = 0.0
        self.slow_answers = 0
        self.failures = []
        self.count = 0
        self.stopping = False

    def run(self):
        while not self.stopping:
            t0 = time.time()
            err = None
            try:
                with urllib.request.urlopen(self.url, timeout=self.timeout) as r:
                    r.read()
            except urllib.error.HTTPError as e:
                if e.code >= 500:
                    err = "HTTP %d" % e.code
            except Exception as e:
                err = "%s: %s" % (type(e).__name__, e)
            took = time.time() - t0
            with self.lock:
                self.count += 1
                self.slowest = max(self.slowest, took)
                self.slow_answers += took > self.slow
                if err:
                    self.failures.append(err)
            time.sleep(max(0.0, self.period - took))

    def window(self):
        """(answers, slowest in seconds, answers slower than `slow`,
        failures) since the last call."""
        with self.lock:
            r = (self.count, self.slowest, self.slow_answers, list(self.failures))
            self.count, self.slowest, self.slow_answers, self.failures = 0, 0.0, 0, []
            return r

    def stop(self):
        self.stopping = True
        self.join(timeout=10)


class Crowd(threading.Thread):
    """per_source silent connections from each of sources to port, each
    opened again as soon as the server closes it, until stop().  Between
    two sources' first connections it waits pause seconds: bursts the
    server's listen queue holds."""

    def __init__(self, sources, per_source, port, pause=0.02):
        super().__init__(daemon=True)
        self.port, self.per_source = port, per_source
        self.socks = {}  # fd -> (socket, source, slot, times opened)
        self.poll = select.poll()
        self.reopened = 0
        self.error = None
        self.stopping = False
        for src in sources:
            for slot in range(per_source):
                self.open(src, slot, 0)
            time.sleep(pause)

    def open(self, src, slot, n):
        # Each opening from its own local port: the server's side of the
        # connection it closed may sit in TIME_WAIT.
        s = connect_from(src, self.port, (slot + n * self.per_source) % SOURCE_PORTS_COUNT, blocking=False)
        self.socks[s.fileno()] = (s, src, slot, n)
        self.poll.register(s.fileno(), select.POLLIN | select.POLLRDHUP)

    def run(self):
        try:
            while not self.stopping:
                for fd, _ in self.poll.poll(50):
                    s, src, slot, n = self.socks.pop(fd)
                    self.poll.unregister(fd)
                    s.close()
                    self.open(src, slot, n + 1)
                    self.reopened += 1
        except Exception as e:  # reported through self.error
            self.error = "%s: %s" % (type(e).__name__, e)

    def stop(self):
        self.stopping = True
        self.join(timeout=10)
        for v in self.socks.values():
            v[0].close()


def flood(port, count, sources, request=b"", inflight=512):
    """count connections to port, spread over the loopback addresses in
    sources (the kernel picks each local port as it connects), at most
    inflight at once.
    Each sends request (nothing when empty) and is reset (no TIME_WAIT)
    once the server answered or closed it, or, without a request, as soon
    as it is connected.  Returns (connections tried, the first lines of
    the answers read: a dict of first line -> count)."""
    sel = selectors.DefaultSelector()
    started = done = 0
    answers = {}
    linger = struct.pack("ii", 1, 0)

    def start(i):
        src = sources[i % len(sources)]
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((src, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, [b"", time.time()])

    def finish(key):
        nonlocal done
        sel.unregister(key.fileobj)
        key.fileobj.close()
        done += 1

    while done < count:
        while started < count and started - done < inflight:
            try:
                start(started)
            except OSError:
                done += 1  # a local port still held: not made
            started += 1
        if started - done == 0:
            break
        for key, ev in sel.select(timeout=1.0):
            s, state = key.fileobj, key.data
            if ev & selectors.EVENT_WRITE:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) or not request:
                    finish(key)
                    continue
                try:
                    s.send(request)
                except OSError:
                    finish(key)
                    continue
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            state[0] += data
            if not data or b"\r\n" in state[0]:
                if b"\r\n" in state[0]:
                    line = state[0].split(b"\r\n", 1)[0].decode(errors="replace")
                    answers[line] = answers.get(line, 0) + 1
                finish(key)
        # Connections the server never answered within 10 s are given up.
        now = time.time()
        for key in list(sel.get_map().values()):
            if now - key.data[1] > 10:
                finish(key)
    sel.close()
    return done, answers


class Appliance(R8126):
    """r8126 on a fresh root with every port shifted by offset, its RTSP
    port and web address, its log, and forms posted to it."""

    def __init__(self, offset, extra_args=(), nofile=None):
        super().__init__(BIN, offset, "r8126-hostile-", extra_args, nofile)
        self.rtsp_port = 554 + offset
        self.http = "http://127.0.0.1:%d" % (80 + offset)

    def log_text(self, after=0):
        with open(self.log_path, "rb") as f:
            return f.read()[after:].decode(errors="replace")

    def post_form(self, path, data, user=None):
        post_form(self.http, path, data, user)


class Checks:
    """The script's checks, made and counted by harness.check; report()
    prints the outcome and gives the exit code."""

    def __init__(self, name):
        self.name = name
        self.failures = harness.failures

    def check(self, what, ok, detail=""):
        return harness.check(what, ok, detail)

    def report(self):
        if self.failures:
            print("%s: %d checks failed" % (self.name, len(self.failures)))
            return 1
        print("%s: all checks passed" % self.name)
        return 0
