#!/usr/bin/env python3
"""Serial Setup from the on-screen menu acts on the running serial port.

The port runs the DVR packet protocol (started once over the web).  From
the menu, Protocol "TCP Server" turns the running port into the TCP bridge
(Serial.Status says it waits for a connection, a client's bytes reach the
pty) and "Kestavon" back into DVR packets; Baudrate 19200 reopens the port
at 19200 (the pty's line says so, Serial.Status is the protocol's again, not
"baudrate changed"); "None" stops it and another protocol starts it again.
Serial.State is never cycled.

The page itself (read from the display PNG, cell by cell in the menu's
font) follows the port without a key: the status line reads the bridge's
"Streaming, waiting for connection" a moment after TCP Server is chosen;
with Serial.TCPPort 0 it names the port the system picked (the web's serial
page says the same), and that port takes a client; bytes the outside end
wrote while no client was connected are not handed to the one that
connects.  A port started from the web without the start mode shows its
protocol, not "None", and "None" stops it.
"""
import os
import re
import socket
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from dvr_link import Port, dvr, request  # noqa: E402
from menu_keys import STOP_BACK, key, open_main_menu, pick, screen  # noqa: E402

BRIDGE_PORT = h.claim_port()
PNG = "tmp/display.png"


def menu_line(app, k):
    """Line k of the open menu on the display (0 the title)."""
    s = screen(app, PNG)
    return s.text(100, 100 + 18 * k, 37).rstrip(" ?") if s else ""


def page_shows(app, k, text, secs=10):
    """Whether line k of the menu comes to start with text, without a key."""
    seen = []
    ok = h.wait(lambda: seen.append(menu_line(app, k)) or seen[-1].startswith(text), secs)
    return h.check("Serial Setup line %d reads %r" % (k, text), ok, seen[-1:] if seen else "")


def connect(port, secs=20):
    deadline = time.monotonic() + secs
    while time.monotonic() < deadline:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            time.sleep(0.2)
    return None


def status(app, text, secs=15):
    return h.wait(lambda: app.value("Serial.Status") == text, secs)


def choose_protocol(app, name):
    at = app.mark()
    pick(app, "Serial Setup", "Protocol")
    h.check("protocol menu", app.wait_log("menu: == Serial Protocol ==", 10, at))
    pick(app, "Serial Protocol", name)
    return h.check("back on Serial Setup after %s" % name, app.wait_log("menu: == Serial Setup ==", 10, at))


def main():
    app = h.App("serialmenu", set_opts={"display-png": PNG})
    h.check("menu ready", app.wait_log("ui_start: menu ready", 60))
    h.check("drives mounted", app.wait_log("/dev/sdb1 /media/ext", 60))
    app.post({"Serial.StreamID": 7, "Serial.StartMode": 1, "Serial.BaudRate": 115200,
              "Serial.TCPPort": BRIDGE_PORT})
    app.post({"Serial.State": "start"})
    link = os.path.join(app.root, "dev/ttyS0")
    h.check("pty linked", h.wait(lambda: os.path.islink(link), 20))
    port = Port(link)
    h.check("DVR packets", status(app, "Serial Command Processor") and (dvr(port, 3) or (None,))[0] == 0)

    open_main_menu(app)
    pick(app, "Menu", "Setup")
    h.check("setup page", app.wait_log("menu: == Setup ==", 10))
    pick(app, "Setup", "Serial Setup")
    h.check("serial setup page", app.wait_log("menu: == Serial Setup ==", 10))

    # DVR packets to the TCP bridge.
    choose_protocol(app, "TCP Server")
    h.check("Serial.Status: the TCP bridge waits", status(app, "Streaming, waiting for connection"),
            app.value("Serial.Status"))
    page_shows(app, 2, "Protocol: TCP Server")
    page_shows(app, 4, "Streaming, waiting for connection")
    s = connect(BRIDGE_PORT)
    h.check("the bridge accepts a client", s is not None)
    if s:
        s.sendall(b"OVER-TCP")
        h.check("the client's bytes reach the port", port.read_until(b"OVER-TCP", 10) is not None)
        s.close()

    # And back.
    choose_protocol(app, "Kestavon")
    h.check("Serial.Status: DVR packets again", status(app, "Serial Command Processor"), app.value("Serial.Status"))
    port.drain()
    r = dvr(port, 3)
    h.check("DVR packets answered again", r is not None and r[0] == 0, r)

    # A new rate reopens the running port at it.
    at = app.mark()
    pick(app, "Serial Setup", "Baudrate")
    h.check("rate menu", app.wait_log("menu: == Baudrate ==", 10, at))
    pick(app, "Baudrate", "19200")
    h.check("the port at 19200", h.wait(lambda: termios.tcgetattr(port.fd)[4] == termios.B19200, 15),
            termios.tcgetattr(port.fd)[4])
    h.check("the rate went through the control code", app.wait_log("serial_change_baudrate: baudrate=19200", 5, at))
    h.check("Serial.Status after the new rate", status(app, "Serial Command Processor"), app.value("Serial.Status"))
    r = dvr(port, 3)
    h.check("DVR packets at 19200", r is not None and r[0] == 0, r)
    h.check("Serial.BaudRate", app.value("Serial.BaudRate") == "19200", app.value("Serial.BaudRate"))

    # None stops the port, a protocol starts it again.
    choose_protocol(app, "None")
    h.check("Serial.Status: stopped", status(app, "Stopped"), app.value("Serial.Status"))
    port.drain()
    port.write(request(3))
    h.check("a stopped port answers nothing", port.read_until(b"\0", 2) is None)
    choose_protocol(app, "Kestavon")
    h.check("Serial.Status: running again", status(app, "Serial Command Processor"), app.value("Serial.Status"))
    port.drain()
    r = dvr(port, 3)
    h.check("DVR packets after None", r is not None and r[0] == 0, r)

    # TCP port 0: the system picks one; the page and the web name it.
    app.post({"Serial.TCPPort": 0})
    choose_protocol(app, "TCP Server")
    page_shows(app, 4, "Streaming, waiting for connection")
    page_shows(app, 7, "TCP port ")
    got = re.fullmatch(r"TCP port (\d+)", menu_line(app, 7))
    picked = int(got.group(1)) if got else 0
    web = app.get("/serial_status")[1].decode()
    h.check("the web's serial page names the same port", "TCP port %d" % picked in web, web)
    # Written while nobody was connected: gone when a client comes.
    port.drain()
    port.write(b"WRITTEN-WHILE-NO-CLIENT")
    at = app.mark()
    s = connect(picked) if picked else None
    h.check("the picked port takes a client", s is not None, picked)
    if s:
        h.check("accepted", app.wait_log("Serial TCP accepted connection", 10, at))
        port.write(b"AFTER-CONNECT")
        got = b""
        s.settimeout(10)
        try:
            while b"AFTER-CONNECT" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        h.check("the client gets what was written after it connected", b"AFTER-CONNECT" in got, got)
        h.check("and nothing written before", b"WRITTEN" not in got, got)
        s.close()
    app.post({"Serial.TCPPort": BRIDGE_PORT})

    # Started from the web without the start mode: the page names the
    # protocol it runs, and None stops it.
    choose_protocol(app, "None")
    h.check("stopped", status(app, "Stopped"), app.value("Serial.Status"))
    app.post({"Serial.StreamID": 7})
    app.post({"Serial.State": "start"})
    h.check("Serial.Status: started from the web", status(app, "Serial Command Processor"),
            app.value("Serial.Status"))
    page_shows(app, 2, "Protocol: Kestavon")
    choose_protocol(app, "None")
    h.check("None stops a port the web started", status(app, "Stopped"), app.value("Serial.Status"))
    key(app, STOP_BACK, "menu: == Setup ==")
    port.close()
    app.stop()
    h.finish()


if __name__ == "__main__":
    main()
