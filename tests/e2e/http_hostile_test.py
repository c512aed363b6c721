#!/usr/bin/env python3
"""Hostile peers against the web server of a running r8126.

Each scenario runs while a normal client on an address of its own keeps
asking for a page: every one of its requests must be answered, the median
within 100 ms, and afterwards nothing may have been taken over (the users,
the guest level and a marker setting are as they were, the administrator
still logs in).

  slowloris   hundreds of connections sending a header line every 5 s,
              which the server must cut off at its header deadline
  silent      2000 connections to the web port that never send a byte,
              with 1000 silent RTSP connections open too; one address
              opening hundreds gets only its share
  cross-site  load_default_params and logout.htm with cached Basic and
              Digest credentials from another site's link, image and form
  brute force thousands of Basic guesses on one connection; the right
              password is then refused from that host, the owner still
              gets in from theirs, and the failures are logged, briefly
  replay      a captured Digest header used again, from elsewhere, and
              for another page
  slow upload 80 addresses x 32 connections posting overlays with a
              declared 9 MB body at a byte every few seconds, reconnecting
              when cut; the answer is decided when the headers are in, and
              a slow body of a user who may post is cut at the least rate
  spread      400 addresses guessing the administrator's password a few
              times each, with 64 made-up names after every 20 guesses:
              the guesses checked stay under 10 a second, the right
              password among them is refused, and the administrator still
              logs in from a host that never failed
  rebinding   a page of another site whose name points at the device: its
              reads and writes are refused, nothing is saved
  redirect    the log-in page never sends the browser to another site
  overlays    16 overlay images of 4096 x 4096 are refused when posted,
              on the video channels and on the display's, with the reason,
              and stream A keeps its rate
  hls memory  80 addresses x 32 connections asking for one HLS segment
              and never reading: the server's memory stays within 64 MB of
              what it was, and so after they close
  slow bodies 80 addresses x 32 connections posting overlays at 2,200
              bytes a second, just above the least rate, reconnecting when
              cut: 95 % of a normal client's requests are answered within
              100 ms
  sessions    20 log-ins of a viewer from 20 hosts leave the administrator's
              session logged in
  smuggling   requests a proxy could frame differently (two lengths, a
              length beside chunked, no Host, two Hosts) are answered 400
              and closed; what follows them never runs

At the end the process must stop cleanly on SIGTERM (so that a sanitizer
build reports anything it found) and its log must stay small.
"""
import base64
import hashlib
import re
import socket
import struct
import zlib
import http.client
import os
import select
import statistics
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import Appliance, Checks, RtspViewer, connect_from, peer_closed, raise_nofile  # noqa: E402

import harness  # noqa: E402

OFFSET = harness.claim_offset()
WEB = 80 + OFFSET
RTSP = 554 + OFFSET
HOST = "127.0.0.1:%d" % WEB
NORMAL = "127.0.0.200"  # the normal client's own address
ADMIN = ("admin", "s3cret")
VIEWER = ("viewer", "view")
CONFIG = ("config", "cfg")  # may post overlays (level 4)
MARKER = "3000000"  # Video[0].BitRate while nothing was taken over
checks = Checks("http_hostile")


check = checks.check


def basic(user):
    return "Basic " + base64.b64encode(("%s:%s" % user).encode()).decode()


def request(method, path, headers=None, body=None, source=None, timeout=5):
    """(status, headers, body) of one request on a connection of its own."""
    c = http.client.HTTPConnection("127.0.0.1", WEB, timeout=timeout,
                                   source_address=(source, 0) if source else None)
    try:
        h = {"Host": HOST}
        h.update(headers or {})
        if body is not None:
            h.setdefault("Content-Type", "application/x-www-form-urlencoded")
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("latin-1")
    except OSError as e:
        return 0, {}, str(e)
    finally:
        c.close()


def challenge_param(header, name):
    for part in header.split(","):
        k, _, v = part.strip().partition("=")
        if k.lower().endswith(name):
            return v.strip('"')
    return ""


def digest(challenge, user, method, uri, nc):
    nonce = challenge_param(challenge, "nonce")
    ha1 = hashlib.md5(("%s:8126:%s" % user).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    cnonce, ncs = "0a4f113b", "%08x" % nc
    response = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, nonce, ncs, cnonce, ha2)).encode()).hexdigest()
    return ('Digest username="%s", realm="8126", nonce="%s", uri="%s", qop=auth, nc=%s, '
            'cnonce="%s", response="%s", opaque="%s"' % (user[0], nonce, uri, ncs, cnonce, response,
                                                          challenge_param(challenge, "opaque")))


def fresh_challenge(path="/WIFI.Password"):
    status, h, _ = request("GET", path, source=NORMAL)
    return h.get("www-authenticate", "") if status == 401 else ""


def normal_requests(n=9, pause=0.05):
    """Latencies of n page requests of the normal client; None when one failed."""
    times = []
    for _ in range(n):
        t0 = time.monotonic()
        status, _, body = request("GET", "/Video[0].BitRate", source=NORMAL, timeout=3)
        times.append(time.monotonic() - t0)
        if status != 200 or body != MARKER:
            return None, "status %d %r after %.3f s" % (status, body[:60], times[-1])
        time.sleep(pause)
    return times, ""


def check_served(scenario):
    times, why = normal_requests()
    if times is None:
        check("%s: the normal client is answered" % scenario, False, why)
        return
    median = statistics.median(times)
    check("%s: the normal client is answered, median %.1f ms, slowest %.1f ms" %
          (scenario, median * 1000, max(times) * 1000), median <= 0.1,
          "(times %s)" % ["%.0f" % (t * 1000) for t in times])


def check_intact(scenario):
    status, _, body = request("GET", "/Video[0].BitRate", {"Authorization": basic(ADMIN)},
                              source="127.0.0.201")
    check("%s: the administrator still logs in" % scenario, status == 200, "status %d" % status)
    check("%s: the settings are as they were" % scenario, body == MARKER, repr(body[:80]))
    _, _, guest = request("GET", "/GuestPermission", {"Authorization": basic(ADMIN)}, source="127.0.0.201")
    check("%s: the guest level is as it was" % scenario, guest == "1", repr(guest[:80]))
    _, _, name = request("GET", "/User[1].Name", {"Authorization": basic(ADMIN)}, source="127.0.0.201")
    check("%s: the users are as they were" % scenario, name == "viewer", repr(name[:80]))


def scenario_slowloris():
    socks = []
    for i in range(300):
        try:
            s = connect_from("127.0.1.%d" % (1 + i // 25), WEB, i % 25)
            s.sendall(b"GET /Video[0].BitRate HTTP/1.1\r\nHost: x\r\n")
            socks.append(s)
        except OSError:
            pass
    stop = threading.Event()

    def trickle():
        n = 0
        while not stop.wait(5.0):
            n += 1
            for s in socks:
                try:
                    s.send(b"X-Slow-%d: a\r\n" % n)
                except OSError:
                    pass

    t = threading.Thread(target=trickle)
    t.start()
    started = time.monotonic()
    check("slowloris: %d connections trickling headers" % len(socks), len(socks) >= 250)
    check_served("slowloris")
    time.sleep(max(0.0, started + 13.0 - time.monotonic()))
    closed = sum(peer_closed(s) for s in socks)
    stop.set()
    t.join()
    check("slowloris: the server cut off %d of %d at its header deadline" % (closed, len(socks)),
          closed == len(socks))
    check_served("slowloris, after")
    for s in socks:
        s.close()
    check_intact("slowloris")


def open_silent(port, count, prefix, per_address):
    socks = []
    for i in range(count):
        try:
            socks.append(connect_from("%s.%d" % (prefix, 1 + i // per_address), port, i % per_address))
        except OSError:
            break
    return socks


def scenario_silent(web_count, rtsp_count):
    rtsp = open_silent(RTSP, rtsp_count, "127.0.2", 25)
    web = open_silent(WEB, web_count, "127.0.3", 25)
    time.sleep(0.5)
    web_open = sum(not peer_closed(s) for s in web)
    rtsp_open = sum(not peer_closed(s) for s in rtsp)
    print("silent: %d of %d web and %d of %d RTSP connections held open by the server" %
          (web_open, len(web), rtsp_open, len(rtsp)), flush=True)
    check("silent: %d web and %d RTSP connections made" % (len(web), len(rtsp)),
          len(web) == web_count and len(rtsp) == rtsp_count)
    check_served("silent")
    # One address with hundreds of connections keeps only its share.
    hog = open_silent(WEB, 300, "127.0.4", 300)
    time.sleep(0.5)
    kept = sum(not peer_closed(s) for s in hog)
    check("silent: one address keeps %d of %d connections" % (kept, len(hog)), 0 < kept <= 64)
    check_served("silent, one address hogging")
    for s in web + rtsp + hog:
        s.close()
    check_intact("silent")


def scenario_cross_site():
    chal = fresh_challenge("/load_default_params")
    foreign = [
        ("link on another site, Basic", "GET", "/load_default_params",
         {"Authorization": basic(ADMIN), "Referer": "http://evil.example/page.htm",
          "Sec-Fetch-Site": "cross-site"}),
        ("image with no Referer, Basic", "GET", "/load_default_params",
         {"Authorization": basic(ADMIN), "Sec-Fetch-Site": "cross-site"}),
        ("old browser, no Referer, Basic", "GET", "/load_default_params", {"Authorization": basic(ADMIN)}),
        ("link on another site, Digest", "GET", "/load_default_params",
         {"Authorization": digest(chal, ADMIN, "GET", "/load_default_params", 1),
          "Referer": "http://evil.example/page.htm"}),
        ("form on another site, Basic", "POST", "/load_default_params",
         {"Authorization": basic(ADMIN), "Origin": "http://evil.example"}),
        ("form on another site, no Origin", "POST", "/load_default_params",
         {"Authorization": basic(ADMIN), "Referer": "http://evil.example/page.htm"}),
        ("settings form on another site", "POST", "/controls",
         {"Authorization": basic(ADMIN), "Origin": "null"}),
    ]
    for what, method, path, headers in foreign:
        body = "GuestPermission=5&Video%5B0%5D.BitRate=100000" if method == "POST" else None
        status, _, _ = request(method, path, headers, body, source="127.0.0.50")
        check("cross-site: %s refused" % what, status == 403, "status %d" % status)
    check_intact("cross-site")

    # Log-out: another site's link leaves the session alone; this host's own
    # link logs out, and its redirect never leaves the host.
    status, h, _ = request("GET", "/login.htm?a=cookie", {"Authorization": basic(ADMIN)}, source=NORMAL)
    cookie = h.get("set-cookie", "").split(";")[0]
    check("cross-site: a cookie session for the log-out checks", status == 200 and cookie.startswith("Token="))
    status, _, _ = request("GET", "/logout.htm?redirect=http://evil.example/",
                           {"Cookie": cookie, "Referer": "http://evil.example/"}, source=NORMAL)
    check("cross-site: another site's log-out link refused", status == 403, "status %d" % status)
    status, _, _ = request("GET", "/WIFI.Password", {"Cookie": cookie}, source=NORMAL)
    check("cross-site: the session survived it", status == 200, "status %d" % status)
    for target in ("http://evil.example/", "//evil.example/", "/\\evil.example"):
        status, h, _ = request("POST", "/controls", {"Authorization": basic(ADMIN)},
                               "redirect=" + urllib.parse.quote(target, safe=""), source="127.0.0.50")
        check("cross-site: form redirect to %s stays home" % target,
              h.get("location", "") in ("", "/index.htm") and status in (200, 303),
              "status %d location %r" % (status, h.get("location")))
    status, h, _ = request("GET", "/logout.htm?redirect=" + urllib.parse.quote("//evil.example/", safe=""),
                           {"Cookie": cookie, "Referer": "http://%s/index.htm" % HOST}, source=NORMAL)
    check("cross-site: this host's log-out link works and stays home",
          status == 303 and "evil" not in h.get("location", ""), "status %d location %r" % (status, h.get("location")))
    status, _, _ = request("GET", "/WIFI.Password", {"Cookie": cookie}, source=NORMAL)
    check("cross-site: the session ended with it", status == 401, "status %d" % status)
    check_served("cross-site")


def scenario_brute_force():
    owner = "127.0.5.2"
    status, _, _ = request("GET", "/WIFI.Password", {"Authorization": basic(ADMIN)}, source=owner)
    check("brute force: the owner logs in from their host first", status == 200, "status %d" % status)
    stop = threading.Event()
    counts = {"sent": 0, "ok": 0}

    def guess():
        c = http.client.HTTPConnection("127.0.0.1", WEB, timeout=5, source_address=("127.0.5.1", 0))
        n = 0
        while not stop.is_set() and n < 20000:
            n += 1
            try:
                c.request("GET", "/WIFI.Password",
                          headers={"Host": HOST, "Authorization": basic(("admin", "guess%d" % n))})
                r = c.getresponse()
                r.read()
                counts["sent"] += 1
                counts["ok"] += r.status == 200
            except (OSError, http.client.HTTPException):
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", WEB, timeout=5,
                                               source_address=("127.0.5.1", 0))
        c.close()

    started = time.monotonic()
    threads = [threading.Thread(target=guess) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    check_served("brute force")
    status, _, _ = request("GET", "/WIFI.Password", {"Authorization": basic(ADMIN)}, source="127.0.5.1")
    check("brute force: the right password is refused from the guessing host", status == 401,
          "status %d" % status)
    status, _, _ = request("GET", "/WIFI.Password", {"Authorization": basic(ADMIN)}, source=owner)
    check("brute force: the owner still gets in", status == 200, "status %d" % status)
    time.sleep(max(0.0, started + 5.0 - time.monotonic()))
    stop.set()
    for t in threads:
        t.join()
    rate = counts["sent"] / (time.monotonic() - started)
    print("brute force: %d guesses answered in %.1f s (%.0f a second), %d accepted" %
          (counts["sent"], time.monotonic() - started, rate, counts["ok"]), flush=True)
    check("brute force: no guess accepted", counts["ok"] == 0)
    check_intact("brute force")


def scenario_replay():
    uri = "/WIFI.Password"
    chal = fresh_challenge(uri)
    header = digest(chal, ADMIN, "GET", uri, 1)
    status, _, _ = request("GET", uri, {"Authorization": header}, source="127.0.6.1")
    check("replay: the captured header worked once", status == 200, "status %d" % status)
    for what, path, source in (("again", uri, "127.0.6.1"), ("from elsewhere", uri, "127.0.6.2"),
                               ("for another page", "/User[0].Password", "127.0.6.2")):
        status, _, _ = request("GET", path, {"Authorization": header}, source=source)
        check("replay: the header used %s is refused" % what, status == 401, "status %d" % status)
    check_served("replay")
    check_intact("replay")


def first_line(sock, timeout=3.0):
    """The status of the answer on sock, or 0 when none came in time."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(m.group(1)) if m else 0


def overlay_head(length, user=None):
    auth = "Authorization: %s\r\n" % basic(user) if user else ""
    return ("POST /overlay HTTP/1.1\r\nHost: %s\r\n%sContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\n\r\n" % (HOST, auth, length)).encode()


def scenario_slow_upload():
    addresses = ["127.0.7.%d" % (1 + i) for i in range(80)]
    stop = threading.Event()
    socks = {}
    lock = threading.Lock()
    counts = {"opened": 0, "answered": 0}

    def open_one(key):
        address, index = key
        try:
            s = connect_from(address, WEB, index, timeout=3)
            s.sendall(overlay_head(9000000) + b"\x00")
            with lock:
                socks[key] = s
                counts["opened"] += 1
        except OSError:
            pass

    def attack():
        for a in addresses:
            for i in range(32):
                open_one((a, i))
        while not stop.wait(3.0):
            with lock:
                current = list(socks.items())
            for key, s in current:
                if peer_closed(s):
                    with lock:
                        counts["answered"] += 1
                        socks.pop(key, None)
                    s.close()
                    if not stop.is_set():
                        open_one(key)  # the attacker comes back
                else:
                    try:
                        s.send(b"\x00")
                    except OSError:
                        pass

    t = threading.Thread(target=attack)
    t.start()
    time.sleep(4.0)
    check_served("slow upload")
    # Decided at the headers: the guest is asked to log in, a viewer told it
    # may not post overlays, a user who may gets 413 for a body over the
    # most; all before any body byte.
    for what, user, want in (("a guest", None, 401), ("a viewer", VIEWER, 403),
                             ("a user who may post, body over the most", CONFIG, 413)):
        s = connect_from("127.0.7.200", WEB, timeout=3)
        t0 = time.monotonic()
        s.sendall(overlay_head(9000000, user))
        status = first_line(s)
        took = time.monotonic() - t0
        s.close()
        check("slow upload: %s is answered %d at once (%.0f ms)" % (what, want, took * 1000),
              status == want and took < 1.0, "status %d" % status)
    # A body of the right size that a user who may post sends too slowly is
    # cut when it falls behind the least rate.
    slow = connect_from("127.0.7.201", WEB, timeout=3)
    slow.sendall(overlay_head(100000, CONFIG) + b"\x00" * 10)
    t0 = time.monotonic()
    while time.monotonic() - t0 < 20 and not peer_closed(slow):
        time.sleep(0.5)
        try:
            slow.send(b"\x00")
        except OSError:
            break
    took = time.monotonic() - t0
    check("slow upload: a body at 2 bytes a second is cut after %.1f s" % took, peer_closed(slow) and took < 15)
    slow.close()
    check_served("slow upload, later")
    stop.set()
    t.join()
    with lock:
        rest = list(socks.values())
    print("slow upload: %d connections opened, %d answered and closed by the server" %
          (counts["opened"], counts["answered"]), flush=True)
    check("slow upload: the server answered the attacking posts", counts["answered"] >= counts["opened"] // 2,
          "%d of %d" % (counts["answered"], counts["opened"]))
    for s in rest:
        s.close()
    check_intact("slow upload")


def log_matches(app, mark, pattern):
    return re.findall(pattern, app.log_text(mark))


def scenario_spread(app):
    # One failure first: it closes the throttle's counting period of the
    # scenarios before, so the period counted below is this attack's.
    request("GET", "/WIFI.Password", {"Authorization": basic(("admin", "first"))}, source="127.0.11.3")
    time.sleep(0.2)
    mark = app.log_size()
    attackers = ["127.0.8.%d" % (1 + i) for i in range(200)] + ["127.0.9.%d" % (1 + i) for i in range(200)]
    # The made-up names come from addresses that take turns, so that no
    # address is held back for its own failures.
    made_up = ["127.1.%d.%d" % (i // 250, 1 + i % 250) for i in range(1500)]
    stop = threading.Event()
    lock = threading.Lock()
    state = {"next": 0, "made_up": 0, "answered": 0, "ok": 0, "right": None}

    def guess(source, user, password):
        status, _, _ = request("GET", "/WIFI.Password", {"Authorization": basic((user, password))},
                               source=source, timeout=5)
        with lock:
            state["answered"] += 1
            state["ok"] += status == 200
        return status

    def worker():
        while not stop.is_set():
            with lock:
                n = state["next"]
                state["next"] += 1
            # The right password comes late, from a host that already failed.
            password = ADMIN[1] if n == 1000 else "guess%d" % n
            status = guess(attackers[n % 400], "admin", password)
            if password == ADMIN[1]:
                state["right"] = status
            if (n + 1) % 20 == 0:
                for i in range(64):
                    with lock:
                        m = state["made_up"]
                        state["made_up"] += 1
                    guess(made_up[m % len(made_up)], "madeup%d-%d" % (n, i), "x")

    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    time.sleep(2.0)
    check_served("spread")
    status, _, _ = request("GET", "/WIFI.Password", {"Authorization": basic(ADMIN)}, source="127.0.0.201")
    check("spread: the administrator logs in from a known host during the attack", status == 200,
          "status %d" % status)
    time.sleep(max(0.0, started + 10.0 - time.monotonic()))
    stop.set()
    for t in threads:
        t.join(timeout=30)
    elapsed = time.monotonic() - started
    # The account is still held back, but a host that never failed gets its
    # attempt checked at the shared rate the throttle keeps for such hosts.
    got_in = False
    for tries in range(1, 11):
        status, _, _ = request("GET", "/WIFI.Password", {"Authorization": basic(ADMIN)}, source="127.0.11.1")
        if status == 200:
            got_in = True
            break
        time.sleep(0.3)
    check("spread: the administrator logs in from a new host after it (try %d)" % tries, got_in)
    # The throttle's summary of a period follows the first attempt after it.
    time.sleep(0.5)
    request("GET", "/WIFI.Password", {"Authorization": basic(("admin", "late"))}, source="127.0.11.2")
    periods = [(int(c), int(ms)) for c, ms in
               log_matches(app, mark, r"login_throttle: (\d+) failed log-ins checked and \d+ attempts "
                                      r"refused in (\d+) ms")]
    checked = sum(c for c, _ in periods)
    seconds = sum(ms for _, ms in periods) / 1000.0
    rate = checked / seconds if seconds else float("inf")
    print("spread: %d guesses answered in %.1f s; checked per period %s (%.1f a second)" %
          (state["answered"], elapsed, periods, rate), flush=True)
    check("spread: the right password among the guesses was refused", state["right"] == 401,
          "status %s" % state["right"])
    check("spread: no other guess accepted", state["ok"] == (state["right"] == 200), str(state["ok"]))
    check("spread: the throttle counted the checked guesses over %.1f s" % seconds, seconds >= 9)
    check("spread: %.1f guesses checked a second, from all addresses together" % rate, rate < 10)
    check_served("spread, after")
    check_intact("spread")


def scenario_rebinding():
    evil = {"Host": "evil.example", "Origin": "http://evil.example", "Authorization": basic(ADMIN)}
    status, _, _ = request("POST", "/controls", evil, "GuestPermission=5&Video%5B0%5D.BitRate=100000",
                           source="127.0.12.1")
    check("rebinding: a write from the rebound name is refused", status in (400, 403, 421), "status %d" % status)
    status, _, body = request("GET", "/WIFI.Password", {"Host": "evil.example:%d" % WEB,
                                                        "Authorization": basic(ADMIN)}, source="127.0.12.1")
    check("rebinding: a read from the rebound name is refused", status in (400, 403, 421), "status %d" % status)
    for host in ("localhost:%d" % WEB, "127.0.0.1", "LOCALHOST."):
        status, _, _ = request("GET", "/Video[0].BitRate", {"Host": host}, source="127.0.12.2")
        check("rebinding: the device's own name %s is answered" % host, status == 200, "status %d" % status)
    check_served("rebinding")
    check_intact("rebinding")


def scenario_redirect():
    auth = {"Authorization": basic(ADMIN)}
    for referer in ("http://evil.example/phish", "//evil.example/", "http://%s.evil.example/" % HOST):
        status, h, _ = request("GET", "/login.htm?a=verify", dict(auth, Referer=referer), source="127.0.13.1")
        location = h.get("location", "")
        check("redirect: log-in with Referer %s stays home" % referer,
              status == 303 and "evil" not in location, "status %d location %r" % (status, location))
    home = "http://%s/setup_video.htm" % HOST
    status, h, _ = request("GET", "/login.htm?a=verify", dict(auth, Referer=home), source="127.0.13.1")
    check("redirect: log-in goes back to this host's page", status == 303 and h.get("location") == home,
          "status %d location %r" % (status, h.get("location")))
    check_served("redirect")


def huge_png(side):
    row = b"\x00" + b"\xff\x20\x20\x80" * side
    raw = zlib.compress(row * side, 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def scenario_overlays(app):
    viewer = RtspViewer(RTSP, "streamA.h264", user=VIEWER[0], password=VIEWER[1], source="127.0.14.9")
    viewer.start()
    viewer.ready.wait(10)
    check("overlays: a viewer plays stream A", viewer.error is None and viewer.ready.is_set(), str(viewer.error))
    time.sleep(1.0)
    viewer.window()
    time.sleep(3.0)
    before = viewer.window()[0] / 3.0
    png = huge_png(4096)
    answers = []
    for layer in range(16):
        head = struct.pack("<IBBhh", len(png), layer, 8, 0, 0)  # channel 0
        status, _, body = request("POST", "/overlay", {"Authorization": basic(CONFIG),
                                                       "Content-Type": "application/octet-stream"},
                                  head + png, source="127.0.14.1", timeout=10)
        answers.append(status)
    check("overlays: 16 images of 4096 x 4096 (%d bytes each) refused when posted" % len(png),
          answers == [400] * 16, str(answers))
    # The reason names the picture as it is, not its padded line.
    check("overlays: the refusal says why, with the picture's size: %r" % body[:160],
          "larger than the 720x480 picture of channel 0" in body)
    # The display's channel (2) is held to its own picture the same way, and
    # every refusal says why.
    head = struct.pack("<IBBhh", len(png), 0x20, 8, 0, 0)
    status, _, body = request("POST", "/overlay", {"Authorization": basic(CONFIG),
                                                   "Content-Type": "application/octet-stream"},
                              head + png, source="127.0.14.1", timeout=10)
    check("overlays: a 4096 x 4096 image for the display refused when posted, with the reason",
          status == 400 and "4096x4096" in body and "picture of channel 2" in body,
          "status %d %r" % (status, body[:200]))
    viewer.window()
    time.sleep(3.0)
    pictures, gap, _ = viewer.window()
    rate = pictures / 3.0
    viewer.stop()
    check("overlays: stream A keeps its rate (%.1f pictures a second, %.1f before; longest gap %.0f ms)" %
          (rate, before, gap * 1000), before > 0 and rate >= 0.85 * before)
    check_served("overlays")
    check_intact("overlays")


def rss_mb(pid):
    """The resident memory of process pid in MB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_until(cond, secs):
    deadline = time.monotonic() + secs
    while not cond():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def scenario_hls_memory(app):
    pid = app.proc.pid
    # The playlist starts the segmenter and waits for its first segment.
    listed = wait_until(lambda: "streamA0.ts" in request("GET", "/streamA.m3u8", source=NORMAL,
                                                          timeout=20)[2], 30)
    status, _, segment = request("GET", "/streamA0.ts", source=NORMAL, timeout=10)
    check("hls memory: a segment is cut and served (%d bytes)" % len(segment),
          listed and status == 200 and len(segment) > 0, "status %d" % status)
    before, fds_before = rss_mb(pid), open_fds(pid)
    socks = []
    ask = b"GET /streamA0.ts HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n"
    for i in range(80 * 32):
        try:
            s = connect_from("127.0.15.%d" % (1 + i // 32), WEB, i % 32, rcvbuf=4096)
            s.sendall(ask)
            socks.append(s)
        except OSError:
            pass
    # Each answer has begun once its first bytes wait in the socket.
    pending = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + 15
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            poller.unregister(fd)
            pending.pop(fd, None)
    answered = len(socks) - len(pending)
    held = rss_mb(pid)
    for s in socks:
        s.close()
    closed = wait_until(lambda: open_fds(pid) <= fds_before + 16, 30)
    after = rss_mb(pid)
    print("hls memory: %d connections (%d answered) asked for a segment of %d bytes and read none: "
          "RSS %.0f MB before, %.0f MB while held (+%.0f), %.0f MB after they closed (+%.0f)" %
          (len(socks), answered, len(segment), before, held, held - before, after, after - before), flush=True)
    check("hls memory: %d connections made, %d answered" % (len(socks), answered),
          len(socks) == 2560 and answered >= 2400)
    check("hls memory: the server closed them", closed, "%d descriptors" % open_fds(pid))
    check("hls memory: RSS within 64 MB of before while held (+%.0f MB)" % (held - before), held - before < 64)
    check("hls memory: RSS within 64 MB of before after they closed (+%.0f MB)" % (after - before),
          after - before < 64)
    check_served("hls memory")


def scenario_slow_bodies():
    """80 addresses x 32 connections posting overlays at 2,200 bytes a
    second (just above the least rate), each back at once when the server
    cuts it, while a normal client asks for a setting on a new connection
    each time."""
    declared = 1 << 20
    # A payload-less command (hide layer 15) leads the body: the server
    # reads and drops the rest, held to the least rate.
    head = overlay_head(declared, CONFIG) + struct.pack("<IBBhh", 0, 0x0F, 0, 0, 0)
    keys = [("127.0.16.%d" % (1 + i // 32), i % 32) for i in range(80 * 32)]
    socks = {}  # fd -> (key, socket)
    poller = select.poll()
    counts = {"opened": 0, "cut": 0}
    stop = threading.Event()
    chunk = b"\x00" * 1100

    def open_one(key):
        try:
            s = connect_from(key[0], WEB, 1000 + key[1], timeout=3)
            s.sendall(head)
            s.setblocking(False)
        except OSError:
            return
        socks[s.fileno()] = (key, s)
        poller.register(s.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        counts["opened"] += 1

    def attack():
        for key in keys:
            if stop.is_set():
                return
            open_one(key)
        next_send = time.monotonic()
        while not stop.is_set():
            for fd, _ in poller.poll(50):
                key, s = socks.pop(fd)
                poller.unregister(fd)
                s.close()
                counts["cut"] += 1
                open_one(key)  # the attacker comes back at once
            if time.monotonic() >= next_send:
                next_send += 0.5
                for _, s in list(socks.values()):
                    try:
                        s.send(chunk)
                    except OSError:
                        pass
        for key, s in socks.values():
            s.close()

    t = threading.Thread(target=attack)
    t.start()
    wait_until(lambda: counts["opened"] >= len(keys), 20)
    # The cap is full: the server cuts attackers to let others in, and they
    # come back.
    wait_until(lambda: counts["cut"] >= 200, 15)
    times = []
    for _ in range(40):
        t0 = time.monotonic()
        status, _, body = request("GET", "/Video[0].BitRate", source=NORMAL, timeout=3)
        took = time.monotonic() - t0
        times.append(took if status == 200 and body == MARKER else float("inf"))
        time.sleep(0.05)
    stop.set()
    t.join()
    fast = sum(t < 0.1 for t in times)
    answered = sum(t != float("inf") for t in times)
    print("slow bodies: %d connections opened, %d cut by the server; the normal client: %d of %d answered, "
          "%d within 100 ms, median %.0f ms" % (counts["opened"], counts["cut"], answered, len(times), fast,
                                                statistics.median(times) * 1000), flush=True)
    check("slow bodies: %d of %d of a normal client's requests answered within 100 ms" % (fast, len(times)),
          fast >= 0.95 * len(times))
    check_intact("slow bodies")


def scenario_sessions():
    status, h, _ = request("GET", "/login.htm?a=cookie", {"Authorization": basic(ADMIN)}, source="127.0.17.1")
    cookie = h.get("set-cookie", "").split(";")[0]
    check("sessions: the administrator logs in with a cookie", status == 200 and cookie.startswith("Token="))
    logins = 0
    for i in range(20):
        status, _, _ = request("GET", "/login.htm?a=cookie", {"Authorization": basic(VIEWER)},
                               source="127.0.17.%d" % (10 + i))
        logins += status == 200
    check("sessions: the viewer logged in %d times from 20 hosts" % logins, logins == 20)
    status, _, _ = request("GET", "/WIFI.Password", {"Cookie": cookie}, source="127.0.17.1")
    check("sessions: the administrator is still logged in after them", status == 200, "status %d" % status)
    status, _, _ = request("POST", "/controls", {"Cookie": cookie, "Referer": "http://%s/setup_streama.htm" % HOST},
                           "Video%5B0%5D.BitRate=" + MARKER, source="127.0.17.1")
    check("sessions: and may still save", status == 303, "status %d" % status)


def raw_exchange(data, timeout=3.0):
    """Everything the server answers to data until it closes (or timeout
    seconds pass), and whether it closed."""
    s = connect_from("127.0.18.1", WEB)
    s.settimeout(timeout)
    got, closed = b"", False
    try:
        s.sendall(data)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            got += chunk
    except OSError:
        pass
    s.close()
    return got.decode("latin-1"), closed


def scenario_smuggling():
    auth = "Authorization: %s\r\n" % basic(ADMIN)
    form = "GuestPermission=5"
    smuggled = ("POST /controls HTTP/1.1\r\nHost: %s\r\n%sContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: %d\r\n\r\n%s" % (HOST, auth, len(form), form))
    post = "POST /controls HTTP/1.1\r\nHost: %s\r\n%sContent-Type: application/x-www-form-urlencoded\r\n" % (HOST, auth)
    cases = [
        ("two different Content-Length", post + "Content-Length: 0\r\nContent-Length: %d\r\n\r\n" % len(smuggled)
         + smuggled),
        ("Content-Length and chunked", post + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
         + smuggled),
        ("HTTP/1.1 without Host", "GET /Video[0].BitRate HTTP/1.1\r\n\r\n" + smuggled),
        ("two Host headers", "GET /Video[0].BitRate HTTP/1.1\r\nHost: %s\r\nHost: %s\r\n\r\n" % (HOST, HOST)
         + smuggled),
    ]
    for what, data in cases:
        got, closed = raw_exchange(data.encode())
        answers = re.findall(r"HTTP/1\.1 (\d{3})", got)
        check("smuggling: %s answered 400 and closed, nothing after it run" % what,
              answers == ["400"] and closed, "answers %s, closed %s: %r" % (answers, closed, got[:120]))
    check_intact("smuggling")


def setup():
    steps = [
        ("create_user_name=admin&create_user_perm=5&create_user_pass=s3cret", None),
        ("create_user_name=viewer&create_user_perm=1&create_user_pass=view", ADMIN),
        ("create_user_name=config&create_user_perm=4&create_user_pass=cfg", ADMIN),
        ("GuestPermission=1&Video%5B0%5D.BitRate=" + MARKER, ADMIN),
    ]
    for body, user in steps:
        headers = {"Authorization": basic(user)} if user else {}
        status, _, text = request("POST", "/controls", headers, body, source="127.0.0.201")
        if status not in (200, 303):
            sys.exit("FAIL: setting up with %s: %d %s" % (body, status, text[:200]))


def main():
    # Both ends of every connection count against this host's limits when
    # they are low; the scenario sizes follow what this process may open.
    room = raise_nofile(8192) - 200
    web_count = min(2000, room * 2 // 3)
    rtsp_count = min(1000, room - web_count)
    if harness.SANITIZED:
        # AddressSanitizer keeps freed memory in a quarantine of up to 256 MB
        # to catch later uses; that is the sanitizer's memory, not the
        # server's, and would hide what the memory check looks for.
        opts = os.environ.get("ASAN_OPTIONS", "")
        os.environ["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "quarantine_size_mb=16"

    app = Appliance(OFFSET)
    try:
        if not app.wait_log("httpd: started") or not app.wait_log("RTSP server created"):
            sys.exit("FAIL: r8126 did not start:\n" + app.log_text()[-3000:])
        setup()
        check_intact("start")
        check_served("start")
        for name, run in (("slowloris", scenario_slowloris),
                          ("silent", lambda: scenario_silent(web_count, rtsp_count)),
                          ("cross-site", scenario_cross_site),
                          ("replay", scenario_replay),
                          ("brute force", scenario_brute_force),
                          ("slow upload", scenario_slow_upload),
                          ("spread", lambda: scenario_spread(app)),
                          ("rebinding", scenario_rebinding),
                          ("redirect", scenario_redirect),
                          ("overlays", lambda: scenario_overlays(app)),
                          ("hls memory", lambda: scenario_hls_memory(app)),
                          ("slow bodies", scenario_slow_bodies),
                          ("sessions", scenario_sessions),
                          ("smuggling", scenario_smuggling)):
            print("== %s" % name, flush=True)
            run()
            check("%s: r8126 still runs" % name, app.proc.poll() is None)
        text = app.log_text()
        check("the failed log-ins are logged with the guessing address",
              "log-in failed for \"admin\" from 127.0.5.1" in text)
        failed_lines = text.count("log-in failed")
        check("the log-in failures took %d lines" % failed_lines, failed_lines < 100)
        check("the log stayed small (%d bytes)" % app.log_size(), app.log_size() < 2 * 1024 * 1024)
        check("no descriptor ran out", "Too many open files" not in text)
    finally:
        if app.proc.poll() is None:
            app.stop(check, checks.failures)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
