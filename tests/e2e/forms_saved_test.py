#!/usr/bin/env python3
"""Every settings form of every page, saved as the browser shows it, is
taken: the page comes back saying "Saved." (or "Done."), never "Nothing was
saved".

A user who opens a page and presses its Save button without touching
anything must not be told that a value the appliance itself put there is
out of range.  The forms are read from the pages as the web server fills
them and posted the way a browser posts them (the hidden fields, every
input's value, the selected option of each select, the checked boxes, from
this device's own origin), at the stages a user meets: on a fresh root
right after the start, after a recording was played back on the display
and colour bars were shown, and after "Load the defaults" (whose own answer says that every user and
password is gone).  Forms whose buttons act (start, stop, restart) and
uploads are not settings forms and are left out; so is a form the browser
would refuse to send (a required field left empty).  A record folder that
would leave the drive is refused with its reason.
"""
import html.parser
import os
import re
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from dvr_link import Service  # noqa: E402

# The rows of the URL table that save settings forms.
SETTINGS_ACTIONS = {"controls", "streamA_controls", "streamB_controls", "capture_controls",
                    "display_controls", "udpA_controls", "udpB_controls"}
PAGES = sorted(f for f in os.listdir(os.path.join(h.SOURCE_DIR, "www"))
               if f.endswith(".htm") and f not in ("header.htm", "footer.htm", "admin_update_status.htm"))


class Forms(html.parser.HTMLParser):
    """The forms of a page with the controls a browser submits."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self.form = None
        self.select = None
        self.textarea = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.form = {"action": a.get("action", ""), "method": a.get("method", "get").lower(),
                         "upload": "data-upload" in a, "fields": [], "buttons": [], "blocked": []}
            self.forms.append(self.form)
            return
        if self.form is None:
            return
        name, disabled = a.get("name"), "disabled" in a
        if tag == "input":
            kind = a.get("type", "text").lower()
            if kind in ("submit", "image"):
                self.form["buttons"].append(name)
            elif kind in ("checkbox", "radio"):
                if name and "checked" in a and not disabled:
                    self.form["fields"].append((name, a.get("value", "on")))
            elif kind not in ("button", "reset", "file") and name and not disabled:
                value = a.get("value", "")
                if "required" in a and value == "":
                    self.form["blocked"].append(name)
                self.form["fields"].append((name, value))
        elif tag == "button":
            if a.get("type", "submit").lower() == "submit":
                self.form["buttons"].append(name)
        elif tag == "select" and name and not disabled:
            self.select = {"name": name, "options": []}
        elif tag == "option" and self.select is not None:
            self.select["options"].append((a.get("value", ""), "selected" in a))
        elif tag == "textarea" and name and not disabled:
            self.textarea = [name, ""]

    def handle_data(self, data):
        if self.textarea is not None:
            self.textarea[1] += data

    def handle_endtag(self, tag):
        if tag == "form":
            self.form = None
        elif tag == "select" and self.select is not None:
            options = self.select["options"]
            chosen = [v for v, selected in options if selected] or [v for v, _ in options[:1]]
            if chosen and self.form is not None:
                self.form["fields"].append((self.select["name"], chosen[-1]))
            self.select = None
        elif tag == "textarea" and self.textarea is not None:
            if self.form is not None:
                self.form["fields"].append(tuple(self.textarea))
            self.textarea = None


def settings_forms(app, page):
    status, body = app.get(page)
    if not h.check("%s answers" % page, status == 200, status):
        return []
    parser = Forms()
    parser.feed(body.decode("utf-8", "replace"))
    out = []
    for f in parser.forms:
        if f["method"] != "post" or f["upload"] or f["action"] not in SETTINGS_ACTIONS:
            continue
        # A form whose every button carries a name acts (start, stop,
        # restart): pressing one is a command, not a save.
        if f["buttons"] and all(f["buttons"]):
            continue
        if f["blocked"]:
            continue
        out.append(f)
    return out


def result_of(app, location):
    """The notice the page shows after a post, from its result token."""
    path = urllib.parse.urlsplit(location)
    status, body = app.get(path.path + ("?" + path.query if path.query else ""))
    m = re.search(r'<p id="result" class="notice (\w+)"[^>]*>(.*?)</p>', body.decode("utf-8", "replace"), re.S)
    return (m.group(1), m.group(2).strip()) if m else ("none", "status %d, no notice" % status)


def save_every_form(app, stage):
    # What a browser sends with a form of the device's own page.
    origin = {"Origin": app.http, "Sec-Fetch-Dest": "document", "Sec-Fetch-Site": "same-origin"}
    saved = 0
    for page in PAGES:
        for f in settings_forms(app, page):
            body = urllib.parse.urlencode(f["fields"]).encode()
            headers = dict(origin, **{"Referer": "%s/%s" % (app.http, page),
                                      "Content-Type": "application/x-www-form-urlencoded"})
            status, _ = app.request("POST", "/" + f["action"], body, headers)
            location = ""
            if status == 303:
                location = next((v for k, v in app.last_headers if k.lower() == "location"), "")
            kind, text = result_of(app, location) if location else ("none", "status %d" % status)
            what = "%s: %s %s (%s)" % (stage, page, f["action"], ", ".join(n for n, _ in f["fields"]
                                                                             if n != "redirect"))
            if h.check(what, status == 303 and kind == "ok", "%s: %s" % (kind, text)):
                saved += 1
    print("%s: %d forms saved unchanged" % (stage, saved))
    h.check("%s: forms were found" % stage, saved > 20, saved)


def play_a_recording(app):
    at = app.mark()
    app.post({"Recording.State": "start"})
    h.check("recording", app.wait_log(re.compile(r"recording to (\S+ext/DCIM/\S+\.mp4)"), 30, at))
    m = re.search(r"recording to \S+ext/DCIM/(\S+\.mp4)", app.log(at))
    h.wait(lambda: "Recording 0:00:02" <= app.value("Recording.Status") < "S", 20)
    app.post({"Recording.State": "stop"})
    h.check("recording stopped", app.wait_log("safe to remove", 30, at))
    if not m:
        return
    svc = Service(app.offset)
    at = app.mark()
    # The status word's recording bit clears a moment after the drive is
    # safe to remove; until then a playback is refused as unavailable (4).
    deadline = time.monotonic() + 20
    while True:
        reply = svc.command(32, bytes([2]) + m.group(1).encode() + b"\0", secs=20)
        if not (reply and reply[0] == 4 and reply[1][:1] and reply[1][0] & 1) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    h.check("playback started", reply is not None and reply[0] == 0, reply)
    h.check("playback runs", app.wait_log("play_video_action: main loop", 20, at))
    reply = svc.command(33)
    h.check("playback stopped", reply is not None and reply[0] == 0, reply)
    h.check("playback ended", app.wait_log("play_video_action: stopping", 20, at))
    svc.close()


def main():
    app = h.App("forms")
    h.check("web server", app.wait_log("httpd: started", 60))
    h.check("drives mounted", app.wait_log("/dev/sdb1 /media/ext", 60))
    save_every_form(app, "fresh root")

    # A record folder that leaves the drive is refused when it is set, with
    # the reason on the page.
    for bad in ("../../usr/html", "/tmp/escape"):
        body = urllib.parse.urlencode({"redirect": "/control_recording.htm", "Recording.Directory": bad}).encode()
        status, _ = app.request("POST", "/controls", body, {
            "Origin": app.http, "Sec-Fetch-Dest": "document", "Sec-Fetch-Site": "same-origin",
            "Content-Type": "application/x-www-form-urlencoded"})
        location = next((v for k, v in app.last_headers if k.lower() == "location"), "")
        kind, text = result_of(app, location) if location else ("none", "status %d" % status)
        h.check("Recording.Directory=%s refused" % bad,
                kind == "error" and "Recording.Directory: Not a folder name on the drive" in text, (kind, text))
    h.check("the record folder stays", app.value("Recording.Directory") == "DCIM", app.value("Recording.Directory"))

    play_a_recording(app)
    # Colour bars on and off again, as the output page's buttons do.
    app.post({"Display.Colorbars": "1"})
    app.post({"Display.Colorbars": "0"})
    save_every_form(app, "after a playback and colour bars")

    status, _ = app.request("POST", "/load_default_params", {"redirect": "/admin_update.htm"},
                            {"Origin": app.http, "Sec-Fetch-Dest": "document", "Sec-Fetch-Site": "same-origin",
                             "Referer": app.http + "/admin_update.htm"})
    location = next((v for k, v in app.last_headers if k.lower() == "location"), "")
    kind, text = result_of(app, location)
    h.check("the defaults say that users and passwords are gone",
            status == 303 and kind == "ok" and "every user and password is removed" in text, (status, text))
    save_every_form(app, "after the defaults")
    app.stop()
    h.finish()


if __name__ == "__main__":
    main()
