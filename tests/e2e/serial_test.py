#!/usr/bin/env python3
"""The serial port of a running r8126, driven as the outside device would.

The test opens the pseudo-terminal that <root>/dev/ttyS0 links to.  In the
DVR packet protocol it reads the status word, the firmware and model, lists
the files of a drive, sets the on-screen text (a settings change seen over
HTTP) and a text block that then shows in stream A's decoded picture,
changes the video standard, and sends malformed and truncated packets that
get their error answers (replies and events get none) while nothing
changes; a recording started by packet leaves its file on the drive.  In
the tavik protocol frames set the distance count (read back over HTTP) and
the link flag, and the Record and Stop keys make a recording through the
DVR command service that plays in ffprobe; the device's unit is in force
while the protocol runs and config.txt has the user's again after it, also
after a restart.  Every settings change restarts the running port with it.
The TCP server and UDP bridges carry 10 MB both ways byte-exact at 115200
and at 4000000 baud, a datagram from a foreign address is dropped, and a
second TCP client replaces the first, also when the first stopped reading.
The keyframe feed writes only keyframes of stream A, at most one per
Serial.Interval, and those nobody read are gone at the next protocol; so is
text typed at the console.
"""
import os
import re
import select
import socket
import sys
import termios
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import overlay_test as ot  # noqa: E402  (fonts and the frame decoder)
from dvr_link import Port, dvr, parse_reply, request, tavik, u32  # noqa: E402

BRIDGE_PORT = h.claim_port()
check = h.check


def set_serial(app, fields):
    """Posts serial settings: a running port starts again with them."""
    at = app.mark()
    app.post(fields)
    check("port started again for %s" % fields, app.wait_log("serial: started, StreamID=", 20, after=at), fields)


def config(app):
    text = app.get("/config.txt")[1].decode(errors="replace")
    return dict(line.split(" = ", 1) for line in text.replace("\r", "").split("\n") if " = " in line)


def recorded(root, name):
    """The path of a recording on either drive once it holds something."""
    for drive in ("sda1", "sdb1"):
        path = os.path.join(root, "dev", drive, "DCIM", name or "-")
        if os.path.exists(path) and os.path.getsize(path) > 10000:
            return path
    return None


def run_dvr(app, port):
    root = app.root
    get = app.value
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
    r = parse_reply(f) if f else None
    check("checksum error answered", r is not None and r[0] == 163, r)
    # A reply or an event sent to the port gets no answer (two devices that
    # answered them would answer each other for ever).
    port.write(b"\x02\x40\x01\x01\x01\x02\xc0\x00")
    port.write(b"\x02\x80\x02\x01\x01\x01\x01\x7d\x00")
    r = dvr(port, 3)
    check("replies and events sent to the port get no answer", r is not None and r[0] == 0 and len(r[1]) == 4, r)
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
        frame = ot.decode_gray(["-rtsp_transport", "tcp", "-timeout", "15000000", "-i",
                               app.rtsp_url("streamA.h264_aac")])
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
    path = None
    h.wait(lambda: recorded(root, name), 30)
    path = recorded(root, name)
    check("recorded file on a drive", path, name)
    if not path:
        return

    # The recording played back by packet, then stopped.
    device = b"\x02" if "/sdb1/" in path else b"\x01"
    at = app.mark()
    r = None
    for _ in range(20):  # the recorder lets the file go a moment after the stop
        r = dvr(port, 32, device + name.encode() + b"\0")
        if r and r[0] == 0:
            break
        time.sleep(0.5)
    # The menu's playback loop runs for the file (a slow build may still be
    # loading it when the stop comes).
    check("playback started by packet", r and r[0] == 0 and app.wait_log("play_video_action: main loop", 20, at), r)
    r = dvr(port, 33)
    check("playback stopped by packet", r and r[0] == 0, r)
    check("playback ends", app.wait_log("play_video_action: stopping", 20, at))


# ---- tavik frames

def key_frame(port, key, replies=None):
    """A recorder key by tavik frame: the reply's state (4 recording,
    3 playing, 0 idle), or None; the whole reply goes to replies."""
    port.write(tavik(8, 8, 1, bytes([key])))
    r = port.read_tavik(30)
    if replies is not None:
        replies.append(r)
    return r[6] if r and len(r) >= 9 and r[4:5] == b"l" and r[5] == 1 else None


def run_tavik(app, port):
    """The tavik protocol: link and distance frames, the recorder keys that
    start and stop a recording through the DVR service, and the scale and
    unit the device sets, in force only while the protocol runs."""
    get = app.value
    port.write(tavik(1, 1, 1))
    r = port.read_tavik()
    check("link frame answered", r and r[0] == 0xAB and r[4:5] == b"e" and r[5] == 1, r)
    port.write(tavik(9, 9, 0, b"\x10\x00\x00\x00"))  # 16 counts in metres
    r = port.read_tavik()
    check("distance frame answered", r and r[4:5] == b"m", r)
    check("distance count set", h.wait(lambda: get("Encoder[0].Count") == "16", 10), get("Encoder[0].Count"))
    during = config(app)
    check("the device's unit is in force", during.get("Encoder[0].ScaleLabel[0]") == " m" and
          float(during.get("Encoder[0].ScaleFactor[0]", "0")) == 0.01,
          (during.get("Encoder[0].ScaleFactor[0]"), during.get("Encoder[0].ScaleLabel[0]")))
    # Another setting saved meanwhile: the save leaves the device's unit out.
    app.post({"Video[0].OSD.Message": "tavik session"})
    port.write(b"\xAB\x07\x01\x01\x00\xB5\x3E")  # bad checksum
    port.write(tavik(1, 1, 0))
    r = port.read_tavik()
    check("bad frame dropped, next answered", r and r[4:5] == b"e" and len(r) >= 8, r)

    # Record, then Stop: the recording goes through the DVR service.
    d = os.path.join(app.root, "dev/sdb1/DCIM")
    old = set(os.listdir(d))
    replies = []
    check("Record key starts a recording", key_frame(port, 1, replies) == 4, replies)
    time.sleep(4)
    at = app.mark()
    check("Stop key stops it", key_frame(port, 4) == 0)
    # The file is whole once the drives are let go.
    check("the recording is closed", app.wait_log("safe to remove", 30, after=at))
    names = [f for f in os.listdir(d) if f.endswith(".mp4") and f not in old]
    name = names[0] if len(names) == 1 else None
    check("the tavik's recording on the external drive", h.wait(lambda: recorded(app.root, name), 30),
          (names, sorted(set(os.listdir(d)) - old), sorted(os.listdir(os.path.join(app.root, "dev/sda1/DCIM")))))
    path = recorded(app.root, name)
    ok, duration, said = h.plays(path, 2) if path else (False, 0, "")
    check("the tavik's recording plays", ok, said)


def check_scale_kept(app, before, when):
    now = config(app)
    for k in ("Encoder[0].ScaleFactor[0]", "Encoder[0].ScaleLabel[0]"):
        check("%s %s as before the tavik session" % (k, when), now.get(k) == before.get(k), (now.get(k), before.get(k)))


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


def until(fn, secs):
    """fn()'s first true value within secs, or None."""
    deadline = time.monotonic() + secs
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    return None


def connect():
    try:
        return socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=2)
    except OSError:
        return None


def run_tcp(app, port, baud):
    set_serial(app, {"Serial.BaudRate": baud, "Serial.TCPPort": BRIDGE_PORT, "Serial.StreamID": 3})
    s = until(connect, 20)
    check("TCP server accepts at %d" % baud, s is not None)
    if not s:
        return
    s.settimeout(60)
    h.wait(lambda: app.value("Serial.Status").startswith("Streaming, accepted"), 10)
    ok, detail = pump_both(port, s.sendall, lambda: s.recv(65536), 10 * 1000 * 1000)
    check("TCP bridge 10 MB both ways at %d" % baud, ok, detail)
    # A second client replaces the first.
    s2 = until(connect, 10)
    time.sleep(0.5)
    s2.sendall(b"second")
    check("second TCP client replaces the first", port.read_until(b"second", 10) is not None)
    s.close()
    s2.close()
    if baud != 115200:
        return
    # A client that never reads: once its buffers are full the bridge waits
    # on it, and the next client still gets served.
    stuck = until(connect, 10)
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
    normal = until(connect, 10)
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


def run_udp(app, port):
    # A stop and a start at once while the TCP bridge runs: the start is
    # not lost, the port comes back with the new protocol.
    at = app.mark()
    app.post({"Serial_TCPAddr": "127.0.0.2", "Serial.TCPPort": BRIDGE_PORT, "Serial.StreamID": 5,
              "Serial.BaudRate": 115200})
    both = urllib.parse.urlencode([("Serial.State", "stop"), ("Serial.State", "start")]).encode()
    app.request("POST", "/controls", both, {"Content-Type": "application/x-www-form-urlencoded"})
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    peer.bind(("127.0.0.2", BRIDGE_PORT))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.3", 0))
    check("stop and start at once restart the port", app.wait_log("StreamID=5", 10, at))
    h.wait(lambda: app.value("Serial.Status").startswith("Streaming"), 10)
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


def run_keyframes(app, port):
    """Protocol 1 with Serial.Interval 1000: only keyframes, at most one a
    second; what nobody read of them is gone when the protocol changes."""
    set_serial(app, {"Serial.StreamID": 1, "Serial.Interval": 1000, "Serial.BaudRate": 115200})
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
    time.sleep(3)  # keyframes that nobody reads pile up in the pty
    set_serial(app, {"Serial.StreamID": 7})
    h.wait(lambda: app.value("Serial.Status") == "Serial Command Processor", 10)
    r = dvr(port, 3)
    check("no keyframe left before the first DVR reply", r is not None and r[0] == 0, r)


def run_console(app, port):
    """Text typed at the console does not reach the next protocol's peer."""
    set_serial(app, {"Serial.StreamID": 8})
    check("console mode asks for a login on the port",
          app.wait_log("serial: console on /dev/ttyS0", 10))
    port.write(b"TYPED-AT-THE-CONSOLE\n")
    time.sleep(0.5)
    set_serial(app, {"Serial.StreamID": 3, "Serial.TCPPort": BRIDGE_PORT})
    s = until(connect, 20)
    check("TCP server after the console", s is not None)
    if not s:
        return
    s.settimeout(1.5)
    got = b""
    try:
        while True:
            b = s.recv(4096)
            if not b:
                break
            got += b
    except OSError:
        pass
    check("console text does not reach the TCP peer", b"TYPED" not in got, got)
    s.close()


def main():
    h.require_tool("ffmpeg", "ffprobe")
    app = h.App("serial")
    check("web up", app.wait_log("httpd: started", 60))
    # The drives are mounted once the menu has started, a moment after the
    # web server; the file list needs them.
    check("drives mounted", app.wait_log("/dev/sdb1 /media/ext", 60))
    check("DVR service up", app.wait_log("dvr_service: answering", 30))
    app.post({"Serial.StreamID": 7, "Serial.BaudRate": 115200})
    app.post({"Serial.State": "start"})
    link = os.path.join(app.root, "dev/ttyS0")
    check("pty linked at <root>/dev/ttyS0", h.wait(lambda: os.path.islink(link), 20))
    port = Port(link)
    # The link appears when the port is opened; the line is set a moment
    # later, as a real port's would be after its device node was there.
    def raw_115200():
        a = termios.tcgetattr(port.fd)
        return a[4] == termios.B115200 and not a[3] & termios.ECHO
    check("port at 115200 raw", h.wait(raw_115200, 10), termios.tcgetattr(port.fd)[4])
    h.wait(lambda: app.value("Serial.Status") == "Serial Command Processor", 10)
    run_dvr(app, port)
    before = config(app)
    set_serial(app, {"Serial.StreamID": 6})
    h.wait(lambda: app.value("Serial.Status") == "Serial Command Processor", 10)
    run_tavik(app, port)
    for baud in (115200, 4000000):
        run_tcp(app, port, baud)
    check_scale_kept(app, before, "once the tavik protocol ended")
    check("port at 4000000", termios.tcgetattr(port.fd)[4] == termios.B4000000)
    run_udp(app, port)
    run_keyframes(app, port)
    CMSPAR = getattr(termios, "CMSPAR", 0o10000000000)
    # A pty drops the parity enable bit itself; the rest of the line and
    # the log say what the system set.
    at = app.mark()
    set_serial(app, {"Serial_Parity": 3})
    mark = termios.PARODD | CMSPAR
    check("mark parity", h.wait(lambda: termios.tcgetattr(port.fd)[2] & mark == mark, 10) and
          app.wait_log("parity mark", 10, at), oct(termios.tcgetattr(port.fd)[2]))
    check("the log gives the line rate", app.wait_log(re.compile(r"speed 115200 parity mark"), 10, at))
    set_serial(app, {"Serial_Parity": 0})
    check("no parity clears what the port had",
          h.wait(lambda: termios.tcgetattr(port.fd)[2] & mark == 0, 10), oct(termios.tcgetattr(port.fd)[2]))
    run_console(app, port)
    set_serial(app, {"Serial.StreamID": 7})
    h.wait(lambda: app.value("Serial.Status") == "Serial Command Processor", 10)
    r = dvr(port, 3)
    check("DVR packets after the console", r is not None and r[0] == 0, r)
    set_serial(app, {"Serial.BaudRate": 921600})
    check("unusable rate reported", h.wait(lambda: app.value("Serial.Status") == "Unsupported baud rate 921600", 10),
          app.value("Serial.Status"))
    set_serial(app, {"Serial.BaudRate": 921000, "Serial.StreamID": 7})
    check("921000 opens the port at 921600", h.wait(lambda: termios.tcgetattr(port.fd)[4] == termios.B921600, 10))
    h.wait(lambda: app.value("Serial.Status") == "Serial Command Processor", 10)
    r = dvr(port, 3)
    check("DVR packets again after the bad rate", r is not None and r[0] == 0, r)
    port.close()
    app.stop()
    # The flash never held the tavik's unit.
    again = h.App("serial-again", root=app.root)
    check("up again", again.wait_log("httpd: started", 60))
    check_scale_kept(again, before, "after a restart")
    again.stop()
    h.finish()


if __name__ == "__main__":
    main()
