#!/usr/bin/env python3
"""Settings stored in the flash file are found by a new start of r8126.

A settings copy is written into the root's flash image by this script (its
own layout writer and CRC-32/MPEG-2), next to an older copy and a newer but
damaged one.  r8126 must load the valid copy with the highest save count,
repair the rows the copy left at zero, and mirror the result into the
existing /config.txt.
"""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("R8126_BIN", os.path.join(os.path.dirname(__file__), "../../build/r8126"))
PORT_OFFSET = "20700"  # RTSP_Port 8554 + offset stays below the ephemeral range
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


def run(root, log_path, seconds_after_start=0.5):
    with open(log_path, "wb") as log:
        p = subprocess.Popen([BIN, "--root", root, "--port-offset", PORT_OFFSET],
                             stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            if b"main rendezvous met" in open(log_path, "rb").read():
                break
            if p.poll() is not None:
                break
            time.sleep(0.1)
        else:
            p.kill()
            sys.exit("FAIL: r8126 did not start:\n" + open(log_path).read())
        time.sleep(seconds_after_start)
        p.send_signal(signal.SIGTERM)
        rc = p.wait(timeout=30)
    if rc != 0:
        sys.exit("FAIL: exit status %d:\n%s" % (rc, open(log_path).read()))
    return open(log_path, encoding="utf-8", errors="replace").read()


def main():
    with tempfile.TemporaryDirectory(prefix="r8126-e2e-settings-") as tmp:
        root = os.path.join(tmp, "root")
        run(root, os.path.join(tmp, "first.log"))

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

        log = run(root, os.path.join(tmp, "second.log"))
        if "get_cur_param_block: flash_offs=22000 count=5" not in log:
            sys.exit("FAIL: the valid copy with the highest count was not loaded:\n" + log)
        if "checksum incorrect at flash_offs=24000" not in log:
            sys.exit("FAIL: the damaged copy was not reported:\n" + log)
        if "unsigned parameter Video[0].GOPSize reset to default 0 (1, 255)" not in log:
            sys.exit("FAIL: a zero row outside its limits was not repaired:\n" + log)

        config = open(os.path.join(root, "config.txt"), encoding="utf-8", newline="").read()
        for line in ("Video[0].BitRate = 4200000\r\n", "RTSP_Port = 8554\r\n",
                     "NetworkHostname = e2e-cam\r\n", "Video[0].OSD.Message = pipe 17\r\n",
                     "Video[0].StreamMode = 2\r\n", "Video[0].GOPSize = 30\r\n",
                     "WIFI.Ssid = \r\n"):
            if line not in config:
                sys.exit("FAIL: config.txt lacks %r:\n%s" % (line, config))
        if "NetworkMACAddr" in config or "Reboot" in config:
            sys.exit("FAIL: config.txt lists rows it must not")
        print("ok: settings loaded from the flash file and mirrored to config.txt")


if __name__ == "__main__":
    main()
