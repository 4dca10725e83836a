#!/usr/bin/env bash
# "/shutdown" from another host gets "403 Forbidden" and stops nothing.
# The other host is a network namespace joined to this one by a veth pair on
# a private /30; the namespace is removed when the test ends, however it ends.
# Skips (status 77) where namespaces cannot be created.
# Usage: remote_shutdown_test.sh STREAM_TEST_SERVER
source "$(dirname "$0")/lib.sh"
need curl ffmpeg
server=${1:?usage: remote_shutdown_test.sh STREAM_TEST_SERVER}
command -v ip >/dev/null || skip "ip (iproute2) not found: cannot make a second host"
[ "$(id -u)" -eq 0 ] || skip "creating a network namespace needs root"

# Names and addresses from the process id, so runs from several build folders
# on one machine do not meet. Interface names stay under 16 characters.
namespace=streamtest$$
host_if=sth$$
remote_if=str$$
subnet="10.213.$((($$ >> 6) & 255)).$((($$ & 63) * 4))"
host_addr=${subnet%.*}.$((${subnet##*.} + 1))
remote_addr=${subnet%.*}.$((${subnet##*.} + 2))
if ip -4 -o addr show | grep -qF -e " $host_addr/" -e " $remote_addr/"; then
    skip "the address $host_addr or $remote_addr is already in use here"
fi

# Namespaces left behind by runs that were killed before they could clean up.
for stale in $(ip netns list 2>/dev/null | sed -n 's/^streamtest\([0-9][0-9]*\).*/\1/p'); do
    kill -0 "$stale" 2>/dev/null || ip netns delete "streamtest$stale" 2>/dev/null || true
done

ip netns add "$namespace" 2>"$WORK/ip.err" ||
    skip "cannot create a network namespace here: $(cat "$WORK/ip.err")"
on_exit "ip netns delete $namespace 2>/dev/null"
on_exit "ip link delete $host_if 2>/dev/null"
{
    ip link add "$host_if" type veth peer name "$remote_if" &&
        ip link set "$remote_if" netns "$namespace" &&
        ip addr add "$host_addr/30" dev "$host_if" &&
        ip link set "$host_if" up &&
        ip -n "$namespace" addr add "$remote_addr/30" dev "$remote_if" &&
        ip -n "$namespace" link set "$remote_if" up &&
        ip -n "$namespace" link set lo up
} 2>"$WORK/ip.err" || skip "cannot set up a veth pair here: $(cat "$WORK/ip.err")"

make_jpeg 3060C0 160x120 "$WORK/picture.jpg"
start_server "$server" "$WORK/picture.jpg" --rate 20
remote_base=http://$host_addr:$PORT
local_base=http://127.0.0.1:$PORT

# remote_reply NAME EXPECTED_REPLY CURL_ARGS...: a bare reply to the other host.
remote_reply() {
    local name=$1 reply=$2 status=0
    shift 2
    ip netns exec "$namespace" curl -s --max-time 10 -D "$WORK/header" -o "$WORK/body" "$@" ||
        status=$?
    [ "$status" -eq 0 ] || fail "$name: curl in the other host ended with status $status"
    printf '%s\r\n\r\n' "$reply" >"$WORK/expected"
    expect_bytes "$name" "$WORK/expected" "$WORK/header"
    [ ! -s "$WORK/body" ] || fail "$name: the reply has a body"
}

# First show the other host reaches the server at all.
remote_reply "GET of an unpublished path from the other host" "HTTP/1.1 404 Not Found" \
    "$remote_base/other"
remote_reply "GET /shutdown from the other host" "HTTP/1.1 403 Forbidden" "$remote_base/shutdown"
remote_reply "DELETE /shutdown from the other host" "HTTP/1.1 403 Forbidden" \
    -X DELETE "$remote_base/shutdown"
expect_server_running "after /shutdown from the other host"

# The server still streams, to this machine and to the other host.
multipart_part "$WORK/picture.jpg" "$WORK/part"
for side in local remote; do
    # curl stops (a failed write) once head has the first part.
    if [ "$side" = local ]; then
        curl -s --max-time 60 "$local_base/" | head -c "$(stat -c %s "$WORK/part")" >"$WORK/first" || true
    else
        ip netns exec "$namespace" curl -s --max-time 60 "$remote_base/" |
            head -c "$(stat -c %s "$WORK/part")" >"$WORK/first" || true
    fi
    expect_bytes "first part of the stream to the $side viewer" "$WORK/part" "$WORK/first"
done

# From this machine "/shutdown" still works.
status=0
curl -s --max-time 10 -D "$WORK/header" -o /dev/null "$local_base/shutdown" || status=$?
[ "$status" -eq 0 ] || fail "/shutdown from this machine: curl status $status"
printf 'HTTP/1.1 200 OK\r\n\r\n' >"$WORK/expected"
expect_bytes "/shutdown from this machine" "$WORK/expected" "$WORK/header"
expect_server_exit 0
echo "PASS"
