#!/usr/bin/env bash
# A 30-second MP4 recording of the running appliance, started and stopped
# through Recording.State, mirrored on both USB drives.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
FORMAT=0 EXT=mp4
claim_offset OFFSET
. "$(dirname "$0")/record_lib.sh"
