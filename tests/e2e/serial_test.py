#!/usr/bin/env python3
"""The serial port of a running r8126, driven as the outside device would.

The test opens the pseudo-terminal that <root>/dev/ttyS0 links to.  In the
DVR packet protocol it reads the status word, the firmware and model, lists
the files of a drive, sets the on-screen text (a settings change seen over
HTTP) and a text block that then shows in stream A's decoded picture,
changes the video standard, and sends malformed and truncated packets that
get their error answers while nothing changes; a recording started by packet
leaves its file on the drive.  In the tavik protocol frames set the distance
count (read back over HTTP) and the link flag.  The TCP server and UDP
bridges carry 10 MB both ways byte-exact at 115200 and at 4000000 baud, a
datagram from a foreign address is dropped, and a second TCP client replaces
the first, also when the first stopped reading.  The keyframe feed writes only keyframes of stream A, at most one
per Serial.Interval.
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import overlay_test as ot  # noqa: E402  (fonts and the frame decoder)

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
OFFSET = 29100
HTTP = "http://127.0.0.1:%d" % (80 + OFFSET)
RTSP = "rtsp://127.0.0.1:%d/streamA.h264_aac" % (554 + OFFSET)
BRIDGE_PORT = 29150
failures = []


def check(what, ok, detail=""):
    print("%s: %s %s" % ("ok" if ok else "FAIL", what, str(detail)[:200]),
          file=sys.stderr if not ok else sys.stdout)
    if not ok:
        failures.append(what)


def post(fields):
    req = urllib.request.Request(HTTP + "/controls", data=urllib.parse.urlencode(fields).encode(), method="POST")
    try:
        urllib.request.urlopen(req, timeout=10).read()
    except urllib.error.HTTPError as e:
        if e.code not in (302, 303):
            raise


def get(name):
    return urllib.request.urlopen(HTTP + "/" + name, timeout=10).read().decode()


def stops_logged():
    if not LOG_NAME[0]:
        return 0
    with open(LOG_NAME[0], errors="replace") as f:
        return f.read().count("serial: stopped\n")


def set_serial(fields):
    """New serial settings take effect at the port's next start.

    The status says "Stopped" as soon as the stop is asked for; the thread
    closes its port and sockets a moment later.  A client that connected in
    between would reach the old listener and be reset when it closes, so the
    start waits for the thread's own "stopped" line.
    """
    before = stops_logged()
    post(fields)
    post({"Serial.State": "stop"})
    stopped = wait_for(lambda: get("Serial.Status") == "Stopped" and stops_logged() > before, 20)
    check("serial port stopped for new settings", stopped, fields)
    post({"Serial.State": "start"})


def wait_for(fn, secs=30):
    deadline = time.time() + secs
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    return None


# ---- DVR packets

def cobs(b):
    out, blk = bytearray(), bytearray()
    for x in b:
        if x == 0:
            out.append(len(blk) + 1)
            out += blk
            blk = bytearray()
        else:
            blk.append(x)
            if len(blk) == 254:
                out.append(255)
                out += blk
                blk = bytearray()
    out.append(len(blk) + 1)
    out += blk
    return bytes(out) + b"\0"


def uncobs(f):
    out, i = bytearray(), 0
    while i < len(f):
        c = f[i]
        i += 1
        out += f[i:i + c - 1]
        i += c - 1
        if c != 255 and i < len(f):
            out.append(0)
    return bytes(out)


def request(cmd, args=b""):
    pk = bytes([0, cmd]) + args
    return cobs(pk + bytes([(-sum(pk)) & 255]))


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.buf = b""

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.fd], [], 1)

    def read_until(self, stop, secs=15):
        deadline = time.time() + secs
        while time.time() < deadline:
            i = self.buf.find(stop)
            if i >= 0:
                out, self.buf = self.buf[:i + len(stop)], self.buf[i + len(stop):]
                return out
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if r:
                try:
                    self.buf += os.read(self.fd, 65536)
                except BlockingIOError:
                    pass
        return None

    def drain(self, quiet=0.5, secs=20):
        """Drops what the port sends until it stays quiet for a while: bytes
        of an earlier protocol may still be on their way."""
        deadline = time.time() + secs
        last = time.time()
        while time.time() - last < quiet and time.time() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                try:
                    if os.read(self.fd, 65536):
                        last = time.time()
                except (BlockingIOError, OSError):
                    pass
        self.buf = b""


def dvr(port, cmd, args=b"", secs=15):
    """(status, results) of one command; None when no reply came."""
    port.write(request(cmd, args))
    f = port.read_until(b"\0", secs)
    if f is None:
        return None
    pk = uncobs(f[:-1])
    if len(pk) < 3 or sum(pk) & 255 or pk[0] != 0x40:
        return ("bad", pk)
    return pk[1], pk[2:-1]


def u32(b, at=0):
    return int.from_bytes(b[at:at + 4], "little")


def run_dvr(root, port, log):
    r = dvr(port, 3)
    check("status word", r is not None and r[0] == 0 and len(r[1]) == 4 and u32(r[1]) & 0x4, r)
    r = dvr(port, 1)
    check("firmware version", r and r[0] == 0 and u32(r[1]) >> 16 == 0x0102, r)
    r = dvr(port, 2)
    check("model text", r and r[1][4:9] == b"S8128", r)

    # Files of the external drive.
    d = os.path.join(root, "dev/sdb1/DCIM")
    os.makedirs(d, exist_ok=True)
    for name in ("b-clip.mp4", "a-clip.ts", "c-shot.jpg", "notes.txt"):
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"x" * 100)
    r = dvr(port, 50, b"\x02")
    count = u32(r[1]) if r and r[0] == 0 else -1
    names = []
    for i in range(max(count, 0)):
        rr = dvr(port, 52, b"\x02" + i.to_bytes(4, "little"))
        names.append(rr[1].split(b"\0")[0].decode() if rr and rr[0] == 0 else None)
    for n in ("a-clip.ts", "b-clip.mp4", "c-shot.jpg"):
        check("file list holds " + n, n in names, names)
    check("file list sorted, text files left out", names == sorted(names) and "notes.txt" not in names, names)
    r = dvr(port, 52, b"\x02" + count.to_bytes(4, "little"))
    check("file index past the end refused", r and r[0] == 2, r)
    r = dvr(port, 54, b"\x02a-clip.ts\0../x.ts\0")
    check("rename to a path refused", r and r[0] == 2 and os.path.exists(os.path.join(d, "a-clip.ts")), r)
    r = dvr(port, 53, b"\x02b-clip.mp4\0")
    check("delete by packet", r and r[0] == 0 and not os.path.exists(os.path.join(d, "b-clip.mp4")), r)

    # The on-screen text is a setting: seen over HTTP.
    r = dvr(port, 60, b"\x10From serial\0")
    check("OSD message by packet", r and r[0] == 0 and get("Video[0].OSD.Message") == "From serial",
          (r, get("Video[0].OSD.Message")))
    r = dvr(port, 100, b"\x01\x00\x00")
    check("video standard by packet", r and r[0] == 0 and get("Capture.Standard") == "PAL",
          (r, get("Capture.Standard")))
    dvr(port, 100, b"\x00\x00\x00")

    # Malformed and truncated packets: their error answers, nothing changes.
    before = get("Video[0].OSD.Message")
    bad = request(60, b"\x10Changed\0")
    bad = bad[:-2] + bytes([bad[-2] ^ 0x01]) + b"\0"  # checksum off by one
    port.write(bad)
    f = port.read_until(b"\0")
    pk = uncobs(f[:-1]) if f else b""
    check("checksum error answered", len(pk) >= 3 and pk[0] == 0x40 and pk[1] == 163, pk.hex())
    r = dvr(port, 61, b"\x10\x05")
    check("truncated arguments answered 3", r and r[0] == 3, r)
    r = dvr(port, 61, b"\x10\x58\x02\x00\x00")
    check("y of 600 answered 2", r and r[0] == 2, r)
    r = dvr(port, 21)
    check("stop with nothing recording answered 4", r and r[0] == 4, r)
    port.write(b"\x41" * 600 + b"\0")  # far too long: dropped up to its 0
    port.write(b"\x00\x00\x02\x00")    # noise
    r = dvr(port, 199)
    check("unknown command answered 1 after junk", r and r[0] == 1, r)
    check("nothing changed by the bad packets", get("Video[0].OSD.Message") == before)

    # A text block in stream A's picture.
    x, y, text = 96, 200, "SERIAL 1234"
    dvr(port, 60, b"\x05" + text.encode() + b"\0")
    dvr(port, 61, b"\x05" + y.to_bytes(2, "little") + x.to_bytes(2, "little"))
    dvr(port, 63, b"\x05\x00")
    r = dvr(port, 62, b"\x05\x01")
    check("text block enabled", r and r[0] == 0, r)
    time.sleep(0.7)
    seen = None
    for _ in range(6):
        frame = ot.decode_gray(["-rtsp_transport", "tcp", "-timeout", "15000000", "-i", RTSP])
        if frame is None:
            continue
        diff = ot.compare(frame, x, y, text, 1, 0)
        off = ot.compare(frame, x + 5, y + 3, text, 1, 0)
        seen = (diff, off)
        if diff < 16 and off > 2 * diff + 10:
            break
    check("text block in stream A", seen is not None and seen[0] < 16 and seen[1] > 2 * seen[0] + 10, seen)
    dvr(port, 62, b"\x05\x00")

    # A recording by packet.
    r = dvr(port, 20, b"\x03\x00\x00\x00", secs=30)
    name = r[1].split(b"\0")[0].decode() if r and r[0] == 0 else None
    check("recording started by packet", name is not None, r)
    time.sleep(3)
    r = dvr(port, 21)
    check("recording stopped by packet", r and r[0] == 0, r)
    def recorded():
        for drive in ("sda1", "sdb1"):
            path = os.path.join(root, "dev", drive, "DCIM", name or "-")
            if os.path.exists(path) and os.path.getsize(path) > 10000:
                return path
        return None
    path = wait_for(recorded, 30)
    check("recorded file on a drive", path, name)
    if not path:
        return

    # The recording played back by packet, then stopped.
    device = b"\x02" if "/sdb1/" in path else b"\x01"
    at = len(open(log.name, errors="replace").read())
    # The menu's playback loop runs for the file (a slow build may still be
    # loading it when the stop comes).
    playing = lambda: "play_video_action: main loop" in open(log.name, errors="replace").read()[at:]
    r = None
    for _ in range(20):  # the recorder lets the file go a moment after the stop
        r = dvr(port, 32, device + name.encode() + b"\0")
        if r and r[0] == 0:
            break
        time.sleep(0.5)
    check("playback started by packet", r and r[0] == 0 and wait_for(playing, 20), r)
    r = dvr(port, 33)
    check("playback stopped by packet", r and r[0] == 0, r)
    stopped = lambda: "play_video_action: stopping" in open(log.name, errors="replace").read()[at:]
    check("playback ends", wait_for(stopped, 20))


# ---- tavik frames

def tavik(a1, a2, cmd, data=b""):
    f = bytes([0xAB, 7 + len(data), a1, a2, cmd]) + data
    return f + bytes([sum(f) & 255]) + b">"


def run_tavik(port):
    port.write(tavik(1, 1, 1))
    r = port.read_until(b">")
    check("link frame answered", r and r[0] == 0xAB and r[4:5] == b"e" and r[5] == 1, r)
    port.write(tavik(9, 9, 0, b"\x10\x00\x00\x00"))
    r = port.read_until(b">")
    check("distance frame answered", r and r[4:5] == b"m", r)
    check("distance count set", wait_for(lambda: get("Encoder[0].Count") == "16", 10), get("Encoder[0].Count"))
    port.write(b"\xAB\x07\x01\x01\x00\xB5\x3E")  # bad checksum
    port.write(tavik(1, 1, 0))
    r = port.read_until(b">")
    check("bad frame dropped, next answered", r and r[4:5] == b"e" and len(r) >= 8, r)


# ---- bridges

def pump_both(port, sock_send, sock_recv, size):
    """Sends size bytes each way at once; whether both arrived whole."""
    data_in = os.urandom(size)
    data_out = os.urandom(size)
    got_port = bytearray()
    got_sock = bytearray()
    err = []

    def to_port():
        try:
            sock_send(data_in)
        except Exception as e:  # noqa: BLE001
            err.append(e)

    def from_sock():
        try:
            while len(got_sock) < size:
                b = sock_recv()
                if not b:
                    break
                got_sock.extend(b)
        except Exception as e:  # noqa: BLE001
            err.append(e)

    threads = [threading.Thread(target=to_port), threading.Thread(target=from_sock)]
    for t in threads:
        t.start()
    view = memoryview(data_out)
    deadline = time.time() + 300
    while (view or len(got_port) < size) and time.time() < deadline:
        w = [port.fd] if view else []
        r, wr, _ = select.select([port.fd], w, [], 0.5)
        if r:
            try:
                got_port.extend(os.read(port.fd, 65536))
            except BlockingIOError:
                pass
        if wr and view:
            try:
                n = os.write(port.fd, view[:4096])
                view = view[n:]
            except BlockingIOError:
                pass
    for t in threads:
        t.join(60)
    return bytes(got_port) == data_in and bytes(got_sock) == data_out, (len(got_port), len(got_sock), err)


def run_tcp(port, baud):
    set_serial({"Serial.BaudRate": baud, "Serial.TCPPort": BRIDGE_PORT, "Serial.StreamID": 3})
    def connect():
        try:
            return socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=2)
        except OSError:
            return None
    s = wait_for(connect, 20)
    check("TCP server accepts at %d" % baud, s is not None)
    if not s:
        return
    s.settimeout(60)
    wait_for(lambda: get("Serial.Status").startswith("Streaming, accepted"), 10)
    ok, detail = pump_both(port, s.sendall, lambda: s.recv(65536), 10 * 1000 * 1000)
    check("TCP bridge 10 MB both ways at %d" % baud, ok, detail)
    # A second client replaces the first.
    s2 = wait_for(connect, 10)
    time.sleep(0.5)
    s2.sendall(b"second")
    check("second TCP client replaces the first", port.read_until(b"second", 10) is not None)
    s.close()
    s2.close()
    if baud != 115200:
        return
    # A client that never reads: once its buffers are full the bridge waits
    # on it, and the next client still gets served.
    stuck = wait_for(connect, 10)
    time.sleep(0.5)
    chunk = b"z" * 65536
    deadline = time.time() + 60
    last_progress = time.time()
    while time.time() < deadline and time.time() - last_progress < 2:
        _, w, _ = select.select([], [port.fd], [], 0.2)
        if w:
            try:
                os.write(port.fd, chunk)
                last_progress = time.time()
            except BlockingIOError:
                pass
    normal = wait_for(connect, 10)
    normal.settimeout(20)
    time.sleep(0.5)
    normal.sendall(b"HELLO-B")
    check("normal client heard past a client that never reads", port.read_until(b"HELLO-B", 20) is not None)
    port.write(b"TO-B")
    got = b""
    try:
        while b"TO-B" not in got:
            b = normal.recv(65536)
            if not b:
                break
            got += b
    except OSError:
        pass
    check("normal client served past a client that never reads", b"TO-B" in got, len(got))
    stuck.close()
    normal.close()


LOG_NAME = [None]  # the appliance's log, for the steps that read it


def run_udp(port):
    # A stop and a start at once while the TCP bridge runs: the start is
    # not lost, the port comes back with the new protocol.
    post({"Serial_TCPAddr": "127.0.0.2", "Serial.TCPPort": BRIDGE_PORT, "Serial.StreamID": 5,
          "Serial.BaudRate": 115200})
    post([("Serial.State", "stop"), ("Serial.State", "start")])
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    peer.bind(("127.0.0.2", BRIDGE_PORT))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.3", 0))
    check("stop and start at once restart the port",
          wait_for(lambda: "StreamID=5" in open(LOG_NAME[0], errors="replace").read(), 10))
    wait_for(lambda: get("Serial.Status").startswith("Streaming"), 10)
    time.sleep(0.5)
    port.drain()
    other.sendto(b"FOREIGN", ("127.0.0.1", BRIDGE_PORT))
    peer.sendto(b"FROMPEER", ("127.0.0.1", BRIDGE_PORT))
    got = port.read_until(b"FROMPEER", 10)
    check("UDP from the peer reaches the port", got is not None)
    check("UDP from another address is dropped", got is not None and b"FOREIGN" not in got, got)
    port.write(b"TOPEER")
    peer.settimeout(10)
    try:
        d = peer.recv(2048)
    except OSError:
        d = b""
    check("port bytes reach the UDP peer", d == b"TOPEER", d)
    peer.close()
    other.close()


def run_keyframes(port):
    """Protocol 1 with Serial.Interval 1000: only keyframes, at most one a second."""
    set_serial({"Serial.StreamID": 1, "Serial.Interval": 1000, "Serial.BaudRate": 115200})
    port.drain()
    t0 = time.time()
    data = bytearray()
    while time.time() - t0 < 6:
        r, _, _ = select.select([port.fd], [], [], 0.2)
        if r:
            try:
                data += os.read(port.fd, 65536)
            except BlockingIOError:
                pass
    secs = time.time() - t0
    nal_types = [data[i + 3] & 0x1f for i in range(len(data) - 4) if data[i:i + 3] == b"\0\0\1"]
    idr = nal_types.count(5)
    check("keyframes fed to the port", idr >= 2, (len(data), idr))
    check("only keyframes, at most one a second", 1 not in nal_types and idr <= secs + 1, (idr, secs))
    set_serial({"Serial.StreamID": 7})
    # The rest of a keyframe may still be in the port's queue.
    port.drain()


def main():
    if not shutil.which("ffmpeg"):
        print("ffmpeg missing")
        return 1
    tmp = tempfile.mkdtemp(prefix="r8126-serial-")
    root = os.path.join(tmp, "root")
    log = open(os.path.join(tmp, "r8126.log"), "w+")
    LOG_NAME[0] = log.name
    proc = subprocess.Popen([BIN, "--root", root, "--port-offset", str(OFFSET)], stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        def up():
            log.seek(0)
            return "httpd: started" in log.read()
        wait_for(up, 60)
        # The drives are mounted once the menu has started, a moment after
        # the web server; the file list needs them.
        def mounted():
            log.seek(0)
            return "/dev/sdb1 /media/ext" in log.read()
        check("drives mounted", wait_for(mounted, 60))
        post({"Serial.StreamID": 7, "Serial.BaudRate": 115200})
        post({"Serial.State": "start"})
        link = os.path.join(root, "dev/ttyS0")
        check("pty linked at <root>/dev/ttyS0", wait_for(lambda: os.path.islink(link), 20))
        port = Port(link)
        tty.setraw(port.fd)
        attrs = termios.tcgetattr(port.fd)
        check("port at 115200 raw", attrs[4] == termios.B115200 and not attrs[3] & termios.ECHO, attrs[4])
        wait_for(lambda: get("Serial.Status") == "Serial Command Processor", 10)
        run_dvr(root, port, log)
        set_serial({"Serial.StreamID": 6})
        wait_for(lambda: get("Serial.Status") == "Serial Command Processor", 10)
        run_tavik(port)
        for baud in (115200, 4000000):
            run_tcp(port, baud)
        check("port at 4000000", termios.tcgetattr(port.fd)[4] == termios.B4000000)
        run_udp(port)
        run_keyframes(port)
        CMSPAR = getattr(termios, "CMSPAR", 0o10000000000)
        # A pty drops the parity enable bit itself; the rest of the line and
        # the log say what the system set.
        set_serial({"Serial_Parity": 3})
        mark = termios.PARODD | CMSPAR
        check("mark parity", wait_for(lambda: termios.tcgetattr(port.fd)[2] & mark == mark and
                                      "parity mark" in open(log.name).read(), 10),
              oct(termios.tcgetattr(port.fd)[2]))
        set_serial({"Serial_Parity": 0})
        check("no parity clears what the port had",
              wait_for(lambda: termios.tcgetattr(port.fd)[2] & mark == 0, 10), oct(termios.tcgetattr(port.fd)[2]))
        set_serial({"Serial.StreamID": 8})
        check("console mode asks for a login on the port",
              wait_for(lambda: "serial: console on /dev/ttyS0" in open(log.name).read(), 10))
        set_serial({"Serial.StreamID": 7})
        wait_for(lambda: get("Serial.Status") == "Serial Command Processor", 10)
        port.drain()
        r = dvr(port, 3)
        check("DVR packets after the console", r is not None and r[0] == 0, r)
        set_serial({"Serial.BaudRate": 921600})
        check("unusable rate reported", wait_for(lambda: get("Serial.Status") == "Unsupported baud rate 921600", 10),
              get("Serial.Status"))
        set_serial({"Serial.BaudRate": 921000, "Serial.StreamID": 7})
        check("921000 opens the port at 921600",
              wait_for(lambda: termios.tcgetattr(port.fd)[4] == termios.B921600, 10))
        port.drain()
        r = dvr(port, 3)
        check("DVR packets again after the bad rate", r is not None and r[0] == 0, r)
    finally:
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            failures.append("did not stop")
        if failures:
            log.seek(0)
            print(log.read()[-5000:], file=sys.stderr)
        if os.environ.get("KEEP_LOG"):
            shutil.copy(log.name, os.environ["KEEP_LOG"])
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
