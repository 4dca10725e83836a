#!/usr/bin/env bash
# ffprobe and ffmpeg read the stream as a multipart JPEG stream: the demuxed
# frames are the published JPEG byte for byte and decode to its picture.
# Usage: ffmpeg_test.sh STREAM_TEST_SERVER
source "$(dirname "$0")/lib.sh"
need ffmpeg ffprobe curl
server=${1:?usage: ffmpeg_test.sh STREAM_TEST_SERVER}

make_jpeg D04020 160x120 "$WORK/picture.jpg"
start_server "$server" "$WORK/picture.jpg" --rate 20
url=http://127.0.0.1:$PORT/

# ffmpeg finds the demuxer from the reply's content type alone.
info=$(ffprobe -v error -show_entries format=format_name:stream=codec_name,width,height \
    -of compact=p=0 "$url") || fail "ffprobe could not read the stream"
echo "ffprobe: $info"
[[ "$info" == *"codec_name=mjpeg|width=160|height=120"* ]] || fail "ffprobe: not a 160x120 JPEG stream"
[[ "$info" == *"format_name=mpjpeg"* ]] || fail "ffprobe: not read as a multipart JPEG stream"

# The demuxed frames are the published JPEG exactly.
frames=5
ffmpeg -nostdin -v error -i "$url" -c copy -frames:v "$frames" -f image2 "$WORK/frame%d.jpg" ||
    fail "ffmpeg could not copy frames out of the stream"
for ((i = 1; i <= frames; i++)); do
    cmp -s "$WORK/picture.jpg" "$WORK/frame$i.jpg" || fail "frame $i is not the published JPEG"
done

# Decoded, every frame shows the published colour (the mean of each frame).
mean_rgb() {
    ffmpeg -nostdin -v error -i "$1" -vf scale=1:1:flags=area -frames:v "$2" -f rawvideo -pix_fmt rgb24 - |
        od -An -v -tu1 -w3
}
published=$(mean_rgb "$WORK/picture.jpg" 1 | xargs)
expect_colour "the published picture itself" "208 64 32" "$published" 4
decoded=0
while read -r r g b; do
    rgb="$r $g $b"
    [ "$rgb" = "$published" ] || fail "a decoded frame has the colour ($rgb), the picture ($published)"
    decoded=$((decoded + 1))
done < <(mean_rgb "$url" "$frames")
[ "$decoded" -eq "$frames" ] || fail "ffmpeg decoded $decoded frames, expected $frames"
echo "decoded $decoded frames of colour ($published)"

curl -s --max-time 10 -o /dev/null "$url"shutdown || fail "the /shutdown request failed"
expect_server_exit 0
echo "PASS"
