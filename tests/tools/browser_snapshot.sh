#!/usr/bin/env bash
# Shows URL (a picture or an MJPEG stream) in an <img> of a local page in
# headless Chromium and saves a screenshot of the page as a PNG.
#
# Usage: browser_snapshot.sh URL OUT.png [WIDTHxHEIGHT]   (window, default 1280x720)
#
# The picture is drawn at its own size, one screen pixel per picture pixel,
# with its top-left corner at the window's top-left corner, on a white page
# without scroll bars; colours are sRGB.
#
# Chromium takes the screenshot once the page has loaded. An <img> showing a
# "multipart/x-mixed-replace" stream counts as loaded when its first part is
# complete, which a browser knows only when the next part's boundary arrives:
# the stream must deliver at least two frames. If it does not, Chromium gives
# up after SNAPSHOT_TIMEOUT_MS milliseconds (default 30000) and the screenshot
# shows a broken image.
#
# Exit status: 0 when OUT.png was written; otherwise 1, with Chromium's log on
# standard error.
set -euo pipefail

url=${1:?usage: browser_snapshot.sh URL OUT.png [WIDTHxHEIGHT]}
out=${2:?usage: browser_snapshot.sh URL OUT.png [WIDTHxHEIGHT]}
size=${3:-1280x720}
timeout_ms=${SNAPSHOT_TIMEOUT_MS:-30000}

[[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]] || {
    echo "browser_snapshot.sh: window size '$size' is not WIDTHxHEIGHT" >&2
    exit 1
}
width=${BASH_REMATCH[1]}
height=${BASH_REMATCH[2]}
command -v chromium >/dev/null || {
    echo "browser_snapshot.sh: chromium not found (scripts/deps.sh chromium installs it)" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The URL goes into an HTML attribute: escape what could end it.
src=${url//&/&amp;}
src=${src//\"/&quot;}
src=${src//</&lt;}
cat >"$work/page.html" <<EOF
<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; padding: 0; background: #ffffff; overflow: hidden; }
img { display: block; }
</style></head>
<body><img src="$src" alt=""></body></html>
EOF

out_abs=$(realpath -m "$out")
rm -f "$out_abs"
status=0
# --timeout bounds the page load; the outer timeout bounds Chromium itself.
timeout --kill-after=10 $((timeout_ms / 1000 + 60)) \
    chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --disable-quic --no-first-run \
    --no-proxy-server --hide-scrollbars --force-device-scale-factor=1 \
    --force-color-profile=srgb --user-data-dir="$work/profile" \
    --window-size="$width,$height" --timeout="$timeout_ms" \
    --screenshot="$out_abs" "file://$work/page.html" \
    </dev/null >"$work/chromium.log" 2>&1 || status=$?

if [ "$status" -ne 0 ] || [ ! -s "$out_abs" ]; then
    cat "$work/chromium.log" >&2
    echo "browser_snapshot.sh: no screenshot of $url (chromium status $status)" >&2
    exit 1
fi
