#!/usr/bin/env python3
"""Settings posted through the web interface reach the running encoders.

One ffmpeg client plays streamA.h264 over RTSP the whole time while a
recording runs.  Posted one after the other:
  - Video[0].BitRate 1000000: the rate of the frames that arrive in the
    second second after the post is within 15 % of 1 Mbit/s, and no extra
    keyframe comes for it;
  - Video[0].H264Profile 66: an SPS of Baseline profile comes in the same
    session within two seconds;
  - Video[0].Resolution 352x240: an SPS of 352 x 240 comes within two
    seconds and the session goes on at that size;
  - Video[0].FrameRate 15 and Video[0].GOPSize 15: half as many frames a
    second, a keyframe every 15;
  - Audio.BitRate 64000 (a second client on the AAC track): its rate drops
    to the new target;
  - Audio.SampleRate 44100: the recording goes on in a new file at 44.1 kHz.
The client's whole stream, and every file the recording wrote (a new one
where the SPS or the sound's rate changed), decode with ffmpeg -v error
printing nothing, and each file's sound lasts as long as its pictures.
"""
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from harness import check  # noqa: E402

FPS = 30000 / 1001


class Bits:
    """An SPS's bits, emulation prevention bytes taken out."""

    def __init__(self, nal):
        rbsp, zeros = bytearray(), 0
        for b in nal[1:]:
            if zeros >= 2 and b == 3:
                zeros = 0
                continue
            zeros = zeros + 1 if b == 0 else 0
            rbsp.append(b)
        self.data, self.pos = bytes(rbsp), 0

    def bit(self):
        if self.pos >= len(self.data) * 8:
            raise ValueError("SPS too short")
        b = self.data[self.pos // 8] >> (7 - self.pos % 8) & 1
        self.pos += 1
        return b

    def bits(self, n):
        v = 0
        for _ in range(n):
            v = v << 1 | self.bit()
        return v

    def ue(self):
        zeros = 0
        while self.bit() == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.bits(zeros)


def parse_sps(nal):
    """(profile_idc, level_idc, width, height) of an SPS NAL unit."""
    r = Bits(nal)
    profile = r.bits(8)
    r.bits(8)
    level = r.bits(8)
    r.ue()
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128):
        if r.ue() == 3:
            r.bit()
        r.ue(), r.ue(), r.bit()
        if r.bit():
            raise ValueError("scaling lists")
    r.ue()
    poc = r.ue()
    if poc == 0:
        r.ue()
    elif poc == 1:
        raise ValueError("poc type 1")
    r.ue(), r.bit()
    w_mbs, h_units = r.ue() + 1, r.ue() + 1
    frame_mbs_only = r.bit()
    if not frame_mbs_only:
        r.bit()
    r.bit()
    crop = [0, 0, 0, 0]
    if r.bit():
        crop = [r.ue() for _ in range(4)]
    mul = 2 - frame_mbs_only
    return profile, level, w_mbs * 16 - 2 * (crop[0] + crop[1]), mul * h_units * 16 - 2 * mul * (crop[2] + crop[3])


class Player:
    """ffmpeg playing one RTSP session, its elementary stream read as it
    arrives: every access unit with its arrival time, size, keyframe flag
    and the SPS in front of it."""

    def __init__(self, url, out_path, fmt="h264", extra=()):
        self.units = []  # (arrival, bytes, keyframe, sps or None)
        self.chunks = []  # (arrival, bytes) for streams read by size only
        self.fmt = fmt
        self.out = open(out_path, "wb")
        self.proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url]
            + list(extra) + ["-c", "copy", "-flush_packets", "1", "-f", fmt, "-"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.errors = b""
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.err_reader = threading.Thread(target=self.read_errors, daemon=True)
        self.err_reader.start()

    def read_errors(self):
        self.errors = self.proc.stderr.read()

    def read(self):
        buf = b""
        while True:
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                break
            now = time.monotonic()
            self.out.write(data)
            if self.fmt != "h264":
                self.chunks.append((now, len(data)))
                continue
            buf = self.split(buf + data, now)

    def split(self, buf, now):
        """Takes every whole NAL unit out of buf; returns the rest."""
        starts, i = [], buf.find(b"\x00\x00\x01")
        while i >= 0:
            starts.append(i)
            i = buf.find(b"\x00\x00\x01", i + 3)
        for a, b in zip(starts, starts[1:]):
            self.take(buf[a + 3:b].rstrip(b"\x00"), now)
        return buf[starts[-1]:] if starts else buf

    def take(self, nal, now):
        # One slice a picture: an access unit is its SPS and PPS, if any,
        # and the slice.
        if not nal:
            return
        t = nal[0] & 0x1F
        if t == 7:
            self.sps = nal
        elif t in (1, 5):
            sps = getattr(self, "sps", None)
            self.sps = None
            self.units.append((now, len(nal) + 4 + (len(sps) + 4 if sps else 0), t == 5, sps))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.reader.join(5)
        self.err_reader.join(5)
        self.out.close()

    def between(self, a, b):
        return [u for u in self.units if a < u[0] <= b]


def rate_of(units):
    """Bits a second over whole frames at the full frame rate."""
    return sum(u[1] for u in units) * 8 * FPS / len(units) if units else 0.0


def key_gaps(p, a, b):
    """The distances in frames between the keyframes that arrived in (a, b]."""
    idx = [i for i, u in enumerate(p.between(a, b)) if u[2]]
    return {y - x for x, y in zip(idx, idx[1:])}


def first_sps_after(p, t0, want, secs=2.0):
    for u in p.between(t0, t0 + secs):
        if u[3] is not None and want(parse_sps(u[3])):
            return u[0] - t0
    return None


def stream_info(path, which):
    """A stream's duration (s) and sample rate as ffprobe gives them."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", which, "-show_entries",
                        "stream=duration,sample_rate", "-of", "default=nw=1", path], capture_output=True, text=True)
    info = {}
    for line in r.stdout.split():
        k, _, v = line.partition("=")
        try:
            info[k] = float(v) if k == "duration" else int(v)
        except ValueError:
            pass
    return info


def main():
    h.require_tool("ffmpeg", "ffprobe")
    server = h.App("encset")
    tmp = server.tmp

    def post(**settings):
        server.post(settings)
        return time.monotonic()

    video = audio = None
    try:
        if not server.wait_log("RTSP server created") or not server.wait_log("httpd: started"):
            check("started", False)
            h.finish()
        # The drives are mounted by the storage poll, up to a second after
        # the web server starts; a recording asked for before that is
        # refused for want of a drive.
        check("drives mounted", server.wait_log("filesys_event: device=1 event=0", 30))
        post(**{"Recording.State": "start"})
        check("recording on both drives", server.wait_log("recording to /media/ext/", 20))
        video = Player(server.rtsp_url("streamA.h264"), os.path.join(tmp, "client.h264"))
        # Until the session runs (a loaded host may take a while to set up
        # the client and the encoder), then two seconds of it.
        deadline = time.monotonic() + 60
        while len(video.units) < 10 and time.monotonic() < deadline and video.proc.poll() is None:
            time.sleep(0.1)
        time.sleep(3)
        before = video.between(time.monotonic() - 2, time.monotonic())
        check("stream plays at the start", len(before) > 40, "%d frames in 2 s" % len(before))

        # Bit rate: the running encoder takes it, without an extra keyframe.
        t = post(**{"Video[0].BitRate": "1000000"})
        time.sleep(2.5)
        rate = rate_of(video.between(t + 1.0, t + 2.0))
        check("bit rate within 2 s", abs(rate - 1e6) <= 0.15e6, "%.0f bit/s (was %.0f)" % (rate, rate_of(before)))
        check("no extra keyframe for a bit rate", key_gaps(video, t - 1.5, t + 2.5) == {30},
              str(key_gaps(video, t - 1.5, t + 2.5)))

        # Profile: a Baseline SPS in this session.
        t = post(**{"Video[0].H264Profile": "66"})
        time.sleep(2.5)
        d = first_sps_after(video, t, lambda s: s[0] == 66)
        check("Baseline SPS within 2 s", d is not None, "after %s s" % d)

        # Resolution: a new SPS and pictures of the new size, session alive.
        t = post(**{"Video[0].Resolution": "352x240"})
        time.sleep(3)
        d = first_sps_after(video, t, lambda s: s[2:] == (352, 240))
        check("352x240 SPS within 2 s", d is not None, "after %s s" % d)
        after = video.between(t + 2, t + 3)
        check("frames go on after the size change", len(after) > 20, "%d frames in a second" % len(after))

        # Frame rate divisor and GOP.
        t = post(**{"Video[0].FrameRate": "15", "Video[0].GOPSize": "15"})
        time.sleep(3.5)
        window = video.between(t + 1.5, t + 3.5)
        check("half the frames a second", 24 <= len(window) <= 36, "%d frames in 2 s" % len(window))
        check("a keyframe every 15 frames", key_gaps(video, t + 1.0, t + 3.5) == {15},
              str(key_gaps(video, t + 1.0, t + 3.5)))

        # The AAC encoder's bit rate, on a client of the audio track.
        audio = Player(server.rtsp_url("streamA.h264_aac"), os.path.join(tmp, "client.aac"), fmt="adts", extra=["-map", "0:a"])
        time.sleep(3)
        now = time.monotonic()
        a_before = sum(c[1] for c in audio.chunks if now - 2 < c[0] <= now) * 8 / 2
        t = post(**{"Audio.BitRate": "64000"})
        time.sleep(3)
        a_after = sum(c[1] for c in audio.chunks if t + 1 < c[0] <= t + 3) * 8 / 2
        # ADTS headers add about 2.6 kbit/s to the AAC payload.
        check("AAC bit rate follows", a_after <= 64000 * 1.15 and a_after < a_before * 0.7,
              "%.0f bit/s, was %.0f" % (a_after, a_before))
        audio.stop()

        # A new sample rate: the recording goes on in a new file at that rate.
        post(**{"Audio.SampleRate": "44100"})
        check("the recording starts a file for the new sound",
              server.wait_log("the sound set-up changed: next file", 10))
        time.sleep(3)

        video.stop()
        check("client ran to the end without errors", video.errors.strip() == b"", video.errors[-500:])
        client = os.path.join(tmp, "client.h264")
        out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", client, "-f", "null", "-"],
                             capture_output=True, text=True)
        check("the client's stream decodes", out.stderr.strip() == "", out.stderr[:500])
        sizes = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "frame=width,height", "-of",
                                "csv=p=0", client], capture_output=True, text=True).stdout.split()
        check("the client saw both sizes", "720,480" in sizes and "352,240" in sizes, str(sorted(set(sizes))))
        post(**{"Recording.State": "stop"})
        check("recording closed", server.wait_log("safe to remove", 20))
        check("the encoder's stop line counts dropped frames", server.wait_log("frames dropped", 10))
        files = []
        for drive in ("sda1", "sdb1"):
            d = os.path.join(server.root, "dev", drive, "DCIM")
            files += [os.path.join(d, f) for f in sorted(os.listdir(d))] if os.path.isdir(d) else []
        check("recording files on both drives", len(files) >= 2, str(files))
        for f in files:
            out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", f, "-f", "null", "-"],
                                 capture_output=True, text=True)
            check("recording %s plays" % f[len(server.root):], out.stderr.strip() == "", out.stderr[:300])
        # Each file's sound is labelled with its own rate: it lasts as long as
        # its pictures (a 44.1 kHz sound labelled 48 kHz would be 8 % short).
        last = {}
        for f in files:
            v, a = stream_info(f, "v:0"), stream_info(f, "a:0")
            name = f[len(server.root):]
            last[os.path.dirname(f)] = (name, a.get("sample_rate"))
            check("%s: sound as long as the pictures" % name,
                  v.get("duration") and a.get("duration") and abs(v["duration"] - a["duration"]) < 0.4,
                  "video %s s, audio %s s at %s Hz" % (v.get("duration"), a.get("duration"), a.get("sample_rate")))
        check("the last file of each drive is at 44100 Hz", last and all(r == 44100 for _, r in last.values()),
              str(last))
    finally:
        for p in (video, audio):
            if p and p.proc.poll() is None:
                p.proc.kill()
    h.finish()


if __name__ == "__main__":
    main()
