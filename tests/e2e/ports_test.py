#!/usr/bin/env python3
"""The port registry of the end-to-end scripts (harness.py, lib.sh) never
hands one port to two holders: not within one script, not to scripts
claiming at the same moment, not to a shell script's claim while the shell
lives.  A killed holder's ports come free again; a port some other program
has bound is passed over; every port handed out lies in 15000-30999.

Claims made here use a private lock folder, except where the test needs
ports that no other test will touch (the ones it binds itself).
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

LIB = os.path.join(h.HERE, "lib.sh")


def footprint(offset):
    return {offset + p for p in h.BOARD_PORTS}


def lockable(ports):
    """Whether no other holder has the lock of any of the ports (their
    locks only: tests of other checkouts may have bound them meanwhile)."""
    got = [p for p in ports if h._lock(p)]
    h.release(got)
    return len(got) == len(ports)


def holders(n, *what, env=None):
    """n processes claiming at once (each as lib.sh does it); returns them
    with the number each printed."""
    procs = [subprocess.Popen([sys.executable, os.path.join(h.HERE, "harness.py")] + list(what),
                              stdout=subprocess.PIPE, text=True, env=env) for _ in range(n)]
    return [(p, int(p.stdout.readline())) for p in procs]


def main():
    real_locks = h.LOCK_DIR
    private = tempfile.mkdtemp(prefix="r8126-ports-test-")
    os.environ["R8126_PORT_LOCKS"] = private
    h.LOCK_DIR = private

    # One script, many claims.
    offsets = [h.claim_offset() for _ in range(40)]
    singles = [h.claim_port() for _ in range(20)]
    pair = h.claim_port(count=2, align=2)
    mine = [footprint(o) for o in offsets] + [{p} for p in singles] + [{pair, pair + 1}]
    flat = [p for s in mine for p in s]
    h.check("one script: no port handed out twice", len(flat) == len(set(flat)),
            "%d ports, %d distinct" % (len(flat), len(set(flat))))
    h.check("every port in 15000-30999", all(h.PORT_LO <= p <= h.PORT_HI for p in flat),
            str([p for p in flat if not h.PORT_LO <= p <= h.PORT_HI][:5]))
    h.check("a pair starts even", pair % 2 == 0, str(pair))

    # Twelve scripts claiming at the same moment, while this one holds its own.
    claims = holders(12, "offset") + holders(12, "port", "3", "1")
    got = [footprint(n) if len(p.args) == 3 else set(range(n, n + 3)) for p, n in claims]
    theirs = [q for s in got for q in s]
    h.check("scripts claiming together get distinct ports", len(theirs) == len(set(theirs)))
    h.check("and none of this script's", not set(theirs) & set(flat))

    # A killed holder frees its ports; a live one keeps them.
    dead, dead_offset = claims[0]
    alive, alive_offset = claims[1]
    dead.kill()
    dead.wait()
    h.check("a killed holder's ports come free", lockable(footprint(dead_offset)))
    h.check("a live holder's ports stay held", not any(lockable([p]) for p in footprint(alive_offset)))
    for p, _ in claims:
        p.kill()
        p.wait()

    # A shell script's claim is held while the shell lives and freed after.
    script = ". %s; claim_offset o; claim_port p 2 2; echo $o $p; read -r _" % LIB
    sh = subprocess.Popen(["bash", "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    o, p = (int(x) for x in sh.stdout.readline().split())
    held = sorted(footprint(o)) + [p, p + 1]
    h.check("lib.sh: the claim is held while the shell runs", not any(lockable([q]) for q in held))
    h.check("lib.sh: its pair starts even", p % 2 == 0, str(p))
    sh.stdin.close()
    sh.wait()
    h.check("lib.sh: freed when the shell ends", h.wait(lambda: lockable(held), 5))

    # Ports some other program has bound are passed over, TCP or UDP.  These
    # two are held in the shared registry, so no other test uses them; what
    # this script holds in its own folder is let go first, as it may hold
    # the same two there.
    h.release(list(h._held))
    [(keeper, first)] = holders(1, "port", "2", "1", env=dict(os.environ, R8126_PORT_LOCKS=real_locks))
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", first))
        if kind == socket.SOCK_STREAM:
            s.listen()
        h.PORT_LO, h.PORT_HI = first, first + 1
        got = h.claim_port()
        h.check("a port bound by another program (%s) is passed over" %
                ("TCP" if kind == socket.SOCK_STREAM else "UDP"), got == first + 1, str(got))
        h.release([got])
        s.close()
    try:
        h.PORT_LO = h.PORT_HI = first
        s = socket.socket()
        s.bind(("127.0.0.1", first))
        s.listen()
        h.claim_port()
        h.check("no free port is an error", False)
    except RuntimeError as e:
        h.check("no free port is an error", "no free port" in str(e), str(e))
    keeper.kill()

    # An appliance started by a script dies with it, however the script
    # started it, so a killed script's ports are never freed while an
    # appliance still holds them.
    if os.access(h.BIN, os.X_OK):
        for how in ("harness.App('orphan')", "rtsp_client.R8126(harness.BIN, harness.claim_offset())"):
            code = ("import sys, time; sys.path.insert(0, %r); import harness, rtsp_client; app = %s; "
                    "print(app.proc.pid, flush=True); time.sleep(600)" % (h.HERE, how))
            script = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                                      env=dict(os.environ, R8126_PORT_LOCKS=real_locks))
            pid = int(script.stdout.readline())
            script.kill()
            script.wait()
            h.check("%s: the appliance ends with the script killed" % how.split("(")[0],
                    h.wait(lambda: not process_runs(pid), 10), "pid %d" % pid)
    else:
        h.skip_part("no binary at %s: the appliance's end with its script is not checked" % h.BIN)
    shutil.rmtree(private, ignore_errors=True)
    h.finish("ports")


def process_runs(pid):
    """Whether the process runs (a zombie left for init to reap does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


if __name__ == "__main__":
    main()
