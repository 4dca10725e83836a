// Face acquisition and validation: full detection (cascade or Caffe network),
// the choice among candidates, the corners to track, the skin mask, the
// refusal codes and what losing the face empties.
#include "engine/RPPG.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/RPPG_internal.hpp"
#include "engine/opencv.hpp"

using rppg_internal::boxPoint;

namespace {

constexpr double kCascadeScaleFactor = 1.1;
constexpr int kCascadeMinNeighbours = 2;

const cv::Size kNetworkInputSize(300, 300);
const cv::Scalar kNetworkMean(104, 177, 123);  // subtracted from B, G, R
constexpr float kMinConfidence = 0.5f;         // a detection needs strictly more

constexpr int kMinFaceArea = 100;      // pixels; below it: status 3
constexpr int kMinMeasuredArea = 98000;  // pixels; below it: status 5
constexpr double kMinCheekRatio = 0.6;     // smaller cheek / larger cheek
constexpr double kMinForeheadRatio = 0.9;  // forehead / first cheek
constexpr double kMinBrightness = 120.0;   // equalised gray level of the brightest region
constexpr double kMinBrightnessRatio = 0.6;  // region / brightest region

constexpr int kMaxCorners = 10;
constexpr double kCornerQuality = 0.01;
constexpr double kCornerMinDistance = 25.0;  // pixels
constexpr int kCornerBlockSize = 3;
constexpr double kHarrisK = 0.04;
// pixels; gradients read the real pixels around a view, but a pixel's corner
// measure sums the gradients of its 3 x 3 block, so the measure is exact from
// 1 pixel inside the view on, and a corner must beat its 8 neighbours' measures:
// the trapezoid's rectangle grown by 2 sees every measure the whole-image
// search compares.
constexpr int kCornerBorder = 2;

// A recording survives a lost face for this long after its last sample.
constexpr std::int64_t kRawSeriesHoldMs = 20000;

// Fills one polygon, moved by offset, with 255 (8-bit single channel); an
// empty polygon adds nothing.
void fillPolygon(cv::Mat& image, const std::vector<cv::Point>& polygon, cv::Point offset = {}) {
    if (polygon.empty()) return;
    const cv::Point* points = polygon.data();
    const int count = static_cast<int>(polygon.size());
    cv::fillPoly(image, &points, &count, 1, cv::WHITE, cv::LINE_8, 0, offset);
}

// The part of an image of the given size that filling the polygon sets:
// its vertices' bounding rectangle, cut to the image; empty for an empty polygon.
cv::Rect polygonBounds(const std::vector<cv::Point>& polygon, cv::Size size) {
    if (polygon.empty()) return {};
    return cv::boundingRect(polygon) & cv::Rect(cv::Point(), size);
}

// The polygon's mask over area only: the pixels that filling it into a
// whole-image mask would set there.
cv::Mat polygonMask(const std::vector<cv::Point>& polygon, const cv::Rect& area) {
    cv::Mat mask = cv::Mat::zeros(area.size(), CV_8UC1);
    fillPolygon(mask, polygon, -area.tl());
    return mask;
}

// Face boxes from the Caffe SSD network, in the network's order. Boxes are
// not clipped to the frame. A box that covers no pixel of the frame is
// dropped, so that it cannot win the nearest-box choice over a real face:
// wholly beyond an edge there is nothing in it to measure, and with zero or
// negative width or height the landmark fitter raises on it.
std::vector<cv::Rect> detectWithNetwork(cv::dnn::Net& net, const cv::Mat& frame) {
    cv::Mat resized;
    cv::resize(frame, resized, kNetworkInputSize, 0, 0, cv::INTER_LINEAR);
    const cv::Mat blob = cv::dnn::blobFromImage(resized, 1.0, kNetworkInputSize, kNetworkMean,
                                                false, false, CV_32F);
    net.setInput(blob, "", 1.0, cv::Scalar());
    cv::Mat output = net.forward();

    // One row per detection: image, label, confidence, x1, y1, x2, y2 with the
    // corners normalised to the frame's width and height.
    const cv::Mat rows(output.size[2], output.size[3], CV_32F, output.ptr<float>());
    const float width = static_cast<float>(frame.cols);
    const float height = static_cast<float>(frame.rows);
    const cv::Rect picture(0, 0, frame.cols, frame.rows);
    std::vector<cv::Rect> boxes;
    for (int i = 0; i < rows.rows; ++i) {
        const float* row = rows.ptr<float>(i);
        if (!(row[2] > kMinConfidence)) continue;
        const int x1 = static_cast<int>(row[3] * width);
        const int y1 = static_cast<int>(row[4] * height);
        const int x2 = static_cast<int>(row[5] * width);
        const int y2 = static_cast<int>(row[6] * height);
        const cv::Rect candidate(x1, y1, x2 - x1, y2 - y1);
        if ((candidate & picture).empty()) continue;
        boxes.push_back(candidate);
    }
    return boxes;
}

// Reason code for refusing a face (0: accepted), checked in this order.
// Areas in pixels, brightness in levels of the equalised gray image; region 0
// is the forehead, 1 and 2 the cheeks.
int refusalCode(int faceArea, const std::array<int, 3>& area,
                const std::array<double, 3>& brightness) {
    const auto ratio = [](double a, double b) { return a / b; };
    if (faceArea < kMinFaceArea) return 3;
    if (faceArea < kMinMeasuredArea) return 5;
    if (area[1] > area[2] && ratio(area[2], area[1]) < kMinCheekRatio) return 12;
    if (area[2] > area[1] && ratio(area[1], area[2]) < kMinCheekRatio) return 11;
    // With area 1 at 0 the quotient is inf or NaN and refuses nothing.
    if (ratio(area[0], area[1]) < kMinForeheadRatio) return 10;
    const double top = *std::max_element(brightness.begin(), brightness.end());
    if (top < kMinBrightness) return 6;
    if (brightness[0] / top < kMinBrightnessRatio) return 7;
    if (brightness[1] / top < kMinBrightnessRatio) return 8;
    if (brightness[2] / top < kMinBrightnessRatio) return 9;
    return 0;
}

}  // namespace

namespace rppg_internal {

void checkNetworkRuns(cv::dnn::Net& net, const std::string& modelDir) {
    try {
        net.setInput(cv::dnn::blobFromImage(cv::Mat(kNetworkInputSize, CV_8UC3, cv::Scalar::all(0)),
                                            1.0, kNetworkInputSize, kNetworkMean, false, false,
                                            CV_32F));
        net.forward();
    } catch (const cv::Exception& e) {
        CV_Error(cv::Error::StsParseError, "the face detector in " + modelDir +
                                               "/dnn_proto and " + modelDir +
                                               "/dnn_model does not run: " + e.err);
    }
}

}  // namespace rppg_internal

void RPPG::detectFace(cv::Mat& frame, cv::Mat& gray) {
    std::vector<cv::Rect> candidates;
    switch (faceDetAlg) {
    case faceDetAlgorithm::haar:
        haarClassifier.detectMultiScale(gray, candidates, kCascadeScaleFactor, kCascadeMinNeighbours,
                                        cv::CASCADE_SCALE_IMAGE, minFaceSize, cv::Size());
        break;
    case faceDetAlgorithm::dnn:
        candidates = detectWithNetwork(dnnClassifier, frame);
        break;
    default:
        break;
    }
    if (candidates.empty()) {
        invalidateFace();
        return;
    }

    // A refused face still replaces the geometry: the next detection measures
    // its candidates against this box.
    setNearestBox(std::move(candidates));
    detectCorners(gray);
    updateROI(frame);
    updateMask(gray);

    std::array<int, 3> area{};
    std::array<double, 3> brightness{};
    const int faceArea = box.width * box.height;
    if (faceArea >= kMinMeasuredArea) {
        // Each region is measured on its own rectangle; a region with no
        // pixel in the picture has brightness and area 0.
        for (std::size_t i = 0; i < roi.size(); ++i) {
            const cv::Rect bounds = polygonBounds(roi[i], gray.size());
            if (bounds.empty()) continue;
            const cv::Mat regionMask = polygonMask(roi[i], bounds);
            brightness[i] = cv::mean(gray(bounds), regionMask)[0];
            area[i] = cv::countNonZero(regionMask);
        }
    }
    faceStatus = refusalCode(faceArea, area, brightness);
    if (faceStatus == 0) {
        faceValid = true;
    } else {
        invalidateFace();
    }
}

void RPPG::setNearestBox(std::vector<cv::Rect> boxes) {
    CV_Assert(!boxes.empty());
    const cv::Point reference = box.tl();
    const auto distance = [&reference](const cv::Rect& candidate) {
        const cv::Point d = reference - candidate.tl();
        return d.x * d.x + d.y * d.y;
    };
    // Strictly nearer only: on a tie the detector's earlier box wins.
    std::size_t best = 0;
    int bestDistance = distance(boxes[0]);
    for (std::size_t i = 1; i < boxes.size(); ++i) {
        const int d = distance(boxes[i]);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    box = boxes[best];
}

void RPPG::detectCorners(cv::Mat& gray) {
    // A trapezoid across the middle of the face, narrowing downward: eyes,
    // nose and cheeks, away from hair and background.
    const std::vector<cv::Point> trapezoid{boxPoint(box, 0.22, 0.21), boxPoint(box, 0.78, 0.21),
                                           boxPoint(box, 0.70, 0.65), boxPoint(box, 0.30, 0.65)};
    // The search reads only the trapezoid's rectangle and the border its
    // corner measure needs. The quality threshold is relative to the strongest
    // response under the mask, which lies inside as well, and the tie order
    // (position) is kept: the corners are those of the whole-image search.
    const cv::Rect area = polygonBounds(trapezoid, gray.size());
    if (area.empty()) {
        corners.clear();  // nothing of the trapezoid lies in the picture
        return;
    }
    const cv::Rect region = cv::Rect(area.x - kCornerBorder, area.y - kCornerBorder,
                                     area.width + 2 * kCornerBorder, area.height + 2 * kCornerBorder) &
                            cv::Rect(cv::Point(), gray.size());
    cv::goodFeaturesToTrack(gray(region), corners, kMaxCorners, kCornerQuality, kCornerMinDistance,
                            polygonMask(trapezoid, region), kCornerBlockSize, false, kHarrisK);
    const cv::Point2f origin(region.tl());
    for (cv::Point2f& corner : corners) corner += origin;
}

void RPPG::updateMask(cv::Mat& gray) {
    // Redrawn on every tracked frame: the kept mask is cleared only where the
    // last polygons lay, instead of allocating and clearing a whole frame.
    if (mask.size() != gray.size() || mask.type() != gray.type()) {
        mask = cv::Mat::zeros(gray.size(), gray.type());
    } else {
        mask(maskBounds & cv::Rect(cv::Point(), mask.size())).setTo(0);
    }
    maskBounds = cv::Rect();
    for (const std::vector<cv::Point>& polygon : roi) {
        fillPolygon(mask, polygon);
        maskBounds |= polygonBounds(polygon, mask.size());
    }
}

void RPPG::clearWindow() {
    s = cv::Mat_<double>();
    s_even = cv::Mat_<double>();
    re_even = cv::Mat_<unsigned char>();
    s_f = cv::Mat_<double>();
    t = cv::Mat_<double>();
    powerSpectrum = cv::Mat_<double>();
    re = cv::Mat_<unsigned char>();
}

void RPPG::restartWindowAfterGap() {
    if (!s.empty() && time - lastTime > kMaxBridgedGapMs) clearWindow();
}

void RPPG::invalidateFace() {
    clearWindow();
    faceValid = false;
    if (time - lastSampleTime > kRawSeriesHoldMs) {
        greenRawData.clear();
        recordedDuration = 0;
    }
}
