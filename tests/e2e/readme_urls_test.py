#!/usr/bin/env python3
"""The README's "Open this, play these" table, played as written.

Every address the table lists is played in every player its row names,
with the options the row gives: HOST is this host, every port is shifted by
the instance's offset, NAME and PASSWORD are a user's.  The rows for guests
are played out of the box, the rows "as a user" once users exist and guests
may not view.  A player plays when it shows pictures (and, for a row "with
sound", plays sound).  The table is read from README.md, so that the two
cannot drift apart, and so is the command that fetches the multicast SDP.
The RTMP address the Stream A page gives plays in VLC too.

The multicast rows need a group route on the loopback: as root the script
runs itself again in a network namespace of its own; otherwise those rows
are left out (and the run ends as skipped).
"""
import base64
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

README = os.path.join(h.SOURCE_DIR, "README.md")
GROUP = "239.1.2.3"
NAME, PASSWORD = "viewer", "look4it"
PLAYERS = ("ffmpeg", "GStreamer", "mpv", "VLC")


def table():
    """The rows of the table: (what, address, [(player, [options])])."""
    text = open(README, encoding="utf-8").read()
    at = text.index("### Open this, play these")
    rows = []
    for line in text[at:].splitlines()[1:]:
        if line.startswith("#"):
            break
        if not line.startswith("| ") or line.startswith("| to play") or line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        what, address, plays = cells[0], cells[1].strip("`"), cells[2]
        players = []
        for item in plays.split(", "):
            m = re.match(r"(\S+)(?: `([^`]*)`)?$", item)
            if m and m.group(1) in PLAYERS:
                players.append((m.group(1), (m.group(2) or "").split()))
            elif item != "a web browser":
                h.check("README: a player the test knows in %r" % what, False, item)
        rows.append((what, address, players))
    return rows


def sdp_command():
    """The README's command that writes multicastA.sdp."""
    text = open(README, encoding="utf-8").read()
    m = re.search(r"^ +(exec 3<>/dev/tcp/HOST/554;.*> multicastA\.sdp)$", text, re.M)
    return m.group(1) if m else None


def as_written(address, app):
    """The address for this instance: this host, its ports (an address
    without HOST is taken as it is)."""
    address = re.sub(r"HOST([:/])(\d+)", lambda m: "127.0.0.1%s%d" % (m.group(1), int(m.group(2)) + app.offset),
                     address)
    return address.replace("HOST", "127.0.0.1").replace("NAME", NAME).replace("PASSWORD", PASSWORD)


def play(player, options, url, sound, home):
    """(plays, detail) for one player on one address."""
    # HLS starts a few segments late in GStreamer, and its RTMP source fills
    # a buffer first, slowly on a busy machine.
    slow = url.endswith(".m3u8") or url.startswith("rtmp:")
    if player == "ffmpeg":
        # A multicast player joins a running stream: its pictures begin at
        # the next keyframe (a second away at most), or at the one after
        # when a datagram of it is lost to a busy machine, so it plays for
        # longer.
        seconds = "4" if url.endswith(".sdp") or "udp_multicast" in options else "2"
        cmd = ["ffmpeg", "-nostdin", "-hide_banner"] + options + ["-i", url, "-t", seconds, "-progress", "pipe:1",
                                                                  "-f", "null", "-"]
        limit = 40
    elif player == "GStreamer":
        uri = url if "://" in url else "file://" + url
        # Not synchronised to the clock: on a busy machine a late picture
        # would be dropped by quality-of-service, which is no fault of the
        # stream.
        # playbin buffers 2 MB of a stream it takes for a download before it
        # plays (RTMP: tens of seconds of a quiet picture); half a second's
        # worth is the same test of the stream.
        buffering = ["buffer-size=65536", "buffer-duration=500000000"] if url.startswith("rtmp:") else []
        cmd = ["gst-launch-1.0", "-v", "playbin", "uri=" + uri, "video-sink=fakesink name=vs silent=false sync=false",
               "audio-sink=fakesink name=as silent=false sync=false"] + buffering
        limit = 18 if slow else 12  # it plays until stopped, after buffering 2 s
    elif player == "mpv":
        cmd = ["mpv", "--no-config", "--vo=null", "--ao=null", "--length=2"] + options + [url]
        limit = 40
    else:
        # VLC refuses to run as root; it stays on a stream without time stamps
        # (MJPEG) past its run time, so it too is stopped by the limit.
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        cmd = user + ["cvlc", "-I", "dummy", "-A", "dummy", "-V", "dummy", "--run-time=3", "--play-and-exit",
                      "-vv"] + options + [url]
        limit = 20 if slow else 12
    try:
        r = subprocess.run(["timeout", str(limit)] + cmd, capture_output=True, text=True, errors="replace",
                           env=dict(os.environ, HOME=os.path.join(home, player)))
    except OSError as e:
        return False, str(e)
    out = r.stdout + r.stderr
    if player == "ffmpeg":
        frames = [int(n) for n in re.findall(r"^frame=(\d+)", out, re.M)]
        pictures = frames[-1] if frames else 0
        heard = re.search(r"Stream #\S+: Audio", out) is not None
        ok = r.returncode == 0 and pictures >= 10
    elif player == "GStreamer":
        pictures, heard = out.count("vs:sink) ("), out.count("as:sink) (") >= 10
        ok = pictures >= 10
    elif player == "mpv":
        pictures, heard = "VO: [null]" in out, "AO: [null]" in out
        ok = r.returncode == 0 and pictures
    else:
        pictures, heard = "VoutDisplayEvent 'resize'" in out, "using audio decoder module" in out
        ok = pictures
    ok = ok and (heard or not sound)
    return ok, "pictures %s, sound %s, status %d: %s" % (pictures, heard, r.returncode, out[-400:].replace("\n", " | "))


def play_rows(jobs_of, home):
    """Plays every (app, row) in jobs_of at once (ten players at a time)."""
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
        for app, (what, address, players) in jobs_of:
            url = as_written(address, app)
            if address == "multicastA.sdp":
                url = os.path.join(home, "multicastA.sdp")
            if not players:  # the web interface
                jobs.append((what, "a web browser", pool.submit(web_page, url)))
            for player, options in players:
                jobs.append((what, player, pool.submit(play, player, options, url, "with sound" in what, home)))
        for what, player, job in jobs:
            ok, detail = job.result()
            h.check("README: %s plays in %s" % (what, player), ok, detail)


def web_page(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        page = r.read().decode(errors="replace")
    return r.status == 200 and "<html" in page.lower(), page[:200]


def run(multicast):
    rows = table()
    h.check("README: the table has the rows of every protocol", len(rows) >= 12 and
            {"rtsp", "rtmp", "http"} <= {a.split(":")[0] for _, a, _ in rows}, rows)
    if not multicast:
        rows = [r for r in rows if "multicast" not in r[1]]
    home = os.path.join(h.tmp_dir(), "home")
    for player in PLAYERS:  # each its own HOME; VLC's its user may write
        os.makedirs(os.path.join(home, player), exist_ok=True)
        os.chmod(os.path.join(home, player), 0o777)
    # Two instances at once: one out of the box for the rows of guests, one
    # with users and guests who may not view for the rows "as a user".
    app, users = h.App("readme-guests"), h.App("readme-users")
    for a in (app, users):
        h.check(a.name + " started", a.wait_log("httpd: started") and a.wait_log("RTSP server created on port") and
                a.wait_log("RTMP server listening"))
    referer = {"Referer": users.http + "/"}
    admin = dict(referer, Authorization="Basic " + base64.b64encode(b"admin:s3cret").decode())
    for fields, headers in (({"create_user_name": "admin", "create_user_perm": "5", "create_user_pass": "s3cret"},
                             referer),
                            ({"create_user_name": NAME, "create_user_perm": "1", "create_user_pass": PASSWORD}, admin),
                            ({"GuestPermission": "0"}, admin)):
        status, _ = users.request("POST", "/controls", fields, headers)
        h.check("users: %s" % sorted(fields), status == 303, status)
    status, _ = users.get("/streamA.ts", timeout=5)
    h.check("a guest may not view there", status == 401, status)
    if multicast:
        status, _ = app.request("POST", "/controls", {"UDP[0].Addr": GROUP, "UDP[0].Port": "5000",
                                                      "UDP[0].StreamMode": "3", "UDP[0].State": "start"},
                                {"Referer": app.http + "/"})
        h.check("the Stream A sender sends multicast", status == 303, status)
        h.check("multicast status", h.wait(lambda: "Streaming Multicast" in app.value("UDP[0].Status"), 20),
                app.value("UDP[0].Status"))
        command = sdp_command()
        h.check("README: the command that fetches the SDP", command is not None)
        if command:
            subprocess.run(["bash", "-c", as_written(command, app)], cwd=home, timeout=30)
            sdp = open(os.path.join(home, "multicastA.sdp"), errors="replace").read()
            h.check("README: the command fetches the SDP", sdp.startswith("v=0") and GROUP in sdp, sdp[:300])
    # The stream page gives the RTMP address in the same form.
    status, page = app.get("/rtmp_streama.htm")
    m = re.search(r'href="(rtmp://[^"]+)"', page.decode(errors="replace"))
    h.check("the Stream A page gives its RTMP address", status == 200 and m is not None and
            m.group(1).endswith("/live/streamA"), m.group(1) if m else page[-500:])
    page_rows = [(app, ("the Stream A page's RTMP address, with sound", m.group(1), [("VLC", [])]))] if m else []
    jobs = [(users if "as a user" in r[0] else app, r) for r in rows] + page_rows
    # The SDP's player on its own, after the others: a receiver of the
    # group that leaves says goodbye (RTCP BYE) to the whole group, and
    # ffmpeg ends its input on any goodbye it hears.
    play_rows([j for j in jobs if j[1][1] != "multicastA.sdp"], home)
    play_rows([j for j in jobs if j[1][1] == "multicastA.sdp"], home)
    app.stop()
    users.stop()


def main():
    h.require_binary()
    h.require_tool("ffmpeg", "gst-launch-1.0", "mpv", "cvlc")
    if "--in-namespace" in sys.argv:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
        # With the source named: an SDP's source filter names this host, and
        # a group route without it sends from 0.0.0.0.
        subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"], check=True)
        run(True)
        h.finish("readme_urls_test (in a network namespace)")
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace"],
                           timeout=600)
        sys.exit(r.returncode)
    h.skip_part("multicast rows: a network namespace needs root")
    run(False)
    h.finish("readme_urls_test")


if __name__ == "__main__":
    main()
