#!/usr/bin/env bash
# Instructions per file of our MP4 writer and MPEG-TS muxer against
# libavformat's, on the same packets: runs bench/mp4_bench and
# bench/tsmux_bench under callgrind, counting only inside each side's muxing
# function, and prints the counts and libavformat's over ours.  Unlike the
# benchmarks' times these counts do not move with the machine's load, so
# they show what a change to a muxer did; they do not show memory stalls
# (the MPEG-TS muxer's time is mostly its one copy of the payload).
#
#   bench/muxer_instructions.sh [BUILD_DIR]     (default: build)
# Exits 77 when valgrind is not installed.
set -euo pipefail
build=${1:-build}
for tool in valgrind callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (Debian package valgrind)"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# per_call BENCH FILTER FUNCTION: instructions per call of FUNCTION and what
# it calls, in the benchmarks FILTER selects.
per_call() {
  local file=$out/$3.cg
  valgrind --tool=callgrind --toggle-collect="*::${3}(*" --callgrind-out-file="$file" \
    "$build/bench/$1" --benchmark_filter="$2" --benchmark_min_time=0.01 >/dev/null 2>&1
  callgrind_annotate --tree=caller --inclusive=yes "$file" 2>/dev/null | python3 -c '
import re, sys
fn = "::" + sys.argv[1] + "("
calls, found = 0, None
for line in sys.stdin:  # read to the end: the annotator must not get SIGPIPE
    m = re.match(r"\s*([\d,]+) \(.*?\)\s+([<*])\s+(.*)", line)
    if not m:
        calls = 0
    elif m.group(2) == "<":
        n = re.search(r"\((\d+)x\)", m.group(3))
        calls += int(n.group(1)) if n else 0
    elif fn in m.group(3) and found is None:
        found = int(m.group(1).replace(",", "")) // max(calls, 1)
print(found)
' "$3"
}

row() {
  local ours theirs
  ours=$(per_call "$2" "$3" "$4")
  theirs=$(per_call "$2" "$3" "$5")
  python3 -c "print(f'{\"$1\":<26} ours {$ours:>11,}   libavformat {$theirs:>11,}   ratio {$theirs / $ours:.2f}')"
}

echo "instructions per file (callgrind):"
row "MP4 writer, moov at end" mp4_bench 'BM_ratio_vs_libavformat/0$' mux_ours mux_libavformat
row "MP4 writer, moov reserved" mp4_bench 'BM_ratio_vs_libavformat/1$' mux_ours mux_libavformat
row "MPEG-TS muxer" tsmux_bench 'BM_TsmuxAgainstLibav' mux_ours mux_libav
