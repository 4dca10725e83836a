// Cost of the service's own work on one 1280 x 720 frame, step by step, from
// the copy out of the camera layer to the publish on a running stream server
// with no viewer. The heart-rate engine's share of a scanned frame is measured
// by engine_pipeline_bench; the running process as a whole by service_bench.py.
//
// BM_FrameRoad is the whole road (no scan); the BM_Road_* benchmarks time its
// steps alone, with OpenCV on 4 threads as in the service.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_scene.hpp"
#include "oval.hpp"
#include "streaming/mjpeg_streamer.hpp"

namespace {

// One camera frame (packed RGB, as the capture layer delivers it) and the
// service's working buffer.
struct Road {
    std::vector<unsigned char> camera;  // what Cap_captureFrame copies from
    std::vector<unsigned char> buffer;  // the service's capture buffer
    int width = 0, height = 0;
    const std::vector<int> jpegParams{cv::IMWRITE_JPEG_QUALITY, 90};
    std::vector<unsigned char> jpeg;

    Road() {
        cv::setNumThreads(4);
        cv::Mat rgb;
        cv::cvtColor(fixtures::makeFaceScene("face01").frame, rgb, cv::COLOR_BGR2RGB);
        width = rgb.cols;
        height = rgb.rows;
        camera.assign(rgb.datastart, rgb.dataend);
        buffer.resize(camera.size());
    }
    cv::Mat frame() { return cv::Mat(height, width, CV_8UC3, buffer.data()); }
    void capture() { std::memcpy(buffer.data(), camera.data(), camera.size()); }
    void prepare(cv::Mat& f) {
        cv::cvtColor(f, f, cv::COLOR_RGB2BGR);
        cv::flip(f, f, 1);
    }
    std::string encode(const cv::Mat& f) {
        cv::imencode(".jpg", f, jpeg, jpegParams);
        return std::string(jpeg.begin(), jpeg.end());
    }
};

Road& road() {
    static Road r;
    return r;
}

void BM_FrameRoad(benchmark::State& state) {
    Road& r = road();
    brixolt::MJPEGStreamer streamer;
    streamer.start(0, static_cast<int>(std::thread::hardware_concurrency()));  // any free port
    std::size_t bytes = 0;
    for (auto _ : state) {
        r.capture();
        cv::Mat f = r.frame();
        r.prepare(f);
        drawOval(f);
        const std::string jpeg = r.encode(f);
        streamer.publish("/", jpeg);
        bytes = jpeg.size();
    }
    streamer.stop();
    state.counters["jpeg_kB"] = bytes / 1000.0;
}
BENCHMARK(BM_FrameRoad)->Unit(benchmark::kMillisecond);

void BM_Road_Capture(benchmark::State& state) {
    for (auto _ : state) road().capture();
}
BENCHMARK(BM_Road_Capture)->Unit(benchmark::kMillisecond);

void BM_Road_SwapAndMirror(benchmark::State& state) {
    Road& r = road();
    for (auto _ : state) {
        cv::Mat f = r.frame();
        r.prepare(f);
    }
}
BENCHMARK(BM_Road_SwapAndMirror)->Unit(benchmark::kMillisecond);

void BM_Road_Oval(benchmark::State& state) {
    Road& r = road();
    for (auto _ : state) {
        state.PauseTiming();
        r.capture();  // so the oval never works on an already dimmed frame
        state.ResumeTiming();
        cv::Mat f = r.frame();
        drawOval(f);
    }
}
BENCHMARK(BM_Road_Oval)->Unit(benchmark::kMillisecond);

void BM_Road_Encode(benchmark::State& state) {
    Road& r = road();
    r.capture();
    const cv::Mat f = r.frame();
    for (auto _ : state) benchmark::DoNotOptimize(r.encode(f));
}
BENCHMARK(BM_Road_Encode)->Unit(benchmark::kMillisecond);

}  // namespace
