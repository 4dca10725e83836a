// Cost of the signal toolkit on the engine's windows: T samples of a 30 fps
// camera (T = 300 is the engine's 10-second window), run on every frame.
#include "engine/opencv.hpp"

#include <cmath>

#include <benchmark/benchmark.h>

namespace {

constexpr double kFps = 30.0;
constexpr int kLambda = static_cast<int>(kFps);
constexpr int kAverageWidth = static_cast<int>(kFps / 6.0);  // 5
constexpr int kLowBin = 7;    // about 42 bpm at T = 300
constexpr int kHighBin = 41;  // about 240 bpm at T = 300

// Blue, green and red means of a face under slowly drifting light: a 72 bpm
// pulse, a drift, noise, and a re-detection step every 2 s.
struct Window {
    cv::Mat_<double> colours;
    cv::Mat_<uchar> jumps;
};

Window makeWindow(int T)
{
    Window w{cv::Mat_<double>(T, 3), cv::Mat_<uchar>(T, 1, uchar(0))};
    cv::RNG rng(T);
    for (int i = 0; i < T; ++i) {
        const double seconds = i / kFps;
        const double pulse = std::sin(2.0 * CV_PI * 1.2 * seconds);
        const double drift = 3.0 * seconds;
        const double step = std::floor(seconds / 2.0) * 1.5;
        for (int c = 0; c < 3; ++c)
            w.colours(i, c) = 100.0 + 20.0 * c + (c + 1) * 0.3 * pulse + drift + step + rng.gaussian(0.2);
        if (i > 0 && i % 60 == 0) w.jumps(i) = 1;
    }
    return w;
}

void BM_Detrend(benchmark::State& state)
{
    const Window w = makeWindow(static_cast<int>(state.range(0)));
    const cv::Mat green = w.colours.col(1).clone();
    cv::Mat out;
    for (auto _ : state) {
        cv::detrend(green, out, kLambda);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_Bandpass(benchmark::State& state)
{
    const Window w = makeWindow(static_cast<int>(state.range(0)));
    const cv::Mat green = w.colours.col(1).clone();
    cv::Mat out;
    for (auto _ : state) {
        cv::bandpass(green, out, kLowBin, kHighBin);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_PcaComponent(benchmark::State& state)
{
    const Window w = makeWindow(static_cast<int>(state.range(0)));
    cv::Mat conditioned, chosen, all;
    cv::normalization(w.colours, conditioned);
    cv::detrend(conditioned, conditioned, kLambda);
    for (auto _ : state) {
        cv::pcaComponent(conditioned, chosen, all, kLowBin, kHighBin);
        benchmark::DoNotOptimize(chosen.data);
    }
}

// The green method plus the heart-rate spectrum, as the engine runs them on
// every frame once the window is full.
void BM_GreenChain(benchmark::State& state)
{
    const Window w = makeWindow(static_cast<int>(state.range(0)));
    const cv::Mat green = w.colours.col(1).clone();
    cv::Mat signal;
    cv::Mat_<double> spectrum;
    for (auto _ : state) {
        cv::denoise(green, w.jumps, signal);
        cv::normalization(signal, signal);
        cv::detrend(signal, signal, kLambda);
        cv::movingAverage(signal, signal, 3, kAverageWidth);
        cv::timeToFrequency(signal, spectrum, true);
        benchmark::DoNotOptimize(spectrum.data);
    }
}

BENCHMARK(BM_Detrend)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bandpass)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PcaComponent)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreenChain)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMicrosecond);

}  // namespace
