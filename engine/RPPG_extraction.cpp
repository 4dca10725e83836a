// Pulse signal extraction: the sample window on an even time grid, and the
// three ways of turning its colour means into the filtered pulse signal.
#include "engine/RPPG.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/opencv.hpp"

namespace {

// Smoothing passes of every extraction method.
constexpr int kAveragingPasses = 3;

// The two integers every extraction derives from the window's frame rate:
// the detrend smoothing parameter and the moving-average width.
struct Smoothing {
    int lambda;
    int width;
};

Smoothing smoothingFor(double fps) {
    return {static_cast<int>(fps), static_cast<int>(std::max(2.0, std::floor(fps / 6.0)))};
}

// The first steps of every extraction: remove the steps that periodic
// re-detections leave (flagged in jumps), then standardise every column.
cv::Mat standardised(cv::InputArray columns, cv::InputArray jumps) {
    cv::Mat result;
    cv::denoise(columns, jumps, result);
    cv::normalization(result, result);
    return result;
}

}  // namespace

void RPPG::resampleWindow() {
    cv::resample(s, re, t, s_even, re_even);
    // getFps counts N samples over the span; the grid has N - 1 intervals
    // over it, and its spacing is what the DFT bins stand on. Without a span
    // (one row, equal times) there is no grid rate: the window's rate stands.
    const double rate = cv::getFps(t, timeBase);
    evenFps = s.rows > 1 && rate < DBL_MAX ? rate * (s.rows - 1) / s.rows : rate;
}

void RPPG::extractSignal_g() {
    const Smoothing smoothing = smoothingFor(fps);
    cv::Mat pulse = standardised(s_even.col(1), re_even);
    cv::detrend(pulse, pulse, smoothing.lambda);
    cv::movingAverage(pulse, pulse, kAveragingPasses, smoothing.width);
    pulse.copyTo(s_f);
}

void RPPG::extractSignal_pca() {
    const Smoothing smoothing = smoothingFor(fps);
    cv::Mat colours = standardised(s_even, re_even);
    cv::detrend(colours, colours, smoothing.lambda);
    cv::Mat pulse, projections;
    cv::pcaComponent(colours, pulse, projections, low, high);
    cv::movingAverage(pulse, pulse, kAveragingPasses, smoothing.width);
    pulse.copyTo(s_f);
}

void RPPG::extractSignal_xminay() {
    const Smoothing smoothing = smoothingFor(fps);
    const cv::Mat colours = standardised(s_even, re_even);
    const cv::Mat blue = colours.col(0), green = colours.col(1), red = colours.col(2);

    cv::Mat x, y;
    cv::addWeighted(blue, 3.0, green, -2.0, 0.0, x);
    cv::addWeighted(blue, 1.5, green, 1.0, 0.0, y);
    cv::addWeighted(y, 1.0, red, -1.5, 0.0, y);

    cv::Mat xf, yf;
    cv::bandpass(x, xf, low, high);
    cv::bandpass(y, yf, low, high);
    xf.convertTo(xf, CV_64F);
    yf.convertTo(yf, CV_64F);

    cv::Scalar mean, sigmaX, sigmaY;
    cv::meanStdDev(xf, mean, sigmaX);
    cv::meanStdDev(yf, mean, sigmaY);
    const double alpha = sigmaX[0] / sigmaY[0];

    cv::Mat pulse;
    cv::addWeighted(xf, 1.0, yf, -alpha, 0.0, pulse);
    cv::movingAverage(pulse, s_f, kAveragingPasses, smoothing.width);
}
