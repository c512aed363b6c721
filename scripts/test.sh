#!/usr/bin/env bash
# Installs the packages, builds everything twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test of both
# builds with ctest: unit tests, fuzz-corpus replays and end-to-end scripts.
# Then every fuzz target runs under libFuzzer for FUZZ_SECONDS (default 60).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DR8126_SANITIZE=ON \
  -DR8126_BENCH=OFF >/dev/null
ninja -C "$top/build" -j "$jobs"
ninja -C "$top/build-asan" -j "$jobs"

status=0
rm -f "$top"/build*/Testing/Temporary/LastTestsFailed*.log
flaky=""
# Runs ctest in a build directory with the given arguments.  Tests that
# fail are run once more, alone (-j1), after the rest: a test that passes
# then is listed as flaky in the summary, one that fails again fails the run.
run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@") && return 0
  local failed="$dir/Testing/Temporary/LastTestsFailed.log" names
  [ -s "$failed" ] || return 1
  names=$(sed 's/^[0-9]*://' "$failed" | tr '\n' ' ')
  echo "== running the failed tests of $(basename "$dir") once more"
  if (cd "$dir" && ctest -j1 --output-on-failure --rerun-failed "$@"); then
    flaky="$flaky $names"
    rm -f "$failed"
    return 0
  fi
  return 1
}
echo "== plain build"
run_ctest "$top/build" --timeout 600 || status=1
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "$top/build-asan" --timeout 900 || status=1

# Under ThreadSanitizer: the threaded tests of the queues, run states, fifos
# and rendezvous, the capture, encoder, sound, display and recording threads
# with the video output device, the event loop, the per-thread CPU clocks, the
# overlay channels with their loaders, the web server's daemon and thread, the
# UDP log and the coalesced settings saves.  The slow RTSP and end-to-end
# tests are left out: under TSan they only time out.
if command -v clang++ >/dev/null; then
  echo "== thread sanitizer build (stream layer, media threads, recording, event loop)"
  CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DR8126_TSAN=ON -DR8126_BENCH=OFF >/dev/null
  tsan_threads="media_video_thread_test media_capture_thread_test media_sound_thread_test
    media_display_thread_test media_playback_pipeline_test platform_video_out_test
    recording_record_test live_scheduler_test live_rtp_interface_test live_rtsp_server_test
    core_process_cpuclock_test video_overlay_overlay_channel_test video_overlay_overlay_image_test
    web_http_conn_test web_httpd_thread_test core_log_test core_param_store_test
    streaming_rtmp_server_test streaming_udp_sender_test web_http_stream_test
    recording_firmware_test core_board_io_test remote_dvr_client_test remote_tavik_test
    ui_ui_menu_test ui_menu_pages_test ui_menu_overlay_test"
  tsan_targets="$(cd "$top/tests" && ls media/stream_*_test.cpp platform/dmai_*_test.cpp | sed 's|/|_|; s|\.cpp$||')
    $tsan_threads"
  tsan_regex="^(media_stream_|platform_dmai_|$(echo $tsan_threads | sed 's/ /\\.|/g')\\.)"
  ninja -C "$top/build-tsan" -j "$jobs" $tsan_targets
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest "$top/build-tsan" --timeout 900 -R "$tsan_regex" || status=1
fi

if [ "$fuzz_seconds" -gt 0 ] && command -v clang++ >/dev/null; then
  echo "== fuzz targets, ${fuzz_seconds}s each"
  CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DR8126_FUZZ=ON -DR8126_SANITIZE=ON -DR8126_TESTS=OFF -DR8126_BENCH=OFF >/dev/null
  ninja -C "$top/build-fuzz" -j "$jobs"
  "$top/scripts/fuzz.sh" "$top/build-fuzz" "$fuzz_seconds" || { status=1; fuzz_failed=" (see above)"; }
fi
# The list of failed tests once more at the end, where a truncated log
# still shows it.
echo "== summary"
for b in build build-asan build-tsan; do
  f="$top/$b/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$f" ]; then
    echo "failed in $b:"; sed 's/^/  /' "$f"
  fi
done
[ -n "$flaky" ] && echo "failed, then passed alone (flaky):$flaky"
[ -n "${fuzz_failed:-}" ] && echo "fuzz targets that failed:$fuzz_failed"
echo "status=$status"
exit $status
