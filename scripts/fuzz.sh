#!/usr/bin/env bash
# Builds the libFuzzer target for HTTP request parsing with clang and runs it
# for a fixed number of inputs. Usage: scripts/fuzz.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-1000000}
out=build-fuzz
mkdir -p "$out"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. streaming/http_message.cpp tests/streaming/fuzz/http_request_fuzzer.cpp \
  -o "$out/http_request_fuzzer"

# New inputs go to a scratch corpus; the checked-in seeds stay untouched.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/streaming/fuzz/seeds/* "$corpus/"
if ! "$out/http_request_fuzzer" -runs="$runs" -max_len=8192 -seed=1 \
    -artifact_prefix="$out/" "$corpus" >"$out/fuzz.log" 2>&1; then
  cat "$out/fuzz.log"
  echo "fuzz: HTTP request parsing failed; the input is saved in $out/" >&2
  exit 1
fi
tail -n 1 "$out/fuzz.log"
