// The capture layer's file device: formats, real-time delivery, end of file,
// looping, the ways a stream fails to open, and its JPEG frames: decoded to
// the same RGB picture as OpenCV's decoder at any size, a damaged one never
// handed out, one of another size scaled to the format. (No camera exists on
// the test machines, so the V4L2 device is covered only by its absence; a
// camera's frames are played through the stream's reader seam.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "capture/capture.h"
#include "capture/stream.hpp"
#include "tests/fixtures/mjpeg_avi.hpp"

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

TEST_F(CaptureFile, PlaysOnceInOrderThenClosesSayingItEnded) {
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
    std::vector<unsigned char> small(kWidth * kHeight * 3 - 1);
    EXPECT_EQ(Cap_captureFrame(ctx, stream, small.data(), small.size()), CAP_ERR_BUFFER);
    const std::vector<int> reds = redValues(ctx, stream, 1.0);  // the file lasts 0.4 s
    ASSERT_GE(reds.size(), 2u);
    for (std::size_t i = 1; i < reds.size(); ++i) EXPECT_GT(reds[i], reds[i - 1]);  // no repeats
    // The last frame is handed out before the end closes the stream.
    EXPECT_NEAR(reds.back(), 20 * (kFrames - 1), 3);  // JPEG keeps flat colours to a few levels
    EXPECT_EQ(Cap_isOpenStream(ctx, stream), 0u);
    EXPECT_EQ(problem(ctx, stream), "video file " + video_ + " ended; CAPTURE_LOOP=1 plays it in a loop");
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

// Videos of JPEG packets written one by one, so that a test controls each
// packet's size and bytes, and a capture that runs until a condition holds.
class CaptureJpegFrames : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("capture_jpeg_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        unsetenv("CAPTURE_SOURCE");
        fs::remove_all(dir_);
    }

    // A video of the given packets at 25 frames/s, declared as `size`.
    std::string video(const std::string& name, cv::Size size,
                      const std::vector<std::vector<std::uint8_t>>& packets) {
        const std::string path = (dir_ / name).string();
        fixtures::MjpegAviWriter writer(path, size, kFps, 90);
        for (const auto& packet : packets) writer.writeEncoded(packet);
        writer.close();
        return path;
    }

    struct Capture {
        cv::Size size;                // the format's
        std::vector<cv::Mat> frames;  // RGB, every frame captured with CAP_OK
        CapResult failure = CAP_OK;   // the capture result that ended the run, if any
        bool open = false;            // the stream, at the end of the run
        std::string problem;
    };

    // Plays `path` and captures each new frame until `done` holds for the
    // frames so far or a capture fails. The limit only ends a broken run.
    static Capture play(const std::string& path,
                        const std::function<bool(const std::vector<cv::Mat>&)>& done) {
        setenv("CAPTURE_SOURCE", path.c_str(), 1);
        CapContext ctx = Cap_createContext();
        Capture run;
        CapFormatInfo info{};
        EXPECT_EQ(Cap_getFormatInfo(ctx, 0, 0, &info), CAP_OK);
        run.size = cv::Size(static_cast<int>(info.width), static_cast<int>(info.height));
        const CapStream stream = Cap_openStream(ctx, 0, 0);
        EXPECT_EQ(Cap_isOpenStream(ctx, stream), 1u) << path;
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (!done(run.frames) && Clock::now() < limit) {
            if (Cap_hasNewFrame(ctx, stream) != 1) continue;
            cv::Mat rgb(run.size, CV_8UC3);
            run.failure = Cap_captureFrame(ctx, stream, rgb.data, rgb.total() * rgb.elemSize());
            if (run.failure != CAP_OK) break;
            run.frames.push_back(rgb);
        }
        run.open = Cap_isOpenStream(ctx, stream) == 1;
        char text[512];
        Cap_getStreamProblem(ctx, stream, text, sizeof text);
        run.problem = text;
        // Nothing after the end or the failure; a run stopped early by `done`
        // may well find the next frame ready.
        if (!run.open || run.failure != CAP_OK) {
            EXPECT_EQ(Cap_hasNewFrame(ctx, stream), 0u);
        }
        Cap_releaseContext(ctx);
        return run;
    }

    fs::path dir_;
};

// The picture every packet decodes to, as OpenCV's own decoder sees it, in RGB.
cv::Mat decodedRgb(const std::vector<std::uint8_t>& jpeg) {
    cv::Mat bgr = cv::imdecode(jpeg, cv::IMREAD_COLOR), rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

std::vector<std::uint8_t> jpegOf(const cv::Mat& picture) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 90}));
    return bytes;
}

// A flat picture of the given red (RGB as read back), as a JPEG image.
std::vector<std::uint8_t> flatRed(cv::Size size, int red) {
    return jpegOf(cv::Mat(size, CV_8UC3, cv::Scalar(0, 0, red)));
}

// The kinds of damage a frame arrives with: cut short in its picture data (a
// warning to the decoder, which would paint the missing rows grey) or in its
// header, no image at all, and a header that declares a size no frame of the
// format can have (65500x65500, the most the decoder takes: 12.9 GB of RGB).
struct Damage {
    const char* name;
    std::vector<std::uint8_t> packet;
    const char* cause;  // part of the problem text
};

std::vector<Damage> damagedFrames(cv::Size size) {
    cv::Mat noise(size, CV_8UC3);  // mostly picture data, little header
    cv::randu(noise, 0, 256);
    std::vector<std::uint8_t> cutInData = jpegOf(noise);
    cutInData.resize(cutInData.size() * 3 / 4);
    std::vector<std::uint8_t> cutInHeader = flatRed(size, 255);
    cutInHeader.resize(cutInHeader.size() / 2);
    std::vector<std::uint8_t> huge = flatRed(size, 255);
    for (std::size_t i = 2; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {  // start of frame: length, precision, height, width
            for (const std::size_t b : {i + 5, i + 7}) {
                huge[b] = 0xFF;
                huge[b + 1] = 0xDC;
            }
            break;
        }
    }
    return {{"cut in its data", cutInData, "Premature end of JPEG file"},
            {"cut in its header", cutInHeader, "missing SOS"},
            {"not an image", std::vector<std::uint8_t>(600, 0x5A), "Not a JPEG file"},
            {"absurd size", huge, "65500x65500"}};
}

TEST_F(CaptureJpegFrames, DecodeToTheSamePictureAsOpenCVAtOddSizesAndInGrey) {
    struct Case {
        cv::Size size;
        bool grey;  // a one-component JPEG, as some cameras send
    };
    for (const Case c : {Case{{1, 1}, false}, Case{{17, 9}, false}, Case{{63, 47}, false},
                         Case{{641, 361}, false}, Case{{33, 15}, true}}) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) +
                     (c.grey ? " grey" : ""));
        // Fine detail in both directions: a row or column out of place shows.
        cv::Mat picture(c.size, c.grey ? CV_8UC1 : CV_8UC3);
        cv::randu(picture, 0, 256);
        cv::GaussianBlur(picture, picture, cv::Size(3, 3), 0);
        const std::vector<std::uint8_t> packet = jpegOf(picture);
        const std::string path = video("odd.avi", c.size, {packet, packet, packet});
        const Capture run = play(path, [](const auto& frames) { return !frames.empty(); });
        ASSERT_EQ(run.failure, CAP_OK) << run.problem;
        ASSERT_EQ(run.size, c.size);
        const cv::Mat expected = decodedRgb(packet);
        for (const cv::Mat& frame : run.frames) {
            cv::Mat difference;
            cv::absdiff(frame, expected, difference);
            double largest = 0.0;
            cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
            EXPECT_LE(largest, 1.0);  // both are libjpeg-turbo; rounding at most
        }
    }
}

// Frames of another codec (here lossless FFV1, decoded by FFmpeg to BGR)
// arrive with red and blue swapped and nothing else changed.
TEST_F(CaptureJpegFrames, FramesOfOtherCodecsArriveAsTheSameRgbPicture) {
    const cv::Size size(34, 18);  // rows of 102 bytes: no 4-byte alignment
    cv::Mat picture(size, CV_8UC3);
    cv::randu(picture, 0, 256);
    const std::string path = (dir_ / "lossless.avi").string();
    {
        cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'),
                               kFps, size);
        ASSERT_TRUE(writer.isOpened());
        for (int k = 0; k < 3; ++k) writer.write(picture);
    }
    const Capture run = play(path, [](const auto& frames) { return !frames.empty(); });
    ASSERT_EQ(run.failure, CAP_OK) << run.problem;
    cv::Mat expected;
    cv::cvtColor(picture, expected, cv::COLOR_BGR2RGB);
    for (const cv::Mat& frame : run.frames) EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0);
}

// A damaged packet (the last, so no later frame can hide it) ends the stream
// at once with the frame and the cause named: a file does not heal. Every
// frame handed out before it is whole and in order.
TEST_F(CaptureJpegFrames, DamagedFrameClosesTheStreamAndIsNeverHandedOut) {
    const cv::Size size(64, 48);
    std::vector<std::vector<std::uint8_t>> packets;
    for (int k = 0; k < 4; ++k) packets.push_back(flatRed(size, 40 * k + 40));
    for (const Damage& c : damagedFrames(size)) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::uint8_t>> damaged = packets;
        damaged.push_back(c.packet);
        const std::string path = video("damaged.avi", size, damaged);
        const Capture run = play(path, [](const auto&) { return false; });
        EXPECT_EQ(run.failure, CAP_ERR_DECODE);
        EXPECT_FALSE(run.open);
        EXPECT_NE(run.problem.find(path + ": frame 4 could not be decoded ("), std::string::npos)
            << run.problem;
        EXPECT_NE(run.problem.find(c.cause), std::string::npos) << run.problem;
        int previousRed = 0;
        for (const cv::Mat& frame : run.frames) {
            const cv::Scalar mean = cv::mean(frame);
            EXPECT_GT(mean[0], previousRed);  // red, in order, never repeated
            EXPECT_LT(mean[0], 200);          // never the full red of a damaged packet
            EXPECT_LT(mean[1] + mean[2], 6);  // flat, no grey rows painted in
            previousRed = static_cast<int>(mean[0]);
        }
    }
}

// A file whose frames grow from 64x48 to 96x72 halfway: the later frames are
// scaled to the opened format and keep changing, never a frozen picture.
TEST_F(CaptureJpegFrames, FrameOfAnotherSizeIsScaledToTheFormat) {
    const cv::Size opened(64, 48), later(96, 72);
    std::vector<std::vector<std::uint8_t>> packets;
    for (int k = 0; k < kFrames; ++k)
        packets.push_back(jpegOf(cv::Mat(k < kFrames / 2 ? opened : later, CV_8UC3,
                                       cv::Scalar(0, 0, 20 * k + 20))));
    const std::string path = video("growing.avi", opened, packets);
    const auto lastSeen = [](const std::vector<cv::Mat>& frames) {
        return !frames.empty() && std::abs(cv::mean(frames.back())[0] - 20 * kFrames) <= 3;
    };
    const Capture run = play(path, lastSeen);
    ASSERT_EQ(run.failure, CAP_OK) << run.problem;
    EXPECT_EQ(run.size, opened);
    ASSERT_TRUE(lastSeen(run.frames)) << "the last frame never came";
    for (std::size_t i = 1; i < run.frames.size(); ++i)
        EXPECT_GT(cv::mean(run.frames[i])[0], cv::mean(run.frames[i - 1])[0] + 10);
}

// A camera played by the test: it sends the packets queued with send(), in
// order, each one only once the stream has taken the one before, so that
// every frame reaches the decoder and none is overtaken by a newer one. It
// stops delivering (a read that fails) once hung up.
class PlayedCamera {
public:
    static constexpr double kFps = 5.0;  // a second's worth: 5 frames
    const cv::Size size{64, 48};

    PlayedCamera() {
        capture::Device camera;
        camera.kind = capture::Device::Kind::Camera;
        camera.path = "/dev/video-test";
        capture::Format format;
        format.width = static_cast<uint32_t>(size.width);
        format.height = static_cast<uint32_t>(size.height);
        format.fourcc = capture::kJpegFourcc;
        format.fps = kFps;
        stream_ = std::make_unique<capture::Stream>(
            camera, format, [this](cv::Mat& frame) { return read(frame); });
    }
    ~PlayedCamera() {
        hangUp();
        stream_.reset();  // joins the reader, which the hang-up let go
    }

    void send(const std::vector<std::uint8_t>& packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(packet);
    }
    // After this the reader no longer looks at the stream.
    void hangUp() {
        std::lock_guard<std::mutex> lock(mutex_);
        hungUp_ = true;
    }

    capture::Stream& stream() { return *stream_; }

    // Waits for the next frame and captures it; the limit only ends a broken run.
    CapResult capture(cv::Mat& rgb) {
        rgb.create(size, CV_8UC3);
        if (!stream_->waitForNewFrame(std::chrono::seconds(60))) return CAP_ERR_NO_FRAME;
        return stream_->captureFrame(rgb.data, static_cast<uint32_t>(rgb.total() * rgb.elemSize()));
    }

private:
    bool read(cv::Mat& frame) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (hungUp_) return false;
                // The stream's latest frame not yet taken: hold the next one back.
                if (!packets_.empty() && !stream_->waitForNewFrame(std::chrono::milliseconds(0))) {
                    cv::Mat(packets_.front()).reshape(1, 1).copyTo(frame);  // 1 x n bytes, as a driver hands them over
                    packets_.pop_front();
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> packets_;  // guarded by mutex_
    bool hungUp_ = false;                            // guarded by mutex_
    std::unique_ptr<capture::Stream> stream_;
};

// Cameras on a busy USB bus send a damaged frame now and then. Each one is
// dropped: the camera's next whole frame is handed out in its place, so no
// damaged picture and no repeat of the one before passes for a new frame, and
// the stream stays open, up to one damaged frame short of a second's worth in
// a row.
TEST(CaptureCamera, DamagedFramesShortOfASecondInARowAreDroppedForTheNextWholeOne) {
    const int run = static_cast<int>(PlayedCamera::kFps) - 1;
    for (const Damage& c : damagedFrames(PlayedCamera().size)) {
        SCOPED_TRACE(c.name);
        PlayedCamera camera;
        camera.send(flatRed(camera.size, 40));
        for (int k = 0; k < run; ++k) camera.send(c.packet);
        camera.send(flatRed(camera.size, 80));
        for (int k = 0; k < run; ++k) camera.send(c.packet);
        camera.send(flatRed(camera.size, 120));
        for (const int red : {40, 80, 120}) {
            cv::Mat rgb;
            ASSERT_EQ(camera.capture(rgb), CAP_OK) << camera.stream().problem();
            const cv::Scalar mean = cv::mean(rgb);
            EXPECT_NEAR(mean[0], red, 3);
            EXPECT_LT(mean[1] + mean[2], 6);  // flat, no grey rows painted in
        }
        EXPECT_TRUE(camera.stream().isOpen());
        EXPECT_EQ(camera.stream().problem(), "");
    }
}

// A camera that sends nothing but damaged frames for a second (a broken
// camera or cable), or nothing at all for a second after one, leaves no whole
// frame to hand out: the stream closes, naming the camera, the frames and
// the cause.
TEST(CaptureCamera, SecondOfDamagedFramesOrOfSilenceAfterOneClosesTheStream) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> packet;
        int inARow;        // damaged frames after a whole one
        bool wholeAfter;   // a whole frame follows them, too late
        std::string named;  // parts of the problem text
        std::string cause;
    };
    const int second = static_cast<int>(PlayedCamera::kFps);
    const std::vector<Damage> damages = damagedFrames(PlayedCamera().size);
    std::vector<Case> cases;
    for (const Damage& d : damages)
        cases.push_back({d.name, d.packet, second, true, "frames 1 to 5 could not be decoded (",
                         d.cause});
    cases.push_back({"silence", damages.front().packet, 1, false,
                     "frame 1 could not be decoded (", "no frame came after it within 1 s"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayedCamera camera;
        camera.send(flatRed(camera.size, 40));
        for (int k = 0; k < c.inARow; ++k) camera.send(c.packet);
        if (c.wholeAfter) camera.send(flatRed(camera.size, 80));
        cv::Mat rgb;
        ASSERT_EQ(camera.capture(rgb), CAP_OK);
        EXPECT_EQ(camera.capture(rgb), CAP_ERR_DECODE);
        EXPECT_FALSE(camera.stream().isOpen());
        const std::string problem = camera.stream().problem();
        EXPECT_EQ(problem.rfind("camera /dev/video-test: " + c.named, 0), 0u) << problem;
        EXPECT_NE(problem.find(c.cause), std::string::npos) << problem;
        EXPECT_FALSE(camera.stream().waitForNewFrame(std::chrono::milliseconds(0)));
    }
}

}  // namespace
