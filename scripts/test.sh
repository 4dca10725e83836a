#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# Real peers used by the end-to-end and streaming tests.
bash scripts/deps.sh ffmpeg curl chromium iproute2 clang libclang-rt-14-dev python3 </dev/null

jobs=$(nproc)
summary=()

# Runs ctest in the build folder $1 (further arguments go to ctest), then names
# each test it skipped with the reason the test gave, and notes the count.
run_tests() {
  local dir=$1 what=$2 total skipped name
  shift 2
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") | tee "$dir/ctest-summary.log"
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest-summary.log")
  skipped=0
  while read -r name; do
    skipped=$((skipped + 1))
    echo "test.sh: skipped $name: $(skip_reason "$dir/Testing/Temporary/LastTest.log" "$name")"
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$dir/ctest-summary.log")
  if [ "$skipped" -eq 0 ]; then
    summary+=("$total $what")
  else
    summary+=("$((total - skipped)) $what ($skipped skipped, named above)")
  fi
}

# The reason a skipped test gave in its output: a GTEST_SKIP message (the line
# after "...: Skipped") or a line "SKIP: ...".
skip_reason() {
  awk -v test="$2" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { inside = (substr($0, index($0, ": ") + 2) == test); next }
    !inside { next }
    /^<end of output>$/ { exit }
    after_skipped { print; found = 1; exit }
    /: Skipped$/ { after_skipped = 1; next }
    /^SKIP: / { print substr($0, 7); found = 1; exit }
    END { if (!found) print "(the test gave no reason)" }' "$1"
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
run_tests build "tests"

# The streaming server, the capture layer and the output relay again under
# ThreadSanitizer and under AddressSanitizer + UndefinedBehaviorSanitizer: any
# report fails the run. Only their tests (and what they need) are built there;
# the labels pick them.
sanitized=(streaming_tests stream_test_server capture_tests output_relay_tests)
for build in tsan:thread asan:address; do
  dir=build-${build%%:*}
  sanitizer=${build#*:}
  name=ThreadSanitizer
  [ "$sanitizer" = thread ] || name="AddressSanitizer + UBSan"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFACESCAN_STREAMING_ONLY=OFF \
    -DFACESCAN_BUILD_BENCH=OFF -DFACESCAN_SANITIZE="$sanitizer"
  cmake --build "$dir" -j "$jobs" --target "${sanitized[@]}"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan_suppressions.txt" \
    ASAN_OPTIONS="halt_on_error=1 detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    run_tests "$dir" "streaming, capture and output relay tests under $name" \
    -L 'streaming|capture|output_relay'
done

# HTTP request parsing and the JPEG decoder under libFuzzer, a fixed number
# of inputs each.
http_runs=1000000
jpeg_runs=200000
bash scripts/fuzz.sh "$http_runs" "$jpeg_runs"
summary+=("$http_runs fuzzed HTTP requests" "$jpeg_runs fuzzed JPEG frames")

line="test.sh: all passed: ${summary[0]}"
for part in "${summary[@]:1}"; do line+=", $part"; done
echo "$line"
