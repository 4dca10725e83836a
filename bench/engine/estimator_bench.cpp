// Cost of face acquisition and tracking on a 1280 x 720 frame with the full
// landmark model: a full detection (detector + landmark fit + corners + mask
// + validation) runs when no face is held and once per rescan interval; the
// landmark fit alone; a tracking step, which runs on every other frame.
#include "engine/RPPG.hpp"

#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "face_scene.hpp"
#include "model_dir.hpp"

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

}  // namespace
