// Cost of process_frame on 1280 x 720 frames in a scan's steady state: a face
// followed, the 10 s window full (about 300 samples at 30 fps), the service's
// configuration (full landmark model, Caffe detector, re-detection every
// 2000 ms). Frames are fed at 30 fps by the wall clock, as a camera does,
// because the engine's window and re-detection follow its clock; only the
// time inside process_frame is counted.
//
// BM_ProcessFrame reports the median per tracked frame and per frame with a
// full detection (counters tracked_ms, detection_ms), with OpenCV on one
// thread (argument 1, the one-core budget) and with its default thread pool
// (argument 0). The BM_Step benchmarks time the main steps of a tracked frame
// one by one on the same steady state, on one thread, for their shares.
#include "engine/RPPG.hpp"
#include "engine/handle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "face_scene.hpp"
#include "model_dir.hpp"
#include "pulse_video.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kCameraFps = 30.0;
constexpr int kWindowRows = 300;  // 10 s at 30 fps
constexpr int kRenderedFrames = 60;

const fixtures::ModelDir& models() {
    static const fixtures::ModelDir dir(fixtures::LandmarkModel::full);
    return dir;
}

// Sets OpenCV's worker threads for one benchmark (0: the library's default).
class OpenCVThreads {
public:
    explicit OpenCVThreads(int threads) { cv::setNumThreads(threads == 0 ? -1 : threads); }
    ~OpenCVThreads() { cv::setNumThreads(-1); }
    OpenCVThreads(const OpenCVThreads&) = delete;
    OpenCVThreads& operator=(const OpenCVThreads&) = delete;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::int64_t engineClockMs() {
    return static_cast<std::int64_t>(static_cast<double>(cv::getTickCount()) * 1000.0 /
                                     cv::getTickFrequency());
}

// An engine of the service's configuration that follows a face and holds a
// full window whose sample times end now, as after 10 s of a 30 fps camera.
struct SteadyScan {
    std::unique_ptr<void, void (*)(void*)> handle{nullptr, delete_rppg};
    std::vector<cv::Mat> frames;  // successive frames of a pulse video at 30 fps

    SteadyScan() {
        fixtures::PulseVideo video(fixtures::makeFaceScene("face03"), {});
        frames.resize(kRenderedFrames);
        for (int i = 0; i < kRenderedFrames; ++i) video.frameAt(i / kCameraFps, frames[i]);

        handle.reset(create_rppg(models().path().c_str(), 3, 10));
        cv::Mat first = frames[0].clone();
        process_frame(handle.get(), first.data, first.cols, first.rows);
        RPPG& rppg = engine();
        if (!rppg.faceValid) return;

        // Fill the window with the first sample plus a pulse, at 30 fps up to
        // one frame before now, so that the next frame finds it full.
        const cv::Mat_<double> sample = rppg.s.row(0).clone();
        rppg.s.release();
        rppg.t.release();
        rppg.re.release();
        const std::int64_t now = engineClockMs();
        for (int i = 0; i < kWindowRows; ++i) {
            const double pulse = std::sin(2 * CV_PI * 1.2 * i / kCameraFps);
            rppg.s.push_back(cv::Mat(sample + cv::Scalar(0.5 * pulse, pulse, 0.3 * pulse)));
            const double ageMs = (kWindowRows - i) * 1000.0 / kCameraFps;
            rppg.t.push_back(static_cast<std::int32_t>(now - static_cast<std::int64_t>(ageMs)));
            rppg.re.push_back(static_cast<unsigned char>(0));
        }
        rppg.time = now;
    }

    RPPG& engine() { return *static_cast<RPPG*>(handle.get()); }
    bool ready() { return handle && engine().faceValid; }
};

void BM_ProcessFrame(benchmark::State& state) {
    const OpenCVThreads threads(static_cast<int>(state.range(0)));
    SteadyScan scan;
    if (!scan.ready()) {
        state.SkipWithError("the face was not accepted");
        return;
    }
    RPPG& rppg = scan.engine();
    std::vector<double> trackedMs, detectionMs;
    int notMeasured = 0;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kCameraFps));
    auto due = Clock::now();
    std::size_t index = 1;
    cv::Mat frame;
    for (auto _ : state) {
        due += period;
        std::this_thread::sleep_until(due);
        scan.frames[index++ % scan.frames.size()].copyTo(frame);

        const auto start = Clock::now();
        const int status = process_frame(scan.handle.get(), frame.data, frame.cols, frame.rows);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        state.SetIterationTime(seconds);
        (rppg.lastScanTime == rppg.time ? detectionMs : trackedMs).push_back(seconds * 1e3);
        if (status != 0) ++notMeasured;
    }
    state.counters["tracked_ms"] = median(trackedMs);
    state.counters["detection_ms"] = median(detectionMs);
    state.counters["detections"] = static_cast<double>(detectionMs.size());
    state.counters["not_measured"] = notMeasured;
    state.counters["window_rows"] = rppg.s.rows;
}
// 15 s of camera time: about 440 tracked frames and 7 full detections.
BENCHMARK(BM_ProcessFrame)
    ->ArgName("opencv_threads")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(450)
    ->Unit(benchmark::kMillisecond);

// --- the main steps of a tracked frame ---------------------------------------

// A steady scan advanced by one tracked frame, so that every member a step
// reads is as the pipeline leaves it.
struct StepScene {
    SteadyScan scan;
    cv::Mat frame;
    bool ok = false;

    StepScene() {
        if (!scan.ready()) return;
        scan.frames[1].copyTo(frame);
        process_frame(scan.handle.get(), frame.data, frame.cols, frame.rows);
        scan.frames[2].copyTo(frame);
        ok = scan.engine().faceValid && !scan.engine().s_f.empty();
    }
};

StepScene& stepScene() {
    static StepScene scene;
    return scene;
}

template <typename Step>
void runStep(benchmark::State& state, Step step) {
    const OpenCVThreads threads(1);
    StepScene& scene = stepScene();
    if (!scene.ok) {
        state.SkipWithError("no steady scan");
        return;
    }
    for (auto _ : state) step(scene.scan.engine(), scene);
}

void BM_Step_GrayEqualise(benchmark::State& state) {
    cv::Mat gray;
    runStep(state, [&](RPPG&, StepScene& scene) {
        cv::cvtColor(scene.frame, gray, cv::COLOR_BGR2GRAY);
        cv::equalizeHist(gray, gray);
    });
}
BENCHMARK(BM_Step_GrayEqualise)->Unit(benchmark::kMicrosecond);

void BM_Step_Tracking(benchmark::State& state) {
    const OpenCVThreads threads(1);
    StepScene& scene = stepScene();
    if (!scene.ok) return state.SkipWithError("no steady scan");
    RPPG& rppg = scene.scan.engine();
    cv::Mat gray;
    cv::cvtColor(scene.frame, gray, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(gray, gray);
    const auto corners = rppg.corners;
    const auto box = rppg.box;
    const auto roi = rppg.roi;
    const auto mesh = rppg.faceMesh;
    for (auto _ : state) {
        rppg.corners = corners;
        rppg.box = box;
        rppg.roi = roi;
        rppg.faceMesh = mesh;
        rppg.trackFace(gray);
    }
    if (!rppg.faceValid) state.SkipWithError("tracking lost the face");
}
BENCHMARK(BM_Step_Tracking)->Unit(benchmark::kMicrosecond);

void BM_Step_MeanUnderMask(benchmark::State& state) {
    runStep(state, [](RPPG& rppg, StepScene& scene) {
        benchmark::DoNotOptimize(cv::mean(scene.frame, rppg.mask));
    });
}
BENCHMARK(BM_Step_MeanUnderMask)->Unit(benchmark::kMicrosecond);

void BM_Step_Extraction(benchmark::State& state) {
    runStep(state, [](RPPG& rppg, StepScene&) { rppg.extractSignal_g(); });
}
BENCHMARK(BM_Step_Extraction)->Unit(benchmark::kMicrosecond);

void BM_Step_Spectrum(benchmark::State& state) {
    runStep(state, [](RPPG& rppg, StepScene&) { rppg.estimateHeartrate(); });
}
BENCHMARK(BM_Step_Spectrum)->Unit(benchmark::kMicrosecond);

void BM_Step_Overlay(benchmark::State& state) {
    runStep(state, [](RPPG& rppg, StepScene& scene) { rppg.draw(scene.frame); });
}
BENCHMARK(BM_Step_Overlay)->Unit(benchmark::kMicrosecond);

}  // namespace
