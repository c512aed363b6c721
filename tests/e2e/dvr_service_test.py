#!/usr/bin/env python3
"""The DVR command service of a running r8126 (UDP 127.0.0.1:12200 plus the
port offset), as a local program using the DVR client library sees it.

Hostile datagrams (empty, junk, too long, replies and events sent to the
service) get no answer and leave the service answering the next request; a
request with a bad checksum gets status 163.  The client library's tool
(tests/tools/dvr_client_tool.cpp) calls every function of the library and
checks each reply; subscribed to the recording bits it starts a recording
and hears the event, and the file it names lands on the external drive and
plays in ffprobe.  The recording is then played through the service: play
control 1 (fast forward) makes the play direction read 1 and the display's
frame counter run several times faster, play control 0 brings direction 0
and the normal pace back; pause, resume, seek and stop follow.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from dvr_link import Service, packet, request, parse_reply  # noqa: E402
from display_test import Screen, screen  # noqa: E402

TOOL = os.path.join(h.BINARY_DIR, "tests", "dvr_client_tool")


def counter(s):
    """The synthetic source's frame counter in a picture of a file, or -1:
    the playback's time line covers the digits' last row."""
    return s.counter(rows=4)


def tool(app, *args):
    """Runs one step of the client tool; its output, every line checked."""
    r = subprocess.run([TOOL, str(app.offset)] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=120)
    for line in r.stdout.splitlines():
        if line.startswith(("ok ", "FAIL ")):
            h.check("library " + line.split(" ", 2)[1] + " (" + " ".join(map(str, args)) + ")",
                    line.startswith("ok "), line)
    h.check("client tool %s" % args[0], r.returncode == 0, (r.returncode, r.stderr[-300:]))
    return r.stdout


def hostile(app):
    svc = Service(app.offset)
    junk = [
        b"",                                   # the clients' announcement
        b"\0",
        b"\x41" * 300,                         # longer than any frame
        b"\x41" * 40,                          # no final 0
        packet(0x40, 0, b"\x14\0\0\0"),        # a reply sent to the service
        packet(0x80, 1, b"\x01\0\0\0\x01\0\0\0x\0"),  # an event
        b"\x02\x03\x00\x00\x00",               # a 0 inside
        os.urandom(200).replace(b"\0", b"\1") + b"\0",
    ]
    for d in junk:
        svc.send(d)
    r = svc.command(3)
    h.check("status answered after junk", r is not None and r[0] == 0 and len(r[1]) == 4, r)
    h.check("junk got no answer", svc.receive(1.0) is None)
    bad = bytearray(request(3))
    bad[-2] ^= 0x01  # the checksum
    svc.send(bytes(bad))
    d = svc.receive(5)
    r = parse_reply(d) if d else None
    h.check("a request with a bad checksum is answered 163", r is not None and r[0] == 163, r)
    r = svc.command(61, b"\x03\x10")
    h.check("missing arguments answered 3", r is not None and r[0] == 3, r)
    svc.close()


def file_counters(path):
    """The source's frame counters of the file's first and last keyframes
    (keyframes: a picture between them may be too blurred to read)."""
    found = []
    for where in (["-i", path, "-frames:v", "3"], ["-sseof", "-3", "-i", path]):
        d = os.path.join(h.tmp_dir(), "keys")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        subprocess.run(["ffmpeg", "-v", "error", "-skip_frame", "nokey"] + where +
                       ["-vsync", "0", os.path.join(d, "%03d.png")], capture_output=True)
        values = [counter(Screen(os.path.join(d, f))) for f in sorted(os.listdir(d))]
        found.append([v for v in values if v >= 0])
    return (min(found[0]) if found[0] else -1), (max(found[1]) if found[1] else -1)


def pace(png, first, last, n=4, gap=0.4):
    """Frame counter per second on the display over n pictures, whether
    every picture came from the file, and the counters seen.  A picture
    whose counter is too blurred to read is passed over."""
    seen = []
    for _ in range(3 * n):
        s = screen(png)
        c = counter(s) if s else -1
        if c >= 0:
            seen.append((time.monotonic(), c))
        if len(seen) == n:
            break
        time.sleep(gap)
    if len(seen) < 2:
        return 0, False, seen
    ok = all(first <= c <= last for _, c in seen)
    rate = (seen[-1][1] - seen[0][1]) / max(seen[-1][0] - seen[0][0], 0.01)
    return rate, ok, [c for _, c in seen]


def grab(png, into, timeout=10):
    """A fresh picture copied aside with the time it came, read later: the
    fast forward's pictures are taken while it runs, and only then read
    (reading them takes longer than the file lasts at that pace on a busy
    machine)."""
    try:
        os.unlink(png)
    except FileNotFoundError:
        pass
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            shutil.copyfile(png, into)
            return time.monotonic(), into
        except FileNotFoundError:
            time.sleep(0.02)
    return None


def pace_of(grabs, first, last):
    """pace()'s figures from pictures grabbed earlier."""
    seen = []
    for g in grabs:
        c = counter(Screen(g[1])) if g else -1
        if c >= 0:
            seen.append((g[0], c))
    if len(seen) < 2:
        return 0, False, [c for _, c in seen]
    ok = all(first <= c <= last for _, c in seen)
    rate = (seen[-1][1] - seen[0][1]) / max(seen[-1][0] - seen[0][0], 0.01)
    return rate, ok, [c for _, c in seen]


def main():
    h.require_tool("ffmpeg", "ffprobe")
    h.check("client tool built", os.access(TOOL, os.X_OK), TOOL)
    app = h.App("dvr", set_opts={"display-png": "/tmp/display.png"})
    png = os.path.join(app.root, "tmp", "display.png")
    h.check("service up", app.wait_log("dvr_service: answering on 127.0.0.1:%d\n" % (12200 + app.offset), 60))
    h.check("drives mounted", app.wait_log("/dev/sdb1 /media/ext", 60))
    # Keyframes every 5 pictures: fast forward runs through them at five
    # times the normal pace.
    app.post({"Video[0].GOPSize": 5})
    hostile(app)
    tool(app, "settings")
    out = tool(app, "record", 30)
    name = next((l.split(" ", 1)[1] for l in out.splitlines() if l.startswith("recorded ")), None)
    path = os.path.join(app.root, "dev/sdb1/DCIM", name or "-")
    h.check("recording on the external drive", h.wait(lambda: os.path.getsize(path) > 100000, 30), path)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name",
                            "-of", "csv=p=0", path], capture_output=True, text=True)
    lines = probe.stdout.split()
    duration = float(lines[-1]) if lines and lines[-1].replace(".", "").isdigit() else 0
    h.check("the recording plays in ffprobe", probe.returncode == 0 and "h264" in probe.stdout and duration > 20,
            (probe.stdout, probe.stderr[-300:]))
    tool(app, "files")

    first, last = file_counters(path)
    h.check("the file's first and last frame counters", 0 <= first < last, (first, last))
    tool(app, "play", name)
    s = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        s = screen(png)
        if s and first <= counter(s) <= last:
            break
    h.check("the display shows the file", s is not None and first <= counter(s) <= last, counter(s) if s else None)
    normal, ok, seen = pace(png, first, last)
    h.check("normal play", ok and 5 < normal < 90, (normal, seen))
    tool(app, "ff")
    # Few pictures, read after normal play is asked for again: at five
    # times the pace the file's end is a few seconds away.
    grabs = []
    for i in range(4):
        grabs.append(grab(png, os.path.join(app.root, "ff%d.png" % i)))
        time.sleep(0.15)
    tool(app, "normal")
    fast, ok, seen = pace_of(grabs, first, last)
    h.check("fast forward runs through the file", ok and fast > 2.5 * normal, (fast, normal, seen))
    again, ok, seen = pace(png, first, last)
    h.check("normal pace again", ok and 0 < again < 2 * normal, (again, normal, seen))
    for step in (["pause"], ["resume"], ["seek", 2]):
        tool(app, *step)
    tool(app, "stop")
    app.stop()
    h.finish()


if __name__ == "__main__":
    main()
