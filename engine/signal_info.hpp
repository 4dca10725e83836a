// The two records the engine hands out about its recording, kept apart from
// the estimator so that users of the handle interface need not parse OpenCV.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Summary of the recording, returned by value.
struct SignalInfo {
    std::int64_t durationMs;  // recorded milliseconds; -1 when nothing is recorded
    std::int32_t sampleCount; // recorded samples; 0 when nothing is recorded
    double lastFiltered;      // newest filtered pulse value; -1.0 when there is none
};

// One element per recorded frame: (ms since the previous frame, mean green
// inside the skin mask, 0..255).
using RawSampleSeries = std::vector<std::pair<long long, double>>;
