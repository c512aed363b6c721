#!/usr/bin/env python3
"""RTSP sessions of a running r8126, played by real clients.

ffprobe describes and reads every fixed session (H.264, AAC, L16 and
MPEG-TS over RTP) over interleaved TCP and
over UDP and must find the codecs, picture size, sample rate and channels
the settings give; ffmpeg decodes the H.264+AAC session for a few seconds
without a single error line; the multicast sessions are announced.  Then
users are made through the web form: RTSP asks for credentials, a wrong
password gets 401, a changed password works at once (no restart), and a
custom session added through the settings is served after the server's
rebuild.  GStreamer's rtspsrc plays the H.264+AAC session when gst-launch
is installed.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import post_form  # noqa: E402
from rtsp_client import measure_latency, read_response  # noqa: E402
import harness as h  # noqa: E402
from harness import check  # noqa: E402

RTSP_PORT = HTTP = None  # of the instance under test, set by main


def probe(session, transport, auth=""):
    url = "rtsp://%s127.0.0.1:%d/%s" % (auth, RTSP_PORT, session)
    cmd = ["ffprobe", "-v", "error", "-rtsp_transport", transport, "-timeout", "15000000",
           "-show_entries", "stream=codec_name,width,height,sample_rate,channels", "-of", "json", url]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=40)
    except subprocess.TimeoutExpired:
        return None, "timeout"
    if r.returncode != 0:
        return None, r.stderr.strip()
    return json.loads(r.stdout).get("streams", []), r.stderr.strip()


def summary(streams):
    out = []
    for s in streams or []:
        if "width" in s:
            out.append("%s %dx%d" % (s["codec_name"], s["width"], s["height"]))
        else:
            out.append("%s %s %d" % (s["codec_name"], s.get("sample_rate"), s.get("channels", 0)))
    return sorted(out)


def post(data, user=None):
    post_form(HTTP, "/controls", data, user)


def rtsp_describe(session, user=None, password=None):
    """DESCRIBE with a plain socket (Digest when credentials are given).
    Returns (status, body)."""
    def exchange(extra):
        s = socket.create_connection(("127.0.0.1", RTSP_PORT), timeout=10)
        url = "rtsp://127.0.0.1:%d/%s" % (RTSP_PORT, session)
        s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n%s\r\n" % (url, extra)).encode())
        head, body = read_response(s)
        status = int(head.split(b" ")[1]) if head.startswith(b"RTSP/1.0") else 0
        return status, head.decode(errors="replace"), body.decode(errors="replace"), url
    status, head, body, url = exchange("")
    if status == 401 and user is not None:
        realm = re.search(r'realm="([^"]*)"', head).group(1)
        nonce = re.search(r'nonce="([^"]*)"', head).group(1)
        ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
        ha2 = hashlib.md5(("DESCRIBE:%s" % url).encode()).hexdigest()
        resp = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
        status, head, body, url = exchange(
            'Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"\r\n'
            % (user, realm, nonce, url, resp))
    return status, body


def main():
    global RTSP_PORT, HTTP
    h.require_tool("ffprobe", "ffmpeg", "gst-launch-1.0")
    server = h.App("rtsp")
    RTSP_PORT, HTTP = server.rtsp_port, server.http
    wait_log = server.wait_log
    if check("RTSP server", wait_log("RTSP server created on port %d" % RTSP_PORT)) and wait_log("httpd: started"):
        checks(server)
    h.finish()


def checks(server):
    wait_log = server.wait_log
    a = "aac 48000 1"  # the default settings record mono sound
    pcm = "pcm_s16be 48000 2"
    vid = "h264 720x480"
    expected = {
        "streamA.h264": [vid], "0": [vid], "1": [vid], "streamB.h264": [vid],
        "streamC.aac": [a], "streamC.pcm": [pcm],
        "streamA.h264_aac": sorted([vid, a]), "streamB.h264_aac": sorted([vid, a]),
        "streamA.h264_pcm": sorted([vid, pcm]), "streamB.h264_pcm": sorted([vid, pcm]),
        "streamA.ts": sorted([vid, a]), "streamB.ts": sorted([vid, a]),
        "vstreamA.ts": [vid], "vstreamB.ts": [vid],
    }
    jobs = [(name, t) for name in expected for t in ("tcp", "udp")]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda j: (j, probe(*j)), jobs))
    for (name, transport), (streams, err) in results:
        check("%s over %s" % (name, transport), summary(streams) == expected[name],
              "got %s %s" % (summary(streams), err))

    # A clean decode: ffmpeg prints nothing at error level.  Frames keep
    # their 90 kHz times on output, so capture jitter on a loaded host
    # is not rounded into equal times of a 1/30 s time base.
    url = "rtsp://127.0.0.1:%d/streamA.h264_aac" % RTSP_PORT
    r = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "5",
                        "-enc_time_base", "1:90000", "-f", "null", "-"], capture_output=True, text=True, timeout=60)
    check("ffmpeg decode over TCP", r.returncode == 0 and r.stderr.strip() == "", r.stderr[-2000:])
    r = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "udp", "-i", url, "-t", "5",
                        "-enc_time_base", "1:90000", "-f", "null", "-"], capture_output=True, text=True, timeout=60)
    check("ffmpeg decode over UDP", r.returncode == 0, r.stderr[-2000:])
    r = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url.replace("h264_aac", "ts"),
                        "-t", "5", "-enc_time_base", "1:90000", "-f", "null", "-"],
                       capture_output=True, text=True, timeout=60)
    check("ffmpeg decode of MPEG-TS over RTP", r.returncode == 0 and r.stderr.strip() == "", r.stderr[-2000:])

    # The multicast sessions are announced with their groups.
    for name in ("multicastA.h264", "multicastA.h264_aac", "multicastB.h264", "multicastB.h264_aac"):
        status, sdp = rtsp_describe(name)
        check("announced " + name, status == 200 and "a=source-filter" in sdp and "m=video" in sdp,
              "%d %s" % (status, sdp[:300]))
    status, sdp = rtsp_describe("multicastA.h264_aac")
    check("multicast audio track", "m=audio" in sdp and "mpeg4-generic" in sdp.lower(), sdp[:500])

    gst = shutil.which("gst-launch-1.0")
    if gst:
        # 60 H.264 access units through the depayloader, then EOS.
        r = subprocess.run(["timeout", "30", gst, "rtspsrc", "location=" + url, "protocols=tcp",
                            "name=src", "src.", "!", "rtph264depay", "!", "h264parse", "!",
                            "fakesink", "num-buffers=60", "src.", "!", "rtpmp4gdepay", "!", "fakesink"],
                           capture_output=True, text=True)
        # At the end gst-launch sets the pipeline to NULL: rtspsrc queues
        # PAUSE, then CLOSE, which flushes its own connection; when it
        # catches the PAUSE on its way out rtspsrc reports "Received
        # end-of-file" though the connection is fine.  Only that
        # client-side race is let pass, and only after EOS.
        out = r.stdout + r.stderr
        race = "gst_rtspsrc_pause" in out and "Could not send message. (Received end-of-file)" in out
        check("GStreamer rtspsrc", (r.returncode == 0 or race) and "Got EOS" in r.stdout, out[-1000:])

    # Capture to RTP: every picture's last packet leaves within a frame
    # period plus the encode time of its capture.  The numbers are
    # printed; the bound checked is loose, for a loaded test host.
    lat = sorted(measure_latency(RTSP_PORT, "streamA.h264"))
    check("latency measured", len(lat) > 30, str(len(lat)))
    if lat:
        print("capture to RTP: median %.1f ms, 90%% %.1f ms, max %.1f ms over %d pictures"
              % (lat[len(lat) // 2] * 1e3, lat[int(len(lat) * 0.9)] * 1e3, lat[-1] * 1e3, len(lat)))
        check("median latency under 200 ms", lat[len(lat) // 2] < 0.2, "%.3f" % lat[len(lat) // 2])

    # Users from the settings: made through the web form.
    post({"create_user_name": "admin", "create_user_perm": "5", "create_user_pass": "s3cret"})
    post({"create_user_name": "viewer", "create_user_perm": "1", "create_user_pass": "view"}, "admin:s3cret")
    wait_log("rtp reload users", 10)
    status, _ = rtsp_describe("streamA.h264")
    check("no credentials: 401", status == 401, str(status))
    status, _ = rtsp_describe("streamA.h264", "viewer", "wrong")
    check("wrong password: 401", status == 401, str(status))
    streams, err = probe("streamA.h264", "tcp", "viewer:view@")
    check("viewer plays", summary(streams) == [vid], err)

    # A new password takes effect without a restart.
    size = server.log_size()
    post({"User[1].Password": "fresh"}, "admin:s3cret")
    check("reload after a password change", wait_log("rtp reload users", 10, size))
    status, _ = rtsp_describe("streamA.h264", "viewer", "view")
    check("old password refused", status == 401, str(status))
    status, _ = rtsp_describe("streamA.h264", "viewer", "fresh")
    check("new password accepted", status == 200, str(status))

    # A custom session through the settings: the server is rebuilt.
    size = server.log_size()
    post({"RTSP_CustomStreamName": "mycam", "RTSP_CustomStreamMode": "2"}, "admin:s3cret")
    check("rtp restart", wait_log("rtp restart", 10, size))
    check("rebuilt", wait_log("RTSP server created on port", 10, size))
    status, sdp = rtsp_describe("mycam", "admin", "s3cret")
    check("custom session", status == 200 and "H264" in sdp, "%d %s" % (status, sdp[:300]))
    status, _ = rtsp_describe("streamA.h264", "viewer", "fresh")
    check("users after the rebuild", status == 200, str(status))

    # "Load the defaults" removes every user: the server asks guests for
    # nothing at once, and the old administrator's password opens nothing
    # once a new user exists.
    size = server.log_size()
    status, _ = server.request("POST", "/load_default_params", {},
                               {"Authorization": "Basic " + base64.b64encode(b"admin:s3cret").decode()})
    check("defaults loaded", status == 303, str(status))
    check("the server follows the defaults", wait_log(re.compile("rtp reload users|rtp restart"), 10, size))
    wait_log("RTSP server created on port", 10, size)
    status, _ = rtsp_describe("streamA.h264")
    check("guests play after the defaults", status == 200, str(status))
    post({"create_user_name": "boss", "create_user_perm": "5", "create_user_pass": "new"})
    check("reload for the new user", wait_log("rtp reload users", 10, size))
    status, _ = rtsp_describe("streamA.h264", "admin", "s3cret")
    check("the old password is refused", status == 401, str(status))
    status, _ = rtsp_describe("streamA.h264", "boss", "new")
    check("the new user plays", status == 200, str(status))


if __name__ == "__main__":
    main()
