"""What every end-to-end script needs: ports no other test is using, the
binary started on a private root, its log read with deadlines, and checks
reported the same way everywhere.  Standard library only; scripts stay
runnable as `python3 tests/e2e/NAME_test.py` (R8126_BIN names the binary,
build/r8126 by default).

    import harness as h
    h.require_tool("ffmpeg")                  # skips (exit 77) when missing
    app = h.App("a", extra_args=["--foo"], set_opts={"keypad": 1})
    app.http, app.rtsp_url("streamA.h264"), app.rtmp_url("streamA")
    app.http_port, app.rtsp_port, app.rtmp_port, app.offset, app.root
    at = app.mark()                           # the log's length now
    h.check("started", app.wait_log("httpd: started", 30, after=at))
    app.log(after=at)                         # log text since the mark
    status, body = app.get("/Video[0].BitRate"); app.post({"Name": "v"})
    app.value("Video[0].BitRate")             # a setting's text, stripped
    again = h.App("b", root=app.root)         # a new start on the same root
    app.stop()                                # SIGTERM, checks exit status 0
    app.kill()                                # SIGKILL, no check
    h.wait(lambda: cond(), 10)                # polls until true or 10 s pass
    ok, seconds, said = h.plays(path)         # a recording decodes whole, H.264
    port = h.claim_port()                     # a single port, e.g. a receiver
    first = h.claim_port(count=2, align=2)    # an even/odd pair
    offset = h.claim_offset()                 # board ports for another tool
    h.skip_part("VLC: not root")              # ends as skipped if all passed
    h.finish()                                # exit 1 if any check failed

Ports.  Every port a test uses lies in 15000-30999, below the kernel's
ephemeral range, and is handed out here.  A port is held through a lock
(flock) on /tmp/r8126-ports/PORT that stays with this process until it
ends, so tests of several checkouts and builds running at once never get
the same port, and a killed test frees its ports.  A port is handed out
only if it also binds (TCP and UDP), so a port some other program holds is
skipped.  An instance with offset N uses N plus every port of BOARD_PORTS;
claim_offset() holds all of them.

The binary started by App dies with this process (parent-death signal), so
a test killed by a time-out leaves nothing running on its ports.  Start
apps from the main thread: the signal follows the thread that started it.
"""
import atexit
import ctypes
import errno
import fcntl
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("R8126_BIN", os.path.join(HERE, "../../build/r8126"))
SOURCE_DIR = os.environ.get("R8126_SOURCE_DIR", os.path.join(HERE, "../.."))
BINARY_DIR = os.environ.get("R8126_BINARY_DIR", os.path.dirname(os.path.abspath(BIN)))
SANITIZED = os.environ.get("R8126_SANITIZED") == "1"
SKIP = 77

# The board's ports an instance binds with its offset added: web, RTSP, the
# multicast/UDP stream defaults, RTMP, the RTSP port tests often set
# instead of 554, and the DVR command service with its client port pairs.
BOARD_PORTS = (80, 554, 1234, 1235, 1236, 1237, 1238, 1935, 8554) + tuple(range(12200, 12218))
PORT_LO, PORT_HI = 15000, 30999
LOCK_DIR = os.environ.get("R8126_PORT_LOCKS", "/tmp/r8126-ports")

_held = {}  # port -> open lock file
failures = []
skipped_parts = []
_apps = []
_tmp = None


# ---- ports ---------------------------------------------------------------------

def _bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            if kind == socket.SOCK_STREAM:
                # A port left in TIME_WAIT by the last test is free to listen on.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def _lock(port):
    """Takes the lock of one port; False when another holder has it."""
    if port in _held:
        return False
    os.makedirs(LOCK_DIR, exist_ok=True)
    try:
        os.chmod(LOCK_DIR, 0o1777)  # several users may run tests here
    except OSError:
        pass
    fd = os.open(os.path.join(LOCK_DIR, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return False
        raise
    _held[port] = fd
    return True


def release(ports):
    """Gives ports back before the process ends (rarely needed)."""
    for p in ports:
        fd = _held.pop(p, None)
        if fd is not None:
            os.close(fd)


def _claim_set(ports):
    """Holds every port of the list, or none of them."""
    got = []
    for p in ports:
        if not (PORT_LO <= p <= PORT_HI) or not _lock(p):
            break
        got.append(p)
        if not _bindable(p):
            break
    else:
        return True
    release(got)
    return False


def _claim(candidates, ports_of, what):
    candidates = list(candidates)
    # Start anywhere, so that tests starting together rarely try the same
    # ports first; go round once.
    start = random.randrange(len(candidates))
    for c in candidates[start:] + candidates[:start]:
        if _claim_set(ports_of(c)):
            return c
    raise RuntimeError("no free %s in %d-%d (locks in %s)" % (what, PORT_LO, PORT_HI, LOCK_DIR))


def claim_offset():
    """A port offset whose board ports (BOARD_PORTS plus it) are all held by
    this process."""
    lo = PORT_LO - min(BOARD_PORTS)
    hi = PORT_HI - max(BOARD_PORTS)
    return _claim(range(lo, hi + 1), lambda n: [n + p for p in BOARD_PORTS], "port offset")


def claim_port(count=1, align=1):
    """The first of `count` consecutive ports, held by this process; the
    first is a multiple of `align` (2 for an RTP/RTCP pair)."""
    first = (PORT_LO + align - 1) // align * align
    return _claim(range(first, PORT_HI - count + 2, align), lambda p: list(range(p, p + count)), "port")


# ---- checks ----------------------------------------------------------------------

def check(what, ok, detail=""):
    """Reports one check; a failed one is remembered for finish()."""
    ok = bool(ok)
    if ok:
        print("ok: %s %s" % (what, str(detail)[:300]), flush=True)
    else:
        failures.append("%s %s" % (what, detail))
        print("FAIL: %s %s" % (what, detail), file=sys.stderr, flush=True)
    return ok


def skip(reason):
    """Ends the script as skipped (ctest shows it as such, never as passed)."""
    print("SKIP: %s" % reason, flush=True)
    _cleanup()
    os._exit(SKIP)


def skip_part(reason):
    """Notes a part of the script that could not run here: a script whose
    every check passed but that skipped a part ends as skipped."""
    print("SKIP (part): %s" % reason, flush=True)
    skipped_parts.append(reason)


def require_tool(*names):
    """Skips unless every program is on the PATH; returns the first's path."""
    paths = [shutil.which(n) for n in names]
    missing = [n for n, p in zip(names, paths) if not p]
    if missing:
        skip("needs %s (see scripts/packages.txt)" % ", ".join(missing))
    return paths[0]


def require_binary():
    if not os.access(BIN, os.X_OK):
        print("FAIL: no binary at %s (set R8126_BIN)" % BIN, file=sys.stderr)
        sys.exit(1)


def finish(name=None):
    """Stops apps still running, prints the outcome and exits: 1 when a
    check failed, else 77 when a part was skipped, else 0."""
    for app in list(_apps):
        app.stop()
    name = name or os.path.basename(sys.argv[0])
    if failures:
        print("%s: %d checks failed:" % (name, len(failures)), file=sys.stderr)
        for f in failures:
            print("  " + f, file=sys.stderr)
    elif skipped_parts:
        print("%s: all checks passed, but parts were skipped: %s" % (name, "; ".join(skipped_parts)))
    else:
        print("%s: all checks passed" % name)
    _cleanup()
    sys.exit(1 if failures else SKIP if skipped_parts else 0)


def wait(cond, secs=30, step=0.05):
    """Polls cond() until it is true or secs pass; an OSError (a server not
    up yet) counts as false."""
    deadline = time.monotonic() + secs
    while True:
        try:
            if cond():
                return True
        except OSError:
            pass
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def plays(path, min_seconds=1):
    """Whether a recording plays: ffmpeg decodes it whole without an error,
    it holds H.264 video, and it lasts more than min_seconds.  Returns (ok,
    duration in seconds, what the tools said)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                       text=True, timeout=120)
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
                        "csv=p=0", path], capture_output=True, text=True, timeout=60)
    words = p.stdout.split()
    try:
        duration = float(words[-1])
    except (IndexError, ValueError):
        duration = 0.0
    ok = (r.returncode == 0 and not r.stderr.strip() and p.returncode == 0 and "h264" in words and
          duration > min_seconds)
    return ok, duration, (r.stderr + p.stdout + p.stderr)[-300:]


def tmp_dir():
    """This script's scratch folder, removed when it ends."""
    global _tmp
    if _tmp is None:
        _tmp = tempfile.mkdtemp(prefix="r8126-%s-" % os.path.splitext(os.path.basename(sys.argv[0]))[0])
    return _tmp


def _cleanup():
    global _tmp
    for app in list(_apps):
        app.kill()
    if _tmp:
        shutil.rmtree(_tmp, ignore_errors=True)
        _tmp = None


def _die_with_parent(parent=None):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    # The parent may have died before the prctl: then nothing would send it.
    if parent is not None and os.getppid() != parent:
        os._exit(1)


def _start_child(nofile, parent):
    """Runs in the child before the binary: it dies with this process."""
    if nofile is not None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    _die_with_parent(parent)


# ---- the binary under test ---------------------------------------------------------

class App:
    """r8126 on a private root (a new one, or `root` to start again on one
    left by an earlier App), with its own port offset (claimed unless
    given), its output in a log file."""

    def __init__(self, name="r8126", extra_args=(), set_opts=None, root=None, offset=None, env=None,
                 binary=None, nofile=None):
        """nofile: the open-file limit (soft and hard) it runs under, which
        sets its connection caps; None keeps this process's."""
        if binary is None:
            require_binary()
        self.name = name
        self.offset = claim_offset() if offset is None else offset
        self.http_port = 80 + self.offset
        self.rtsp_port = 554 + self.offset
        self.rtmp_port = 1935 + self.offset
        self.http = "http://127.0.0.1:%d" % self.http_port
        self.tmp = os.path.join(tmp_dir(), name)
        n = 1
        while os.path.exists(self.tmp):
            n += 1
            self.tmp = os.path.join(tmp_dir(), "%s-%d" % (name, n))
        os.makedirs(self.tmp)
        self.root = root or os.path.join(self.tmp, "root")
        self.log_path = os.path.join(self.tmp, "r8126.log")
        args = [binary or BIN, "--root", self.root, "--port-offset", str(self.offset)]
        for k, v in (set_opts or {}).items():
            args += ["--set", "%s=%s" % (k, v)]
        args += list(extra_args)
        self._failed_before = len(failures)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         env=None if env is None else dict(os.environ, **env),
                                         preexec_fn=lambda parent=os.getpid(): _start_child(nofile, parent))
        self.returncode = None
        _apps.append(self)

    def port(self, board_port):
        return board_port + self.offset

    def rtsp_url(self, session="", port=554):
        return "rtsp://127.0.0.1:%d/%s" % (port + self.offset, session)

    def rtmp_url(self, name=""):
        return "rtmp://127.0.0.1:%d/live/%s" % (self.rtmp_port, name)

    # -- the log
    def mark(self):
        """The log's length now: pass it as `after` to look only at what
        comes later."""
        try:
            return os.path.getsize(self.log_path)
        except OSError:
            return 0

    log_size = mark

    def log(self, after=0):
        with open(self.log_path, "rb") as f:
            f.seek(after)
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, secs=30, after=0):
        """True once `text` (a string, or a compiled regular expression)
        is in the log after `after`, within secs; False at the deadline or
        as soon as the process has ended without it."""
        deadline = time.monotonic() + secs
        while True:
            ended = self.proc.poll() is not None
            got = self.log(after)
            if (text.search(got) if isinstance(text, re.Pattern) else text in got):
                return True
            if ended or time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def running(self):
        return self.proc.poll() is None

    # -- its web server
    def request(self, method, path, body=None, headers=None, timeout=10):
        """(status, body bytes); a redirect is returned, not followed.  The
        answer's headers are kept in last_headers ((name, value) pairs)."""
        url = self.http + urllib.parse.quote(path, safe="/[]._-~?=&%")
        if isinstance(body, dict):
            body = urllib.parse.urlencode(body).encode()
            headers = dict(headers or {}, **{"Content-Type": "application/x-www-form-urlencoded"})
        req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        try:
            with _no_redirects.open(req, timeout=timeout) as r:
                self.last_headers = r.getheaders()
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            self.last_headers = list(e.headers.items())
            return e.code, e.read()

    def get(self, path, timeout=10):
        return self.request("GET", path if path.startswith("/") else "/" + path, timeout=timeout)

    def value(self, name, timeout=10):
        """A setting's value as the web server shows it, stripped."""
        return self.get(name, timeout)[1].decode("utf-8", "replace").strip()

    def post(self, fields, path="/controls", timeout=10):
        """Posts a form; returns the status (303 when the form was taken)."""
        return self.request("POST", path, dict(fields), timeout=timeout)[0]

    # -- the end
    def stop(self, secs=20):
        """SIGTERM, then checks that it exits with status 0 within secs.
        When a check failed while it ran, the end of its log is printed."""
        if self not in _apps:
            return self.returncode
        _apps.remove(self)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.returncode = self.proc.wait(timeout=secs * (3 if SANITIZED else 1))
            check("%s: clean exit" % self.name, self.returncode == 0, "status %s" % self.returncode)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            check("%s: exit after SIGTERM" % self.name, False, "still running after %d s" % secs)
        self._print_log_on_failure()
        return self.returncode

    def kill(self):
        if self in _apps:
            _apps.remove(self)
        if self.proc.poll() is None:
            self.proc.kill()
        self.returncode = self.proc.wait()
        self._print_log_on_failure()

    def _print_log_on_failure(self):
        if len(failures) > self._failed_before:
            print("--- end of %s's log (%s)" % (self.name, self.log_path), file=sys.stderr)
            print(self.log()[-6000:], file=sys.stderr)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_no_redirects = urllib.request.build_opener(_NoRedirect)


def _on_sigterm(signum, frame):
    sys.exit(128 + signum)  # so that the scratch folder goes too


if __name__ == "__main__":
    # Used by lib.sh: holds a claim for the shell script that started it
    # and prints it: `harness.py offset` or `harness.py port COUNT ALIGN`.
    _die_with_parent()
    parent = os.getppid()
    if sys.argv[1:2] == ["offset"]:
        print(claim_offset(), flush=True)
    else:
        count, align = (int(a) for a in sys.argv[2:4])
        print(claim_port(count, align), flush=True)
    sys.stdout.close()
    while os.getppid() == parent:
        time.sleep(0.5)
else:
    atexit.register(_cleanup)
    signal.signal(signal.SIGTERM, _on_sigterm)
