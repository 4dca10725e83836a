// Cost of face acquisition and tracking on a 1280 x 720 frame with the full
// landmark model: a full detection (detector + landmark fit + corners + mask
// + validation) runs when no face is held and once per rescan interval; the
// landmark fit alone; a tracking step, which runs on every other frame.
//
// Cost per frame of putting the signal window on an even time grid, beside
// its peer, the extraction and spectrum that run on the grid every frame.
#include "engine/RPPG.hpp"

#include <cmath>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "engine/opencv.hpp"
#include "tests/fixtures/face_scene.hpp"
#include "tests/fixtures/model_dir.hpp"

namespace {

const fixtures::ModelDir& models() {
    static const fixtures::ModelDir dir(fixtures::LandmarkModel::full);
    return dir;
}

struct Scene {
    cv::Mat frame;
    cv::Mat gray;
};

Scene faceScene() {
    Scene scene{fixtures::makeFaceScene("face03").frame, {}};
    cv::cvtColor(scene.frame, scene.gray, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(scene.gray, scene.gray);
    return scene;
}

std::unique_ptr<RPPG> engine(faceDetAlgorithm detector) {
    auto rppg = std::make_unique<RPPG>();
    rppg->load(rPPGAlgorithm::g, detector, 1.0, 2000, 10, 10, models().path(), false, 3, 10);
    rppg->minFaceSize = cv::Size(288, 288);  // what 1280 x 720 gives
    return rppg;
}

void BM_FullDetection(benchmark::State& state) {
    const auto detector = static_cast<faceDetAlgorithm>(state.range(0));
    auto rppg = engine(detector);
    Scene scene = faceScene();
    for (auto _ : state) {
        rppg->box = cv::Rect();
        rppg->detectFace(scene.frame, scene.gray);
    }
    if (!rppg->faceValid) state.SkipWithError("the face was not accepted");
    state.SetLabel(detector == faceDetAlgorithm::dnn ? "caffe ssd" : "haar cascade");
}
BENCHMARK(BM_FullDetection)
    ->Arg(static_cast<int>(faceDetAlgorithm::dnn))
    ->Arg(static_cast<int>(faceDetAlgorithm::haar))
    ->Unit(benchmark::kMillisecond);

void BM_LandmarkFit(benchmark::State& state) {
    auto rppg = engine(faceDetAlgorithm::dnn);
    Scene scene = faceScene();
    rppg->detectFace(scene.frame, scene.gray);
    for (auto _ : state) rppg->updateROI(scene.frame);
}
BENCHMARK(BM_LandmarkFit)->Unit(benchmark::kMillisecond);

void BM_TrackFace(benchmark::State& state) {
    auto rppg = engine(faceDetAlgorithm::dnn);
    Scene scene = faceScene();
    rppg->detectFace(scene.frame, scene.gray);
    const std::vector<cv::Point2f> corners = rppg->corners;
    const cv::Rect box = rppg->box;
    const auto regions = rppg->roi;
    const auto mesh = rppg->faceMesh;
    cv::Mat moved;
    cv::warpAffine(scene.gray, moved, cv::Matx23d(1, 0, 2.5, 0, 1, -1.5), scene.gray.size());
    rppg->lastGray = scene.gray;
    for (auto _ : state) {
        rppg->corners = corners;
        rppg->box = box;
        rppg->roi = regions;
        rppg->faceMesh = mesh;
        rppg->faceValid = true;
        rppg->trackFace(moved);
    }
    if (!rppg->faceValid) state.SkipWithError("the face was lost");
}
BENCHMARK(BM_TrackFace)->Unit(benchmark::kMillisecond);

// --- the signal window on an even time grid ----------------------------------

// Fills the engine with a full window of `rows` samples of a 72 bpm pulse whose
// frames came about 12 of 30 a second (gaps of 1 to 4 camera frames), with a
// re-detection flagged every 2 s.
void fillUnevenWindow(RPPG& rppg, int rows) {
    rppg.timeBase = 0.001;
    rppg.estimationFrequency = 1.0;
    cv::RNG rng(3);
    std::int64_t ms = 0;
    for (int i = 0; i < rows; ++i) {
        const double pulse = std::sin(2 * CV_PI * 1.2 * ms / 1000.0);
        rppg.s.push_back(cv::Mat(cv::Matx13d(90 + 0.5 * pulse, 120 + pulse, 150 + 0.3 * pulse)));
        rppg.t.push_back(static_cast<std::int32_t>(ms));
        rppg.re.push_back(static_cast<unsigned char>(i % 32 == 31));
        ms += std::lround(1000.0 / 30.0 * rng.uniform(1, 5));
    }
    rppg.fps = cv::getFps(rppg.t, rppg.timeBase);
    rppg.resampleWindow();
    rppg.low = static_cast<int>((rows * 42 / 60) / rppg.evenFps);
    rppg.high = static_cast<int>((rows * 240 / 60) / rppg.evenFps) + 1;
}

void BM_ResampleWindow(benchmark::State& state) {
    RPPG rppg;
    fillUnevenWindow(rppg, static_cast<int>(state.range(0)));
    for (auto _ : state) rppg.resampleWindow();
    state.SetLabel("per frame");
}
// 300 rows: 10 s at 30 fps; 160: 10 s at 16 frames a second.
BENCHMARK(BM_ResampleWindow)->Arg(160)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_ExtractionAndSpectrum(benchmark::State& state) {
    RPPG rppg;
    fillUnevenWindow(rppg, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rppg.extractSignal_g();
        rppg.estimateHeartrate();
    }
    state.SetLabel("per frame, the peer");
}
BENCHMARK(BM_ExtractionAndSpectrum)->Arg(160)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
