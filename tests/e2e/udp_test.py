#!/usr/bin/env python3
"""UDP, TCP and multicast stream senders of a running r8126.

Through the web settings: mode 0 is read by ffprobe udp://; mode 1 by a
receiver that checks the 2-byte frame counter, the datagram size that
UDPPacketSize gives, the TTL and DSCP/ECN of the datagrams and the MPEG-TS
inside; mode 2 by a receiver that checks every header field, the video block
and the averaged-audio datagrams; mode 4 by a TCP listener whose capture
ffprobe reads, and which then stops reading without holding up the stop.
RetryTimeout against a closed port stops the sender with its reason in
UDP[n].Status.  UDP[1].StartMode starts a sender at the next boot.  Mode 3
runs in a network namespace of its own with a multicast route, where ffmpeg
joins the group through the announced RTSP session.
"""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
OFFSET = 17000  # web on 17080, RTSP on 17554, RTMP on 18935
HTTP = "http://127.0.0.1:%d" % (80 + OFFSET)
# Destinations of the senders, 10 apart: the RTSP server's Multicasters bind
# UDP[n].Port .. Port + 3 on this host whenever they are built.
PORTS = range(17100, 17200, 10)
failures = []
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)  # Linux value; older Pythons do not name it


def check(what, ok, detail=""):
    if not ok:
        failures.append("%s %s" % (what, detail))
        print("FAIL:", what, detail, file=sys.stderr)
    else:
        print("ok:", what, str(detail)[:160])


def wait_log(path, text, secs=30, after=0):
    """Whether text appears in the log past byte `after` within secs."""
    deadline = time.time() + secs
    while time.time() < deadline:
        with open(path, "rb") as f:
            if text.encode() in f.read()[after:]:
                return True
        time.sleep(0.1)
    return False


def post(data):
    req = urllib.request.Request(HTTP + "/controls", data=urllib.parse.urlencode(data).encode(), method="POST")
    try:
        urllib.request.urlopen(req, timeout=10).read()
    except urllib.error.HTTPError as e:
        if e.code not in (302, 303):
            raise


def get(name):
    return urllib.request.urlopen(HTTP + "/" + name, timeout=10).read().decode()


def wait_status(n, prefix, secs=10):
    deadline = time.time() + secs
    s = ""
    while time.time() < deadline:
        s = get("UDP[%d].Status" % n)
        if s.startswith(prefix):
            return True, s
        time.sleep(0.1)
    return False, s


def start_sender(n, mode, port, **extra):
    settings = {"UDP[%d].Addr" % n: "127.0.0.1", "UDP[%d].Port" % n: str(port),
                "UDP[%d].StreamMode" % n: str(mode), "UDP[%d].StreamID" % n: "1",
                "UDP[%d].RetryTimeout" % n: "0"}
    settings.update(extra)
    post(settings)
    post({"UDP[%d].State" % n: "start"})


def stop_sender(n):
    post({"UDP[%d].State" % n: "stop"})
    return wait_status(n, "Stopped", 5)[0]


def udp_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.2)
    return s


def receive(s, secs):
    """Datagrams (bytes, ttl, tos) that arrive within secs."""
    out = []
    deadline = time.time() + secs
    while time.time() < deadline:
        try:
            data, anc, _, _ = s.recvmsg(65536, 256)
        except socket.timeout:
            continue
        ttl = tos = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                ttl = struct.unpack("i", value[:4])[0]
            elif level == socket.IPPROTO_IP and kind == socket.IP_TOS:
                tos = value[0]
        if data:
            out.append((data, ttl, tos))
    return out


def probe_file(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json", path],
                       capture_output=True, text=True, timeout=30)
    return sorted(s["codec_name"] for s in json.loads(r.stdout or "{}").get("streams", []))


def ts_from(payload, tmp, name):
    """The bytes as a file from the first TS sync on, for ffprobe."""
    at = payload.find(b"\x47")
    while at >= 0 and at + 188 * 2 < len(payload) and not (payload[at + 188] == 0x47 and payload[at + 376] == 0x47):
        at = payload.find(b"\x47", at + 1)
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(payload[max(at, 0):])
    return path


def dropped_a(log_path):
    """Pictures encoder A dropped so far, as its last log line counted them
    (a busy host's capture loses some; the line comes at most every 10 s)."""
    with open(log_path, "rb") as f:
        counts = re.findall(rb"videoA: (\d+) frames dropped", f.read())
    return int(counts[-1]) if counts else 0


def check_counter_mode(tmp):
    log_path = os.path.join(tmp, "r8126.log")
    rx = udp_socket(PORTS[1])
    dropped_before, log_before = dropped_a(log_path), os.path.getsize(log_path)
    start_sender(0, 1, PORTS[1], UDPPacketSize="1000", UDP_TTL="7", UDP_DSCP_ECN="40")
    got = receive(rx, 6)
    stop_sender(0)
    rx.close()
    with open(log_path, "rb") as f:
        f.seek(log_before)
        if b"frames dropped" in f.read():
            time.sleep(11)  # the next count, covering the end of the window
    dropped = max(0, dropped_a(log_path) - dropped_before)
    check("mode 1 datagrams arrive", len(got) > 100, len(got))
    if not got:
        return
    check("mode 1 datagrams fit UDPPacketSize - 28", max(len(d) for d, _, _ in got) <= 972,
          max(len(d) for d, _, _ in got))
    check("TTL and DSCP/ECN of the settings", all(t == 7 and q == 40 for _, t, q in got),
          set((t, q) for _, t, q in got))
    counters = [struct.unpack("<H", d[:2])[0] for d, _, _ in got]
    steps = set((b - a) % 65536 for a, b in zip(counters, counters[1:]))
    check("frame counter steps by one per frame", steps <= {0, 1} and 1 in steps, sorted(steps)[:10])
    frames = len(set(counters))
    # Six seconds at 30000/1001 are 180 pictures, less those the encoder
    # dropped meanwhile (counted over a somewhat wider window).
    check("about 30 frames a second", 120 - dropped <= frames <= 200, "%d (%d dropped)" % (frames, dropped))
    payload = b"".join(d[2:] for d, _, _ in got)
    check("mode 1 carries MPEG-TS with H.264 and AAC", probe_file(ts_from(payload, tmp, "mode1.ts")) == ["aac", "h264"])


def check_meta_mode():
    rx = udp_socket(PORTS[2])
    start_sender(0, 2, PORTS[2])
    got = receive(rx, 6)
    stop_sender(0)
    rx.close()
    video = [d for d, _, _ in got if len(d) >= 16 and d[1] == 0]
    audio = [d for d, _, _ in got if len(d) >= 16 and d[1] == 1]
    check("mode 2 video and audio datagrams", len(video) > 100 and len(audio) > 40, (len(video), len(audio)))
    if not video or not audio:
        return
    bad = []
    frames, current, expect_index = 0, None, 1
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
            frames += 1
        else:
            if index != expect_index or counter != current:
                bad.append("index %d counter %d" % (index, counter))
            seen += len(d) - 16
        expect_index = index + 1
        if last:
            if seen != want - 44:
                bad.append("frame length %d != %d" % (seen, want - 44))
            expect_index = 1
    check("mode 2 video headers", not bad, bad[:5])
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
    check("mode 2 audio datagrams", not abad, abad[:5])
    # 48000 stereo samples a second, 12 to an average, 512 averages a datagram.
    rate = len(audio) / 6.0
    check("averaged audio rate", 11 <= rate <= 19, rate)
    check("averaged audio carries sound", max(abs(s) for s in samples) > 100, max(abs(s) for s in samples))


def check_tcp(tmp):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", PORTS[3]))
    srv.listen(1)
    srv.settimeout(10)
    start_sender(0, 4, PORTS[3])
    conn, _ = srv.accept()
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
    ok, status = wait_status(0, "Streaming TCP")
    check("mode 4 status", ok, status)
    check("mode 4 carries MPEG-TS with H.264 and AAC", probe_file(ts_from(data, tmp, "tcp.ts")) == ["aac", "h264"],
          len(data))
    # The listener stops reading: the stop still goes through at once.
    time.sleep(3)
    t0 = time.time()
    check("stop despite a peer that stopped reading", stop_sender(0) and time.time() - t0 < 3,
          "%.1fs" % (time.time() - t0))
    conn.close()
    srv.close()


def multicast_child():
    """In a network namespace: mode 3 through the real sender, joined by ffmpeg."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
    subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo"], check=True)
    tmp = tempfile.mkdtemp(prefix="r8126-mc-")
    log_path = os.path.join(tmp, "r8126.log")
    p = subprocess.Popen([BIN, "--root", os.path.join(tmp, "root"), "--port-offset", str(OFFSET)],
                         stdout=open(log_path, "wb"), stderr=subprocess.STDOUT)
    try:
        if not wait_log(log_path, "RTSP server created on port") or not wait_log(log_path, "httpd: started"):
            print("FAIL: r8126 did not start", file=sys.stderr)
            return 1
        post({"UDP[0].Addr": "239.1.2.3", "UDP[0].Port": "5000", "UDP[0].StreamMode": "3"})
        # The Multicasters take their ports when the RTSP server is built:
        # the settings take full effect with the next start.
        time.sleep(1)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=20)
        size = os.path.getsize(log_path)
        p = subprocess.Popen([BIN, "--root", os.path.join(tmp, "root"), "--port-offset", str(OFFSET)],
                             stdout=open(log_path, "ab"), stderr=subprocess.STDOUT)
        if not wait_log(log_path, "httpd: started", after=size) or \
                not wait_log(log_path, "RTSP server created on port", after=size):
            print("FAIL: r8126 did not start again", file=sys.stderr)
            return 1
        post({"UDP[0].State": "start"})
        ok, status = wait_status(0, "Streaming Multicast RTP")
        url = "rtsp://127.0.0.1:%d/multicastA.h264_aac" % (554 + OFFSET)
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "udp_multicast", "-show_entries",
                            "stream=codec_name", "-of", "json", url], capture_output=True, text=True, timeout=60)
        codecs = sorted(s["codec_name"] for s in json.loads(r.stdout or "{}").get("streams", []))
        r2 = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp_multicast", "-i", url,
                             "-t", "4", "-f", "null", "-"], capture_output=True, text=True, timeout=60)
        print(json.dumps({"status": status, "codecs": codecs, "probe_err": r.stderr[-500:], "rc": r2.returncode,
                          "err": r2.stderr[-1000:]}))
        return 0
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


def check_multicast():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print("multicast: skipped (a network namespace needs root, unshare and ip)")
        return
    r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--multicast-child"],
                       capture_output=True, text=True, timeout=180)
    if r.returncode != 0 and "unshare" in r.stderr:
        print("multicast: skipped (no network namespace here): " + r.stderr[-200:])
        return
    try:
        res = json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        check("multicast child", False, (r.stdout + r.stderr)[-1500:])
        return
    check("mode 3 status", res["status"] == "Streaming Multicast RTP", res["status"])
    check("mode 3 read by ffprobe through the multicast group", res["codecs"] == ["aac", "h264"], res)
    check("mode 3 decoded by ffmpeg", res["rc"] == 0, res["err"])


def main():
    if not shutil.which("ffprobe"):
        print("ffprobe missing: skipped")
        return 0
    tmp = tempfile.mkdtemp(prefix="r8126-udp-")
    root = os.path.join(tmp, "root")
    log_path = os.path.join(tmp, "r8126.log")

    def run():
        return subprocess.Popen([BIN, "--root", root, "--port-offset", str(OFFSET)],
                                stdout=open(log_path, "ab"), stderr=subprocess.STDOUT)
    p = run()
    try:
        if not wait_log(log_path, "httpd: started"):
            sys.exit("FAIL: r8126 did not start:\n" + open(log_path).read()[-3000:])
        check("a sender is Stopped at first", get("UDP[0].Status") == "Stopped", get("UDP[0].Status"))

        # Mode 0: MPEG-TS of stream A straight in the datagrams.
        start_sender(0, 0, PORTS[0])
        r = subprocess.run(["ffprobe", "-v", "quiet", "-show_entries", "stream=codec_name,width,height", "-of",
                            "json", "udp://127.0.0.1:%d?timeout=10000000" % PORTS[0]],
                           capture_output=True, text=True, timeout=60)
        codecs = sorted(s["codec_name"] for s in json.loads(r.stdout or "{}").get("streams", []))
        check("mode 0 read by ffprobe udp://", codecs == ["aac", "h264"], codecs)
        ok, status = wait_status(0, "Streaming UDP")
        check("mode 0 status", ok, status)
        check("stop", stop_sender(0))

        check_counter_mode(tmp)
        check_meta_mode()
        check_tcp(tmp)

        # Nobody listens and RetryTimeout is 2: the sender stops and says why.
        start_sender(1, 0, PORTS[5], **{"UDP[1].RetryTimeout": "2"})
        ok, status = wait_status(1, "Destination port timeout", 15)
        check("RetryTimeout stops the sender with its reason", ok, status)

        # StartMode 1: the sender starts with the next boot.
        post({"UDP[1].StartMode": "1", "UDP[1].RetryTimeout": "0", "UDP[1].Port": str(PORTS[6]),
              "UDP[1].StreamMode": "0"})
        time.sleep(1)
        p.send_signal(signal.SIGTERM)
        check("exit", p.wait(timeout=20) == 0)
        rx = udp_socket(PORTS[6])
        size = os.path.getsize(log_path)
        p = run()
        wait_log(log_path, "httpd: started", after=size)
        got = receive(rx, 12)
        rx.close()
        check("StartMode 1 starts the sender at boot", len(got) > 30, len(got))
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            rc = p.wait(timeout=20)
            check("clean exit", rc == 0, rc)
        except subprocess.TimeoutExpired:
            p.kill()
            check("exit after SIGTERM", False, "still running after 20 s")
        if failures:
            print(open(log_path, errors="replace").read()[-4000:], file=sys.stderr)
        shutil.rmtree(tmp, ignore_errors=True)
    check_multicast()
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("udp: all checks passed")
    return 0


if __name__ == "__main__":
    if "--multicast-child" in sys.argv:
        sys.exit(multicast_child())
    sys.exit(main())
