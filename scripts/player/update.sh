#!/usr/bin/env bash
# Copies the HLS player library pinned by package-lock.json into the web
# content (www/hls.min.js), where the viewer pages load it from.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --ignore-scripts --no-audit --no-fund
{
  echo "/* hls.js $(node -p 'require("hls.js/package.json").version'), Apache-2.0, https://github.com/video-dev/hls.js */"
  cat node_modules/hls.js/dist/hls.light.min.js
} > ../../www/hls.min.js
