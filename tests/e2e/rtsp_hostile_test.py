#!/usr/bin/env python3
"""Hostile RTSP peers against a running r8126, while a normal viewer plays.

A viewer plays streamA.h264_aac over RTP interleaved in its RTSP connection
from 127.0.0.1 and a web client asks for a page four times a second; every
attack comes from other loopback addresses (other hosts).  During each
scenario the viewer must get every picture (the rate of the quiet start, no
gap over 200 ms, in the sanitizer build too; pictures that the timestamps
show the source itself never made, on a starved host, are not counted as the
server's gap) and the web must answer within
100 ms (but for a lone hiccup of a busy test host), and nothing may be taken
over:

- clients with tiny receive buffers that pipeline DESCRIBEs and never read
  are closed at the write deadline;
- 2000 silent connections from many hosts, and 2000 from one host (held to
  the limit per address), are closed at the request-head deadline while a
  new client is served at once;
- slowloris heads (a header line every 2 s) are closed at the same
  deadline however many bytes they trickle;
- 40 hosts keep 60 silent connections each open, more than the cap, and
  reconnect each one the server closes: 20 new players all start within
  2 s and keep full rate (a newcomer takes the place of a connection
  without a playing session);
- random session ids and the viewer's own id, from another host: 454 to
  every PLAY, PAUSE, TEARDOWN, GET_PARAMETER and SETUP into it; one host
  making sessions without end gets only its share;
- with users: captured Digest headers replayed from another host, for
  another stream, and after the nonce lifetime (shortened to 20 s for the
  test) are refused, and a flood of unauthenticated requests does not make
  a client's nonce stale;
- brute force from one host: a handful of guesses are checked, the rest
  refused unchecked (503), the right password too; failures are logged
  with the address, and the real user gets in from elsewhere.
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import (Appliance, Checks, Crowd, RtspConnection, RtspViewer, WebProbe,  # noqa: E402
                     challenge, connect_from, digest_header, peer_closed, raise_nofile, status_of)

import harness  # noqa: E402

OFFSET = harness.claim_offset()
NONCE_SECONDS = 20
NOFILE = 4256
RTSP_CAP = 2000
MAX_GAP = 0.2
MAX_WEB = 0.1
# The viewer is held to MAX_GAP without exception: the RTSP loop takes a few
# of a client's requests per pass and sends a picture's packets together,
# so the longest gaps seen are about 110 ms in the sanitizer build on a
# loaded host and 50 ms in the plain one.  A web answer, from another
# server thread, is now and then delayed by a busy test host (compilers
# beside us, a sanitizer build); such a lone hiccup is let pass, up to two
# a scenario and each under STALL.
STALL = 1.0
HICCUPS = 2
MIN_WINDOW = 5.0

checks = Checks("rtsp_hostile")
check = checks.check


def url(app, session):
    return "rtsp://127.0.0.1:%d/%s" % (app.rtsp_port, session)


def wait_closed(socks, secs):
    """Waits until the server closed every socket; returns how many it left open."""
    deadline = time.time() + secs
    while time.time() < deadline:
        if all(peer_closed(s) for s in socks):
            return 0
        time.sleep(0.2)
    return sum(1 for s in socks if not peer_closed(s))


def open_many(sources, per_source, port):
    """Connections from each source address, per_source each, opened in
    bursts of 100 the listen queue can hold (a SYN the kernel drops would
    be retried for a minute, outside anything the server can do)."""
    socks = []
    for src in sources:
        for i in range(per_source):
            try:
                socks.append(connect_from(src, port, i, blocking=False))
            except OSError as e:
                check("open a connection from " + src, False, str(e))
                return socks
            if len(socks) % 100 == 0:
                time.sleep(0.05)
    return socks


def close_all(socks):
    for s in socks:
        s.close()


def non_reading(app):
    """8 connections with 1 KiB receive buffers pipeline DESCRIBEs for 6 s
    and never read; the server must close them within its write deadline."""
    burst = ("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
             % url(app, "streamA.h264_aac")).encode() * 40
    hogs = [connect_from("127.0.0.2", app.rtsp_port, i, rcvbuf=1024) for i in range(8)]
    for h in hogs:
        h.setblocking(False)
    end = time.time() + 6
    while time.time() < end:
        for h in hogs:
            try:
                h.send(burst)
            except (BlockingIOError, ConnectionError):
                pass
        time.sleep(0.02)
    left = wait_closed(hogs, 15)
    check("clients that never read are closed", left == 0, "%d of %d still open" % (left, len(hogs)))
    close_all(hogs)


def silent(app):
    """2000 silent connections from 100 hosts and 2000 from one host."""
    many = open_many(["127.0.1.%d" % i for i in range(1, 101)], 20, app.rtsp_port)
    one = open_many(["127.0.0.3"], 2000, app.rtsp_port)
    time.sleep(1)
    # A new client is served at once while they sit there.
    t0 = time.time()
    c = RtspConnection(app.rtsp_port, "127.0.0.1")
    head, sdp = c.request("DESCRIBE", url(app, "streamA.h264"))
    took = time.time() - t0
    c.close()
    check("a new client during the flood", status_of(head) == 200 and "m=video" in sdp, head[:80])
    check("a new client is answered at once", took < 1.0, "%.2f s" % took)
    refused = sum(1 for s in one if peer_closed(s))
    check("one host holds only its share", refused >= 2000 - 64, "%d of 2000 refused" % refused)
    left = wait_closed(many + one, 15)
    check("silent connections are closed at the head deadline", left == 0, "%d still open" % left)
    close_all(many + one)


def slowloris(app):
    """200 heads from 10 hosts that never end: a header line every 2 s."""
    socks = []
    for i in range(10):
        for k in range(20):
            s = connect_from("127.0.2.%d" % (i + 1), app.rtsp_port, k)
            s.sendall(("DESCRIBE %s RTSP/1.0\r\n" % url(app, "streamA.h264")).encode())
            s.setblocking(False)
            socks.append(s)
    t0 = time.time()
    n = 0
    while time.time() - t0 < 16 and not all(peer_closed(s) for s in socks):
        n += 1
        for s in socks:
            try:
                s.send(b"X-Trickle: %d\r\n" % n)
            except (BlockingIOError, ConnectionError, OSError):
                pass
        time.sleep(2)
    left = sum(1 for s in socks if not peer_closed(s))
    check("trickling heads are closed at the deadline", left == 0, "%d of 200 still open" % left)
    close_all(socks)


def crowded(app, fps):
    """40 hosts hold 60 silent connections each, more than the cap, and open
    each again as soon as it is closed; 20 new players start meanwhile,
    each within 2 s, and keep playing at full rate."""
    crowd = Crowd(["127.0.3.%d" % i for i in range(1, 41)], 60, app.rtsp_port, pause=0.05)
    crowd.start()
    time.sleep(2)
    players = []
    for i in range(20):
        v = RtspViewer(app.rtsp_port, "streamA.h264", source="127.0.4.%d" % (i + 1))
        v.t0 = time.time()
        v.start()
        players.append(v)
        time.sleep(0.5)
    time.sleep(2)
    late = []
    for v in players:
        took = v.first_picture - v.t0 if v.first_picture else None
        if v.error or took is None or took > 2.0:
            late.append("%s: %s" % (v.source, v.error or ("no picture" if took is None else "%.2f s" % took)))
    check("20 new players start within 2 s while 40 hosts crowd the cap", not late, "; ".join(late))
    for v in players:
        v.window()
    time.sleep(3)
    slow = []
    for v in players:
        pictures, gap, _ = v.window()
        if v.error or pictures < 0.85 * 3 * fps or gap > MAX_GAP:
            slow.append("%s: %s" % (v.source, v.error or "%d pictures, gap %.0f ms" % (pictures, gap * 1e3)))
    check("the new players keep full rate", not slow, "; ".join(slow))
    print("crowd: %d connections opened again" % crowd.reopened, flush=True)
    check("the crowd was closed and came back", crowd.error is None and crowd.reopened >= 100,
          "%s, %d reopened" % (crowd.error, crowd.reopened))
    for v in players:
        v.stop()
    crowd.stop()


def cross_session(app, viewer, user=None, password=None, source="127.0.0.5"):
    """Guessed ids, and the viewer's own id, from another host."""
    c = RtspConnection(app.rtsp_port, source)
    realm = nonce = ""

    def ask(method, u, extra=""):
        nonlocal realm, nonce
        for _ in range(2):
            auth = digest_header(user, password, realm, nonce, method, u) if user and nonce else ""
            head, _ = c.request(method, u, auth + extra)
            if status_of(head) != 401 or not user:
                return status_of(head)
            realm, nonce, _ = challenge(head)
        return status_of(head)

    base = url(app, "streamA.h264_aac")
    ask("DESCRIBE", base)  # a nonce, when there are users
    rng = random.Random(17)
    answers = {}
    batch = 200
    for start in range(0, 3000, batch):
        text = ""
        for i in range(batch):
            sid = "%016X" % rng.getrandbits(64)
            auth = digest_header(user, password, realm, nonce, "PLAY", base) if user else ""
            text += "PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n%s\r\n" % (base, start + i, sid, auth)
        c.send(text)
        for _ in range(batch):
            head, _ = c.read_answer()
            answers[status_of(head)] = answers.get(status_of(head), 0) + 1
    check("guessed session ids", answers == {454: 3000}, str(answers))
    sid = viewer.session_id
    for method in ("PAUSE", "PLAY", "GET_PARAMETER", "TEARDOWN"):
        st = ask(method, base, "Session: %s\r\n" % sid)
        check("%s of the viewer's session from %s" % (method, source), st == 454, str(st))
    st = ask("SETUP", base + "/track1", "Session: %s\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" % sid)
    check("SETUP into the viewer's session from %s" % source, st == 454, str(st))
    # Sessions without end from one host: it gets its share, others theirs.
    made = {}
    for _ in range(300):
        st = ask("SETUP", base + "/track1", "Transport: RTP/AVP/TCP;unicast\r\n")
        made[st] = made.get(st, 0) + 1
    check("one host holds only its share of sessions", made.get(200, 0) <= 64 and made.get(503, 0) >= 236, str(made))
    other = RtspConnection(app.rtsp_port, "127.0.0.12")
    head, _ = other.request("SETUP", base + "/track1", "Transport: RTP/AVP/TCP;unicast\r\n")
    check("another host makes a session meanwhile", status_of(head) in (200, 401), head[:60])
    other.close()
    c.close()


def make_users(app):
    size = app.log_size()
    app.post_form("/controls", {"create_user_name": "admin", "create_user_perm": "5", "create_user_pass": "s3cret"})
    app.post_form("/controls", {"create_user_name": "viewer", "create_user_perm": "1", "create_user_pass": "view"},
                  "admin:s3cret")
    check("users reloaded", app.wait_log("rtp reload users", 10, size))


def replays(app):
    """Captured credentials replayed; a nonce flood; the nonce's lifetime."""

    a, b = url(app, "streamA.h264"), url(app, "streamB.h264")
    victim = RtspConnection(app.rtsp_port, "127.0.0.1")
    head, _ = victim.request("DESCRIBE", a)
    realm, nonce, _ = challenge(head)
    captured = digest_header("viewer", "view", realm, nonce, "DESCRIBE", a)
    captured_at = time.time()
    head, _ = victim.request("DESCRIBE", a, captured)
    check("the victim's own request", status_of(head) == 200, head[:60])

    thief = RtspConnection(app.rtsp_port, "127.0.0.6")
    head, _ = thief.request("DESCRIBE", b, captured)
    check("captured header replayed for another stream", status_of(head) == 401, head[:60])
    head, _ = thief.request("DESCRIBE", a, captured)
    check("captured header replayed from another host", status_of(head) == 401, head[:60])
    thief.close()

    flood = RtspConnection(app.rtsp_port, "127.0.0.8")
    text = ("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % a) * 300
    flood.send(text)
    statuses = [status_of(flood.read_answer()[0]) for _ in range(300)]
    flood.close()
    check("unauthenticated flood", statuses == [401] * 300, str(set(statuses)))
    head, _ = victim.request("DESCRIBE", a, captured)
    check("the victim's nonce survives a flood", status_of(head) == 200, head[:120])

    time.sleep(max(0.0, captured_at + NONCE_SECONDS + 1 - time.time()))
    head, _ = victim.request("DESCRIBE", a, captured)
    check("captured header after the nonce lifetime", status_of(head) == 401 and "stale=TRUE" in head, head[:200])
    victim.close()


def brute_force(app):
    """Guesses of the admin password from one host, 20000 or for 8 s."""
    size = app.log_size()
    a = url(app, "streamA.h264")
    c = RtspConnection(app.rtsp_port, "127.0.0.7")
    head, _ = c.request("DESCRIBE", a)
    realm, nonce, _ = challenge(head)
    counts = {}
    t0 = time.time()
    end = t0 + 8
    n = 0
    while time.time() < end and n < 20000:
        n += 1
        head, _ = c.request("DESCRIBE", a, digest_header("admin", "guess%d" % n, realm, nonce, "DESCRIBE", a))
        st = status_of(head)
        counts[st] = counts.get(st, 0) + 1
        if st == 401:
            realm, nonce, _ = challenge(head)
    head, _ = c.request("DESCRIBE", a, digest_header("admin", "s3cret", realm, nonce, "DESCRIBE", a))
    c.close()
    print("brute force: %d guesses in %.1f s: %s" % (n, time.time() - t0, counts))
    check("the right password from the guessing host is refused", status_of(head) == 503, head[:80])
    check("a guessing host is refused without its guesses checked", counts.get(401, 0) <= 12, str(counts))
    check("refusals say when to retry", "Retry-After:" in head, head[:200])
    check("failed log-ins are logged with the address",
          'RTSP log-in failed for "admin" from 127.0.0.7' in app.log_text(size))
    # The real admin, from her own host, is not locked out.
    ok = RtspConnection(app.rtsp_port, "127.0.0.9")
    head, _ = ok.request("DESCRIBE", a)
    realm, nonce, _ = challenge(head)
    head, _ = ok.request("DESCRIBE", a, digest_header("admin", "s3cret", realm, nonce, "DESCRIBE", a))
    ok.close()
    check("the admin logs in from elsewhere", status_of(head) == 200, head[:80])


def scenario(name, viewer, web, fps, fn, *args):
    viewer.window()
    web.window()
    t0 = time.time()
    fn(*args)
    # A short attack is watched a while longer: its aftermath counts, and a
    # rate over a second or two would only measure the host's hiccups.
    time.sleep(max(0.0, t0 + MIN_WINDOW - time.time()))
    secs = time.time() - t0
    pictures, gap, _ = viewer.window()
    answers, slowest, slow, failures = web.window()
    rate = pictures / secs if secs > 0 else 0
    print("%-40s %5.1f s: viewer %5.1f pictures/s, longest gap %4.0f ms; web %d answers, slowest %4.0f ms"
          % (name, secs, rate, gap * 1e3, answers, slowest * 1e3), flush=True)
    check(name + ": viewer playing", viewer.error is None, str(viewer.error))
    long_gaps = [(t, g, raw) for t, g, raw in viewer.long_gaps if t >= t0 and raw > MAX_GAP]
    gaps = ", ".join("%.0f ms at +%.1f s%s" % (g * 1e3, t - t0, "" if raw - g < 0.001 else
                                                 " (%.0f ms between the pictures)" % (raw * 1e3))
                     for t, g, raw in long_gaps)
    if long_gaps:
        print("  gaps over %.0f ms: %s" % (MAX_GAP * 1e3, gaps), flush=True)
    check(name + ": viewer's longest gap", gap <= MAX_GAP,
          "%.0f ms (%s)" % (gap * 1e3, gaps))
    check(name + ": viewer's rate", rate >= 0.85 * fps, "%.1f of %.1f pictures/s" % (rate, fps))
    check(name + ": web answers", answers > 0 and not failures, str(failures[:3]))
    check(name + ": web's slowest answer", slowest <= MAX_WEB or (slowest < STALL and slow <= HICCUPS),
          "%.0f ms, %d over %.0f ms" % (slowest * 1e3, slow, MAX_WEB * 1e3))


def start_viewer(app, user=None, password=None):
    v = RtspViewer(app.rtsp_port, "streamA.h264_aac", user, password)
    v.start()
    v.ready.wait(30)
    if not check("viewer started", v.error is None and v.session_id is not None, str(v.error)):
        return None
    time.sleep(3)  # past the key frame it started at
    v.window()
    time.sleep(3)
    pictures, gap, _ = v.window()
    print("quiet: viewer %.1f pictures/s, longest gap %.0f ms" % (pictures / 3.0, gap * 1e3), flush=True)
    return v, pictures / 3.0


def main():
    raise_nofile(16384)
    # The open-file limit makes the RTSP cap 2000 connections: fewer than
    # the 2400 of the crowd.
    app = Appliance(OFFSET, ["--set", "inject.rtsp_nonce_seconds=%d" % NONCE_SECONDS], nofile=NOFILE)
    web = viewer = None
    try:
        if not app.wait_log("RTSP server created on port %d" % app.rtsp_port) or not app.wait_log("httpd: started"):
            check("r8126 started", False, app.log_text()[-3000:])
            return checks.report()
        check("the RTSP cap is below the crowd", "RTSP %d, web" % RTSP_CAP in app.log_text(), app.log_text()[:2000])
        web = WebProbe(app.http + "/style.css")
        web.start()
        started = start_viewer(app)
        if started is None:
            return checks.report()
        viewer, fps = started
        scenario("clients that never read", viewer, web, fps, non_reading, app)
        scenario("silent connections", viewer, web, fps, silent, app)
        scenario("slowloris", viewer, web, fps, slowloris, app)
        scenario("40 hosts crowding the cap", viewer, web, fps, crowded, app, fps)
        scenario("session guessing, cross-session requests", viewer, web, fps, cross_session, app, viewer)

        make_users(app)
        viewer.stop()
        started = start_viewer(app, "viewer", "view")
        if started is None:
            return checks.report()
        viewer, fps = started
        scenario("cross-session requests by another user", viewer, web, fps, cross_session, app, viewer,
                 "admin", "s3cret", "127.0.0.1")
        scenario("digest replays", viewer, web, fps, replays, app)
        scenario("brute force", viewer, web, fps, brute_force, app)
        check("viewer's keep-alives answered", set(viewer.answers) <= {200, 401}, str(set(viewer.answers)))
    finally:
        if viewer:
            viewer.stop()
        if web:
            web.stop()
        app.stop(check, checks.failures)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
