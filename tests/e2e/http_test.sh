#!/usr/bin/env bash
# The web server of a running r8126, driven with curl: settings read by
# name at the guest's, a digest user's and a basic user's level; form posts
# that set settings (and survive a restart on the same root); users created
# through a form; log-in by cookie and log-out; stale digest nonces; the
# guest rules of config.txt and debug.htm; a recording started and stopped
# through a form; hostile requests.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

root=$E2E_TMP/root
claim_offset offset
base=http://127.0.0.1:$((80 + offset))
start a "$root" $offset
wait_for a "httpd: started"

# status URL [curl options]: the HTTP status only.
status() { local url=$1; shift; curl -gs -o /dev/null -w '%{http_code}' "$@" "$url"; }
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }

# A new appliance has no users: the guest administers it.
rate=$(curl -gs "$base/Video[0].BitRate")
[[ $rate =~ ^[0-9]+$ ]] || fail "guest read of the bit rate: '$rate'"
expect "guest (admin) reads the Wi-Fi password" "$(status "$base/WIFI.Password")" 200

# Users through the form; the guest drops to level 1 in the same post.
loc=$(curl -gs -o /dev/null -w '%{http_code} %header{location}' -X POST \
  --data 'create_user_name=admin&create_user_perm=5&create_user_pass=s3cret&redirect=/index.htm' \
  "$base/controls")
expect "create admin" "$loc" "303 /index.htm"
for u in "config 4 cfg" "viewer 1 view"; do
  set -- $u
  curl -gs -o /dev/null -X POST -u admin:s3cret --data \
    "create_user_name=$1&create_user_perm=$2&create_user_pass=$3" "$base/controls"
done
# A script writes a setting with curl --digest as the README shows it,
# while guests may still write everything: curl's first post is empty and
# must be challenged, so that the form then goes with the credentials and
# is saved.
expect "curl --digest post" "$(status "$base/controls" --digest -u admin:s3cret \
  --data 'Video[0].BitRate=1500000')" 200
expect "curl --digest wrote the bit rate" "$(curl -gs "$base/Video[0].BitRate")" 1500000
rate=1500000
curl -gs -o /dev/null -X POST -u admin:s3cret --data 'GuestPermission=1' "$base/controls"
expect "guest level" "$(curl -gs -u admin:s3cret "$base/GuestPermission")" 1
# A user who is logged in but may not write is told why.
out=$(curl -gs --digest -u viewer:view -X POST --data 'Video[0].BitRate=700000' \
  -w ' %{http_code}' "$base/controls")
[[ $out == *"Not allowed to change Video[0].BitRate"*" 403" ]] || fail "viewer's digest post: '$out'"

# Reads by level: the guest (1), digest and basic users.
expect "guest reads level 1" "$(status "$base/Video[0].BitRate")" 200
expect "guest refused level 5" "$(status "$base/WIFI.Password")" 401
expect "digest admin" "$(status "$base/WIFI.Password" --digest -u admin:s3cret)" 200
expect "digest viewer refused level 5" "$(status "$base/WIFI.Password" --digest -u viewer:view)" 401
expect "basic admin" "$(status "$base/WIFI.Password" --basic -u admin:s3cret)" 200
expect "basic wrong password" "$(status "$base/Video[0].BitRate" --basic -u admin:nope)" 401
curl -gs -o /dev/null -X POST -u admin:s3cret --data 'GuestPermission=0' "$base/controls"
expect "guest level 0" "$(status "$base/Video[0].BitRate")" 401
expect "digest viewer" "$(curl -gs --digest -u viewer:view "$base/Video[0].BitRate")" "$rate"
expect "basic viewer" "$(curl -gs --basic -u viewer:view "$base/Video[0].BitRate")" "$rate"

# Form posts: prefix rows, the redirect, the write level.
loc=$(curl -gs -o /dev/null -w '%{http_code} %header{location}' -X POST -u config:cfg \
  --data 'BitRate=3000000&redirect=/setup_streama.htm' "$base/streamA_controls")
expect "prefixed post" "$loc" "303 /setup_streama.htm"
expect "bit rate set" "$(curl -gs -u viewer:view "$base/Video[0].BitRate")" 3000000
curl -gs -o /dev/null -X POST -u viewer:view --data 'Video[0].BitRate=500000' "$base/controls"
expect "below the write level" "$(curl -gs -u viewer:view "$base/Video[0].BitRate")" 3000000
grep -q "Warning: user viewer does not have permission to set param Video\[0\].BitRate" \
  "$E2E_TMP/a.log" || fail "refused write not logged"
for value in 12abc '' 999999999; do
  expect "bit rate '$value' refused" "$(status "$base/streamA_controls" -X POST -u config:cfg \
    --data "BitRate=$value&redirect=/setup_streama.htm")" 400
done
expect "refused values change nothing" "$(curl -gs -u viewer:view "$base/Video[0].BitRate")" 3000000
expect "post from another site" "$(status "$base/controls" -X POST -u admin:s3cret \
  -H 'Origin: http://elsewhere.example' --data 'Video[0].BitRate=700000')" 403

# Recording.State through a form post starts and stops the recorder; a
# viewer may not.  The storage poll mounts the drives first.
wait_for a "filesys_event: device=1 event=0" 30
curl -gs -o /dev/null -X POST -u viewer:view --data 'Recording.State=start' "$base/controls"
sleep 1
expect "viewer cannot start a recording" "$(curl -gs -u viewer:view "$base/Recording.Status")" Stopped
loc=$(curl -gs -o /dev/null -w '%{http_code} %header{location}' -X POST -u config:cfg \
  --data 'Recording.State=start&redirect=/index.htm' "$base/controls")
expect "start recording" "$loc" "303 /index.htm"
sleep 4
status_now=$(curl -gs -u viewer:view "$base/Recording.Status")
[[ $status_now == Recording* ]] || fail "status while recording: '$status_now'"
curl -gs -o /dev/null -X POST -u config:cfg --data 'Recording.State=stop' "$base/controls"
wait_for a "safe to remove" 10
expect "status after stop" "$(curl -gs -u viewer:view "$base/Recording.Status")" Stopped
shopt -s nullglob
movies=("$root"/dev/*/DCIM/*.mp4)
shopt -u nullglob
[ ${#movies[@]} -gt 0 ] || fail "no DCIM/*.mp4 on a drive under the root"
for movie in "${movies[@]}"; do
  length=$(ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 "$movie")
  awk -v d="$length" 'BEGIN {exit !(d >= 2)}' || fail "$movie: duration '$length'"
done

# config.txt and debug.htm by level.
curl -gs -u viewer:view "$base/config.txt" >"$E2E_TMP/viewer.txt"
grep -q "^Video\[0\].BitRate = 3000000" "$E2E_TMP/viewer.txt" || fail "config.txt lacks the bit rate"
if grep -q "WIFI.Password\|User\[0\].Name\|GuestPermission" "$E2E_TMP/viewer.txt"; then
  fail "config.txt shows a viewer what it may not read"
fi
curl -gs -u admin:s3cret "$base/config.txt" >"$E2E_TMP/admin.txt"
grep -q "^User\[0\].Name = admin" "$E2E_TMP/admin.txt" || fail "config.txt hides the users from the admin"
expect "debug page for a viewer" "$(status "$base/debug.htm" -u viewer:view)" 401
page=$(curl -gs -u admin:s3cret "$base/debug.htm?user=%3Cscript%3Ealert(1)%3C/script%3E")
case $page in *"<script>"*) fail "debug page echoes markup";; esac
case $page in *"User: &lt;script&gt;"*) ;; *) fail "debug page lost the user argument";; esac

# Log-in by cookie, bound to the client's address; log-out ends it.
curl -gs -o "$E2E_TMP/login.htm" -D "$E2E_TMP/login.hdr" -c "$E2E_TMP/jar" --digest \
  -u config:cfg "$base/login.htm?a=cookie"
grep -qi "^Set-Cookie: Token=[0-9a-f]\{16\}; HttpOnly; SameSite=Strict" "$E2E_TMP/login.hdr" ||
  fail "no session cookie"
expect "cookie" "$(curl -gs -b "$E2E_TMP/jar" "$base/Video[0].BitRate")" 3000000
expect "cookie from another address" \
  "$(status "$base/Video[0].BitRate" -b "$E2E_TMP/jar" --interface 127.0.0.2)" 401
expect "log-out from another site" "$(status "$base/logout.htm" -b "$E2E_TMP/jar" -e http://elsewhere.example/)" 403
expect "cookie after a foreign log-out" "$(curl -gs -b "$E2E_TMP/jar" "$base/Video[0].BitRate")" 3000000
expect "log-out" "$(status "$base/logout.htm" -b "$E2E_TMP/jar" -e "$base/index.htm")" 303
expect "cookie after log-out" "$(status "$base/Video[0].BitRate" -b "$E2E_TMP/jar")" 401

# A nonce this server did not give (an expired one looks the same) is stale.
curl -gs -o /dev/null -D "$E2E_TMP/stale.hdr" -H 'Authorization: Digest username="admin", realm="8126", nonce="0123456789abcdef0123456789abcdef01234567", uri="/WIFI.Password", response="00000000000000000000000000000000"' "$base/WIFI.Password"
grep -qi '^WWW-Authenticate: Digest .*stale="\?true' "$E2E_TMP/stale.hdr" || fail "no stale flag"

# Hostile requests.
mkdir -p "$root/etc" && echo "root:secret" >"$root/etc/passwd"
for path in "/%2e%2e/etc/passwd" "/../etc/passwd" "/..%2f..%2fetc/passwd" \
  "/$(printf 'a%.0s' $(seq 70))"; do
  out=$(curl -gs --path-as-is -w ' %{http_code}' "$base$path")
  case $out in *root:secret*) fail "$path served a file outside the web root";; esac
  case $out in *" 404") ;; *) fail "$path: $out";; esac
done
expect "PUT" "$(status "$base/index.htm" -X PUT --data x)" 404
expect "huge header" "$(status "$base/" -H "X-Big: $(head -c 100000 /dev/zero | tr '\0' b)")" 431
head -c 3000000 /dev/zero | tr '\0' a | curl -gs -o /dev/null -m 10 -X POST -u admin:s3cret \
  -H 'Transfer-Encoding: chunked' --data-binary @- "$base/controls" || true
expect "alive after an endless body" "$(status "$base/Video[0].BitRate" -u viewer:view)" 200

# The settings and users survive a restart on the same root.
kill -TERM "$a_pid"
wait_exit "$a_pid" 10 || fail "exit status after SIGTERM"
start b "$root" $offset
wait_for b "httpd: started"
expect "bit rate after restart" "$(curl -gs -u viewer:view "$base/Video[0].BitRate")" 3000000
expect "guest after restart" "$(status "$base/Video[0].BitRate")" 401
kill -TERM "$b_pid"
wait_exit "$b_pid" 10 || fail "exit status after SIGTERM"
echo "http: all checks passed"
