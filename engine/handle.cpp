#include "engine/handle.hpp"

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "engine/RPPG.hpp"

namespace {

// The one configuration every engine runs with.
constexpr double kEstimationFrequency = 1.0;  // Hz: meanBpm renewed once a second
constexpr int kRescanInterval = 2000;         // ms between full detections while tracking
constexpr int kMinSignalSize = 10;            // s of samples before estimating
constexpr int kMaxSignalSize = 10;            // s of samples kept

RPPG& engine(void* rppg) { return *static_cast<RPPG*>(rppg); }

}  // namespace

void* create_rppg(const char* modelDir, unsigned char drawFlags, unsigned char minFps) {
    // Owned here until load succeeds, so a failing load frees the half-made engine.
    auto rppg = std::make_unique<RPPG>();
    rppg->load(rPPGAlgorithm::g, faceDetAlgorithm::dnn, kEstimationFrequency, kRescanInterval,
               kMinSignalSize, kMaxSignalSize, std::string(modelDir), false, drawFlags, minFps);
    return rppg.release();
}

int process_frame(void* rppg, unsigned char* pixels, int width, int height) {
    // Wraps the caller's pixels; the overlay is drawn straight into them.
    cv::Mat frame(height, width, CV_8UC3, pixels);
    return engine(rppg).processFrame(frame, width, height);
}

void delete_rppg(void* rppg) {
    if (!rppg) return;
    engine(rppg).exit();
    delete static_cast<RPPG*>(rppg);
}

double get_mean_bpm(void* rppg) { return engine(rppg).getMeanBpm(); }

double get_mean_fps(void* rppg) { return engine(rppg).getMeanFps(); }

const std::vector<std::pair<long long, double>>* get_green_raw_data(void* rppg) {
    return &engine(rppg).getGreenRawData();
}

SignalInfo get_signal_info(void* rppg) { return engine(rppg).getSignalInfo(); }
