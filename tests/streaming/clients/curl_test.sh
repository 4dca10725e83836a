#!/usr/bin/env bash
# curl against the streaming server: the exact status line and header bytes
# of every reply, the stream's parts back to back, and "/shutdown" ending
# both the server and the open stream.
# Usage: curl_test.sh STREAM_TEST_SERVER
source "$(dirname "$0")/lib.sh"
need curl ffmpeg
server=${1:?usage: curl_test.sh STREAM_TEST_SERVER}

make_jpeg 3060C0 160x120 "$WORK/picture.jpg"
start_server "$server" "$WORK/picture.jpg" --rate 20
base=http://127.0.0.1:$PORT

# bare_reply NAME EXPECTED_REPLY CURL_ARGS...: a one-shot reply with no header
# fields and no body, after which the server closes the connection.
bare_reply() {
    local name=$1 reply=$2 status=0
    shift 2
    curl -s --max-time 10 -D "$WORK/header" -o "$WORK/body" "$@" || status=$?
    [ "$status" -eq 0 ] || fail "$name: curl ended with status $status"
    printf '%s\r\n\r\n' "$reply" >"$WORK/expected"
    expect_bytes "$name" "$WORK/expected" "$WORK/header"
    [ ! -s "$WORK/body" ] || fail "$name: the reply has a body"
}

bare_reply "GET of an unpublished path" "HTTP/1.1 404 Not Found" "$base/other"
bare_reply "a query makes an ordinary path" "HTTP/1.1 404 Not Found" "$base/shutdown?now"
bare_reply "HTTP/1.0 keeps its version" "HTTP/1.0 404 Not Found" --http1.0 "$base/other"
bare_reply "POST of the stream" "HTTP/1.1 405 Method Not Allowed" -X POST "$base/"
bare_reply "HEAD of the stream" "HTTP/1.1 405 Method Not Allowed" -X HEAD "$base/"
bare_reply "methods are case-sensitive" "HTTP/1.1 405 Method Not Allowed" -X get "$base/"
bare_reply "the method is checked before the path" "HTTP/1.1 405 Method Not Allowed" -X PUT "$base/other"

# The stream: three parts, then the pipe closes and curl stops (status 23,
# a failed write); it waits as long as the parts take to come.
multipart_part "$WORK/picture.jpg" "$WORK/part"
part_size=$(stat -c %s "$WORK/part")
parts=3
curl -s --max-time 60 -D "$WORK/header" "$base/" | head -c $((parts * part_size)) >"$WORK/stream" ||
    true
{
    printf 'HTTP/1.1 200 OK\r\n'
    # The header fields come in the server's map order: compare them sorted.
    printf '%s\r\n' \
        'Cache-Control: no-cache, no-store, must-revalidate, pre-check=0, post-check=0, max-age=0' \
        'Connection: close' \
        'Content-Type: multipart/x-mixed-replace; boundary=brixoltmjpegstreamer' \
        'Pragma: no-cache'
    printf '\r\n'
} >"$WORK/expected"
{
    head -n 1 "$WORK/header"
    sed -n '2,5p' "$WORK/header" | LC_ALL=C sort
    tail -n +6 "$WORK/header"
} >"$WORK/header.sorted"
expect_bytes "stream header" "$WORK/expected" "$WORK/header.sorted"

# Every part carries the published picture exactly and the next part starts
# right after its last byte.
for ((i = 0; i < parts; i++)); do cat "$WORK/part"; done >"$WORK/expected"
expect_bytes "stream: back-to-back parts of the published picture" "$WORK/expected" "$WORK/stream"
echo "stream: $parts whole parts of $part_size bytes"

# "/shutdown" from this machine: a bare 200 reply, the open stream is closed
# and the server ends.
curl -s --max-time 30 -o "$WORK/viewer" "$base/" &
viewer=$!
on_exit "kill $viewer 2>/dev/null"
for ((i = 0; i < 100 && $(stat -c %s "$WORK/viewer" 2>/dev/null || echo 0) == 0; i++)); do sleep 0.1; done
[ -s "$WORK/viewer" ] || fail "a second viewer received nothing"
bare_reply "GET /shutdown" "HTTP/1.1 200 OK" "$base/shutdown"
status=0
wait "$viewer" || status=$?
[ "$status" -eq 0 ] || fail "the open stream did not end cleanly on /shutdown (curl status $status)"
expect_server_exit 0
echo "PASS"
