// Heart-rate estimate and overlay: the spectral peak of the pulse signal,
// the renewal of the mean heart rate, and the drawing into the frame.
#include "engine/RPPG.hpp"

#include <algorithm>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "engine/opencv.hpp"

namespace {

// Overlay: bit values of drawFlags.
constexpr unsigned char kDrawMesh = 1;
constexpr unsigned char kDrawText = 4;
constexpr int kMeshDotRadius = 4;
constexpr double kTextScale = 2.0;
constexpr int kTextThickness = 2;
constexpr int kTextDigits = 3;  // significant digits of the bpm and fps numbers

}  // namespace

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
