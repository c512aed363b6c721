#!/usr/bin/env python3
"""Checks that every library uses only the libraries below it.

The folders are the libraries, lowest first (README.md, "Layout"):

    platform core container video_overlay media recording live streaming
    web ui remote app

Two checks, each printing every upward edge it finds and exiting 1 if there
is one:

  includes   a source or header of folder F that includes a header of a
             folder above F ("#include "ui/keys.h"" in remote/ is fine, in
             media/ it is not), however it is spelt: quotes or angle
             brackets, or a path that climbs out of F ("../ui/keys.h");
  symbols    a symbol a library needs (nm's undefined symbols, weak ones
             too: a weak declaration is a call up the order that merely
             links when the library above is missing) that a library above
             it defines (strong definitions: T, D, B, R), and a weak
             definition in a library that one above overrides with a strong
             one.  C++ inline functions and templates (weak, W/V) are
             defined wherever they are used and say nothing about the order.
             Every member of each archive is read, whether or not a program
             links it: that a call up the order fails to link holds only
             for objects nothing else pulls in, so this is the guard.

    scripts/layer_check.py includes [SOURCE_DIR]
    scripts/layer_check.py symbols BUILD_DIR
    scripts/layer_check.py all SOURCE_DIR BUILD_DIR

Only the project's own folders count: tests, fuzz targets and benchmarks may
use any library.
"""
import os
import re
import subprocess
import sys

ORDER = ["platform", "core", "container", "video_overlay", "media", "recording", "live",
         "streaming", "web", "ui", "remote", "app"]
RANK = {name: i for i, name in enumerate(ORDER)}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def include_edges(source_dir):
    """(file, line, header) for every include of a header above the file's folder."""
    edges = []
    for folder in ORDER:
        top = os.path.join(source_dir, folder)
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".c", ".inc")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        header = m.group(1)
                        if header.startswith("."):
                            # Relative to the including file: name it from the top.
                            header = os.path.relpath(
                                os.path.normpath(os.path.join(root, header)), source_dir)
                        target = header.split("/")[0]
                        if target in RANK and RANK[target] > RANK[folder]:
                            edges.append((os.path.relpath(path, source_dir), number, m.group(1)))
    return edges


def nm_symbols(archive):
    """(strong definitions, weak definitions, undefined symbols) of a static
    library, mangled; weak undefined symbols (w, v) count as undefined."""
    out = subprocess.run(["nm", "-g", "--format=posix", archive], capture_output=True,
                         text=True, check=True).stdout
    defined, weak, undefined = set(), set(), set()
    for line in out.splitlines():
        # "name type [value size]"; archive members are headed "lib.a[obj.o]:".
        fields = line.split()
        if len(fields) < 2 or line.endswith(":"):
            continue
        name, kind = fields[0], fields[1]
        if kind in ("U", "w", "v"):
            undefined.add(name)
        elif kind in ("T", "D", "B", "R", "G"):
            defined.add(name)
        elif kind in ("W", "V"):
            weak.add(name)
    return defined, weak - defined, undefined - defined - weak


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    lines = out.stdout.splitlines()
    return lines if out.returncode == 0 and len(lines) == len(names) else list(names)


def symbol_edges(build_dir):
    """(library, symbol, library above that defines it, how) for every upward
    use: "uses" an undefined symbol, "has a weak" definition of it."""
    libs = {}
    for folder in ORDER:
        archive = os.path.join(build_dir, folder, f"libr8126_{folder}.a")
        if not os.path.exists(archive):
            sys.exit(f"layer_check: {archive} is missing (build first)")
        libs[folder] = nm_symbols(archive)
    owner = {}
    for folder in ORDER:
        for name in libs[folder][0]:
            owner.setdefault(name, folder)
    edges = []
    for folder in ORDER:
        for name in sorted(libs[folder][2]):
            home = owner.get(name)
            if home is not None and RANK[home] > RANK[folder]:
                edges.append((folder, name, home, "uses"))
        for name in sorted(libs[folder][1]):
            home = owner.get(name)
            if home is not None and RANK[home] > RANK[folder]:
                edges.append((folder, name, home, "has a weak"))
    return edges


def main(argv):
    if len(argv) < 2 or argv[1] not in ("includes", "symbols", "all"):
        sys.exit(__doc__)
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    failed = False
    if argv[1] in ("includes", "all"):
        source_dir = argv[2] if len(argv) > 2 else here
        edges = include_edges(source_dir)
        for path, number, header in edges:
            print(f"{path}:{number}: includes {header}, a folder above its own")
        print(f"includes: {len(edges)} upward")
        failed |= bool(edges)
    if argv[1] in ("symbols", "all"):
        build_dir = argv[3] if argv[1] == "all" else (argv[2] if len(argv) > 2 else None)
        if build_dir is None:
            sys.exit(__doc__)
        edges = symbol_edges(build_dir)
        for (folder, _, home, how), name in zip(edges, demangle([e[1] for e in edges])):
            print(f"r8126_{folder} {how} {name}, defined in r8126_{home} above it")
        print(f"symbols: {len(edges)} upward")
        failed |= bool(edges)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
