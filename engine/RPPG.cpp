// Estimator object, skin regions, face acquisition and optical-flow tracking.
// The frame pipeline, signal extraction, estimate and overlay live in
// RPPG_pipeline.cpp.
#include "engine/RPPG.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/opencv.hpp"

namespace {

// --- face acquisition constants -----------------------------------------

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

// --- tracking constants ---------------------------------------------------

// Below this many corners the tracker looks for fresh ones first.
constexpr std::size_t kMinTrackedCorners = 5;
// Fewer consistent point pairs than this and the face counts as lost.
constexpr std::size_t kMinConsistentPairs = 3;
// pixels; a point must come back closer than this to where it started.
constexpr double kMaxForwardBackwardError = 2.0;

const cv::Size kFlowWindow(21, 21);
constexpr int kFlowMaxLevel = 3;
const cv::TermCriteria kFlowCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
constexpr double kFlowMinEigThreshold = 1e-4;

// --- skin regions -----------------------------------------------------------

constexpr std::size_t kLandmarkCount = 68;

// A vertex read off the landmarks L: (L[xk].x + xSteps * dx, L[yk].y + ySteps * dy),
// dx and dy being 5 % of the box's width and height.
struct LandmarkVertex {
    int xk;
    double xSteps;
    int yk;
    double ySteps;
};

// Cheek below the eye of landmarks 36-41: along the lower lid, down to the
// height of the nose tip, across to the jaw line and up along it.
const LandmarkVertex kCheek1[] = {
    {36, 0, 36, 1}, {41, 0, 41, 1}, {40, 0, 40, 1}, {39, 0, 39, 1},
    {39, 0, 30, 0}, {3, 1, 3, 0},   {2, 1, 2, 0},   {0, 1, 41, 1},
};

// Cheek below the eye of landmarks 42-47; the mirror of the first one but for
// its last vertex (landmark 15 and the y of 47).
const LandmarkVertex kCheek2[] = {
    {45, 0, 45, 1}, {46, 0, 46, 1},   {47, 0, 47, 1},   {42, 0, 42, 1},
    {42, 0, 30, 0}, {13, -1, 13, 0},  {14, -1, 14, 0},  {15, -1, 47, 1},
};

// Open polyline for the overlay: the face outline (vertices 1-18) with the
// forehead raised by 3 and 4 dy, then the inner lines on either side.
const LandmarkVertex kFaceMesh[] = {
    {7, 0, 7, 0},    {5, 0, 5, 0},    {3, 0, 3, 0},    {2, 0, 2, 0},    {1, 0, 1, 0},
    {17, 0, 17, 0},  {17, 0, 17, -3}, {19, 0, 19, -4}, {24, 0, 24, -4}, {26, 0, 26, -3},
    {26, 0, 26, 0},  {15, 0, 15, 0},  {14, 0, 14, 0},  {13, 0, 13, 0},  {11, 0, 11, 0},
    {9, 0, 9, 0},    {8, 0, 8, 0},    {7, 0, 7, 0},    {48, 0, 48, 0},  {31, -1, 31, 0},
    {21, 0, 21, 0},  {19, 0, 19, -4}, {17, 0, 17, 0},  {31, -1, 31, 0}, {3, 0, 3, 0},
    {48, 0, 48, 0},  {5, 0, 5, 0},    {7, 0, 7, 0},    {8, 0, 8, 0},    {9, 0, 9, 0},
    {54, 0, 54, 0},  {35, 1, 35, 0},  {22, 0, 22, 0},  {24, 0, 24, -4}, {26, 0, 26, 0},
    {35, 1, 35, 0},  {13, 0, 13, 0},  {54, 0, 54, 0},  {11, 0, 11, 0},
};

// Every coordinate derived from landmarks or from the box is truncated toward
// zero (-3.6 gives -3), never rounded.
int truncate(double v) { return static_cast<int>(v); }

// The landmark is widened to double before the offset is added; a zero offset
// truncates the single-precision value itself.
template <std::size_t N>
void placeVertices(std::vector<cv::Point>& polygon, const LandmarkVertex (&table)[N],
                   const std::vector<cv::Point2f>& L, double dx, double dy) {
    polygon.clear();
    for (const LandmarkVertex& v : table) {
        polygon.emplace_back(truncate(static_cast<double>(L[v.xk].x) + v.xSteps * dx),
                             truncate(static_cast<double>(L[v.yk].y) + v.ySteps * dy));
    }
}

// A point of the box at fractions (fx, fy) of its size.
cv::Point boxPoint(const cv::Rect& box, double fx, double fy) {
    return {truncate(box.x + fx * box.width), truncate(box.y + fy * box.height)};
}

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

// Whether pyramid was built from image: its base level holds the same pixels.
bool isPyramidOf(const std::vector<cv::Mat>& pyramid, const cv::Mat& image) {
    if (pyramid.empty() || pyramid[0].size() != image.size() || pyramid[0].type() != image.type())
        return false;
    const std::size_t rowBytes = image.cols * image.elemSize();
    for (int y = 0; y < image.rows; ++y)
        if (std::memcmp(pyramid[0].ptr(y), image.ptr(y), rowBytes) != 0) return false;
    return true;
}

void buildFlowPyramid(const cv::Mat& gray, std::vector<cv::Mat>& pyramid) {
    cv::buildOpticalFlowPyramid(gray, pyramid, kFlowWindow, kFlowMaxLevel, true);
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

// Moves integer points by the 2 x 3 transform T, rounding halves to even.
void transformPoints(std::vector<cv::Point>& points, const cv::Mat& T) {
    if (points.empty()) return;
    std::vector<cv::Point2f> moved(points.begin(), points.end());
    cv::transform(moved, moved, T);
    points.clear();
    for (const cv::Point2f& p : moved) points.emplace_back(cvRound(p.x), cvRound(p.y));
}

// An empty network description reads as a network without layers, and weights
// that lack a layer's data (an empty or cut file) read without complaint: both
// fail only on the first frame. One pass over a blank picture finds them here.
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

}  // namespace

// --- estimator object ---------------------------------------------------------

bool RPPG::load(rPPGAlgorithm extraction, faceDetAlgorithm detector, double estimationHz,
                int rescanMs, int minWindowS, int maxWindowS, const std::string& modelDir,
                bool reserved, unsigned char overlayBits, unsigned char fpsFloor) {
    rPPGAlg = extraction;
    faceDetAlg = detector;
    drawFlags = overlayBits;
    reservedFlag = reserved;
    maxSignalSize = maxWindowS;
    minSignalSize = minWindowS;
    rescanInterval = rescanMs;
    estimationFrequency = estimationHz;
    lastEstimationTime = 0;
    lastSampleTime = 0;
    rescanFlag = false;
    timeBase = 0.001;
    time = 0;
    lastTime = 0;
    recordedDuration = 0;

    // The loader announces the path on standard output ("loading data from : ")
    // and raises when the file cannot be read.
    facemark = cv::face::createFacemarkLBF();
    facemark->loadModel(modelDir + "/lbfmodel.yaml");

    minFps = fpsFloor;

    switch (faceDetAlg) {
    case faceDetAlgorithm::haar:
        // A missing cascade is not an error here: the first detection raises.
        haarClassifier.load(modelDir + "/haarcascade");
        break;
    case faceDetAlgorithm::dnn:
        dnnClassifier = cv::dnn::readNetFromCaffe(modelDir + "/dnn_proto", modelDir + "/dnn_model");
        checkNetworkRuns(dnnClassifier, modelDir);
        break;
    default:
        break;
    }
    return true;
}

void RPPG::exit() {
    s = cv::Mat_<double>();
    s_even = cv::Mat_<double>();
    re_even = cv::Mat_<unsigned char>();
    s_f = cv::Mat_<double>();
    t = cv::Mat_<double>();
    re = cv::Mat_<unsigned char>();
    greenRawData.clear();
    recordedDuration = 0;
    powerSpectrum = cv::Mat_<double>();
    faceValid = false;
}

SignalInfo RPPG::getSignalInfo() const {
    SignalInfo info{-1, 0, -1.0};
    if (!greenRawData.empty()) {
        info.sampleCount = static_cast<std::int32_t>(greenRawData.size());
        info.durationMs = recordedDuration;
        if (s_f.rows > 0) info.lastFiltered = s_f(s_f.rows - 1, 0);
    }
    return info;
}

// --- skin regions -------------------------------------------------------------

void RPPG::updateROI(cv::Mat& frame) {
    const std::array<cv::Rect, 1> faces{box};
    std::vector<std::vector<cv::Point2f>> landmarkSets;
    // A successful fit with no landmark set at all is treated like a failed one.
    if (!facemark->fit(frame, faces, landmarkSets) || landmarkSets.empty()) return;

    if (landmarkSets.front().size() != kLandmarkCount) {
        // Not the 68-point markup: sample a fixed rectangle of the forehead.
        roi[0] = {boxPoint(box, 0.3, 0.1), boxPoint(box, 0.3, 0.25), boxPoint(box, 0.7, 0.25),
                  boxPoint(box, 0.7, 0.1)};
        return;
    }

    const std::vector<cv::Point2f>& L = landmarkSets.front();

    // Forehead: the brows 18-25 raised by 3 % of the box height, closed by a
    // straight upper edge at a tenth of the box height whatever the brows do.
    const double fy = 0.03 * box.height;
    const int top = truncate(box.y + 0.1 * box.height);
    // Mid-points in single precision (100.7 and 131.3 give 116.0, so 116).
    const auto midX = [&L](int a, int b) { return truncate(L[a].x + (L[b].x - L[a].x) / 2.0f); };
    roi[0].clear();
    roi[0].emplace_back(midX(18, 19), top);
    for (int k = 18; k <= 25; ++k) {
        roi[0].emplace_back(truncate(L[k].x), truncate(static_cast<double>(L[k].y) - fy));
    }
    roi[0].emplace_back(midX(24, 25), top);

    const double dx = 0.05 * box.width;
    const double dy = 0.05 * box.height;
    placeVertices(roi[1], kCheek1, L, dx, dy);
    placeVertices(roi[2], kCheek2, L, dx, dy);
    placeVertices(faceMesh, kFaceMesh, L, dx, dy);
}

// --- face acquisition ---------------------------------------------------------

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

void RPPG::invalidateFace() {
    s = cv::Mat_<double>();
    s_even = cv::Mat_<double>();
    re_even = cv::Mat_<unsigned char>();
    s_f = cv::Mat_<double>();
    t = cv::Mat_<double>();
    powerSpectrum = cv::Mat_<double>();
    re = cv::Mat_<unsigned char>();
    faceValid = false;
    if (time - lastSampleTime > kRawSeriesHoldMs) {
        greenRawData.clear();
        recordedDuration = 0;
    }
}

// --- tracking -------------------------------------------------------------------

void RPPG::trackFace(cv::Mat& gray) {
    // Without a previous image of the same kind there is nothing to follow the
    // face from (the flow call raises on images of different sizes and never
    // returns on an empty one); sampling the unmoved regions could measure the
    // wrong skin, so the face counts as lost and the next frame detects it afresh.
    if (lastGray.empty() || lastGray.size() != gray.size() || lastGray.type() != gray.type()) {
        invalidateFace();
        return;
    }

    if (corners.size() < kMinTrackedCorners) detectCorners(gray);
    // The flow functions refuse an empty point list; no point, no face.
    if (corners.empty()) {
        invalidateFace();
        return;
    }

    // Each frame's pyramid is built once: the previous frame's one (kept by
    // the last tracked frame, rebuilt when lastGray is another image) and this
    // one serve both flows, and this one is kept for the next frame. The
    // flow from pyramids is the flow the two images give.
    if (!isPyramidOf(lastPyramid, lastGray)) buildFlowPyramid(lastGray, lastPyramid);
    buildFlowPyramid(gray, pyramid);
    std::vector<cv::Point2f> forward, backward;
    std::vector<uchar> forwardStatus, backwardStatus;
    cv::Mat error;
    cv::calcOpticalFlowPyrLK(lastPyramid, pyramid, corners, forward, forwardStatus, error, kFlowWindow,
                             kFlowMaxLevel, kFlowCriteria, 0, kFlowMinEigThreshold);
    cv::calcOpticalFlowPyrLK(pyramid, lastPyramid, forward, backward, backwardStatus, error,
                             kFlowWindow, kFlowMaxLevel, kFlowCriteria, 0, kFlowMinEigThreshold);
    std::swap(pyramid, lastPyramid);  // gray becomes lastGray at the end of the frame

    // Keep a point only when it flows back to where it started; its previous
    // position is the back-tracked one.
    std::vector<cv::Point2f> previous, current;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        if (forwardStatus[i] && backwardStatus[i] &&
            cv::norm(corners[i] - backward[i]) < kMaxForwardBackwardError) {
            previous.push_back(backward[i]);
            current.push_back(forward[i]);
        }
    }
    if (previous.size() < kMinConsistentPairs) {
        invalidateFace();
        return;
    }
    corners = current;

    // Rotation, uniform scale and translation, estimated robustly (RANSAC,
    // 3 px reprojection threshold, 2000 iterations, confidence 0.99, 10
    // refinement steps); empty when no transform fits.
    const cv::Mat T = cv::estimateAffinePartial2D(previous, current);
    if (T.empty()) return;

    // Only the two defining corners move, so the new box is the rectangle they
    // span, even under rotation.
    std::vector<cv::Point> boxCorners{box.tl(), box.br()};
    transformPoints(boxCorners, T);
    const cv::Point& p1 = boxCorners[0];
    const cv::Point& p2 = boxCorners[1];
    const int x = std::min(p1.x, p2.x);
    const int y = std::min(p1.y, p2.y);
    box = cv::Rect(x, y, std::max(p1.x, p2.x) - x, std::max(p1.y, p2.y) - y);

    for (std::vector<cv::Point>& polygon : roi) transformPoints(polygon, T);
    updateMask(gray);
    transformPoints(faceMesh, T);
}
