#!/usr/bin/env python3
"""Live RTSP streams of a running r8126 as a receiver sees them over time.

A client plays streamA.ts for 60 s and hands the transport stream it got
to the tests' strict TS checker (tests/ts_check): no packet, continuity,
table or PES fault, every video PES exactly 100 ms (9000 ticks) after the
PCR sent in front of it, as in recorded files, and the audio PES after
their PCR too (all but the few that the sound thread delivers late on a
loaded host).  At the same time a client plays the L16 track of
streamA.h264_pcm: each packet's RTP timestamp is the previous one plus the
samples the previous packet carried, and the samples received cover the
time played (no gap).

Meanwhile clients join running streams: each session is opened while
another client plays it (and while streamA.h264 plays throughout, so every
streamA session also joins through a session of its own).  ffmpeg decodes
each joined session without an error line, and a joiner's first video
packet is where a decoder can start: the SPS of a keyframe, or for MPEG-TS
the program tables in front of one.  A session opened again right after
the last one closed starts with a picture no older than the last one the
closed session sent, not with an old keyframe.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtsp_client import RtspPlayer, h264_nal_types, sender_report  # noqa: E402
import harness as h  # noqa: E402
from harness import check  # noqa: E402

BUILD = h.BINARY_DIR
RTSP_PORT = None  # of the instance under test, set by main
TS_SECONDS = 60
JOIN_SESSIONS = ["streamA.h264", "streamA.h264_aac", "streamA.ts", "vstreamA.ts", "streamB.h264",
                 "streamB.h264_pcm", "streamB.ts", "1"]
VIDEO_PID, AUDIO_PID = 0x1011, 0x1100


def capture_ts(session, seconds, path, result):
    """Plays a TS session and writes the MP2T payloads of its RTP packets."""
    try:
        player = RtspPlayer(RTSP_PORT, session)
        player.play()
        with open(path, "wb") as out:
            for ch, pkt, _ in player.packets(seconds):
                if ch == 0 and len(pkt) > 12:
                    cc = pkt[0] & 0x0F
                    out.write(pkt[12 + 4 * cc:])
        player.close()
        result["ok"] = True
    except (OSError, ConnectionError) as e:
        result["error"] = str(e)


def check_pcm(session, seconds, result):
    """Plays a session's L16 track (channel 2) and checks the timestamps."""
    try:
        player = RtspPlayer(RTSP_PORT, session)
        player.play()
        prev = None
        bad, packets, samples, first, last = [], 0, 0, None, None
        for ch, pkt, arrival in player.packets(seconds):
            if ch != 2 or len(pkt) <= 12:
                continue
            ts = int.from_bytes(pkt[4:8], "big")
            n = (len(pkt) - 12) // 4
            if prev is not None and (ts - prev[0]) % 2 ** 32 != prev[1]:
                bad.append((packets, (ts - prev[0]) % 2 ** 32, prev[1]))
            prev = (ts, n)
            packets += 1
            samples += n
            first = first or arrival
            last = arrival
        player.close()
        result.update(bad=bad, packets=packets, samples=samples, seconds=(last or 0) - (first or 0))
    except (OSError, ConnectionError) as e:
        result["error"] = str(e)


def play_for(session, seconds, result):
    """A client playing a session: the RTP timestamp and arrival of each
    video packet ending a picture, the latest video sender report, the
    first video packet."""
    try:
        player = RtspPlayer(RTSP_PORT, session)
        player.play()
        result.update(ends=[], sr=None, first=None)
        for ch, pkt, arrival in player.packets(seconds):
            if ch == 0 and len(pkt) > 12:
                if result["first"] is None:
                    result["first"] = pkt
                if pkt[1] & 0x80 or session.endswith(".ts"):
                    result["ends"].append((arrival, int.from_bytes(pkt[4:8], "big")))
            elif ch == 1:
                result["sr"] = sender_report(pkt) or result["sr"]
        player.close()
    except (OSError, ConnectionError) as e:
        result["error"] = str(e)


def capture_time(sr, rtp_ts):
    d = (rtp_ts - sr[1] + 2 ** 31) % 2 ** 32 - 2 ** 31
    return sr[0] + d / 90000.0


def starts_decodable(session, pkt):
    payload = pkt[12 + 4 * (pkt[0] & 0x0F):]
    if session.endswith(".ts"):
        return payload[:3] == b"\x47\x40\x00"  # the PAT
    return h264_nal_types(payload)[:1] == [7]


def check_joiners():
    background = {}
    bg = threading.Thread(target=play_for, args=("streamA.h264", len(JOIN_SESSIONS) * 6 + 10, background))
    bg.start()
    time.sleep(1)
    for session in JOIN_SESSIONS:
        host = {}
        host_thread = threading.Thread(target=play_for, args=(session, 5, host))
        host_thread.start()
        time.sleep(1.5)
        r = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i",
                            "rtsp://127.0.0.1:%d/%s" % (RTSP_PORT, session), "-t", "2", "-f", "null", "-"],
                           capture_output=True, text=True, timeout=60)
        check("ffmpeg joins %s without errors" % session, r.returncode == 0 and r.stderr.strip() == "",
              r.stderr[-1500:])
        joiner = {}
        play_for(session, 1.5, joiner)
        check("a joiner of %s starts where a decoder can" % session,
              joiner.get("first") is not None and starts_decodable(session, joiner["first"]),
              (joiner.get("first") or b"")[:20].hex())
        host_thread.join(30)
        check("the first client of %s started where a decoder can" % session,
              host.get("first") is not None and starts_decodable(session, host["first"]),
              (host.get("first") or b"")[:20].hex())

    # Opened again right after it closed: no older picture than the last
    # one the closed session sent (both placed on the wall clock by their
    # sender reports).
    before, after = {}, {}
    play_for("streamA.h264_aac", 3, before)
    play_for("streamA.h264_aac", 3, after)
    if before.get("sr") and after.get("sr") and before.get("ends") and after.get("ends"):
        last = capture_time(before["sr"], before["ends"][-1][1])
        first = capture_time(after["sr"], after["ends"][0][1])
        # The same picture may come again when the encoder (slowed by a busy
        # host) made no newer one before the new session started: that is
        # the newest there is, not an old one.  An older picture is at least
        # a frame period (33 ms) earlier; the millisecond allows for the two
        # sessions' sender reports placing one picture a hair apart.
        check("a restarted session starts no earlier than the last picture of the closed one",
              first > last - 0.001, "first %.3f s after the last" % (first - last))
    else:
        check("restarted session played", False, "%s %s" % (before.get("error"), after.get("error")))
    bg.join(60)
    check("streamA.h264 played throughout", "error" not in background and len(background.get("ends", [])) > 100,
          str(background.get("error")))


def ts_report(path):
    # The capture ends in the middle of some frame: keep what comes before
    # the last tables, which the muxer writes at a frame's start.
    with open(path, "rb") as f:
        data = f.read()
    data = data[:len(data) - len(data) % 188]
    last = max((at for at in range(0, len(data), 188)
                if data[at] == 0x47 and data[at + 1] & 0x1F == 0 and data[at + 2] == 0), default=len(data))
    with open(path, "wb") as f:
        f.write(data[:last])
    r = subprocess.run([os.path.join(BUILD, "tests", "ts_check"), path], capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0:
        return None, r.stderr
    return json.loads(r.stdout), ""


def main():
    global RTSP_PORT
    h.require_tool("ffmpeg")
    server = h.App("live")
    RTSP_PORT = server.rtsp_port
    if check("RTSP server", server.wait_log("RTSP server created on port %d" % RTSP_PORT)):
        checks(server)
    h.finish()


def checks(server):
    ts_path = os.path.join(server.tmp, "streamA.ts")
    ts_result = {}
    ts_thread = threading.Thread(target=capture_ts, args=("streamA.ts", TS_SECONDS, ts_path, ts_result))
    ts_thread.start()
    pcm_result = {}
    pcm_thread = threading.Thread(target=check_pcm, args=("streamA.h264_pcm", 20, pcm_result))
    pcm_thread.start()
    check_joiners()
    pcm_thread.join(60)
    check("L16 played", "error" not in pcm_result and pcm_result.get("packets", 0) > 100, str(pcm_result)[:300])
    if pcm_result.get("packets"):
        # A step past the samples sent is sound that never reached the
        # sink: on a loaded host the sound thread may be late enough for
        # the capture buffer to overrun, or the RTSP thread late enough for
        # the sound queue to pass over blocks it had not read; the
        # appliance logs both.  Such a gap keeps the timestamps on the
        # capture clock, as it must; it is accepted once for each one
        # logged, and counted as time covered.  A step short of the
        # samples sent is always wrong.
        log = server.log()
        overruns = log.count("overrun!!!") + len(re.findall(r"PCM_STREAM: seq \d+ was lost", log))
        bad = pcm_result["bad"]
        lost = [b for b in bad if b[1] > b[2] and b[1] < 2 ** 31]
        faults = [b for b in bad if b not in lost] + (lost if len(lost) > overruns else [])
        check("L16 timestamps step by the samples sent", not faults,
              "%s (%d overruns and lost blocks logged)" % (faults[:5], overruns))
        played = (pcm_result["samples"] + sum(b[1] - b[2] for b in lost)) / 48000.0
        check("L16 without gaps", abs(played - pcm_result["seconds"]) < 0.2,
              "%.2f s of samples and lost sound in %.2f s" % (played, pcm_result["seconds"]))
        print("L16: %d packets, %.2f s of samples in %.2f s" % (pcm_result["packets"], played,
                                                                  pcm_result["seconds"]))
    ts_thread.join(TS_SECONDS + 30)
    check("streamA.ts played", ts_result.get("ok"), ts_result.get("error", "no result"))

    report, err = ts_report(ts_path)
    check("TS checker ran", report is not None, err)
    if report:
        check("TS without faults", report["error_count"] == 0, "; ".join(report["errors"][:10]))
        video = report["pids"].get(str(VIDEO_PID), {})
        audio = report["pids"].get(str(AUDIO_PID), {})
        frames = video.get("pes", 0)
        # Most of the pictures (a loaded host drops some at capture).
        check("video frames over %d s" % TS_SECONDS, frames >= TS_SECONDS * 30000 / 1001 * 0.5, str(frames))
        check("PCR before every video PTS by 9000 ticks",
              video.get("lead_count", 0) >= frames - 1 and video.get("lead_min") == 9000
              and video.get("lead_max") == 9000, json.dumps(video))
        # Audio is interleaved as the sound thread delivers it; on a
        # loaded host some frames come later than the 100 ms delay.
        check("PCR before the audio PTS", audio.get("lead_count", 0) > 0
              and audio.get("behind", 0) <= audio["lead_count"] // 10, json.dumps(audio))
        print("streamA.ts over %d s: %d packets, %d PCRs, video %s, audio %s"
              % (TS_SECONDS, report["packets"], report["pcr_count"], json.dumps(video), json.dumps(audio)))


if __name__ == "__main__":
    main()
