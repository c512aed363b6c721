#!/usr/bin/env python3
"""Settings stored in the flash file are found by a new start of r8126.

A settings copy is written into the root's flash image by this script (its
own layout writer and CRC-32/MPEG-2), next to an older copy and a newer but
damaged one.  r8126 must load the valid copy with the highest save count,
repair the rows the copy left at zero, and mirror the result into the
existing /config.txt.
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from harness import check  # noqa: E402

BLOCK_SIZE = 2212
SLOTS = 0x20000


def crc32_mpeg2(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def settings_copy(count, bitrate):
    b = bytearray(BLOCK_SIZE)
    struct.pack_into("<III", b, 0, BLOCK_SIZE, 0, count)
    struct.pack_into("<I", b, 0x07C, bitrate)          # Video[0].BitRate
    struct.pack_into("<H", b, 0x80C, 8554)             # RTSP_Port
    b[0x01D:0x01D + 7] = b"e2e-cam"                     # NetworkHostname
    b[0x09C:0x09C + 7] = b"pipe 17"                     # Video[0].OSD.Message
    b[0x080] = 2                                        # Video[0].StreamMode
    struct.pack_into("<I", b, 4, crc32_mpeg2(bytes(b)))
    return bytes(b)


def run(name, root=None, seconds_after_start=0.5):
    """A start until every thread runs, then SIGTERM; the log."""
    app = h.App(name, root=root)
    if check("%s: started" % name, app.wait_log("main rendezvous met", 30)):
        time.sleep(seconds_after_start)
    app.stop()
    return app


def main():
    first = run("first")
    root = first.root
    newest_good = settings_copy(5, 4200000)
    older = settings_copy(4, 1000000)
    damaged = bytearray(settings_copy(9, 300000))
    damaged[0x200] ^= 0x01  # a flipped bit after the CRC was computed
    with open(os.path.join(root, "dev/mtd0"), "r+b") as flash:
        flash.seek(SLOTS)
        flash.write(older)
        flash.seek(SLOTS + 0x2000)
        flash.write(newest_good)
        flash.seek(SLOTS + 0x4000)
        flash.write(bytes(damaged))
    open(os.path.join(root, "config.txt"), "w").close()

    log = run("second", root).log()
    check("the valid copy with the highest count is loaded", "get_cur_param_block: flash_offs=22000 count=5" in log)
    check("the damaged copy is reported", "checksum incorrect at flash_offs=24000" in log)
    check("a zero row outside its limits is repaired",
          "unsigned parameter Video[0].GOPSize reset to default 0 (1, 255)" in log)

    config = open(os.path.join(root, "config.txt"), encoding="utf-8", newline="").read()
    for line in ("Video[0].BitRate = 4200000\r\n", "RTSP_Port = 8554\r\n",
                 "NetworkHostname = e2e-cam\r\n", "Video[0].OSD.Message = pipe 17\r\n",
                 "Video[0].StreamMode = 2\r\n", "Video[0].GOPSize = 30\r\n",
                 "WIFI.Ssid = \r\n"):
        check("config.txt has %r" % line, line in config)
    check("config.txt lists no MAC address nor reboot row", "NetworkMACAddr" not in config and "Reboot" not in config)
    h.finish()


if __name__ == "__main__":
    main()
