#!/usr/bin/env bash
# Throughput of the web server with wrk, on a small static file and on a
# setting read, against nginx serving the same file in the same run.  Prints
# requests per second and the ratios; asserts nothing about time.  Skips
# when wrk or nginx is not installed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  echo "http_wrk: wrk or nginx not installed, skipped"
  exit 0
fi

root=$E2E_TMP/root
offset=32600
port=$((80 + offset))
nginx_port=$((port + 1))
start a "$root" $offset
wait_for a "httpd: started"
head -c 4096 /dev/urandom | base64 >"$root/usr/html/small.txt"

# nginx on the same file, everything it writes kept in the temporary folder.
conf=$E2E_TMP/nginx.conf
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<NGINX
worker_processes 1;
daemon off;
pid $E2E_TMP/nginx.pid;
error_log $E2E_TMP/nginx.err;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $E2E_TMP/nginx_body;
  proxy_temp_path $E2E_TMP/nginx_proxy;
  fastcgi_temp_path $E2E_TMP/nginx_fcgi;
  uwsgi_temp_path $E2E_TMP/nginx_uwsgi;
  scgi_temp_path $E2E_TMP/nginx_scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root/usr/html;
  }
}
NGINX
} >"$conf"
nginx -c "$conf" -p "$E2E_TMP" &
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/small.txt" && break
  sleep 0.1
done

rps() { wrk -t2 -c16 -d5s "$1" | awk '/Requests\/sec/ {print $2}'; }
ours_file=$(rps "http://127.0.0.1:$port/small.txt")
nginx_file=$(rps "http://127.0.0.1:$nginx_port/small.txt")
ours_setting=$(rps "http://127.0.0.1:$port/Video%5B0%5D.BitRate")
echo "static file: r8126 $ours_file req/s, nginx $nginx_file req/s," \
  "ratio $(awk -v a="$ours_file" -v b="$nginx_file" 'BEGIN {printf "%.2f", a / b}')"
echo "setting read: r8126 $ours_setting req/s," \
  "ratio to nginx's file $(awk -v a="$ours_setting" -v b="$nginx_file" 'BEGIN {printf "%.2f", a / b}')"

kill -TERM "$a_pid"
wait_exit "$a_pid" 10 || fail "r8126 exit status"
