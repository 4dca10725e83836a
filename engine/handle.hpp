// Outside interface of the heart-rate engine: an opaque handle and seven free
// functions. Every engine gets the same configuration (green-channel pulse,
// Caffe face detector, mean heart rate renewed once a second, full
// re-detection every 2000 ms, a 10 s signal window); the caller chooses the
// model directory, the overlay and the frame-rate floor.
//
// An engine is used from one thread at a time; nothing here locks.
#pragma once

#include <utility>
#include <vector>

#include "engine/signal_info.hpp"

// Creates an engine reading "lbfmodel.yaml", "dnn_proto" and "dnn_model" from
// modelDir. drawFlags: bit value 1 draws the face mesh, 4 the bpm and fps
// text. minFps: frames per second below which frames report status 1 once
// more than 20 raw samples are recorded and the window tells its frame rate
// (get_mean_fps is not -1). A model file that cannot be read
// raises cv::Exception; no engine then remains.
void* create_rppg(const char* modelDir, unsigned char drawFlags, unsigned char minFps);

// Processes one frame of packed BGR pixels (width * height * 3 bytes, rows
// back to back, first row at the top) without copying them; the overlay is
// drawn into them. Returns the frame status (0 measured, 1 frame rate too low,
// 2 window not full, 3 no face, 4 frame too small, 5 face too small, 6..12
// lighting and region checks). Exceptions from the engine pass through.
int process_frame(void* rppg, unsigned char* pixels, int width, int height);

// Releases an engine; a null handle does nothing. Every pointer obtained from
// get_green_raw_data dies with it.
void delete_rppg(void* rppg);

// Mean heart rate at its last renewal, beats per minute (0.0 before the first).
double get_mean_bpm(void* rppg);

// Frame-rate estimate over the signal window, frames per second; -1 while the
// window holds too few samples to tell (fewer than 21 and not yet the minimum
// window's span: a new scan, a face just found or lost, a window started again).
double get_mean_fps(void* rppg);

// The engine's own raw sample series, read-only and not a copy: (ms since the previous
// frame, mean green) per measured frame. The pointer stays the same for the
// engine's life; the series changes with every process_frame call.
const std::vector<std::pair<long long, double>>* get_green_raw_data(void* rppg);

// Recorded duration, sample count and newest filtered value.
SignalInfo get_signal_info(void* rppg);

