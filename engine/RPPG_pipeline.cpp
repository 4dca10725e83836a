// The per-frame road of the estimator: the engine clock, face detection or
// tracking, sampling the skin colour into the signal window, pulse
// extraction, the heart-rate estimate, the overlay and the frame status.
#include "engine/RPPG.hpp"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "engine/opencv.hpp"

namespace {

constexpr double kMillisPerSecond = 1000.0;
// minFaceSize is this share of the frame's shorter side.
constexpr double kMinFaceSizeFactor = 0.4;
// Frames of fewer pixels (960 x 720) report status 4 and record no raw sample.
constexpr int kMinFrameArea = 691200;
// The heart-rate band, beats per minute.
constexpr int kLowBpm = 42;
constexpr int kHighBpm = 240;
constexpr int kSecondsPerMinute = 60;
// Status 1 (frame rate too low) needs more raw samples than this.
constexpr std::size_t kRawSamplesBeforeFpsTest = 20;

// Smoothing passes of every extraction method.
constexpr int kAveragingPasses = 3;

// Overlay: bit values of drawFlags.
constexpr unsigned char kDrawMesh = 1;
constexpr unsigned char kDrawText = 4;
constexpr int kMeshDotRadius = 4;
constexpr double kTextScale = 2.0;
constexpr int kTextThickness = 2;
constexpr int kTextDigits = 3;  // significant digits of the bpm and fps numbers

// Frame status codes decided here (codes 5 to 12 come from the detection).
enum FrameStatus : int {
    measured = 0,
    frameRateTooLow = 1,
    windowNotFull = 2,
    noFace = 3,
    frameTooSmall = 4,
};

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

void RPPG::estimateHeartrate() {
    // An empty s_f (no extraction ran: rPPGAlg outside the enumeration) gives
    // an empty spectrum, so no value is added below.
    cv::timeToFrequency(s_f, powerSpectrum, true);
    const int n = s_f.rows;

    // Bins low..high, cut at the end of the spectrum.
    cv::Mat band = cv::Mat::zeros(s_f.size(), CV_8U);
    const int start = std::min(low, n);
    const int end = std::min(high + 1, n);
    if (start < end) band.rowRange(start, end).setTo(cv::ONE);

    if (!powerSpectrum.empty()) {
        cv::Point peak;
        cv::minMaxLoc(powerSpectrum, nullptr, nullptr, nullptr, &peak, band);
        // An empty band (or one without a finite magnitude) has no peak
        // (row -1): this frame adds no heart-rate value.
        if (peak.y >= 0) {
            bpm = static_cast<double>(peak.y) * evenFps / n * 60.0;
            bpms.push_back(bpm);
        }
    }

    const double elapsed = static_cast<double>(time - lastEstimationTime) * timeBase;
    // A renewal needs at least one value; until one arrives meanBpm keeps the last mean.
    if (elapsed >= 1.0 / estimationFrequency && !bpms.empty()) {
        lastEstimationTime = time;
        cv::sort(bpms, bpms, cv::SORT_EVERY_COLUMN | cv::SORT_ASCENDING);
        meanBpm = cv::mean(bpms)[0];
        minBpm = bpms(0);
        maxBpm = bpms(bpms.rows - 1);
        bpms.pop_back(bpms.rows);
    }
}

void RPPG::draw(cv::Mat& frame) {
    if (drawFlags & kDrawMesh) {
        cv::polylines(frame, faceMesh, false, cv::WHITE, 1, cv::LINE_8, 0);
        for (const cv::Point& point : faceMesh)
            cv::circle(frame, point, kMeshDotRadius, cv::WHITE, cv::FILLED, cv::LINE_8, 0);
    }
    if (drawFlags & kDrawText) {
        std::ostringstream text;
        text.precision(kTextDigits);
        if (faceValid) {
            text << meanBpm << " bpm";
            cv::putText(frame, text.str(), cv::Point(box.x, box.y - 10), cv::FONT_HERSHEY_PLAIN,
                        kTextScale, cv::RED, kTextThickness, cv::LINE_8, false);
        }
        text.str("");
        text << fps << " fps";
        cv::putText(frame, text.str(), cv::Point(box.x, box.y + box.height + 40),
                    cv::FONT_HERSHEY_PLAIN, kTextScale, cv::GREEN, kTextThickness, cv::LINE_8, false);
    }
}

std::int64_t tickClockMs() {
    return static_cast<std::int64_t>(static_cast<double>(cv::getTickCount()) * kMillisPerSecond /
                                     cv::getTickFrequency());
}

int RPPG::processFrame(cv::Mat& frame, int width, int height) {
    return processFrame(frame, width, height, tickClockMs());
}

int RPPG::processFrame(cv::Mat& frame, int width, int height, std::int64_t timeMs) {
    lastTime = time;
    time = timeMs;

    if (width != lastWidth || height != lastHeight) {
        const int side = static_cast<int>(std::min(width, height) * kMinFaceSizeFactor);
        minFaceSize = cv::Size(side, side);
        lastWidth = width;
        lastHeight = height;
    }

    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(gray, gray);

    if (!faceValid) {
        lastScanTime = time;
        detectFace(frame, gray);
    } else if (time - lastScanTime < rescanInterval) {
        trackFace(gray);
    } else {
        lastScanTime = time;
        detectFace(frame, gray);
        rescanFlag = true;
    }

    double green = -1.0;
    if (faceValid) {
        fps = cv::getFps(t, timeBase);
        while (static_cast<double>(s.rows) > fps * maxSignalSize) {
            cv::push(s);
            cv::push(t);
            cv::push(re);
        }
        assert(s.rows == t.rows && s.rows == re.rows);

        // Only the rectangle holding the mask's pixels is read: the same
        // integer sums over the same count as the whole frame gives.
        const cv::Scalar means =
            maskBounds.empty() ? cv::Scalar::all(0) : cv::mean(frame(maskBounds), mask(maskBounds));
        s.push_back(cv::Mat(cv::Matx13d(means[0], means[1], means[2])));
        green = means[1];
        // t holds the low 32 bits of the clock; the frame rate uses only differences.
        t.push_back(static_cast<std::int32_t>(time));
        re.push_back(static_cast<unsigned char>(rescanFlag));

        fps = cv::getFps(t, timeBase);
        resampleWindow();
        const int n = s.rows;
        low = static_cast<int>(static_cast<double>(n * kLowBpm / kSecondsPerMinute) / evenFps);
        high = static_cast<int>(static_cast<double>(n * kHighBpm / kSecondsPerMinute) / evenFps) + 1;

        if (static_cast<double>(n) >= fps * minSignalSize) {
            switch (rPPGAlg) {
                case rPPGAlgorithm::g: extractSignal_g(); break;
                case rPPGAlgorithm::pca: extractSignal_pca(); break;
                case rPPGAlgorithm::xminay: extractSignal_xminay(); break;
            }
            estimateHeartrate();
        }
        draw(frame);
    }

    // End-of-frame bookkeeping for frames of every size, so that tracking on
    // the next frame always has this frame's gray image to start from and a
    // re-detection flags exactly its own sample.
    rescanFlag = false;
    gray.copyTo(lastGray);

    if (width * height < kMinFrameArea) return frameTooSmall;
    if (greenRawData.size() > kRawSamplesBeforeFpsTest && static_cast<double>(minFps) > fps)
        return frameRateTooLow;
    if (!faceValid) return faceStatus != 0 ? faceStatus : noFace;
    if (s_f.empty() || powerSpectrum.empty()) return windowNotFull;

    if (green > 0) {
        lastSampleTime = time;
        recordedDuration += time - lastTime;
        greenRawData.emplace_back(time - lastTime, green);
    }
    return measured;
}
