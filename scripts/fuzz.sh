#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a fixed number of inputs:
# HTTP request parsing, and the capture layer's JPEG decoder on mutated
# frames. Usage: scripts/fuzz.sh [http-runs [jpeg-runs]]
set -euo pipefail
cd "$(dirname "$0")/.."

http_runs=${1:-1000000}
jpeg_runs=${2:-100000}
out=build-fuzz
mkdir -p "$out"
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.)
clang++ "${flags[@]}" streaming/http_message.cpp tests/streaming/fuzz/http_request_fuzzer.cpp \
  -o "$out/http_request_fuzzer"
# shellcheck disable=SC2046  # pkg-config prints several words
clang++ "${flags[@]}" $(pkg-config --cflags opencv4 libjpeg) capture/jpeg_decoder.cpp \
  tests/capture/fuzz/jpeg_decoder_fuzzer.cpp \
  $(pkg-config --libs libjpeg) -lopencv_imgproc -lopencv_imgcodecs -lopencv_core \
  -o "$out/jpeg_decoder_fuzzer"

# Runs fuzzer $1 over the seeds in folder $2 for $3 inputs of at most $4
# bytes. New inputs go to a scratch corpus; the checked-in seeds stay untouched.
fuzz() {
  local name=$1 seeds=$2 runs=$3 max_len=$4 corpus
  corpus=$(mktemp -d)
  cp "$seeds"/* "$corpus/"
  if ! "$out/$name" -runs="$runs" -max_len="$max_len" -seed=1 -artifact_prefix="$out/" \
      "$corpus" >"$out/$name.log" 2>&1; then
    cat "$out/$name.log"
    rm -rf "$corpus"
    echo "fuzz: $name failed; the input is saved in $out/" >&2
    exit 1
  fi
  rm -rf "$corpus"
  echo "$name: $(tail -n 1 "$out/$name.log")"
}

fuzz http_request_fuzzer tests/streaming/fuzz/seeds "$http_runs" 8192
fuzz jpeg_decoder_fuzzer tests/capture/fuzz/seeds "$jpeg_runs" 4096
