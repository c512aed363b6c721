#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for N seconds, several at once.
#   scripts/fuzz.sh BUILD_DIR SECONDS
# New inputs go to a scratch corpus; crashes are kept in fuzz/crashes/.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
mkdir -p "$top/fuzz/crashes"
scratch=$(mktemp -d)
pids=()
names=()
# Stopped early (the test run ended), it stops the targets it started.
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$scratch"; exit 143' TERM INT
for src in "$top"/fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  [ -x "$build/fuzz/$name" ] || continue
  mkdir -p "$scratch/$name"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$scratch/$name/" 2>/dev/null
  "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -artifact_prefix="$top/fuzz/crashes/$name-" "$scratch/$name" >"$scratch/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
  # Keep at most nproc targets running.
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 1; done
done
fail=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(grep -E '^#[0-9]+.*(DONE|pulse)' "$scratch/${names[$i]}.log" | tail -1)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -40 "$scratch/${names[$i]}.log"; fail=1
  fi
done
rm -rf "$scratch"
exit $fail
