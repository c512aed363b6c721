"""The outside device's side of the remote-control protocols, for the
end-to-end scripts: DVR packets (COBS frames) over the serial port's
pseudo-terminal or as UDP datagrams to the DVR command service, and tavik
frames.  Standard library only.

    port = Port(os.path.join(app.root, "dev/ttyS0"))   # the pty, raw
    status, results = dvr(port, 3)                     # one command
    svc = Service(app.offset)                          # UDP 12200 + offset
    status, results = svc.command(3)
    port.write(tavik(8, 8, 1, b"\\x01")); reply = port.read_until(b">")
"""
import os
import select
import socket
import time
import tty

SERVICE_PORT = 12200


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


def packet(kind, code, args=b""):
    """A framed packet: kind 0 request, 0x40 reply, 0x80 event."""
    pk = bytes([kind, code]) + args
    return cobs(pk + bytes([(-sum(pk)) & 255]))


def request(cmd, args=b""):
    return packet(0, cmd, args)


def parse_reply(frame):
    """(status, results) of a reply frame (its final 0 included or not),
    ("bad", packet) when it is no well-formed reply."""
    pk = uncobs(frame.rstrip(b"\0"))
    if len(pk) < 3 or sum(pk) & 255 or pk[0] != 0x40:
        return ("bad", pk)
    return pk[1], pk[2:-1]


def u32(b, at=0):
    return int.from_bytes(b[at:at + 4], "little")


def text(b, at=0):
    return b[at:].split(b"\0")[0].decode(errors="replace")


def tavik(a1, a2, cmd, data=b""):
    f = bytes([0xAB, 7 + len(data), a1, a2, cmd]) + data
    return f + bytes([sum(f) & 255]) + b">"


class Port:
    """The serial port's other side, raw and non-blocking."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.buf = b""

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.fd], [], 1)

    def _more(self):
        """Waits a moment for bytes and adds them to the buffer."""
        r, _, _ = select.select([self.fd], [], [], 0.2)
        if r:
            try:
                self.buf += os.read(self.fd, 65536)
            except BlockingIOError:
                pass

    def read_until(self, stop, secs=15):
        deadline = time.time() + secs
        while time.time() < deadline:
            i = self.buf.find(stop)
            if i >= 0:
                out, self.buf = self.buf[:i + len(stop)], self.buf[i + len(stop):]
                return out
            self._more()
        return None

    def read_tavik(self, secs=15):
        """The next tavik frame (from 0xAB, LEN bytes long), or None."""
        deadline = time.time() + secs
        while True:
            i = self.buf.find(b"\xab")
            if i >= 0:
                self.buf = self.buf[i:]
                if len(self.buf) >= 2 and len(self.buf) >= self.buf[1] >= 7:
                    n = self.buf[1]
                    frame, self.buf = self.buf[:n], self.buf[n:]
                    return frame
            if time.time() >= deadline:
                return None
            self._more()

    def read_for(self, secs):
        """Everything the port sends for secs."""
        end = time.time() + secs
        got = self.buf
        self.buf = b""
        while time.time() < end:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                try:
                    got += os.read(self.fd, 65536)
                except (BlockingIOError, OSError):
                    pass
        return got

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

    def close(self):
        os.close(self.fd)


def dvr(port, cmd, args=b"", secs=15):
    """(status, results) of one command over the serial port; None when no
    reply came."""
    port.write(request(cmd, args))
    f = port.read_until(b"\0", secs)
    return None if f is None else parse_reply(f)


class Service:
    """The DVR command service of an instance with the given port offset."""

    def __init__(self, offset, timeout=10):
        self.addr = ("127.0.0.1", SERVICE_PORT + offset)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(timeout)

    def send(self, datagram):
        self.sock.sendto(datagram, self.addr)

    def receive(self, secs):
        """The next datagram within secs, or None."""
        self.sock.settimeout(secs)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def command(self, cmd, args=b"", secs=10):
        """(status, results), or None when no reply came."""
        self.send(request(cmd, args))
        d = self.receive(secs)
        return None if d is None else parse_reply(d)

    def close(self):
        self.sock.close()
