#!/usr/bin/env bash
# Installs what is missing, builds the face-scan service and runs it from run/,
# whose nn_models/ holds the model files.
#
# Usage: scripts/run.sh [VIDEO]
#   VIDEO  a video file to play, looped, in place of the camera /dev/video0
#
# Standard input and output are the service's own (the control protocol); this
# script's messages and the build log go to standard error. The models come
# from ../shared/models/ beside the checkout (or $FACESCAN_SHARED_DIR/models/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

video=""
if [ $# -gt 1 ]; then
    echo "usage: scripts/run.sh [VIDEO]" >&2
    exit 2
fi
if [ $# -eq 1 ]; then
    [ -f "$1" ] || { echo "run.sh: no such video file: $1" >&2; exit 2; }
    video=$(realpath "$1")
fi

# python3 is needed only to configure the end-to-end tests, which the project
# configures together with the service.
bash scripts/deps.sh python3 </dev/null >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build -j "$(nproc)" --target face-scan-service >&2

shared="${FACESCAN_SHARED_DIR:-$root/../shared}/models"
models="$root/run/nn_models"
mkdir -p "$models"
missing=()
# lbfmodel.yaml: the full 68-point landmark model, shipped packed.
if [ ! -s "$models/lbfmodel.yaml" ]; then
    if [ -s "$shared/lbfmodel.yaml.gz" ]; then
        gunzip -c "$shared/lbfmodel.yaml.gz" >"$models/lbfmodel.yaml.part"
        mv "$models/lbfmodel.yaml.part" "$models/lbfmodel.yaml"
    else
        missing+=("lbfmodel.yaml (68-point LBF landmark model; unpacked lbfmodel.yaml.gz)")
    fi
fi
# dnn_proto, dnn_model: the Caffe face detector's description and weights.
for name in dnn_proto dnn_model; do
    if [ ! -s "$models/$name" ]; then
        if [ -s "$shared/$name" ]; then
            cp "$shared/$name" "$models/$name"
        else
            missing+=("$name")
        fi
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "run.sh: $shared does not hold the models; put these files into $models:" >&2
    for file in "${missing[@]}"; do echo "  $file" >&2; done
    exit 1
fi

if [ -n "$video" ]; then
    export CAPTURE_SOURCE="$video" CAPTURE_LOOP=1
    echo "run.sh: playing $video in a loop in place of the camera" >&2
fi
echo "run.sh: live stream at http://localhost:7777/ ; end with: curl http://localhost:7777/shutdown" >&2
cd "$root/run"
exec "$root/build/bin/face-scan-service"
