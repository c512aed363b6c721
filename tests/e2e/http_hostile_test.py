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

At the end the process must stop cleanly on SIGTERM (so that a sanitizer
build reports anything it found) and its log must stay small.
"""
import base64
import hashlib
import http.client
import os
import statistics
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import Appliance, Checks, connect_from, peer_closed, raise_nofile  # noqa: E402

OFFSET = 21500  # every port below the ephemeral range
WEB = 80 + OFFSET
RTSP = 554 + OFFSET
HOST = "127.0.0.1:%d" % WEB
NORMAL = "127.0.0.200"  # the normal client's own address
ADMIN = ("admin", "s3cret")
VIEWER = ("viewer", "view")
MARKER = "3000000"  # Video[0].BitRate while nothing was taken over
checks = Checks("http_hostile")


def check(what, ok, detail=""):
    if checks.check(what, ok, detail):
        print("ok:", what, flush=True)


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


def setup():
    steps = [
        ("create_user_name=admin&create_user_perm=5&create_user_pass=s3cret", None),
        ("create_user_name=viewer&create_user_perm=1&create_user_pass=view", ADMIN),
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
                          ("brute force", scenario_brute_force)):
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
