#!/usr/bin/env python3
"""The setup and file management pages of the running r8126, driven by keys.

Keys go in through the web's KeyPress setting, and through a USB keyboard
device for the advanced configuration (its K key); the test follows the
menu engine through its log lines ("menu: <title> ... cursor N: <line>").
It changes one setting on each setup page (video, audio, recording drive,
advanced options, advanced video, keypad) and checks each in config.txt over
HTTP and again after a restart; "Create English.txt" puts the English texts
at the root of the external drive; then it copies and deletes a recording
between the drives from the file management page and compares the files
byte for byte.
"""
import filecmp
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import menu_keys as m  # noqa: E402
from menu_keys import STOP_BACK, open_main_menu, pick  # noqa: E402

check = h.check


def config(app):
    text = app.get("/config.txt")[1].decode()
    return dict(line.split(" = ", 1) for line in text.replace("\r", "").split("\n") if " = " in line)


def advanced_pages(app, root, defaults):
    """One setting on each advanced page, opened with the keyboard's K; the
    settings it expects, with their new values."""
    kbd = m.Keyboard(app)
    check("keyboard attached", app.wait_log("keyboard repeat 500 100", 10))
    app.last_choice = app.mark()
    kbd.tap("k")
    pick(app, "Advanced Configuration", "Advanced options")
    pick(app, "Advanced Options", "Status Icons")
    pick(app, "Advanced Options", "Create English.txt")
    check("English.txt saved", app.wait_log("message: English.txt saved", 10, app.last_choice))
    english = os.path.join(root, "dev/sdb1/English.txt")
    check("English.txt at the root of the external drive", os.path.exists(english) and
          open(english, "rb").read().startswith(b"Internal storage inserted\r\nExternal storage inserted\r\n"))
    m.key(app, STOP_BACK, "menu: == Advanced Configuration ==")
    pick(app, "Advanced Configuration", "Advanced video options")
    pick(app, "Advanced Video", "Comb Filter")
    m.key(app, STOP_BACK, "menu: == Advanced Configuration ==")
    pick(app, "Advanced Configuration", "Configure keypad")
    # Line DIO33V2 is input 2, set through Keys.Map[8 - 2].
    pick(app, "Configure Keypad", "DIO33V2")
    pick(app, "Select Keypad Action", "Snapshot")
    check("the line shows the choice", m.wait_menu(app, "Configure Keypad") and
          app.wait_log("DIO33V2 = Snapshot", 10, app.last_choice))
    m.key(app, STOP_BACK, "menu: == Advanced Configuration ==")
    m.key(app, STOP_BACK, "menu closed: == Advanced Configuration ==")
    comb = {"0": "1", "1": "3", "3": "0"}.get(defaults.get("Capture_CombFilter", "?"), "?")
    return {
        "DVR_StatusIcons": "1" if defaults.get("DVR_StatusIcons") == "0" else "0",
        "Capture_CombFilter": comb,
        "Keys.Map[6]": "2",
    }


def main():
    app = h.App("a")
    root = app.root
    check("menu ready", app.wait_log("ui_start: menu ready", 60))
    check("drives mounted", app.wait_log("filesys_event: device=1 event=0", 30))
    check("web up", h.wait(lambda: app.get("/index.htm")[0] == 200, 30))
    defaults = config(app)

    open_main_menu(app)
    pick(app, "Menu", "Setup")
    check("setup page", app.wait_log("menu: == Setup ==", 10))
    pick(app, "Setup", "Video")
    pick(app, "Setup Video", "Video Bit Rate")
    pick(app, "Video Bit Rate", "2500kbps")
    pick(app, "Setup Video", "Recording Format")
    m.key(app, STOP_BACK, "menu: == Setup ==")
    pick(app, "Setup", "Audio")
    pick(app, "Setup Audio", "Audio AGC")
    m.key(app, STOP_BACK, "menu: == Setup ==")
    pick(app, "Setup", "Record Storage Device")
    pick(app, "Setup Recording Storage", "Internal")
    m.key(app, STOP_BACK, "menu: == Menu ==")
    m.key(app, STOP_BACK, "menu closed: == Menu ==")
    expected = {
        "Video[0].BitRate": "2500000",
        "Recording.Format": "1" if defaults.get("Recording.Format") == "0" else "0",
        "Audio.AGCLeft": "1" if defaults.get("Audio.AGCLeft") == "0" else "0",
        "Recording.StorageDevice": "1",
    }
    expected.update(advanced_pages(app, root, defaults))
    now = config(app)
    for name, value in expected.items():
        check("%s changed from the menu" % name, now.get(name) == value, "%s -> %s" % (defaults.get(name),
                                                                                      now.get(name)))

    # The same survives a restart.
    app.stop()
    app = h.App("b", root=root, offset=app.offset)
    check("restarted", app.wait_log("ui_start: menu ready", 60) and
          h.wait(lambda: app.get("/index.htm")[0] == 200, 30))
    after = config(app)
    for name, value in expected.items():
        check("%s after the restart" % name, after.get(name) == value, str(after.get(name)))

    # File management: copy, then delete, a recording between the drives.
    check("drives mounted again", app.wait_log("filesys_event: device=1 event=0", 30))
    src = os.path.join(root, "dev/sda1/DCIM")
    dst = os.path.join(root, "dev/sdb1/DCIM")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "20260101-120000.mp4"), "wb") as f:
        f.write(os.urandom(400000))
    # The file list is read from the drive when its page opens.
    open_main_menu(app)
    pick(app, "Menu", "File Management")
    check("file management page", app.wait_log("menu: == File Management ==", 10))
    pick(app, "File Management", "Copy video from internal")
    pick(app, "Copy video", "20260101-120000.mp4")
    check("copied", app.wait_log("Copying video complete.", 30))
    copied = os.path.join(dst, "20260101-120000.mp4")
    check("copy equal (cmp)", os.path.exists(copied) and
          filecmp.cmp(os.path.join(src, "20260101-120000.mp4"), copied, shallow=False))
    # Stop/Back closes the message and goes on to the page, which it leaves.
    check("back to file management", m.key(app, STOP_BACK, "menu: == File Management =="))
    pick(app, "File Management", "Delete files from internal")
    pick(app, "Delete files", "20260101-120000.mp4")
    pick(app, "Delete", "Yes")
    check("deleted from internal", h.wait(lambda: not os.path.exists(os.path.join(src, "20260101-120000.mp4")), 15))
    check("copy kept on external", os.path.exists(copied))
    h.finish()


if __name__ == "__main__":
    main()
