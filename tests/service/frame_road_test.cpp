// The one-pass frame road gives exactly the pixels of the plain road:
// cv::cvtColor RGB -> BGR, cv::flip left-right, drawOval.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/fixtures/face_scene.hpp"
#include "service/frame_road.hpp"
#include "service/oval.hpp"

// Names a build of the row loops in test output.
void PrintTo(const RowLoops& loops, std::ostream* os) { *os << loops.name; }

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

// Every build of the row loops, each on a processor that has its vector
// unit; on one that lacks it the case is skipped and says so.
class FrameRoadBuild : public ::testing::TestWithParam<RowLoops> {
protected:
    void SetUp() override {
        if (!GetParam().runsHere()) GTEST_SKIP() << "this processor has no " << GetParam().name << " unit";
    }
};

// One road for all sizes in turn, so the oval is refitted on every change of
// size and back (1280 x 720 comes twice).
TEST_P(FrameRoadBuild, SameAsPlainRoadOnNoiseOfEverySize) {
    FrameRoad road(GetParam());
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(720, 1280), cv::Size(1920, 1080),
                                cv::Size(641, 481), cv::Size(1280, 720), cv::Size(7, 5),
                                cv::Size(1, 1)})
        expectSameAsPlainRoad(road, noise(size));
}

TEST_P(FrameRoadBuild, SameAsPlainRoadOnFaces) {
    FrameRoad road(GetParam());
    for (const char* face : {"face01", "face03", "face06"}) {
        cv::Mat rgb;
        cv::cvtColor(fixtures::makeFaceScene(face).frame, rgb, cv::COLOR_BGR2RGB);
        expectSameAsPlainRoad(road, rgb);
    }
}

// A frame that is a view into a wider image: rows are not packed.
TEST_P(FrameRoadBuild, SameAsPlainRoadOnAView) {
    cv::Mat view = noise(cv::Size(700, 300))(cv::Rect(13, 7, 640, 280));
    FrameRoad road(GetParam());
    const cv::Mat expected = plainRoad(view);
    road.prepare(view);
    EXPECT_EQ(cv::norm(view, expected, cv::NORM_INF), 0.0);
}

// Each build's loops against the plain build's on every count up to several
// vector widths, from every alignment, writing nothing past the count.
TEST_P(FrameRoadBuild, RowLoopsWriteWhatThePlainBuildWrites) {
    const RowLoops& build = GetParam();
    const RowLoops& plain = rowLoopBuilds().back();
    constexpr int kMaxCount = 200, kAlignments = 32, kGuard = 64;
    std::vector<uchar> source(kAlignments + kMaxCount);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uchar>(i * 97 + 3);
    for (int count = 0; count <= kMaxCount; ++count) {
        for (int alignment = 0; alignment < kAlignments; ++alignment) {
            const uchar* const last = source.data() + alignment + count - 1 + (count == 0);
            for (const auto& [loop, reference] : {std::pair(build.copyBackwards, plain.copyBackwards),
                                                  std::pair(build.dimBackwards, plain.dimBackwards)}) {
                std::vector<uchar> got(count + kGuard, 0xAA), expected(count + kGuard, 0xAA);
                loop(last, got.data() + alignment % 8, count);
                reference(last, expected.data() + alignment % 8, count);
                ASSERT_EQ(got, expected) << "count " << count << ", alignment " << alignment;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RowLoops, FrameRoadBuild, ::testing::ValuesIn(rowLoopBuilds()),
                         [](const ::testing::TestParamInfo<RowLoops>& info) { return std::string(info.param.name); });

// The road the service makes picks the fastest build this processor runs.
TEST(FrameRoad, DefaultRoadIsTheSameAsPlainRoad) {
    FrameRoad road;
    expectSameAsPlainRoad(road, noise(cv::Size(1280, 720)));
}

TEST(FrameRoad, RefusesFramesThatAreNotEightBitThreeChannel) {
    cv::Mat gray(720, 1280, CV_8UC1, cv::Scalar(0));
    FrameRoad road;
    EXPECT_THROW(road.prepare(gray), cv::Exception);
}

}  // namespace
