#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# Real peers used by the end-to-end and streaming tests.
bash scripts/deps.sh ffmpeg curl chromium iproute2 clang libclang-rt-14-dev python3 </dev/null

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# The streaming server again under ThreadSanitizer and under AddressSanitizer +
# UndefinedBehaviorSanitizer: any report fails the run.
for build in tsan:thread asan:address; do
  dir=build-${build%%:*}
  sanitizer=${build#*:}
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFACESCAN_STREAMING_ONLY=ON -DFACESCAN_SANITIZE="$sanitizer"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ASAN_OPTIONS="halt_on_error=1 detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    ctest -L streaming --output-on-failure -j "$jobs")
done

# HTTP request parsing under libFuzzer, a fixed number of inputs.
bash scripts/fuzz.sh
