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

constexpr int kFlowWindowSide = 21;  // pixels
const cv::Size kFlowWindow(kFlowWindowSide, kFlowWindowSide);
constexpr int kFlowMaxLevel = 3;
const cv::TermCriteria kFlowCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
constexpr double kFlowMinEigThreshold = 1e-4;

// pixels at level 0; how far from a tracked point the flow reads the
// pyramid. At level L a point's window reads half the window plus 2 pixels
// (bilinear neighbours) around it, and a pyramid built over a part of the
// frame differs from the whole-frame one near that part's inner edges: a
// level's pixels within 2 of them (its pyrDown taps reach 2 pixels into the
// level above) and its derivatives within 3. At the coarsest level, 8 times
// (10 + 2 + 3) pixels; the finer levels need less.
constexpr int kFlowReadReach = (kFlowWindowSide / 2 + 2 + 3) << kFlowMaxLevel;
// pixels; how far a face may move between two frames and still be followed
// with the same flow as over the whole frame.
constexpr int kFlowMotionReach = 24;
// pixels; the kept pyramids serve while the points stay within their part of
// the frame, so each part is this much larger all round than the points need:
// a face drifting a few pixels a frame rebuilds the previous frame's pyramid
// once in several frames instead of every frame.
constexpr int kFlowReachSlack = 32;
// A part's corners lie on the coarsest level's pixel grid, so that every
// level of its pyramid samples the frame as the whole-frame pyramid does.
constexpr int kFlowGrid = 1 << kFlowMaxLevel;
// pixels; a part narrower than this would give fewer pyramid levels than
// the whole frame (buildOpticalFlowPyramid stops above the window's size).
constexpr int kFlowMinReach = (kFlowWindowSide + 1) << kFlowMaxLevel;

// One side of the part of the frame the flow reads: the points' span
// [first, last] grown by `grow`, widened to the smallest size that keeps all
// pyramid levels, cut to the frame's [0, length) and started on the grid.
cv::Range flowSpan(float first, float last, int grow, int length) {
    int begin = std::max(cvFloor(first) - grow, 0);
    int end = std::min(cvCeil(last) + 1 + grow, length);
    if (end - begin < kFlowMinReach) {
        end = std::min(begin + kFlowMinReach, length);
        begin = std::max(end - kFlowMinReach, 0);
    }
    begin = begin / kFlowGrid * kFlowGrid;
    return {begin, end};
}

// The part of the frame whose pyramid gives the points the whole-frame flow,
// grown by `more` all round.
cv::Rect flowReach(const std::vector<cv::Point2f>& points, cv::Size frame, int more) {
    const auto [left, right] = std::minmax_element(points.begin(), points.end(),
                                                   [](cv::Point2f a, cv::Point2f b) { return a.x < b.x; });
    const auto [top, bottom] = std::minmax_element(points.begin(), points.end(),
                                                   [](cv::Point2f a, cv::Point2f b) { return a.y < b.y; });
    const int grow = kFlowReadReach + kFlowMotionReach + more;
    const cv::Range x = flowSpan(left->x, right->x, grow, frame.width);
    const cv::Range y = flowSpan(top->y, bottom->y, grow, frame.height);
    return {x.start, y.start, x.size(), y.size()};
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

// The base level is always a copy: a level that shared the gray image's
// memory would change under the kept pyramid when the next frame is written.
void buildFlowPyramid(const cv::Mat& gray, std::vector<cv::Mat>& pyramid) {
    cv::buildOpticalFlowPyramid(gray, pyramid, kFlowWindow, kFlowMaxLevel, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, false);
}

void shift(std::vector<cv::Point2f>& points, cv::Point2f by) {
    for (cv::Point2f& p : points) p += by;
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

    // The pyramids cover only the part of the frame the flow reads (the
    // points and the window around them at every level, with room for the
    // face's motion), in that part's own coordinates. Each frame's pyramid is
    // built once: the previous frame's one (kept by the last tracked frame,
    // rebuilt when lastGray is another image or the points have left its
    // part) and this one serve both flows, and this one is kept for the next
    // frame. For points that move less than kFlowMotionReach the flow is the
    // whole frame's but for float rounding in other coordinates, which can
    // also end the solver one step (under 0.01 px) earlier or later.
    const cv::Rect needed = flowReach(corners, gray.size(), 0);
    const cv::Rect frameArea(cv::Point(), gray.size());
    if ((needed & flowPart) != needed || (flowPart & frameArea) != flowPart)
        flowPart = flowReach(corners, gray.size(), kFlowReachSlack);
    if (!isPyramidOf(lastPyramid, lastGray(flowPart))) buildFlowPyramid(lastGray(flowPart), lastPyramid);
    buildFlowPyramid(gray(flowPart), pyramid);
    const cv::Point2f origin(flowPart.tl());
    std::vector<cv::Point2f> start = corners, forward, backward;
    shift(start, -origin);
    std::vector<uchar> forwardStatus, backwardStatus;
    cv::Mat error;
    cv::calcOpticalFlowPyrLK(lastPyramid, pyramid, start, forward, forwardStatus, error, kFlowWindow,
                             kFlowMaxLevel, kFlowCriteria, 0, kFlowMinEigThreshold);
    cv::calcOpticalFlowPyrLK(pyramid, lastPyramid, forward, backward, backwardStatus, error,
                             kFlowWindow, kFlowMaxLevel, kFlowCriteria, 0, kFlowMinEigThreshold);
    std::swap(pyramid, lastPyramid);  // gray becomes lastGray at the end of the frame
    shift(forward, origin);
    shift(backward, origin);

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
