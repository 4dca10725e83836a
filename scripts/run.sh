#!/usr/bin/env bash
# Installs what is missing, builds the face-scan service and runs it from run/,
# whose nn_models/ holds the model files.
usage() {
    cat <<'EOF'
usage: scripts/run.sh [--demo | VIDEO]
  (nothing)  read the camera /dev/video0
  VIDEO      play this video file, looped, in place of the camera
  --demo     no camera needed: play a generated 30 s video of a face whose
             skin pulses at 72 beats per minute (made once, from
             ../shared/faces/face01.png, into run/demo/)
  --help     this text

Standard input and output are the service's own (the control protocol); the
messages of this script and the build log go to standard error. It says where
the live stream is once the service listens on port 7777.

Environment: FACESCAN_SHARED_DIR  folder holding models/ and faces/
                                  (default: ../shared beside the checkout)
             FACESCAN_BIN         folder of an existing build's bin/ to run
                                  instead of building (face-scan-service and,
                                  for --demo, pulse-video)
             FACESCAN_RUN_DIR     folder to run in (default: run/)
EOF
}
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

video=""
demo=0
case "$#:${1:-}" in
    0:) ;;
    1:-h | 1:--help) usage; exit 0 ;;
    1:--demo) demo=1 ;;
    1:-*) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    1:*)
        # A video that cannot be played ends the run as the service ends for
        # one it cannot open: status 255.
        [ -e "$1" ] || { echo "run.sh: no such video file: $1" >&2; exit 255; }
        [ ! -d "$1" ] || { echo "run.sh: $1 is a directory; give a video file" >&2; exit 255; }
        [ -r "$1" ] || { echo "run.sh: cannot read the video file $1" >&2; exit 255; }
        video=$(realpath "$1")
        ;;
    *) usage >&2; exit 2 ;;
esac

shared="$(realpath -m "${FACESCAN_SHARED_DIR:-$root/../shared}")"
rundir="$(realpath -m "${FACESCAN_RUN_DIR:-$root/run}")"
# The models, before anything is built: what is missing is said at once.
models="$rundir/nn_models"
mkdir -p "$models"
missing=()
# lbfmodel.yaml: the full 68-point landmark model, shipped packed.
if [ ! -s "$models/lbfmodel.yaml" ]; then
    if [ -s "$shared/models/lbfmodel.yaml.gz" ]; then
        gunzip -c "$shared/models/lbfmodel.yaml.gz" >"$models/lbfmodel.yaml.part"
        mv "$models/lbfmodel.yaml.part" "$models/lbfmodel.yaml"
    else
        missing+=("lbfmodel.yaml.gz  the facial-landmark model (68 points, OpenCV's LBF), packed")
    fi
fi
# dnn_proto, dnn_model: the Caffe face detector's description and weights.
for name in dnn_proto dnn_model; do
    if [ ! -s "$models/$name" ]; then
        if [ -s "$shared/models/$name" ]; then
            cp "$shared/models/$name" "$models/$name"
        elif [ "$name" = dnn_proto ]; then
            missing+=("dnn_proto         the face detector's network (ResNet-10 SSD, a Caffe prototxt)")
        else
            missing+=("dnn_model         the face detector's weights (Caffe, for dnn_proto)")
        fi
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ -n "${FACESCAN_SHARED_DIR:-}" ]; then
        from="FACESCAN_SHARED_DIR=$FACESCAN_SHARED_DIR"
    else
        from="the default shared folder, ../shared beside the checkout"
    fi
    {
        echo "run.sh: these model files are missing from $shared/models ($from):"
        for file in "${missing[@]}"; do echo "  $file"; done
        echo "They come in the project's shared folder, as models/ in ../shared beside the"
        echo "checkout; where that folder is elsewhere, FACESCAN_SHARED_DIR names it. Or put"
        echo "the files into $models (lbfmodel.yaml unpacked)."
    } >&2
    exit 1
fi

if [ -n "${FACESCAN_BIN:-}" ]; then
    bin=$(realpath "$FACESCAN_BIN")
else
    # python3 is needed only to configure the end-to-end tests, which the
    # project configures together with the service.
    bash scripts/deps.sh python3 </dev/null >&2
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFACESCAN_SHARED_DIR="$shared" >&2
    targets=(face-scan-service)
    [ $demo -eq 1 ] && targets+=(pulse-video)
    cmake --build build -j "$(nproc)" --target "${targets[@]}" >&2
    bin="$root/build/bin"
fi

if [ $demo -eq 1 ]; then
    video="$rundir/demo/face01-72bpm-30s.avi"
    if [ ! -s "$video" ]; then
        echo "run.sh: making the demo video $video (takes about half a minute)" >&2
        mkdir -p "$rundir/demo"
        "$bin/pulse-video" "$shared/faces/face01.png" 72 30 30 1280x720 "$video.part.avi" >/dev/null
        mv "$video.part.avi" "$video"
    fi
fi
if [ -n "$video" ]; then
    export CAPTURE_SOURCE="$video" CAPTURE_LOOP=1
    echo "run.sh: playing $video in a loop in place of the camera" >&2
fi

# Says where the stream is once the service itself listens on the port (a
# socket of its own in LISTEN state on port 7777 = 0x1E61 in /proc/net/tcp),
# and nothing when it ends first. Runs beside the service, detached from it.
announce_when_listening() {
    local pid=$1 inode
    while kill -0 "$pid" 2>/dev/null; do
        for inode in $(awk '$2 ~ /:1E61$/ && $4 == "0A" { print $10 }' /proc/net/tcp); do
            if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "socket:\[$inode\]"; then
                echo "run.sh: live stream at http://localhost:7777/ ;" \
                     "end with: curl http://localhost:7777/shutdown"
                return
            fi
        done
        sleep 0.2
    done
}
( announce_when_listening $$ >&2 </dev/null & )

cd "$rundir"
exec "$bin/face-scan-service"
