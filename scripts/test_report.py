#!/usr/bin/env python3
"""What one ctest run of scripts/test.sh came to, from the JUnit files ctest
wrote: the tests skipped (with the reason each printed), the end of the
output of every test that failed at the first run, and what the run alone
made of each.  Decides whether the run fails:

  - a test that failed again alone fails it;
  - a test that failed, then passed alone, fails it when it is an
    end-to-end test (name e2e_*: each drives a path of the product), unless
    the known-flaky file lists it with the issue that will fix it and why;
    a unit test that did so is only reported;
  - with --no-skip (CI, where every tool is installed), a skipped test
    fails it, unless it skips for the build it is in (its reason names the
    sanitizer: a test that needs every file descriptor cannot run beside
    the sanitizer's runtime).

  test_report.py --build NAME --first FIRST.xml [--rerun RERUN.xml]
                 [--flaky FILE] [--no-skip] [--lines N]
Exit status 0 when the run passes, 1 when it fails.  Standard library only.
"""
import argparse
import sys
import xml.etree.ElementTree as ET


def results(path):
    """{name: (status, output)}, status one of pass, fail, skip."""
    out = {}
    if not path:
        return out
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print("cannot read %s: %s" % (path, e))
        return None
    for case in root.iter("testcase"):
        status = {"run": "pass", "fail": "fail"}.get(case.get("status"), "skip")
        text = case.findtext("system-out") or ""
        out[case.get("name")] = (status, text)
    return out


def known_flaky(path):
    """{name: "issue N: reason"} from lines "NAME ISSUE REASON..." ('#' starts a comment)."""
    out = {}
    if not path:
        return out
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split(None, 2)
            if len(parts) < 3 or not parts[1].isdigit():
                print("%s: a line needs a test name, an issue number and a reason: %r" % (path, line))
                continue
            out[parts[0]] = "issue %s: %s" % (parts[1], parts[2])
    return out


def skip_reason(text):
    """What a skipped test printed about why: a script's "SKIP: ..." line,
    or the line after GoogleTest's "file:line: Skipped"."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("SKIP"):
            return line
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1]
    return "(no reason printed)"


def tail(text, n):
    lines = text.rstrip("\n").splitlines()
    return lines[-n:] if n else lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--first", required=True)
    ap.add_argument("--rerun")
    ap.add_argument("--flaky")
    ap.add_argument("--no-skip", action="store_true")
    ap.add_argument("--lines", type=int, default=40)
    a = ap.parse_args()

    first = results(a.first)
    if first is None:
        return 1
    rerun = results(a.rerun) if a.rerun else {}
    if rerun is None:
        rerun = {}
    flaky = known_flaky(a.flaky)
    failed = sorted(n for n, (s, _) in first.items() if s == "fail")
    skipped = sorted(n for n, (s, _) in first.items() if s == "skip")
    passed = len(first) - len(failed) - len(skipped)
    bad = False

    print("%s: %d tests, %d passed, %d skipped, %d failed at the first run"
          % (a.build, len(first), passed, len(skipped), len(failed)))
    if skipped:
        print("  skipped:")
        for n in skipped:
            reason = skip_reason(first[n][1])
            by_design = "sanitizer" in reason
            print("    %s: %s%s" % (n, reason, " (not allowed here: every tool is installed)"
                                     if a.no_skip and not by_design else ""))
            bad = bad or (a.no_skip and not by_design)
    for n in failed:
        text = first[n][1]
        fails = [line for line in text.splitlines() if line.startswith(("FAIL", "[  FAILED", "Failure"))
                 or ": Failure" in line]
        print("  --- %s failed at the first run; its failed checks, then the end of its output:" % n)
        for line in fails[:20]:
            print("    ! " + line[:300])
        for line in tail(text, a.lines):
            print("    | " + line)
    if failed:
        print("  run again alone:")
    for n in failed:
        again = rerun.get(n, ("fail", ""))[0]
        if again == "fail":
            verdict, fails = "failed again", True
        elif again == "skip":
            verdict, fails = "skipped when run again", True
        elif n in flaky:
            verdict, fails = "passed; known flaky (%s)" % flaky[n], False
        elif n.startswith("e2e_"):
            verdict, fails = ("passed, but an end-to-end test that fails once fails the run unless "
                              "tests/known_flaky.txt lists it with its issue"), True
        else:
            verdict, fails = "passed: flaky", False
        print("    %s: %s" % (n, verdict))
        bad = bad or fails
    print("  %s" % ("FAILED" if bad else "passed"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
