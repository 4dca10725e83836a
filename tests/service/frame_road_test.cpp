// The one-pass frame road gives exactly the pixels of the plain road:
// cv::cvtColor RGB -> BGR, cv::flip left-right, drawOval.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/fixtures/face_scene.hpp"
#include "service/frame_road.hpp"
#include "service/oval.hpp"

namespace {

cv::Mat plainRoad(const cv::Mat& rgb) {
    cv::Mat frame = rgb.clone();
    cv::cvtColor(frame, frame, cv::COLOR_RGB2BGR);
    cv::flip(frame, frame, 1);
    drawOval(frame);
    return frame;
}

// Every byte value in every channel, inside and outside the oval.
cv::Mat noise(cv::Size size) {
    cv::Mat rgb(size, CV_8UC3);
    cv::theRNG().state = 12345;
    cv::randu(rgb, cv::Scalar::all(0), cv::Scalar::all(256));
    return rgb;
}

void expectSameAsPlainRoad(FrameRoad& road, const cv::Mat& rgb) {
    const cv::Mat expected = plainRoad(rgb);
    cv::Mat frame = rgb.clone();
    const uchar* const data = frame.data;
    road.prepare(frame);
    ASSERT_EQ(frame.data, data);  // in place: the engine and encoder read the capture buffer
    ASSERT_EQ(frame.size(), rgb.size());
    EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0) << "frame " << rgb.size();
}

// One road for all sizes in turn, so the oval is refitted on every change of
// size and back (1280 x 720 comes twice).
TEST(FrameRoad, SameAsPlainRoadOnNoiseOfEverySize) {
    FrameRoad road;
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(720, 1280), cv::Size(1920, 1080),
                                cv::Size(641, 481), cv::Size(1280, 720), cv::Size(7, 5),
                                cv::Size(1, 1)})
        expectSameAsPlainRoad(road, noise(size));
}

TEST(FrameRoad, SameAsPlainRoadOnFaces) {
    FrameRoad road;
    for (const char* face : {"face01", "face03", "face06"}) {
        cv::Mat rgb;
        cv::cvtColor(fixtures::makeFaceScene(face).frame, rgb, cv::COLOR_BGR2RGB);
        expectSameAsPlainRoad(road, rgb);
    }
}

// A frame that is a view into a wider image: rows are not packed.
TEST(FrameRoad, SameAsPlainRoadOnAView) {
    cv::Mat view = noise(cv::Size(700, 300))(cv::Rect(13, 7, 640, 280));
    FrameRoad road;
    const cv::Mat expected = plainRoad(view);
    road.prepare(view);
    EXPECT_EQ(cv::norm(view, expected, cv::NORM_INF), 0.0);
}

TEST(FrameRoad, RefusesFramesThatAreNotEightBitThreeChannel) {
    cv::Mat gray(720, 1280, CV_8UC1, cv::Scalar(0));
    FrameRoad road;
    EXPECT_THROW(road.prepare(gray), cv::Exception);
}

}  // namespace
