#!/usr/bin/env bash
# Throughput of r8126's web server measured with wrk, against nginx (one
# worker, sendfile on) serving the same bytes in the same run:
#   - a 4 KiB text file of the web root;
#   - a 1 MiB file of the web root, and the same file as a recording
#     downloaded from the internal drive (/download?s=0&f=...); also against
#     nginx sending it in 128 KiB pieces as libmicrohttpd does;
#   - the home page index.htm, a template r8126 fills per request, against
#     nginx serving a static copy of what r8126 answered;
#   - a setting read by name (nginx has no such thing; its small file is the
#     reference).
# Each round runs every row once, nginx and r8126 one after the other (which
# one goes first changes each round, so a load that rises or falls on the
# shared machine does not favour one side); the ratios of every round are
# printed, then their range.  Asserts nothing.
#
# Usage: bench/http_wrk_bench.sh [seconds per run] [rounds]
# (R8126_BIN: the binary, default build/r8126).  nginx runs from a temporary
# config, prefix and pid file on a port of the tests' registry; the system's
# nginx service is never touched.  Both servers are stopped by their pids.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
R8126_BIN=${R8126_BIN:-$here/../build/r8126}
. "$here/../tests/e2e/lib.sh"

secs=${1:-5}
rounds=${2:-3}
for tool in wrk nginx curl; do
  command -v $tool >/dev/null || fail "$tool is not installed (Debian package $tool)"
done
[ -x "$R8126_BIN" ] || fail "no r8126 binary at $R8126_BIN"

claim_offset offset
claim_port nginx_port
root=$E2E_TMP/root
port=$((80 + offset))
start a "$root" $offset
wait_for a "httpd: started"
wait_for a "mount -o ro,usefree /dev/sda1"
html=$root/usr/html
head -c 3072 /dev/urandom | base64 -w 64 >"$html/small.txt"
head -c 1048576 /dev/urandom >"$html/big.mp4"
mkdir -p "$root/dev/sda1/DCIM"
cp "$html/big.mp4" "$root/dev/sda1/DCIM/clip.mp4"
# What a guest gets for the home page, as a static file for nginx.
curl -sf -o "$html/index_static.htm" "http://127.0.0.1:$port/index.htm" ||
  fail "r8126 does not answer index.htm"

# nginx with everything it writes inside the temporary folder.  Running as
# root it would hand the workers to "nobody", who cannot read that folder.
prefix=$E2E_TMP/nginx
mkdir -p "$prefix"
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<NGINX
worker_processes 1;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  types { text/plain txt; text/html htm; video/mp4 mp4; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $html;
    # The same files sent as libmicrohttpd sends them outside a thread per
    # connection: sendfile() calls of 128 KiB, one per pass of the loop.
    location /chunked/ {
      alias $html/;
      sendfile_max_chunk 128k;
    }
  }
}
NGINX
} >"$prefix/nginx.conf"
nginx -e "$prefix/error.log" -p "$prefix" -c "$prefix/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/small.txt" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$prefix/error.log" >&2; fail "nginx did not start"; }
  sleep 0.1
done
same() {
  cmp -s <(curl -s "http://127.0.0.1:$port$1") <(curl -s "http://127.0.0.1:$nginx_port$2") ||
    fail "r8126 $1 and nginx $2 differ"
}
same /small.txt /small.txt
same /big.mp4 /big.mp4
same "/download?s=0&f=clip.mp4" /big.mp4

# rps URL: requests per second of one wrk run (2 threads, 16 connections);
# fails when wrk saw errors or non-2xx answers.
rps() {
  local out
  out=$(wrk -t2 -c16 -d"${secs}s" "$1")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "$out" >&2
    fail "wrk saw errors on $1"
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# The rows: name, r8126's path, nginx's path.
rows=(
  "small static file|/small.txt|/small.txt"
  "1 MB static file|/big.mp4|/big.mp4"
  "1 MB, nginx in 128 KiB sends|/big.mp4|/chunked/big.mp4"
  "1 MB recording download|/download?s=0&f=clip.mp4|/big.mp4"
  "template page index.htm|/index.htm|/index_static.htm"
  "setting read by name|/Video%5B0%5D.BitRate|/small.txt"
)
declare -A ratios
for ((r = 1; r <= rounds; r++)); do
  for row in "${rows[@]}"; do
    IFS='|' read -r name ours theirs <<<"$row"
    if ((r % 2)); then
      n=$(rps "http://127.0.0.1:$nginx_port$theirs")
      o=$(rps "http://127.0.0.1:$port$ours")
    else
      o=$(rps "http://127.0.0.1:$port$ours")
      n=$(rps "http://127.0.0.1:$nginx_port$theirs")
    fi
    q=$(ratio "$o" "$n")
    ratios[$name]="${ratios[$name]:-} $q"
    printf 'round %d  %-32s r8126 %9.0f req/s  nginx %9.0f req/s  ratio %s\n' "$r" "$name" "$o" "$n" "$q"
  done
done
echo "ratios to nginx over $rounds rounds of ${secs}s (min-max, median):"
for row in "${rows[@]}"; do
  IFS='|' read -r name _ _ <<<"$row"
  tr ' ' '\n' <<<"${ratios[$name]}" | grep . | sort -n |
    awk -v name="$name" '{v[NR] = $1} END {printf "  %-32s %.2f-%.2fx (median %.2fx)\n", name, v[1], v[NR], v[int((NR + 1) / 2)]}'
done

kill -TERM "$nginx_pid"
wait "$nginx_pid" || true
kill -TERM "$a_pid"
wait_exit "$a_pid" 10 || fail "r8126 exit status after SIGTERM"
