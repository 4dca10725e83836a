// The per-frame road of the estimator: the engine clock, face detection or
// tracking, sampling the skin colour into the signal window, pulse
// extraction, the heart-rate estimate, the overlay and the frame status.
#include "engine/RPPG.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>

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
// Status 1 (frame rate too low) needs more raw samples than this, and a
// window that tells the frame rate (RPPG::fpsKnown).
constexpr std::size_t kRawSamplesBeforeFpsTest = 20;

// Frame status codes decided here (codes 5 to 12 come from the detection).
enum FrameStatus : int {
    measured = 0,
    frameRateTooLow = 1,
    windowNotFull = 2,
    noFace = 3,
    frameTooSmall = 4,
};

}  // namespace

std::int64_t tickClockMs() {
    return static_cast<std::int64_t>(static_cast<double>(cv::getTickCount()) * kMillisPerSecond /
                                     cv::getTickFrequency());
}

bool RPPG::fpsKnown() const { return t.rows >= minFpsSamples || !s_f.empty(); }

double RPPG::getMeanFps() const { return fpsKnown() ? fps : -1.0; }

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

    // Between two searches for a face there is nothing to look at: such a
    // frame makes no gray image and reports the last search's status.
    const bool waits = !faceValid && time < nextSearchTime;
    if (!waits) {
        cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
        cv::equalizeHist(gray, gray);

        bool detected = true;
        if (!faceValid) {
            lastScanTime = time;
            detectFace(frame, gray);
        } else if (time - lastScanTime < rescanInterval) {
            trackFace(gray);
            detected = false;
        } else {
            lastScanTime = time;
            detectFace(frame, gray);
            rescanFlag = true;
        }
        if (detected && !faceValid) nextSearchTime = time + searchIntervalMs;
    }

    double green = -1.0;
    if (faceValid) {
        restartWindowAfterGap();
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
    // re-detection flags exactly its own sample. A waiting frame is never
    // followed by a tracked one, so its (absent) gray image is not kept.
    rescanFlag = false;
    if (!waits) gray.copyTo(lastGray);

    if (width * height < kMinFrameArea) return frameTooSmall;
    if (greenRawData.size() > kRawSamplesBeforeFpsTest && fpsKnown() &&
        static_cast<double>(minFps) > fps)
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
