#!/usr/bin/env python3
"""What a person sees in the terminal that runs r8126 (standard error on a
pseudo-terminal, as scripts/run.sh leaves it): the web address to open,
"web interface on http://127.0.0.1:PORT/", and a screen that stays
readable while the appliance works; every line still reaches the log
(the web's log.txt).  With standard error on a file the whole log goes
there, which the other end-to-end scripts read.
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


class Terminal:
    """r8126 with its standard output and error on a pseudo-terminal."""

    def __init__(self, root, offset):
        master, slave = pty.openpty()
        self.proc = subprocess.Popen([h.BIN, "--root", root, "--port-offset", str(offset)],
                                     stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                     preexec_fn=h._die_with_parent)
        os.close(slave)
        self.master = master
        self.text = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            r, _, _ = select.select([self.master], [], [], 0.2)
            if not r:
                if self.proc.poll() is not None:
                    return
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.text += data

    def shown(self):
        with self.lock:
            return self.text.decode("utf-8", "replace").replace("\r", "")


class Web:
    """The web helpers of harness.App, for an instance started here."""
    request, get, value, post = h.App.request, h.App.get, h.App.value, h.App.post

    def __init__(self, port):
        self.http = "http://127.0.0.1:%d" % port

    def log(self):
        return self.get("/log.txt")[1].decode("utf-8", "replace")


def main():
    h.require_binary()
    offset = h.claim_offset()
    app = Web(80 + offset)
    term = Terminal(os.path.join(h.tmp_dir(), "root"), offset)
    address = "web interface on http://127.0.0.1:%d/" % (80 + offset)
    h.check("the terminal names the web address", h.wait(lambda: address in term.shown(), 60), term.shown()[-2000:])
    h.check("drives mounted", h.wait(lambda: "/dev/sdb1 /media/ext" in app.log(), 60))

    # Work that logs: a recording, pages, settings.
    before = term.shown().count("\n")
    app.post({"Recording.State": "start"})
    h.check("recording", h.wait(lambda: re.match(r"Recording 0:00:0[2-9]", app.value("Recording.Status")), 30),
            app.value("Recording.Status"))
    app.post({"Recording.State": "stop"})
    h.check("stopped", h.wait(lambda: app.value("Recording.Status") == "Stopped", 30))
    for page in ("/index.htm", "/setup_streama.htm", "/control_serial.htm"):
        app.get(page)
    app.post({"Video[0].BitRate": "1500000"})
    h.check("the log keeps every line", h.wait(lambda: "safe to remove" in app.log(), 30) and
            "recording to" in app.log(), app.log()[-1500:])
    shown = term.shown()
    added = shown.count("\n") - before
    h.check("the terminal stays readable", added <= 5 and "recording to" not in shown,
            "%d lines added:\n%s" % (added, shown[-2000:]))
    h.check("with the banner", "Kestavon Model 8126, Serial #0" in shown, shown[:1000])

    term.proc.send_signal(signal.SIGTERM)
    try:
        rc = term.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        term.proc.kill()
        rc = term.proc.wait()
    h.check("exit status 0", rc == 0, rc)
    term.reader.join(5)
    os.close(term.master)
    print("--- the terminal showed:\n" + term.shown())
    h.finish()


if __name__ == "__main__":
    main()
