"""A small RTSP client for the end-to-end scripts: plays a session over
RTP interleaved in the RTSP connection (RFC 2326 section 10.12) and hands
out the packets as they arrive, with their arrival time.

It speaks just enough RTSP to DESCRIBE, SETUP every track of the session
(track i on channels 2i and 2i+1) and PLAY, so that a test sees exactly
what the server sent: RTP headers, RTCP sender reports, MPEG-TS payloads.
Helpers turn the packets into capture-to-arrival latencies (from the RTCP
sender reports) and into the H.264 NAL unit types of each picture, and
R8126 runs the binary under test on a fresh root.
"""
import re
import signal
import socket
import struct
import subprocess
import sys
import time

import harness


class RtspPlayer:
    def __init__(self, port, session, host="127.0.0.1", timeout=10):
        self.base = "rtsp://%s:%d/%s" % (host, port, session)
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.cseq = 0
        self.session_id = None
        self.rtp_info = ""
        self.tracks = []

    def _request(self, text):
        self.cseq += 1
        self.sock.sendall(text.replace("CSEQ", str(self.cseq)).encode())
        while True:
            # Interleaved packets may come before the answer to PLAY.
            while self.buf[:1] == b"$" and len(self.buf) >= 4:
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                self.buf = self.buf[4 + n:]
            if b"\r\n\r\n" in self.buf and self.buf[:1] != b"$":
                break
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed during " + text.split(" ")[0])
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: *(\d+)", head, re.I)
        body = b""
        if m:
            while len(self.buf) < int(m.group(1)):
                self.buf += self.sock.recv(65536)
            body, self.buf = self.buf[:int(m.group(1))], self.buf[int(m.group(1)):]
        head = head.decode(errors="replace")
        if not head.startswith("RTSP/1.0 200"):
            raise ConnectionError(head.split("\r\n")[0])
        return head, body.decode(errors="replace")

    def play(self):
        """DESCRIBE, SETUP of every track, PLAY.  Returns the time PLAY was
        sent."""
        _, sdp = self._request("DESCRIBE %s RTSP/1.0\r\nCSeq: CSEQ\r\nAccept: application/sdp\r\n\r\n"
                               % self.base)
        self.tracks = re.findall(r"a=control:(\S+)", sdp.split("m=", 1)[1] if "m=" in sdp else "")
        self.sdp = sdp
        for i, track in enumerate(self.tracks):
            url = track if track.startswith("rtsp:") else self.base + "/" + track
            extra = "Session: %s\r\n" % self.session_id if self.session_id else ""
            head, _ = self._request("SETUP %s RTSP/1.0\r\nCSeq: CSEQ\r\nTransport: RTP/AVP/TCP;unicast;"
                                    "interleaved=%d-%d\r\n%s\r\n" % (url, 2 * i, 2 * i + 1, extra))
            if self.session_id is None:
                self.session_id = re.search(r"Session: *([^;\r\n]+)", head).group(1)
        sent = time.time()
        head, _ = self._request("PLAY %s RTSP/1.0\r\nCSeq: CSEQ\r\nSession: %s\r\n\r\n"
                                % (self.base, self.session_id))
        m = re.search(r"RTP-Info: *([^\r\n]+)", head)
        self.rtp_info = m.group(1) if m else ""
        return sent

    def packets(self, seconds):
        """Yields (channel, packet, arrival time) for `seconds`."""
        end = time.time() + seconds
        while True:
            while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack(">H", self.buf[2:4])[0]:
                left = end - time.time()
                if left <= 0:
                    return
                self.sock.settimeout(left)
                try:
                    chunk = self.sock.recv(262144)
                except socket.timeout:
                    return
                if not chunk:
                    return
                self.buf += chunk
            if self.buf[0] != 0x24:
                raise ConnectionError("stream lost its framing")
            n = struct.unpack(">H", self.buf[2:4])[0]
            ch, pkt, self.buf = self.buf[1], self.buf[4:4 + n], self.buf[4 + n:]
            yield ch, pkt, time.time()
            if time.time() >= end:
                return

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def read_response(s):
    """One RTSP answer from socket s: (head, body) as bytes, the body as
    long as its Content-Length; the socket is closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: *(\d+)", head, re.I)
    while m and len(body) < int(m.group(1)):
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    s.close()
    return head, body


def sender_report(pkt):
    """(wall seconds, RTP timestamp) of an RTCP sender report, else None."""
    if len(pkt) >= 28 and pkt[1] == 200:
        sec, frac, rtp = struct.unpack(">III", pkt[8:20])
        return sec - 2208988800 + frac / 2.0 ** 32, rtp
    return None


def capture_latencies(ends, sr, clock=90000):
    """Seconds from capture to arrival of each picture's last packet:
    `ends` is a list of (arrival, RTP timestamp), `sr` a sender report that
    places the RTP clock on the wall clock."""
    out = []
    for arrival, ts in ends:
        d = (ts - sr[1] + 2 ** 31) % 2 ** 32 - 2 ** 31
        out.append(arrival - (sr[0] + d / float(clock)))
    return out


def h264_nal_types(payload):
    """NAL unit types that begin in one RTP payload of H.264 (RFC 6184):
    a single NAL unit, the units of a STAP-A, or the start of an FU-A."""
    if not payload:
        return []
    t = payload[0] & 0x1F
    if t == 28:
        return [payload[1] & 0x1F] if len(payload) > 1 and payload[1] & 0x80 else []
    if t == 24:
        out, at = [], 1
        while at + 3 <= len(payload):
            n = struct.unpack(">H", payload[at:at + 2])[0]
            out.append(payload[at + 2] & 0x1F)
            at += 2 + n
        return out
    return [t]


def measure_latency(port, session, seconds=5.0, skip=1.5):
    """Plays the session's first (video) track and returns, for every
    picture after the first `skip` seconds, how long after its capture (its
    RTP timestamp placed on the wall clock by the latest sender report) its
    last packet arrived, in seconds."""
    player = RtspPlayer(port, session)
    start = player.play()
    sr, ends = None, []
    for ch, pkt, arrival in player.packets(seconds):
        if ch == 0 and len(pkt) >= 12 and pkt[1] & 0x80:
            ends.append((arrival, struct.unpack(">I", pkt[4:8])[0]))
        elif ch == 1:
            sr = sender_report(pkt) or sr
    player.close()
    if sr is None:
        return []
    return capture_latencies([e for e in ends if e[0] - start >= skip], sr)


class R8126(harness.App):
    """The binary under test on a fresh root, its ports shifted by `offset`,
    started as harness.App starts it (it dies with this process);
    stop(check, failures) ends it with SIGTERM, after which it must exit
    with status 0."""

    def __init__(self, binary, offset, prefix="r8126-", extra_args=(), nofile=None):
        """nofile: the open-file limit (soft and hard) it runs under, which
        sets its connection caps; None keeps this process's."""
        super().__init__(prefix.strip("-") or "r8126", extra_args=extra_args, offset=offset, binary=binary,
                         nofile=nofile)

    def stop(self, check=None, failures=None, secs=20):
        """Stops it; `check` (harness.check by default) records a failed
        check.  With failures, the end of the log goes to stderr."""
        if check is None:
            return super().stop(secs)
        if self in harness._apps:
            harness._apps.remove(self)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.returncode = self.proc.wait(timeout=secs * (3 if harness.SANITIZED else 1))
            check("clean exit", self.returncode == 0, str(self.returncode))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            check("exit after SIGTERM", False, "still running after %d s" % secs)
        if failures:
            print(self.log()[-4000:], file=sys.stderr)
        return self.returncode
