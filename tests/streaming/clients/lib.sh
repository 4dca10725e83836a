# Helpers shared by the real-client tests (sourced, not run): a temporary
# work folder, the test server's lifetime, JPEG pictures made by ffmpeg,
# exact byte comparisons and pixel reads.
set -euo pipefail

# Every client here talks to this machine only.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

readonly SKIP_STATUS=77

WORK=$(mktemp -d)
SERVER_PID=""
PORT=""
EXIT_HOOKS=()

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*" >&2
    exit "$SKIP_STATUS"
}

need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || fail "$tool not found (scripts/deps.sh installs it)"
    done
}

# Runs a command when the test ends, however it ends; hooks run last first.
on_exit() {
    EXIT_HOOKS+=("$1")
}

run_exit_hooks() {
    local i
    for ((i = ${#EXIT_HOOKS[@]} - 1; i >= 0; i--)); do
        eval "${EXIT_HOOKS[i]}" || true
    done
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap run_exit_hooks EXIT
trap 'exit 1' INT TERM

# make_jpeg RRGGBB WIDTHxHEIGHT OUT: a picture of one colour.
make_jpeg() {
    ffmpeg -nostdin -v error -y -f lavfi -i "color=c=0x$1:s=$2" -frames:v 1 -q:v 2 "$3" ||
        fail "ffmpeg could not make the test picture"
}

# start_server SERVER_BINARY ARGS...: starts the test server on a free port and
# sets SERVER_PID and PORT once it listens.
start_server() {
    # Created here, not by the background job: the first read below may run
    # before the job has opened its output.
    : >"$WORK/server.out"
    : >"$WORK/server.err"
    "$@" >>"$WORK/server.out" 2>>"$WORK/server.err" &
    SERVER_PID=$!
    local i
    for ((i = 0; i < 300; i++)); do
        PORT=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$WORK/server.out")
        [ -n "$PORT" ] && return 0
        if ! kill -0 "$SERVER_PID" 2>/dev/null; then
            cat "$WORK/server.err" >&2
            fail "the test server ended before it listened"
        fi
        sleep 0.1
    done
    fail "the test server did not report its port within 30 s"
}

# expect_server_exit STATUS: the server must end by itself with STATUS.
expect_server_exit() {
    local i status=0
    for ((i = 0; i < 300; i++)); do
        if ! kill -0 "$SERVER_PID" 2>/dev/null; then
            wait "$SERVER_PID" || status=$?
            SERVER_PID=""
            [ "$status" -eq "$1" ] || {
                cat "$WORK/server.err" >&2
                fail "the test server ended with status $status, expected $1"
            }
            return 0
        fi
        sleep 0.1
    done
    fail "the test server was still running 30 s after it should have stopped"
}

expect_server_running() {
    kill -0 "$SERVER_PID" 2>/dev/null || fail "the test server is no longer running: $1"
}

# expect_bytes WHAT EXPECTED_FILE ACTUAL_FILE: exact comparison, both shown on mismatch.
expect_bytes() {
    if ! cmp -s "$2" "$3"; then
        echo "expected:" >&2
        od -c "$2" | head -20 >&2
        echo "received:" >&2
        od -c "$3" | head -20 >&2
        fail "$1: the bytes differ"
    fi
}

# multipart_part JPEG OUT: one stream part carrying the picture, byte for byte.
multipart_part() {
    printf -- '--brixoltmjpegstreamer\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n' \
        "$(stat -c %s "$1")" >"$2"
    cat "$1" >>"$2"
}

# pixel_rgb IMAGE X Y: prints "R G B" of one pixel.
pixel_rgb() {
    local rgb
    rgb=$(ffmpeg -nostdin -v error -i "$1" -vf "format=rgb24,crop=1:1:$2:$3" -frames:v 1 \
        -f rawvideo -pix_fmt rgb24 - | od -An -tu1) || fail "cannot read pixel ($2, $3) of $1"
    echo $rgb
}

# expect_colour WHAT "R G B" "R G B" TOLERANCE: each channel within the tolerance.
expect_colour() {
    local -a want got
    read -r -a want <<<"$2"
    read -r -a got <<<"$3"
    [ "${#got[@]}" -eq 3 ] || fail "$1: no colour read (got '$3')"
    local c d
    for c in 0 1 2; do
        d=$((got[c] - want[c]))
        [ "${d#-}" -le "$4" ] || fail "$1: colour ($3) is not ($2) within $4"
    done
}
