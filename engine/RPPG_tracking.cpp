// Optical-flow face tracking: follows the face box, the skin regions and the
// face mesh from one frame to the next between full detections.
#include "engine/RPPG.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/video/tracking.hpp>

namespace {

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

// Moves integer points by the 2 x 3 transform T, rounding halves to even.
void transformPoints(std::vector<cv::Point>& points, const cv::Mat& T) {
    if (points.empty()) return;
    std::vector<cv::Point2f> moved(points.begin(), points.end());
    cv::transform(moved, moved, T);
    points.clear();
    for (const cv::Point2f& p : moved) points.emplace_back(cvRound(p.x), cvRound(p.y));
}

}  // namespace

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
