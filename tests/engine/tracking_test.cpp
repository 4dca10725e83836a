// The tracked frame's work is done only where it matters (the corner search
// and the mask on their rectangles, the mean on the mask's rectangle, each
// frame's optical-flow pyramid built once and only over the part of the frame
// the flow reads). These tests hold it to the plain whole-frame steps on
// frames fed as the service feeds them: a face photo moved a few pixels from
// frame to frame, mirrored and dimmed outside the guide oval. Everything is
// equal bit for bit but the flow's points, which work in the part's own
// coordinates and so may differ by float rounding.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/RPPG.hpp"
#include "engine/handle.hpp"
#include "tests/fixtures/face_scene.hpp"
#include "tests/fixtures/model_dir.hpp"
#include "service/oval.hpp"

namespace {

using Polygons = std::array<std::vector<cv::Point>, 3>;

// --- the plain steps ----------------------------------------------------------------

void fill(cv::Mat& mask, const std::vector<cv::Point>& polygon) {
    if (!polygon.empty()) cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255));
}

cv::Mat plainMask(cv::Size size, const Polygons& roi) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8U);
    for (const auto& polygon : roi) fill(mask, polygon);
    return mask;
}

// Up to ten corners in the trapezoid across the middle of the box, searched
// over the whole image.
std::vector<cv::Point2f> plainCorners(const cv::Mat& gray, const cv::Rect& box) {
    const auto at = [&box](double fx, double fy) {
        return cv::Point(static_cast<int>(box.x + fx * box.width), static_cast<int>(box.y + fy * box.height));
    };
    cv::Mat mask = cv::Mat::zeros(gray.size(), CV_8U);
    fill(mask, {at(0.22, 0.21), at(0.78, 0.21), at(0.70, 0.65), at(0.30, 0.65)});
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(gray, corners, 10, 0.01, 25.0, mask, 3, false, 0.04);
    return corners;
}

// Forward and backward flow between the two images themselves; the pairs
// that come back closer than 2 px, as (back-tracked, forward) points.
struct PointPairs {
    std::vector<cv::Point2f> previous, current;
};

PointPairs plainFlow(const cv::Mat& previousGray, const cv::Mat& gray, const std::vector<cv::Point2f>& corners) {
    const cv::Size window(21, 21);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
    std::vector<cv::Point2f> forward, backward;
    std::vector<uchar> forwardStatus, backwardStatus;
    cv::Mat error;
    cv::calcOpticalFlowPyrLK(previousGray, gray, corners, forward, forwardStatus, error, window, 3, criteria, 0, 1e-4);
    cv::calcOpticalFlowPyrLK(gray, previousGray, forward, backward, backwardStatus, error, window, 3, criteria, 0, 1e-4);
    PointPairs pairs;
    for (size_t i = 0; i < corners.size(); ++i) {
        if (forwardStatus[i] && backwardStatus[i] && cv::norm(corners[i] - backward[i]) < 2.0) {
            pairs.previous.push_back(backward[i]);
            pairs.current.push_back(forward[i]);
        }
    }
    return pairs;
}

int differingPixels(const cv::Mat& a, const cv::Mat& b) { return cv::countNonZero(a != b); }

// pixels; how far the flow over a part of the frame may lie from the
// whole-frame flow. Its float rounding differs (other coordinates), which
// alone moves a point by about 0.0003 px, but it can also end the solver one
// step earlier or later, and the solver stops at steps below 0.01 px.
constexpr double kFlowTolerance = 0.01;

// The same number of points, each within kFlowTolerance of its peer.
void expectSamePoints(const std::vector<cv::Point2f>& actual, const std::vector<cv::Point2f>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_LT(cv::norm(actual[i] - expected[i]), kFlowTolerance) << "point " << i << ": " << actual[i]
                                                                     << " against " << expected[i];
}

// --- recorded frames -------------------------------------------------------------------

// Frames of a face moved a few pixels each time (sub-pixel steps included),
// mirrored and dimmed outside the guide oval as the service does.
std::vector<cv::Mat> serviceFrames(const std::string& face) {
    const fixtures::FacePhoto photo = fixtures::loadFacePhoto(fixtures::facePhotoPath(face));
    const cv::Point2d offsets[] = {{0, 0},      {1.5, 0.7}, {3.2, 1.4}, {4.1, -0.6}, {6.0, -1.2},
                                   {7.3, 0.4}, {5.8, 2.1}, {4.4, 3.5}, {2.9, 4.0}, {1.0, 3.1}};
    std::vector<cv::Mat> frames;
    for (const cv::Point2d& offset : offsets) {
        fixtures::SceneLayout layout;
        layout.offset = offset;
        cv::Mat frame = fixtures::composeFaceScene(photo, layout).frame;
        cv::flip(frame, frame, 1);
        drawOval(frame);
        frames.push_back(frame);
    }
    return frames;
}

class TrackedFrames : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { models_ = std::make_unique<fixtures::ModelDir>(); }
    static void TearDownTestSuite() { models_.reset(); }
    static std::unique_ptr<fixtures::ModelDir> models_;
};
std::unique_ptr<fixtures::ModelDir> TrackedFrames::models_;

// Every frame: the corners, the flow, the mask and the sample are those of
// the plain steps. A re-detection in the middle leaves the kept pyramid
// behind its image, so the next tracked frame must notice and rebuild it.
TEST_P(TrackedFrames, EqualThePlainWholeFrameSteps) {
    std::unique_ptr<void, void (*)(void*)> handle(create_rppg(models_->path().c_str(), 0, 0), delete_rppg);
    RPPG& rppg = *static_cast<RPPG*>(handle.get());
    const std::vector<cv::Mat> frames = serviceFrames(GetParam());
    int tracked = 0, refreshed = 0;
    // Frames 33 ms apart on the engine clock, whatever the machine's load:
    // only frame 4's forced detection may interrupt the tracking.
    const std::int64_t clockOrigin = tickClockMs();

    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 4) rppg.lastScanTime -= rppg.rescanInterval;  // the next frame re-detects
        const bool tracks = rppg.faceValid && i != 4;
        const std::vector<cv::Point2f> entryCorners = rppg.corners;
        const cv::Rect entryBox = rppg.box;
        const cv::Mat previousGray = rppg.lastGray.clone();
        cv::Mat frame = frames[i].clone();

        rppg.processFrame(frame, frame.cols, frame.rows, clockOrigin + 33 * static_cast<std::int64_t>(i));

        ASSERT_TRUE(rppg.faceValid) << "status " << rppg.faceStatus;
        if (tracks) {
            ++tracked;
            std::vector<cv::Point2f> start = entryCorners;
            if (start.size() < 5) {
                start = plainCorners(rppg.gray, entryBox);
                ++refreshed;
            }
            const PointPairs pairs = plainFlow(previousGray, rppg.gray, start);
            ASSERT_GE(pairs.current.size(), 3u);
            expectSamePoints(rppg.corners, pairs.current);
            const cv::Mat T = cv::estimateAffinePartial2D(pairs.previous, pairs.current);
            if (!T.empty()) {
                std::vector<cv::Point2f> boxCorners{cv::Point2f(entryBox.tl()), cv::Point2f(entryBox.br())};
                cv::transform(boxCorners, boxCorners, T);
                EXPECT_EQ(rppg.box, cv::Rect(cv::Point(cvRound(boxCorners[0].x), cvRound(boxCorners[0].y)),
                                             cv::Point(cvRound(boxCorners[1].x), cvRound(boxCorners[1].y))));
            }
        } else {
            EXPECT_EQ(rppg.corners, plainCorners(rppg.gray, rppg.box));
        }
        const cv::Mat mask = plainMask(frame.size(), rppg.roi);
        EXPECT_EQ(differingPixels(rppg.mask, mask), 0);
        const cv::Scalar mean = cv::mean(frames[i], mask);
        const cv::Mat_<double> sample = rppg.s.row(rppg.s.rows - 1);
        EXPECT_EQ(sample(0), mean[0]);
        EXPECT_EQ(sample(1), mean[1]);
        EXPECT_EQ(sample(2), mean[2]);
    }
    EXPECT_EQ(tracked, static_cast<int>(frames.size()) - 2);
    RecordProperty("corner_refreshes", refreshed);
}

INSTANTIATE_TEST_SUITE_P(Faces, TrackedFrames, testing::Values("face03", "face06"));

// --- the steps on their own --------------------------------------------------------------

// Equalised gray frames of a face photo moved by the given offsets from the
// canvas centre.
std::vector<cv::Mat> movedGrayFrames(const std::string& face, cv::Size canvas, double faceWidth,
                                     const std::vector<cv::Point2d>& offsets) {
    const fixtures::FacePhoto photo = fixtures::loadFacePhoto(fixtures::facePhotoPath(face));
    std::vector<cv::Mat> frames;
    for (const cv::Point2d& offset : offsets) {
        fixtures::SceneLayout layout;
        layout.canvas = canvas;
        layout.faceWidth = faceWidth;
        layout.offset = offset;
        cv::Mat gray;
        cv::cvtColor(fixtures::composeFaceScene(photo, layout).frame, gray, cv::COLOR_BGR2GRAY);
        cv::equalizeHist(gray, gray);
        frames.push_back(gray);
    }
    return frames;
}

// The pyramids cover only the part of the frame around the points, kept
// while the points stay inside it: the flow must be the whole frame's
// wherever that part lies (cut by the frame's edges and corners, the whole
// of a small frame) and however often it moves (large steps rebuild it).
TEST(FlowPart, GivesTheWholeFrameFlow) {
    struct Case {
        const char* what;
        cv::Size canvas;
        double faceWidth;
        std::vector<cv::Point2d> offsets;
        cv::Rect keptPart{};  // the part an earlier scan left
    };
    const std::vector<Case> cases = {
        {"sub-pixel and few-pixel steps", {1280, 720}, 0,
         {{0, 0}, {0.4, 0.3}, {2.5, 1.2}, {3.1, -0.8}, {6.0, -2.2}}},
        {"steps of 20 px", {1280, 720}, 0, {{0, 0}, {20, 0}, {40, 12}, {60, 24}, {60, 44}, {40, 60}}},
        {"at the top left corner", {1280, 720}, 0, {{-520, -250}, {-521.5, -251}, {-523, -250.5}, {-522, -252}}},
        {"at the bottom right corner", {1280, 720}, 0, {{520, 250}, {521.5, 251}, {523, 250.5}, {522, 252}}},
        {"a frame smaller than the part", {320, 240}, 110, {{0, 0}, {2, 1}, {5, 3}, {7, 2}}},
        {"a part kept from a larger frame", {320, 240}, 110, {{0, 0}, {2, 1}}, {0, 0, 1280, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<cv::Mat> frames = movedGrayFrames("face03", c.canvas, c.faceWidth, c.offsets);
        RPPG rppg;
        rppg.faceValid = true;
        rppg.flowPart = c.keptPart;
        // 400 x 400 around the face's centre, cut to the frame.
        const cv::Point centre = cv::Point(c.canvas.width / 2, c.canvas.height / 2) + cv::Point(c.offsets[0]);
        rppg.box = cv::Rect(centre - cv::Point(200, 200), cv::Size(400, 400)) & cv::Rect(cv::Point(), c.canvas);
        rppg.corners = plainCorners(frames[0], rppg.box);
        ASSERT_GE(rppg.corners.size(), 3u);
        frames[0].copyTo(rppg.lastGray);
        for (size_t i = 1; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            std::vector<cv::Point2f> start = rppg.corners;
            if (start.size() < 5) start = plainCorners(frames[i], rppg.box);
            const PointPairs pairs = plainFlow(frames[i - 1], frames[i], start);
            ASSERT_GE(pairs.current.size(), 3u);
            cv::Mat gray = frames[i].clone();

            rppg.trackFace(gray);

            ASSERT_TRUE(rppg.faceValid);
            expectSamePoints(rppg.corners, pairs.current);
            gray.copyTo(rppg.lastGray);
        }
    }
}

// Boxes whose trapezoid lies inside, across each edge and corner of the
// picture, wholly outside it, or is a few pixels small.
TEST(CornerSearch, EqualsTheWholeImageSearchWhereverTheBoxLies) {
    cv::Mat gray;
    cv::cvtColor(serviceFrames("face03")[0], gray, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(gray, gray);
    const cv::Rect boxes[] = {
        {440, 160, 400, 420},  {0, 0, 400, 420},     {-150, 200, 400, 420}, {1000, 250, 400, 420},
        {500, -120, 400, 420}, {500, 450, 400, 420}, {-120, -90, 400, 420}, {1010, 460, 400, 420},
        {1, 1, 400, 420},      {879, 299, 400, 420}, {2000, 100, 400, 420}, {-600, 100, 400, 420},
        {600, 300, 12, 14},    {0, 0, 1280, 720},
    };
    for (const cv::Rect& box : boxes) {
        SCOPED_TRACE(box);
        RPPG rppg;
        rppg.box = box;
        rppg.corners = {{1, 1}};

        rppg.detectCorners(gray);

        EXPECT_EQ(rppg.corners, plainCorners(gray, box));
    }
}

// The kept mask is cleared only where the last polygons lay: a sequence of
// moves, polygons across and beyond the edges, emptied polygons and a new
// frame size must each give the freshly filled mask.
TEST(SkinMask, EqualsAFreshFillAfterEveryChange) {
    const cv::Size size(640, 480);
    const std::vector<cv::Point> forehead{{200, 100}, {300, 90}, {320, 140}, {210, 150}};
    const std::vector<cv::Point> cheek{{150, 200}, {220, 210}, {200, 300}, {140, 280}};
    const auto moved = [](std::vector<cv::Point> polygon, cv::Point by) {
        for (cv::Point& p : polygon) p += by;
        return polygon;
    };
    struct Step {
        const char* name;
        Polygons roi;
        cv::Size size;
    };
    const Step steps[] = {
        {"first", {forehead, cheek, moved(cheek, {150, 0})}, size},
        {"moved", {moved(forehead, {7, -3}), moved(cheek, {7, -3}), moved(cheek, {157, -3})}, size},
        {"across the left and top edges", {moved(forehead, {-250, -120}), cheek, {}}, size},
        {"across the right and bottom edges", {moved(forehead, {400, 370}), {}, {}}, size},
        {"wholly outside", {moved(forehead, {-900, 0}), {}, {}}, size},
        {"no polygons", {}, size},
        {"back inside", {forehead, cheek, {}}, size},
        {"another frame size", {forehead, {}, moved(cheek, {700, 300})}, {1280, 720}},
    };
    RPPG rppg;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        rppg.roi = step.roi;
        cv::Mat gray(step.size, CV_8U, cv::Scalar(0));

        rppg.updateMask(gray);

        const cv::Mat expected = plainMask(step.size, step.roi);
        ASSERT_EQ(rppg.mask.size(), step.size);
        EXPECT_EQ(differingPixels(rppg.mask, expected), 0);
        cv::Mat setPixels;
        cv::findNonZero(expected, setPixels);
        if (!setPixels.empty()) {
            const cv::Rect used = cv::boundingRect(setPixels);
            EXPECT_EQ(used & rppg.maskBounds, used) << rppg.maskBounds;
        }
    }
}

}  // namespace
