#!/usr/bin/env python3
"""Writes the expected settings catalogue for tests/core/param_catalogue_test.cpp.

Usage: gen_settings_expected.py CATALOGUE.md > tests/core/param_catalogue_data.inc

CATALOGUE.md is the design document that tables the settings: per area one
markdown table (setting, type, offset, bytes, range, default, read/write
level, restart bit), a table of indexed families with their strides, and the
plain list of all row names in table order.  The per-member differences that
the document states in prose are listed in MEMBER_RULES below.  The output is
an independent statement of the catalogue, checked against the C++ table by
the test; regenerate it only when the document changes.
"""
import re
import sys

MEMBER_RULES = {
    # (name, field): value for one member of a family, or for one row
    ("UDP[1].StreamID", "default"): "2",
    ("UDP[1].Port", "default"): "1235",
    ("Video[1].StreamMode", "default"): "3",
    ("Video[1].BitRate", "max"): 6000000,
    ("Video[1].BitRate", "default"): "2000000",
    ("Video[1].Interlaced", "default"): "0",
    ("User[7].Permission", "min"): 0,
    # The document's default (0) lies below the row's own range (1-2): a form
    # could show it but never save it back.  Stream A (1) is used.
    ("Recording.Source", "default"): "1",
}
# Restart bits by member: family member 1 replaces bit a with bit b.
RESTART_MEMBER1 = {"UDP": {8: 9}, "Video": {1: 2, 28: 27}, "RTMP": {10: 11}}
# The H.264 level and profile rows restart their own encoder (1 and 2).
RESTART_FIXED = {"Video[0].H264Level": 1, "Video[0].H264Profile": 1,
                 "Video[1].H264Level": 2, "Video[1].H264Profile": 2}
# RetryTimeout is stored in two bytes, so its limit is what two bytes hold.
MAX_FIXED = {"UDP[0].RetryTimeout": 65535, "UDP[1].RetryTimeout": 65535}
KEYMAP_DEFAULTS = [0, 1, 2, 3, 4, 13, 5, 13, 13]
TYPES = {"string": 0, "integer": 1, "integer (signed)": 1, "converted": 2, "action": 3, "float": 4}


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def main(path):
    text = open(path, encoding="utf-8").read()
    start = text.index("Settings catalogue\n")
    end = text.index("\n# ", start)
    section = text[start:end]

    families = {}
    rows = []  # (name pattern, fields) in document order
    for line in section.splitlines():
        if not line.startswith("|"):
            continue
        c = cells(line)
        if len(c) == 3 and c[0] not in ("family", "---", "offset") and "[n]" in c[0]:
            members = [int(x) for x in re.findall(r"\d+", c[1])]
            lo, hi = members[0], members[-1]
            families[c[0].split("[n]")[0]] = (list(range(lo, hi + 1)), int(c[2].split()[0], 16))
            continue
        if len(c) != 8 or c[0] in ("setting",) or c[0].startswith("---"):
            continue
        rows.append(c)

    expanded = {}
    for c in rows:
        name, typ, off, size, rng, default, levels, restart = c
        names = [n.strip().strip("`") for n in name.split(",")]
        rd, wr = (int(x) for x in levels.split("/"))
        t = TYPES[typ]
        lo = hi = step = None
        m = re.match(r"(-?\d+) to (-?\d+)(?: step (\d+))?", rng)
        if m and t == 1:
            lo, hi = int(m.group(1)), int(m.group(2))
            step = int(m.group(3)) if m.group(3) else 1
        base = {
            "type": t, "offset": int(off, 16) if off != "-" else -1,
            "size": int(size) if size != "-" else 0, "default": default,
            "read": rd, "write": wr, "restart": int(restart) if restart != "-" else 0,
            "min": lo, "max": hi, "step": step,
        }
        for n in names:
            fam = next((f for f in families if n.startswith(f + "[n]")), None)
            if not fam:
                row = dict(base)
                for field in ("default", "max", "min"):
                    if (n, field) in MEMBER_RULES:
                        row[field] = MEMBER_RULES[(n, field)]
                expanded.setdefault(n, []).append(row)
                continue
            members, stride = families[fam]
            for k in members:
                member = n.replace("[n]", "[%d]" % k, 1)
                row = dict(base)
                if row["offset"] >= 0:
                    row["offset"] += k * stride
                if k == 1 and row["restart"] in RESTART_MEMBER1.get(fam, {}):
                    row["restart"] = RESTART_MEMBER1[fam][row["restart"]]
                if fam == "Keys.Map":
                    row["default"] = str(KEYMAP_DEFAULTS[k])
                for field in ("default", "max", "min"):
                    if (member, field) in MEMBER_RULES:
                        row[field] = MEMBER_RULES[(member, field)]
                if member in RESTART_FIXED:
                    row["restart"] = RESTART_FIXED[member]
                if member in MAX_FIXED:
                    row["max"] = MAX_FIXED[member]
                expanded.setdefault(member, []).append(row)

    listing = section[section.index("(303 rows):"):]
    listing = listing[listing.index("\n"):].strip().split("\n")[0].rstrip(".")
    order = [n.strip() for n in listing.split(",")]
    assert len(order) == 303, len(order)

    print("// Generated by scripts/gen_settings_expected.py; do not edit.")
    print("// name, type, offset, size, read, write, restart, min, max, step, default")
    used = {}
    for n in order:
        k = used.get(n, 0)
        used[n] = k + 1
        r = expanded[n][k]
        d = r["default"].strip('"')
        if d.startswith("divisor "):
            d = d.split()[1]
        if d in ("empty",):
            d = ""
        if d in ("-", "(set at start)"):
            d = None
        def num(v):
            return "0" if v is None else str(v)
        dtext = "nullptr" if d is None else '"%s"' % d
        print('{"%s", %d, %d, %d, %d, %d, %d, %s, %s, %s, %s},' % (
            n, r["type"], r["offset"], r["size"], r["read"], r["write"], r["restart"],
            num(r["min"]), num(r["max"]), num(r["step"]), dtext))


if __name__ == "__main__":
    main(sys.argv[1])
