#!/usr/bin/env bash
# Installs the packages, builds and runs the tests.
#
#   scripts/test.sh --quick   while working (a few minutes): the plain build,
#                             every unit test and fuzz-corpus replay, and one
#                             end-to-end script per path of the product
#                             (label "smoke": HTTP, RTSP, RTMP, recording,
#                             firmware, serial, menus).
#   scripts/test.sh           everything, as CI runs it (.ci/run): the plain
#                             and the AddressSanitizer + UndefinedBehavior-
#                             Sanitizer builds with every test, the threaded
#                             tests under ThreadSanitizer, and every fuzz
#                             target under libFuzzer for FUZZ_SECONDS (60).
#
# A test that fails is run once more, alone, after the rest; the first
# run's log stays in the build folder (Testing/Temporary/first-run.log and
# first-run.xml) and the summary shows the end of each failed test's first
# output.  A failed end-to-end test fails the run even when it passes alone,
# unless tests/known_flaky.txt lists it (scripts/test_report.py decides).
# With R8126_NO_SKIP=1 (CI) a skipped test fails the run too.  The summary
# at the end lists skipped and failed tests and the time of every phase.
#
# Time: the end-to-end scripts spend most of their time waiting for real
# time to pass, so while the plain and sanitizer tests run, the sanitizer,
# ThreadSanitizer and fuzz builds go on beside them at idle priority
# (SCHED_IDLE: they get a core only when no test wants it), and so do the
# fuzz targets beside the sanitizer tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
no_skip=()
[ "${R8126_NO_SKIP:-0}" = 1 ] && no_skip=(--no-skip)
summary=$(mktemp)
status=0
times=""
start=$SECONDS

# timed NAME COMMAND...: runs the command and notes how long it took.
timed() {
  local name=$1 t0=$SECONDS rc=0
  shift
  "$@" || rc=$?
  times+=$(printf '  %-34s %5d s%s' "$name" $((SECONDS - t0)) "$([ $rc = 0 ] || echo '  (failed)')")$'\n'
  return $rc
}

finish() {
  echo "== summary"
  cat "$summary"
  printf 'times:\n%s  %-34s %5d s\n' "$times" total $((SECONDS - start))
  echo "status=$status"
  exit $status
}

# build NAME DIR [targets]: a build that fails ends the run.
build() {
  local name=$1 dir=$2
  shift 2
  timed "build $name" ninja -C "$dir" -j "$jobs" "$@" || {
    echo "build $name: FAILED" >>"$summary"
    status=1
    finish
  }
}

# The builds that run beside the tests, one after the other at idle
# priority; each leaves NAME.rc, NAME.time and NAME.log in $idle.
# A run that ends early stops them (the build running, then the loop).
idle=$(mktemp -d)
idle_pid=""
fuzz_pid=""
stop_idle() {
  # Under set -e a kill of a process that has already ended would end the
  # trap, and so the whole run, with status 1: every step here may fail.
  if [ -n "$fuzz_pid" ]; then
    pkill -P "$fuzz_pid" 2>/dev/null || true
    kill "$fuzz_pid" 2>/dev/null || true
    wait "$fuzz_pid" 2>/dev/null || true
  fi
  [ -n "$idle_pid" ] || return 0
  if [ -e "$idle/ninja.pid" ]; then kill "$(cat "$idle/ninja.pid")" 2>/dev/null || true; fi
  kill "$idle_pid" 2>/dev/null || true
  wait "$idle_pid" 2>/dev/null || true
}
trap 'stop_idle; rm -rf "$summary" "$idle"' EXIT
idle_builds() {
  local name dir t0 rc
  while [ $# -ge 2 ]; do
    name=$1 dir=$2
    shift 2
    t0=$SECONDS
    rc=0
    # shellcheck disable=SC2086
    chrt --idle 0 ninja -C "$dir" -j "$jobs" ${targets[$name]:-} >"$idle/$name.log" 2>&1 &
    echo $! >"$idle/ninja.pid"
    wait $! || rc=$?
    echo $((SECONDS - t0)) >"$idle/$name.time"
    echo $rc >"$idle/$name.rc"
  done
}

# await NAME: waits for an idle build; one that failed ends the run.
await() {
  local t0=$SECONDS
  while [ ! -e "$idle/$1.rc" ]; do sleep 2; done
  times+=$(printf '  %-34s %5d s (beside the tests; waited %d s)' "build $1" "$(cat "$idle/$1.time")" \
    $((SECONDS - t0)))$'\n'
  if [ "$(cat "$idle/$1.rc")" != 0 ]; then
    tail -40 "$idle/$1.log"
    echo "build $1: FAILED" >>"$summary"
    status=1
    finish
  fi
}

# run_ctest NAME DIR [ctest options]: every test, then the failed ones once
# more, alone; the report goes to the summary.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  local tmp=$dir/Testing/Temporary rerun=()
  mkdir -p "$tmp"
  rm -f "$tmp"/LastTestsFailed*.log "$tmp/first-run.xml" "$tmp/first-run.log" "$tmp/rerun.xml"
  echo "== tests of $name"
  if ! timed "tests $name" bash -c 'cd "$1" && shift && exec ctest "$@"' _ "$dir" -j "$jobs" \
    --output-on-failure --output-junit "$tmp/first-run.xml" "$@"; then
    if [ -s "$tmp/LastTestsFailed.log" ]; then
      cp "$tmp/LastTest.log" "$tmp/first-run.log"
      echo "== the failed tests of $name once more, alone"
      timed "tests $name, failed ones again" bash -c 'cd "$1" && shift && exec ctest "$@"' _ "$dir" -j1 \
        --output-on-failure --rerun-failed --output-junit "$tmp/rerun.xml" "$@" || true
      rerun=(--rerun "$tmp/rerun.xml")
    fi
  fi
  python3 "$top/scripts/test_report.py" --build "$name" --first "$tmp/first-run.xml" "${rerun[@]}" \
    --flaky "$top/tests/known_flaky.txt" "${no_skip[@]}" >>"$summary" || status=1
}

timed "install packages" "$top/scripts/install-deps.sh"

# The compiler cache: a source compiled before with the same flags (in an
# earlier run, or in another clone of the tree: paths below the tree are
# hashed relative to it) is not compiled again.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
if [ $quick = 1 ]; then
  build plain "$top/build"
  run_ctest "plain (quick)" "$top/build" --timeout 600 -LE slow
  finish
fi

# The sanitizer build is optimised a little (-O1), as its authors advise:
# at -O0 its tests take most of a core each and starve each other.
cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DR8126_SANITIZE=ON -DR8126_BENCH=OFF "${launcher[@]}" >/dev/null
declare -A targets
idle_list=(sanitizer "$top/build-asan")

# Under ThreadSanitizer: the threaded tests of the queues, run states, fifos
# and rendezvous, the capture, encoder, sound, display and recording threads
# with the video output device, the event loop, the per-thread CPU clocks, the
# overlay channels with their loaders, the web server's daemon and thread, the
# UDP log and the coalesced settings saves.  The slow RTSP and end-to-end
# tests are left out: under TSan they only time out.  Its lock-order check
# (detect_deadlocks) holds the order each folder's README.md gives its locks.
have_clang=0
command -v clang++ >/dev/null && have_clang=1
if [ $have_clang = 1 ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DR8126_TSAN=ON -DR8126_BENCH=OFF "${launcher[@]}" >/dev/null
  tsan_threads="media_video_thread_test media_capture_thread_test media_sound_thread_test
    media_display_thread_test media_playback_pipeline_test platform_video_out_test
    recording_record_test live_scheduler_test live_rtp_interface_test live_rtsp_server_test
    core_process_cpuclock_test video_overlay_overlay_channel_test video_overlay_overlay_image_test
    web_http_conn_test web_httpd_thread_test core_log_test core_param_store_test
    streaming_rtmp_server_test streaming_udp_sender_test web_http_stream_test
    recording_firmware_test core_board_io_test remote_dvr_client_test remote_tavik_test
    ui_ui_menu_test ui_menu_pages_test ui_menu_overlay_test"
  targets["thread sanitizer"]="$(cd "$top/tests" && ls media/stream_*_test.cpp platform/dmai_*_test.cpp |
    sed 's|/|_|; s|\.cpp$||') $tsan_threads"
  tsan_regex="^(media_stream_|platform_dmai_|$(echo $tsan_threads | sed 's/ /\\.|/g')\\.)"
  idle_list+=("thread sanitizer" "$top/build-tsan")
  if [ "$fuzz_seconds" -gt 0 ]; then
    CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DR8126_FUZZ=ON -DR8126_SANITIZE=ON -DR8126_TESTS=OFF -DR8126_BENCH=OFF "${launcher[@]}" >/dev/null
    idle_list+=(fuzz "$top/build-fuzz")
  fi
fi

build plain "$top/build"
idle_builds "${idle_list[@]}" &
idle_pid=$!
run_ctest plain "$top/build" --timeout 600
await sanitizer
# The fuzz targets run beside the sanitizer's tests, at idle priority too:
# each still runs its FUZZ_SECONDS of wall time, on the cores the tests
# leave (the sanitizer's end-to-end scripts mostly wait for time to pass,
# and a task at idle priority gives way at once to one that wakes).
if [ "$fuzz_seconds" -gt 0 ] && [ $have_clang = 1 ]; then
  (
    while [ ! -e "$idle/fuzz.rc" ]; do sleep 2; done
    [ "$(cat "$idle/fuzz.rc")" = 0 ] || exit 0
    t0=$SECONDS
    rc=0
    chrt --idle 0 "$top/scripts/fuzz.sh" "$top/build-fuzz" "$fuzz_seconds" >"$idle/fuzz-run.log" 2>&1 || rc=$?
    echo $((SECONDS - t0)) >"$idle/fuzz-run.time"
    echo $rc >"$idle/fuzz-run.rc"
  ) &
  fuzz_pid=$!
fi

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$top/tests/lsan.supp:print_suppressions=0 run_ctest sanitizer "$top/build-asan" --timeout 900

if [ $have_clang = 1 ]; then
  await "thread sanitizer"
  TSAN_OPTIONS=halt_on_error=1:detect_deadlocks=1:second_deadlock_stack=1 \
    run_ctest "thread sanitizer" "$top/build-tsan" --timeout 900 -R "$tsan_regex"
else
  echo "thread sanitizer and fuzz targets: not run (no clang++)" >>"$summary"
  status=1
fi

if [ -n "$fuzz_pid" ]; then
  await fuzz
  t0=$SECONDS
  wait "$fuzz_pid" || true
  fuzz_pid=""
  echo "== fuzz targets, ${fuzz_seconds}s each"
  cat "$idle/fuzz-run.log"
  times+=$(printf '  %-34s %5d s (beside the tests; waited %d s)' "fuzz ${fuzz_seconds} s each" \
    "$(cat "$idle/fuzz-run.time")" $((SECONDS - t0)))$'\n'
  if [ "$(cat "$idle/fuzz-run.rc")" = 0 ]; then
    echo "fuzz targets: passed" >>"$summary"
  else
    echo "fuzz targets: FAILED (see above)" >>"$summary"
    status=1
  fi
fi
finish
