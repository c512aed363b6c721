#!/usr/bin/env bash
# Installs the packages, builds r8126 and starts it on a root folder.
#   scripts/run.sh [--root DIR] [--port-offset N] [--standard ntsc|pal] [...]
# With no --root the root is ./root (prepared on first start: flash image,
# web content, SD card and USB drives).  All options go to r8126 (--help).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$top/build" r8126
args=("$@")
has_root=0
for a in "${args[@]}"; do case "$a" in --root|--root=*) has_root=1;; esac; done
[ $has_root -eq 1 ] || args=(--root "$top/root" "${args[@]}")
exec "$top/build/r8126" "${args[@]}"
