// Cost of the service's own work on one 1280 x 720 frame, from the copy out of
// the camera layer to the publish on a running stream server with no viewer.
// The heart-rate engine's share of a scanned frame is measured by
// engine_pipeline_bench; the running process as a whole by service_bench.py.
//
// BM_Road is the road up to the encoder as the service runs it: the capture
// copy, then FrameRoad (colour order, mirror and oval in one pass, in place).
// BM_Floor_OnePass is its floor, measured beside it: a single pass that reads
// each byte of the camera's frame once and writes each byte of the guide frame
// once, with the oval's runs known. BM_PlainRoad is the road written step by
// step with OpenCV calls (cvtColor, flip, drawOval). BM_Encode and
// BM_WholeRoad add the JPEG encoder (TurboJPEG from the BGR frame, as the
// service codes) and the publish; BM_Encode_Imencode is cv::imencode on the
// same frame, the coding the service used before, for the ratio.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/fixtures/face_scene.hpp"
#include "service/frame_road.hpp"
#include "service/jpeg_encoder.hpp"
#include "service/oval.hpp"
#include "streaming/mjpeg_streamer.hpp"

namespace {

// One camera frame (packed RGB, as the capture layer holds it) and the
// service's capture buffer.
struct Road {
    std::vector<unsigned char> camera;  // what Cap_captureFrame copies from
    std::vector<unsigned char> buffer;  // the service's capture buffer
    int width = 0, height = 0;
    FrameRoad frameRoad;
    JpegEncoder encoder{90};

    Road() {
        cv::setNumThreads(4);  // as in the service
        cv::Mat rgb;
        cv::cvtColor(fixtures::makeFaceScene("face03").frame, rgb, cv::COLOR_BGR2RGB);
        width = rgb.cols;
        height = rgb.rows;
        camera.assign(rgb.datastart, rgb.dataend);
        buffer.resize(camera.size());
    }
    cv::Mat frame() { return cv::Mat(height, width, CV_8UC3, buffer.data()); }
    void capture() { std::memcpy(buffer.data(), camera.data(), camera.size()); }
    cv::Mat road() {
        capture();
        cv::Mat f = frame();
        frameRoad.prepare(f);
        return f;
    }
    std::string encode(const cv::Mat& f) { return encoder.encode(f); }
};

Road& road() {
    static Road r;
    return r;
}

void BM_Road(benchmark::State& state) {
    Road& r = road();
    for (auto _ : state) benchmark::DoNotOptimize(r.road().data);
}
BENCHMARK(BM_Road)->Unit(benchmark::kMillisecond);

// Out of place, from the camera's bytes straight into the capture buffer:
// each output row is its source row read backwards (mirror and channel order
// in one), halved outside the oval's run. Built like FrameRoad's loops, for
// the vector unit found at run time.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "ssse3", "default")))
#endif
void floorRow(const uchar* __restrict src, uchar* __restrict dst, int bytes, int in0, int in1) {
    const uchar* end = src + bytes - 1;
    for (int i = 0; i < in0; ++i) {
        const uchar v = end[-i], half = static_cast<uchar>(v >> 1);
        dst[i] = static_cast<uchar>(half + (v & half & 1));
    }
    for (int i = in0; i < in1; ++i) dst[i] = end[-i];
    for (int i = in1; i < bytes; ++i) {
        const uchar v = end[-i], half = static_cast<uchar>(v >> 1);
        dst[i] = static_cast<uchar>(half + (v & half & 1));
    }
}

void BM_Floor_OnePass(benchmark::State& state) {
    Road& r = road();
    const cv::Mat mask = ovalMask(cv::Size(r.width, r.height));
    std::vector<cv::Range> inside;  // one run per row: the oval is convex
    for (int y = 0; y < r.height; ++y) {
        const uchar* m = mask.ptr<uchar>(y);
        const int begin = static_cast<int>(std::find(m, m + r.width, 255) - m);
        const int end = static_cast<int>(std::find(m + begin, m + r.width, 0) - m);
        inside.emplace_back(begin, end);
    }
    const int rowBytes = r.width * 3;
    for (auto _ : state) {
        for (int y = 0; y < r.height; ++y)
            floorRow(r.camera.data() + y * rowBytes, r.buffer.data() + y * rowBytes, rowBytes,
                     inside[y].start * 3, inside[y].end * 3);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Floor_OnePass)->Unit(benchmark::kMillisecond);

void BM_PlainRoad(benchmark::State& state) {
    Road& r = road();
    for (auto _ : state) {
        r.capture();
        cv::Mat f = r.frame();
        cv::cvtColor(f, f, cv::COLOR_RGB2BGR);
        cv::flip(f, f, 1);
        drawOval(f);
    }
}
BENCHMARK(BM_PlainRoad)->Unit(benchmark::kMillisecond);

void BM_Road_Capture(benchmark::State& state) {
    for (auto _ : state) road().capture();
}
BENCHMARK(BM_Road_Capture)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
    Road& r = road();
    const cv::Mat f = r.road();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = r.encode(f).size();
    state.counters["jpeg_kB"] = bytes / 1000.0;
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Encode_Imencode(benchmark::State& state) {
    const cv::Mat f = road().road();
    const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, 90};
    std::vector<unsigned char> jpeg;
    for (auto _ : state) {
        cv::imencode(".jpg", f, jpeg, params);
        benchmark::DoNotOptimize(std::string(jpeg.begin(), jpeg.end()));
    }
    state.counters["jpeg_kB"] = jpeg.size() / 1000.0;
}
BENCHMARK(BM_Encode_Imencode)->Unit(benchmark::kMillisecond);

void BM_WholeRoad(benchmark::State& state) {
    Road& r = road();
    brixolt::MJPEGStreamer streamer;
    streamer.start(0, static_cast<int>(std::thread::hardware_concurrency()));  // any free port
    for (auto _ : state) streamer.publish("/", r.encode(r.road()));
    streamer.stop();
}
BENCHMARK(BM_WholeRoad)->Unit(benchmark::kMillisecond);

}  // namespace
