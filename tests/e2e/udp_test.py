#!/usr/bin/env python3
"""UDP, TCP and multicast stream senders of a running r8126.

Through the web settings: mode 0 is read by ffprobe udp://; mode 1 by a
receiver that checks the 2-byte frame counter, the datagram size that
UDPPacketSize gives, the TTL and DSCP/ECN of the datagrams and the MPEG-TS
inside; mode 2 by a receiver that checks every header field, the video block
and the averaged-audio datagrams; mode 4 by a TCP listener whose capture
ffprobe reads, and which then stops reading without holding up the stop.
RetryTimeout against a closed port stops the sender with its reason in
UDP[n].Status.  UDP[1].StartMode starts a sender at the next boot.  Every
port of the settings is a board port: the sender sends to it plus the
instance's --port-offset.

Mode 3 to a unicast address on this host: the sender leaves the
destination ports free, and ffmpeg plays the stream from the SDP the RTSP
server gives.  Mode 3 to a group runs in a network namespace of its own
with a multicast route: two instances with different port offsets run
side by side, each with a multicast session and a UDP sender on the same
settings, and each receiver gets only its own instance's stream; ffmpeg
plays the multicast session from the SDP the server gives, unedited, and
joins the group through the RTSP session; a new port for the running
session moves its packets there at once.  A sender whose group ports another
program holds says so in its status and sends nothing; once they are free it
streams from its next retry.
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from rtsp_client import read_response  # noqa: E402

IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)  # Linux value; older Pythons do not name it
GROUP = "239.1.2.3"


# ---- the senders' settings and state ------------------------------------------

def wait_status(app, n, prefix, secs=10):
    got = [""]

    def ready():
        got[0] = app.value("UDP[%d].Status" % n)
        return got[0].startswith(prefix)
    return h.wait(ready, secs, 0.1), got[0]


def claim_ports(app, count):
    """Host ports for receivers, four each (an RTP session's), every one
    above the instance's offset: the settings hold them less the offset."""
    out = []
    while len(out) < count:
        p = h.claim_port(count=4, align=2)
        if p > app.offset:
            out.append(p)
        else:
            h.release(range(p, p + 4))
    return out


def start_sender(app, n, mode, port, addr="127.0.0.1", **extra):
    """Starts sender n in `mode` toward addr and the host port `port` (the
    setting is the board port: `port` less the offset)."""
    settings = {"UDP[%d].Addr" % n: addr, "UDP[%d].Port" % n: str(port - app.offset),
                "UDP[%d].StreamMode" % n: str(mode), "UDP[%d].StreamID" % n: "1",
                "UDP[%d].RetryTimeout" % n: "0"}
    settings.update(extra)
    app.post(settings)
    app.post({"UDP[%d].State" % n: "start"})


def stop_sender(app, n):
    app.post({"UDP[%d].State" % n: "stop"})
    return wait_status(app, n, "Stopped", 5)[0]


# ---- receiving -------------------------------------------------------------------

def udp_socket(port, group=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
    if group:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((group, port))
        mreq = socket.inet_aton(group) + socket.inet_aton("127.0.0.1")
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    else:
        s.bind(("127.0.0.1", port))
    s.settimeout(0.2)
    return s


def receive(s, secs):
    """Datagrams (bytes, ttl, tos, source) that arrive within secs."""
    out = []
    deadline = time.time() + secs
    while time.time() < deadline:
        try:
            data, anc, _, src = s.recvmsg(65536, 256)
        except socket.timeout:
            continue
        ttl = tos = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                ttl = struct.unpack("i", value[:4])[0]
            elif level == socket.IPPROTO_IP and kind == socket.IP_TOS:
                tos = value[0]
        if data:
            out.append((data, ttl, tos, src))
    return out


def probe_file(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json", path],
                       capture_output=True, text=True, timeout=30)
    return sorted(s["codec_name"] for s in json.loads(r.stdout or "{}").get("streams", []))


def ts_from(payload, name):
    """The bytes as a file from the first TS sync on, for ffprobe."""
    at = payload.find(b"\x47")
    while at >= 0 and at + 188 * 2 < len(payload) and not (payload[at + 188] == 0x47 and payload[at + 376] == 0x47):
        at = payload.find(b"\x47", at + 1)
    path = os.path.join(h.tmp_dir(), name)
    with open(path, "wb") as f:
        f.write(payload[max(at, 0):])
    return path


def describe(app, session):
    """The SDP the RTSP server gives for a session (a plain DESCRIBE)."""
    s = socket.create_connection(("127.0.0.1", app.rtsp_port), timeout=10)
    s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % app.rtsp_url(session)).encode())
    _, body = read_response(s)
    return body.decode(errors="replace")


def play_sdp(sdp, name, seconds=4):
    """ffmpeg plays an SDP file as it is: (exit status, codecs, errors)."""
    path = os.path.join(h.tmp_dir(), name)
    with open(path, "w") as f:
        f.write(sdp)
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                        "-i", path, "-t", str(seconds), "-f", "null", "-"],
                       capture_output=True, text=True, timeout=60)
    p = subprocess.run(["ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-show_entries",
                        "stream=codec_name", "-of", "json", path], capture_output=True, text=True, timeout=60)
    codecs = sorted(s["codec_name"] for s in json.loads(p.stdout or "{}").get("streams", []))
    return r.returncode, codecs, (r.stderr + p.stderr)[-1000:]


def dropped_a(app):
    """Pictures encoder A dropped so far, as its last log line counted them
    (a busy host's capture loses some; the line comes at most every 10 s)."""
    counts = re.findall(r"videoA: (\d+) frames dropped", app.log())
    return int(counts[-1]) if counts else 0


# ---- modes 0, 1, 2, 4 ------------------------------------------------------------

def check_counter_mode(app, port):
    rx = udp_socket(port)
    dropped_before, log_before = dropped_a(app), app.mark()
    start_sender(app, 0, 1, port, UDPPacketSize="1000", UDP_TTL="7", UDP_DSCP_ECN="40")
    got = receive(rx, 6)
    stop_sender(app, 0)
    rx.close()
    if "frames dropped" in app.log(log_before):
        time.sleep(11)  # the next count, covering the end of the window
    dropped = max(0, dropped_a(app) - dropped_before)
    h.check("mode 1 datagrams arrive", len(got) > 100, len(got))
    if not got:
        return
    h.check("mode 1 datagrams fit UDPPacketSize - 28", max(len(d[0]) for d in got) <= 972,
            max(len(d[0]) for d in got))
    h.check("TTL and DSCP/ECN of the settings", all(d[1] == 7 and d[2] == 40 for d in got),
            set((d[1], d[2]) for d in got))
    counters = [struct.unpack("<H", d[0][:2])[0] for d in got]
    steps = set((b - a) % 65536 for a, b in zip(counters, counters[1:]))
    h.check("frame counter steps by one per frame", steps <= {0, 1} and 1 in steps, sorted(steps)[:10])
    frames = len(set(counters))
    # Six seconds at 30000/1001 are 180 pictures, less those the encoder
    # dropped meanwhile (counted over a somewhat wider window).
    h.check("about 30 frames a second", 120 - dropped <= frames <= 200, "%d (%d dropped)" % (frames, dropped))
    payload = b"".join(d[0][2:] for d in got)
    h.check("mode 1 carries MPEG-TS with H.264 and AAC", probe_file(ts_from(payload, "mode1.ts")) == ["aac", "h264"])


def check_meta_mode(app, port):
    rx = udp_socket(port)
    start_sender(app, 0, 2, port)
    got = receive(rx, 6)
    stop_sender(app, 0)
    rx.close()
    video = [d[0] for d in got if len(d[0]) >= 16 and d[0][1] == 0]
    audio = [d[0] for d in got if len(d[0]) >= 16 and d[0][1] == 1]
    h.check("mode 2 video and audio datagrams", len(video) > 100 and len(audio) > 40, (len(video), len(audio)))
    if not video or not audio:
        return
    bad = []
    current, expect_index, seen, want = None, 1, 0, 0
    now = time.time()
    for d in video:
        zero, kind, last, pad, index, counter, length = struct.unpack("<BBBBIII", d[:16])
        if len(d) > 1472 or zero or pad:
            bad.append("size or zero bytes")
        if index == 1:
            if current is not None and expect_index != 1:
                bad.append("frame %d ended without its last datagram" % current)
            if current is not None and counter != current + 1:
                bad.append("counter %d after %d" % (counter, current))
            current, expect_index, seen, want = counter, 1, 0, length
            start = d[16:60]
            magic, size32, secs = start[0:8], struct.unpack("<I", start[8:12])[0], struct.unpack("<I", start[12:16])[0]
            if magic != b"\x00\x00\x01\xb2\x01\x00\x00\x01" or size32 != length - 44 + 32:
                bad.append("video block start")
            if start[16:20] != b"\x0c\x01\x00\x03" or struct.unpack("<I", start[20:24])[0] != counter:
                bad.append("video block counter")
            if start[24:28] != bytes([0, 9, 0, 30]) or abs(secs - now) > 30:
                bad.append("resolution, rate or seconds %r %d" % (start[24:28], secs))
            usec = struct.unpack("<I", start[32:36])[0]
            if usec % 10000 or usec >= 1000000 or struct.unpack("<I", start[28:32])[0] != secs:
                bad.append("microseconds %d" % usec)
            if d[60:64] != b"\x00\x00\x00\x01":
                bad.append("frame does not start as H.264")
            seen += len(d) - 60
        else:
            if index != expect_index or counter != current:
                bad.append("index %d counter %d" % (index, counter))
            seen += len(d) - 16
        expect_index = index + 1
        if last:
            if seen != want - 44:
                bad.append("frame length %d != %d" % (seen, want - 44))
            expect_index = 1
    h.check("mode 2 video headers", not bad, bad[:5])
    abad = []
    counters = []
    samples = []
    for d in audio:
        if len(d) != 1068 or d[:4] != b"\x00\x01\x01\x00" or struct.unpack("<I", d[4:8])[0] != 1 \
                or struct.unpack("<I", d[12:16])[0] != 1052:
            abad.append("header")
        if d[16:24] != b"\x00\x00\x01\xb2\x02\x00\x00\x01" or struct.unpack("<I", d[24:28])[0] != 1040 \
                or d[36:44] != bytes(8) or struct.unpack("<I", d[32:36])[0] % 10000:
            abad.append("audio block")
        counters.append(struct.unpack("<I", d[8:12])[0])
        samples += struct.unpack("<512h", d[44:])
    if any(b - a != 1 for a, b in zip(counters, counters[1:])):
        abad.append("audio counter")
    h.check("mode 2 audio datagrams", not abad, abad[:5])
    # 48000 stereo samples a second, 12 to an average, 512 averages a datagram.
    rate = len(audio) / 6.0
    h.check("averaged audio rate", 11 <= rate <= 19, rate)
    h.check("averaged audio carries sound", max(abs(s) for s in samples) > 100, max(abs(s) for s in samples))


def check_tcp(app, port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(1)
    srv.settimeout(10)
    start_sender(app, 0, 4, port)
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        h.check("mode 4 connects", False, "no connection within 10 s")
        stop_sender(app, 0)
        srv.close()
        return
    conn.settimeout(0.5)
    data = b""
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    ok, status = wait_status(app, 0, "Streaming TCP")
    h.check("mode 4 status", ok, status)
    h.check("mode 4 carries MPEG-TS with H.264 and AAC", probe_file(ts_from(data, "tcp.ts")) == ["aac", "h264"],
            len(data))
    # The listener stops reading: the stop still goes through at once.
    time.sleep(3)
    t0 = time.time()
    h.check("stop despite a peer that stopped reading", stop_sender(app, 0) and time.time() - t0 < 3,
            "%.1fs" % (time.time() - t0))
    conn.close()
    srv.close()


def check_unicast_rtp(app, port):
    """Mode 3 toward this host: its ports stay free for the player, which
    plays the stream from the SDP the server gives."""
    start_sender(app, 0, 3, port)
    ok, status = wait_status(app, 0, "Streaming Unicast RTP to 127.0.0.1")
    h.check("mode 3 to a unicast address says what it sends", ok, status)
    free = []
    for p in range(port, port + 4):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", p))
            free.append(p)
        except OSError:
            pass
        finally:
            s.close()
    h.check("the destination ports are free for a receiver", len(free) == 4, free)
    sdp = describe(app, "multicastA.h264_aac")
    h.check("the description names the destination", "c=IN IP4 127.0.0.1\r\n" in sdp and
            "m=video %d " % port in sdp and "m=audio %d " % (port + 2) in sdp, sdp)
    rc, codecs, err = play_sdp(sdp, "unicast.sdp")
    h.check("ffmpeg plays the unicast RTP from its SDP", rc == 0 and codecs == ["aac", "h264"], "%s %s" % (codecs, err))
    h.check("stop", stop_sender(app, 0))


# ---- mode 3 to a group, in a network namespace ---------------------------------------

def multicast_child():
    """In a network namespace with a multicast route on the loopback."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
    subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo"], check=True)
    apps = [h.App("mcA"), h.App("mcB")]
    for app in apps:
        h.check(app.name + " started", app.wait_log("httpd: started") and app.wait_log("RTSP server created on port"))
    # The same settings on both: a group and a board port for the
    # multicast session, a receiver on this host for the UDP sender.  Each
    # instance adds its own offset.
    mc_port, udp_port = 5000, 6000
    receivers = []
    for app in apps:
        app.post({"UDP[0].Addr": GROUP, "UDP[0].Port": str(mc_port), "UDP[0].StreamMode": "3",
                  "UDP[1].Addr": "127.0.0.1", "UDP[1].Port": str(udp_port), "UDP[1].StreamMode": "1",
                  "UDP[1].StreamID": "1", "UDP[1].RetryTimeout": "0"})
        receivers.append((udp_socket(app.port(mc_port), GROUP), udp_socket(app.port(udp_port))))
    for app in apps:
        app.post({"UDP[0].State": "start"})
        app.post({"UDP[1].State": "start"})
    for app in apps:
        ok, status = wait_status(app, 0, "Streaming Multicast RTP")
        h.check(app.name + ": multicast status", ok, status)
    for app, (mc, udp) in zip(apps, receivers):
        rtp = receive(mc, 3)
        ssrcs = set(d[0][8:12] for d in rtp if len(d[0]) >= 12)
        h.check(app.name + ": its group port gets its own RTP stream alone", len(rtp) > 30 and len(ssrcs) == 1,
                "%d packets, %d streams" % (len(rtp), len(ssrcs)))
        got = receive(udp, 3)
        h.check(app.name + ": its UDP receiver gets its own sender alone",
                len(got) > 30 and len(set(d[3] for d in got)) == 1,
                "%d datagrams from %s" % (len(got), sorted(set(d[3] for d in got))))
        mc.close()
        udp.close()

    app = apps[0]
    sdp = describe(app, "multicastA.h264_aac")
    h.check("the description names the group and this host as the source",
            "c=IN IP4 %s/255" % GROUP in sdp and "a=source-filter: incl IN IP4 * 127.0.0.1\r\n" in sdp and
            "i=multicastA.h264_aac\r\n" in sdp, sdp)
    rc, codecs, err = play_sdp(sdp, "group.sdp")
    h.check("ffmpeg plays the multicast session from the server's SDP as it is",
            rc == 0 and codecs == ["aac", "h264"], "%s %s" % (codecs, err))
    url = app.rtsp_url("multicastA.h264_aac")
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp_multicast", "-i", url,
                        "-t", "4", "-f", "null", "-"], capture_output=True, text=True, timeout=60)
    h.check("ffmpeg joins the group through the RTSP session", r.returncode == 0, r.stderr[-1000:])

    # A new port while it runs: the packets go there, none to the old one.
    old = udp_socket(app.port(mc_port), GROUP)
    new = udp_socket(app.port(mc_port + 100), GROUP)
    at = app.mark()
    app.post({"UDP[0].Port": str(mc_port + 100)})
    h.check("the new port is taken at once", app.wait_log("multicast 0: settings changed", 10, after=at))
    got = receive(new, 3)
    h.check("the running session moves to the new port", len(got) > 30, len(got))
    receive(old, 0.5)  # what was in flight
    h.check("nothing goes to the old port any more", not receive(old, 1.5))
    ok, status = wait_status(app, 0, "Streaming Multicast RTP")
    h.check("the status says so", ok, status)
    h.check("the description follows", "m=video %d " % app.port(mc_port + 100) in describe(app, "multicastA.h264"))

    # Ports another program holds: the status names them and nothing is
    # sent; once they are free the next retry (RetryTimeout 2) streams.
    h.check("stopped for the next start", stop_sender(app, 0))
    held = app.port(mc_port + 200)
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", held + 1))
    rx = udp_socket(held, GROUP)
    app.post({"UDP[0].Port": str(mc_port + 200), "UDP[0].RetryTimeout": "2"})
    app.post({"UDP[0].State": "start"})
    busy = "Multicast RTP not running: ports %d..%d: Address already in use" % (held, held + 3)
    ok, status = wait_status(app, 0, busy)
    h.check("a sender whose ports are held says so", ok, status)
    h.check("and sends nothing", not receive(rx, 1))
    holder.close()
    ok, status = wait_status(app, 0, "Streaming Multicast RTP", 10)
    h.check("it streams once the ports are free", ok, status)
    h.check("to the group", len(receive(rx, 2)) > 30)
    rx.close()
    h.finish("udp_test (multicast)")


def check_multicast():
    if os.geteuid() != 0:
        h.skip_part("multicast: a network namespace needs root")
        return
    r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--multicast-child"],
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0 and "unshare" in r.stderr and "FAIL" not in r.stderr:
        h.skip_part("multicast: no network namespace here: " + r.stderr[-200:])
        return
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    h.check("multicast checks in a network namespace", r.returncode == 0, "status %d" % r.returncode)


def main():
    h.require_tool("ffprobe", "ffmpeg", "unshare", "ip")
    app = h.App("udp")
    if not app.wait_log("httpd: started"):
        h.check("started", False)
        h.finish()
    ports = claim_ports(app, 7)
    h.check("a sender is Stopped at first", app.value("UDP[0].Status") == "Stopped", app.value("UDP[0].Status"))

    # Mode 0: MPEG-TS of stream A straight in the datagrams.
    start_sender(app, 0, 0, ports[0])
    r = subprocess.run(["ffprobe", "-v", "quiet", "-show_entries", "stream=codec_name,width,height", "-of",
                        "json", "udp://127.0.0.1:%d?timeout=10000000" % ports[0]],
                       capture_output=True, text=True, timeout=60)
    codecs = sorted(s["codec_name"] for s in json.loads(r.stdout or "{}").get("streams", []))
    h.check("mode 0 read by ffprobe udp://", codecs == ["aac", "h264"], codecs)
    ok, status = wait_status(app, 0, "Streaming UDP")
    h.check("mode 0 status", ok, status)
    h.check("stop", stop_sender(app, 0))

    check_counter_mode(app, ports[1])
    check_meta_mode(app, ports[2])
    check_tcp(app, ports[3])
    check_unicast_rtp(app, ports[4])

    # Nobody listens and RetryTimeout is 2: the sender stops and says why.
    start_sender(app, 1, 0, ports[5], **{"UDP[1].RetryTimeout": "2"})
    ok, status = wait_status(app, 1, "Destination port timeout", 15)
    h.check("RetryTimeout stops the sender with its reason", ok, status)

    # StartMode 1: the sender starts with the next boot.
    app.post({"UDP[1].StartMode": "1", "UDP[1].RetryTimeout": "0", "UDP[1].Port": str(ports[6] - app.offset),
              "UDP[1].StreamMode": "0"})
    time.sleep(1)
    app.stop()
    rx = udp_socket(ports[6])
    again = h.App("udp-again", root=app.root, offset=app.offset)
    again.wait_log("httpd: started")
    got = receive(rx, 12)
    rx.close()
    h.check("StartMode 1 starts the sender at boot", len(got) > 30, len(got))
    again.stop()
    check_multicast()
    h.finish()


if __name__ == "__main__":
    if "--multicast-child" in sys.argv:
        multicast_child()
    else:
        main()
