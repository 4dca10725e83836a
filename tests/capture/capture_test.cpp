// The capture layer's file device: formats, real-time delivery, end of file,
// looping, and the ways a stream fails to open. (No camera exists on the test
// machines, so the V4L2 device is covered only by its absence.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/videoio.hpp>

#include "capture/capture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 64, kHeight = 48, kFrames = 10;
constexpr double kFps = 25.0;

// A short video whose frame k is filled with red = 20 k (BGR written, RGB read).
class CaptureFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("capture_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        video_ = (dir_ / "ramp.avi").string();
        cv::VideoWriter writer(video_, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFps,
                               cv::Size(kWidth, kHeight));
        ASSERT_TRUE(writer.isOpened());
        for (int k = 0; k < kFrames; ++k)
            writer.write(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(0, 0, 20 * k)));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void TearDown() override {
        unsetenv("CAPTURE_SOURCE");
        unsetenv("CAPTURE_LOOP");
    }

    // Captures frames for `seconds` and returns the red value of each one.
    static std::vector<int> redValues(CapContext ctx, CapStream stream, double seconds) {
        std::vector<unsigned char> buffer(kWidth * kHeight * 3);
        std::vector<int> reds;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            if (Cap_hasNewFrame(ctx, stream) != 1) continue;
            EXPECT_EQ(Cap_captureFrame(ctx, stream, buffer.data(), buffer.size()), CAP_OK);
            reds.push_back(buffer[0]);
        }
        return reds;
    }

    static std::string problem(CapContext ctx, CapStream stream) {
        char text[256];
        EXPECT_EQ(Cap_getStreamProblem(ctx, stream, text, sizeof text), CAP_OK);
        return text;
    }

    static fs::path dir_;
    static std::string video_;
};

fs::path CaptureFile::dir_;
std::string CaptureFile::video_;

TEST_F(CaptureFile, PlaysOnceInOrderThenStaysOpenAndQuiet) {
    setenv("CAPTURE_SOURCE", video_.c_str(), 1);
    CapContext ctx = Cap_createContext();
    ASSERT_EQ(Cap_getNumFormats(ctx, 0), 1);
    CapFormatInfo info{};
    ASSERT_EQ(Cap_getFormatInfo(ctx, 0, 0, &info), CAP_OK);
    EXPECT_EQ(info.width, static_cast<uint32_t>(kWidth));
    EXPECT_EQ(info.height, static_cast<uint32_t>(kHeight));
    EXPECT_EQ(Cap_getFormatInfo(ctx, 0, 1, &info), CAP_ERR_FORMAT);

    const CapStream stream = Cap_openStream(ctx, 0, 0);
    ASSERT_EQ(Cap_isOpenStream(ctx, stream), 1u);
    EXPECT_EQ(problem(ctx, stream), "");
    const std::vector<int> reds = redValues(ctx, stream, 1.0);  // the file lasts 0.4 s
    ASSERT_GE(reds.size(), 2u);
    for (std::size_t i = 1; i < reds.size(); ++i) EXPECT_GT(reds[i], reds[i - 1]);  // no repeats
    EXPECT_NEAR(reds.back(), 20 * (kFrames - 1), 3);  // JPEG keeps flat colours to a few levels
    EXPECT_EQ(Cap_isOpenStream(ctx, stream), 1u);

    std::vector<unsigned char> small(kWidth * kHeight * 3 - 1);
    EXPECT_EQ(Cap_captureFrame(ctx, stream, small.data(), small.size()), CAP_ERR_BUFFER);
    EXPECT_EQ(Cap_closeStream(ctx, stream), CAP_OK);
    EXPECT_EQ(Cap_isOpenStream(ctx, stream), 0u);
    EXPECT_EQ(Cap_releaseContext(ctx), CAP_OK);
}

TEST_F(CaptureFile, LoopsWhenAsked) {
    setenv("CAPTURE_SOURCE", video_.c_str(), 1);
    setenv("CAPTURE_LOOP", "1", 1);
    CapContext ctx = Cap_createContext();
    const CapStream stream = Cap_openStream(ctx, 0, 0);
    const std::vector<int> reds = redValues(ctx, stream, 1.2);  // three passes of 0.4 s
    int restarts = 0;
    for (std::size_t i = 1; i < reds.size(); ++i) restarts += reds[i] < reds[i - 1];
    EXPECT_GE(restarts, 1);
    Cap_releaseContext(ctx);  // closes the stream it still owns
}

TEST_F(CaptureFile, StreamsThatDoNotOpen) {
    struct Case {
        const char* source;  // CAPTURE_SOURCE, or null for the camera
        int32_t formats;     // expected Cap_getNumFormats
        const char* cause;   // part of the problem text besides the source's name
    };
    const std::string missing = (dir_ / "missing.avi").string();
    const std::string notVideo = (dir_ / "not_a_video.avi").string();
    { std::ofstream(notVideo) << "plain text"; }
    const bool hasCamera = fs::exists("/dev/video0");
    std::vector<Case> cases{{missing.c_str(), 0, "No such file or directory"},
                            {notVideo.c_str(), 0, "could not be decoded"},
                            {"", 0, "cannot be opened"}};
    if (!hasCamera) cases.push_back({nullptr, -1, "no camera at /dev/video0"});
    for (const Case& c : cases) {
        if (c.source) setenv("CAPTURE_SOURCE", c.source, 1); else unsetenv("CAPTURE_SOURCE");
        CapContext ctx = Cap_createContext();
        EXPECT_EQ(Cap_getNumFormats(ctx, 0), c.formats) << (c.source ? c.source : "camera");
        const CapStream stream = Cap_openStream(ctx, 0, 0);
        EXPECT_NE(Cap_isOpenStream(ctx, stream), 1u) << (c.source ? c.source : "camera");
        EXPECT_EQ(Cap_hasNewFrame(ctx, stream), 0u);
        const std::string text = problem(ctx, stream);
        EXPECT_NE(text.find(c.source ? c.source : ""), std::string::npos) << text;
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        Cap_closeStream(ctx, stream);
        Cap_releaseContext(ctx);
    }
}

}  // namespace
