#!/usr/bin/env bash
# Headless Chromium shows the stream in an <img>: the screenshot holds the
# published picture at its own size.
# Usage: chromium_test.sh STREAM_TEST_SERVER BROWSER_SNAPSHOT_SCRIPT
source "$(dirname "$0")/lib.sh"
need chromium ffmpeg curl
server=${1:?usage: chromium_test.sh STREAM_TEST_SERVER BROWSER_SNAPSHOT_SCRIPT}
snapshot=${2:?usage: chromium_test.sh STREAM_TEST_SERVER BROWSER_SNAPSHOT_SCRIPT}

make_jpeg 3060C0 160x120 "$WORK/picture.jpg"
start_server "$server" "$WORK/picture.jpg" --rate 20
url=http://127.0.0.1:$PORT/

bash "$snapshot" "$url" "$WORK/shot.png" 320x240 || fail "no screenshot"

picture=$(pixel_rgb "$WORK/picture.jpg" 80 60)
expect_colour "the published picture itself" "48 96 192" "$picture" 4
# Inside the picture: its colour (browsers decode JPEG a little differently
# from ffmpeg); just outside it: the white page.
for xy in "2 2" "80 60" "157 117"; do
    expect_colour "screenshot at ($xy)" "$picture" "$(pixel_rgb "$WORK/shot.png" $xy)" 6
done
for xy in "162 60" "80 122" "300 220"; do
    expect_colour "screenshot at ($xy)" "255 255 255" "$(pixel_rgb "$WORK/shot.png" $xy)" 0
done
echo "the screenshot shows the published picture ($picture)"

curl -s --max-time 10 -o /dev/null "${url}shutdown" || fail "the /shutdown request failed"
expect_server_exit 0
echo "PASS"
