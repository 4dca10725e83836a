// The guide oval: which pixels stay, which are dimmed, and by how much.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "service/oval.hpp"

namespace {

struct OvalCase {
    cv::Size frame;     // columns x rows
    cv::Point centre;   // expected centre
    cv::Size semiAxes;  // expected semi-axes (across, down)
};

cv::Vec3b at(const cv::Mat& image, int x, int y) { return image.at<cv::Vec3b>(y, x); }

class OvalGeometry : public ::testing::TestWithParam<OvalCase> {};

// The four extreme points of the oval stay untouched and the pixels just
// beyond them are dimmed: this pins the centre (truncated) and both semi-axes.
TEST_P(OvalGeometry, ExtremePointsBoundTheUntouchedArea) {
    const OvalCase& c = GetParam();
    const cv::Vec3b white(255, 255, 255), dimmed(128, 128, 128);
    cv::Mat frame(c.frame, CV_8UC3, cv::Scalar::all(255));
    drawOval(frame);

    const int x = c.centre.x, y = c.centre.y, a = c.semiAxes.width, b = c.semiAxes.height;
    EXPECT_EQ(at(frame, x, y), white);
    EXPECT_EQ(at(frame, x - a, y), white);
    EXPECT_EQ(at(frame, x + a, y), white);
    EXPECT_EQ(at(frame, x, y - b), white);
    EXPECT_EQ(at(frame, x, y + b), white);
    EXPECT_EQ(at(frame, x - a - 1, y), dimmed);
    EXPECT_EQ(at(frame, x + a + 1, y), dimmed);
    EXPECT_EQ(at(frame, x, y - b - 1), dimmed);
    EXPECT_EQ(at(frame, x, y + b + 1), dimmed);
    EXPECT_EQ(at(frame, 0, 0), dimmed);
}

INSTANTIATE_TEST_SUITE_P(
    FrameSizes, OvalGeometry,
    ::testing::Values(OvalCase{{1280, 720}, {640, 360}, {240, 309}},
                      OvalCase{{720, 1280}, {360, 640}, {240, 309}},   // portrait: same oval
                      OvalCase{{1920, 1080}, {960, 540}, {360, 463}},
                      OvalCase{{640, 480}, {320, 240}, {160, 206}},
                      OvalCase{{641, 481}, {320, 240}, {160, 206}}));  // truncated centre

// Outside the oval each channel is halved and rounded as cv::addWeighted does
// (127.5 -> 128, 1.5 -> 2); inside, every value is kept. The frame keeps its
// memory: the service hands the same buffer on to the engine and the encoder.
TEST(Oval, HalvesOutsideKeepsInsideInPlace) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(255, 3, 0));
    const uchar* data = frame.data;
    drawOval(frame);
    EXPECT_EQ(frame.data, data);
    EXPECT_EQ(frame.size(), cv::Size(1280, 720));
    EXPECT_EQ(at(frame, 0, 0), cv::Vec3b(128, 2, 0));
    EXPECT_EQ(at(frame, 640, 360), cv::Vec3b(255, 3, 0));
}

TEST(Oval, RefusesFramesThatAreNotEightBitThreeChannel) {
    cv::Mat gray(720, 1280, CV_8UC1, cv::Scalar(0));
    EXPECT_THROW(drawOval(gray), cv::Exception);
}

}  // namespace
