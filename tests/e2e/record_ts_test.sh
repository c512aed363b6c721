#!/usr/bin/env bash
# A 30-second MPEG-TS recording of the running appliance, started and
# stopped through Recording.State, mirrored on both USB drives.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
FORMAT=1 EXT=ts
claim_offset OFFSET
. "$(dirname "$0")/record_lib.sh"
