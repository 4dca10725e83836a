#!/usr/bin/env bash
# A page of another site open in Chromium cannot end the server: its <img> and
# its script's POST to "/shutdown" carry the browser's cross-site marks and get
# 403. The same browser ends it when "/shutdown" is opened directly.
# Usage: cross_site_shutdown_test.sh STREAM_TEST_SERVER
source "$(dirname "$0")/lib.sh"
need chromium ffmpeg curl python3
server=${1:?usage: cross_site_shutdown_test.sh STREAM_TEST_SERVER}

make_jpeg 3060C0 160x120 "$WORK/picture.jpg"
start_server "$server" "$WORK/picture.jpg" --rate 20
target=http://127.0.0.1:$PORT/shutdown

mkdir "$WORK/site"
cat >"$WORK/site/page.html" <<EOF
<!DOCTYPE html>
<html><body>
<img src="$target" alt="">
<script>fetch("$target", {method: "POST", mode: "no-cors"}).catch(() => {});</script>
</body></html>
EOF
# The other site: "localhost" on a port of its own is another site than
# 127.0.0.1 for the browser.
site_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$site_port" --bind 127.0.0.1 --directory "$WORK/site" >"$WORK/site.log" 2>&1 &
site_pid=$!
on_exit "kill $site_pid"
for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null "http://localhost:$site_port/page.html" && break
    sleep 0.1
done

# open_in_chromium URL: loads the page and lets it run for 5 s of page time.
open_in_chromium() {
    timeout --kill-after=10 60 chromium --headless --no-sandbox --disable-gpu \
        --disable-background-networking --disable-component-update --disable-sync --no-first-run \
        --user-data-dir="$WORK/profile" --virtual-time-budget=5000 --dump-dom "$1" \
        >"$WORK/dom" 2>>"$WORK/chromium.log" || true
}

open_in_chromium "http://localhost:$site_port/page.html"
[ "$(grep -c 'GET /page.html' "$WORK/site.log")" -ge 2 ] ||
    fail "Chromium did not load the other site's page"
sleep 1
expect_server_running "after a page of another site requested /shutdown"

open_in_chromium "$target"
expect_server_exit 0
echo "PASS"
