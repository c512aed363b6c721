#!/usr/bin/env bash
# Throughput of r8126's web server measured with wrk, against nginx serving
# the same small static file in the same run: a 4 KiB text file from the web
# root, and a setting read by name (nginx has no such thing; its file is the
# reference).  Prints requests per second and the ratios; asserts nothing.
#
# Usage: bench/http_wrk_bench.sh [seconds per run]   (R8126_BIN: the binary,
# default build/r8126).  nginx runs from a temporary config, prefix and pid
# file on a loopback port of its own; the system's nginx service is never
# touched.  Both servers are stopped by their pids at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
R8126_BIN=${R8126_BIN:-$here/../build/r8126}
. "$here/../tests/e2e/lib.sh"

secs=${1:-5}
for tool in wrk nginx; do
  command -v $tool >/dev/null || fail "$tool is not installed (Debian package $tool)"
done
[ -x "$R8126_BIN" ] || fail "no r8126 binary at $R8126_BIN"

root=$E2E_TMP/root
offset=35300
port=$((80 + offset))
nginx_port=$((port + 1))
start a "$root" $offset
wait_for a "httpd: started"
head -c 3072 /dev/urandom | base64 -w 64 >"$root/usr/html/small.txt"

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
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $root/usr/html;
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
cmp -s <(curl -s "http://127.0.0.1:$port/small.txt") <(curl -s "http://127.0.0.1:$nginx_port/small.txt") ||
  fail "r8126 and nginx do not serve the same file"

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

nginx_file=$(rps "http://127.0.0.1:$nginx_port/small.txt")
ours_file=$(rps "http://127.0.0.1:$port/small.txt")
ours_setting=$(rps "http://127.0.0.1:$port/Video%5B0%5D.BitRate")
echo "nginx, static file:   $nginx_file req/s"
echo "r8126, static file:   $ours_file req/s (ratio to nginx $(ratio "$ours_file" "$nginx_file"))"
echo "r8126, setting read:  $ours_setting req/s (ratio to nginx's file $(ratio "$ours_setting" "$nginx_file"))"

kill -TERM "$nginx_pid"
wait "$nginx_pid" || true
kill -TERM "$a_pid"
wait_exit "$a_pid" 10 || fail "r8126 exit status after SIGTERM"
