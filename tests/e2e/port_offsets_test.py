#!/usr/bin/env python3
"""The end-to-end scripts run in parallel, each with its own port offset:
no two scripts may share a listening port (web 80, RTSP 554, RTMP 1935,
each plus the offset), and every port stays below the ephemeral range.
Reads each script's offsets."""
import glob
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD_PORTS = (80, 554, 1935)
# OFFSET = N, offset=N, PORT_OFFSET = "N", and the shell helpers that take
# an offset argument: start NAME ROOT N, check NAME N.
ASSIGN = re.compile(r'^\s*(?:(?:[A-Z_]+=\S+\s+)*(?:PORT_)?(?:offset|OFFSET)\s*=\s*"?'
                    r'|start \S+ \S+ |check \S+ )(\d{4,5})\b', re.M)

owners = {}
problems = []
for path in sorted(glob.glob(os.path.join(HERE, "*_test.sh")) + glob.glob(os.path.join(HERE, "*_test.py"))):
    name = os.path.basename(path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for offset in sorted({int(m) for m in ASSIGN.findall(text)}):
        for board in BOARD_PORTS:
            port = board + offset
            if port >= 32768:
                problems.append("%s: port %d is in the ephemeral range" % (name, port))
            other = owners.get(port)
            if other and other != name:
                problems.append("%s and %s both listen on port %d" % (other, name, port))
            owners[port] = name

if problems:
    print("\n".join(problems))
    sys.exit(1)
print("ok: %d ports of the end-to-end scripts are distinct" % len(owners))
