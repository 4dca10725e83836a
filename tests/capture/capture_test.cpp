// The capture layer's file device: formats, real-time delivery, end of file,
// looping, the ways a stream fails to open, and its JPEG frames: decoded to
// the same RGB picture as OpenCV's decoder at any size, a damaged one never
// handed out, one of another size scaled to the format. (No camera exists on
// the test machines, so the V4L2 device is covered only by its absence; a
// camera's frames are played through the stream's reader seam.)
#include <gtest/gtest.h>

#include <algorithm>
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

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <turbojpeg.h>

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
    // A FIFO with no writer would hold an open for reading for ever.
    const std::string fifo = (dir_ / "fifo.avi").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<Case> cases{{missing.c_str(), 0, "No such file or directory"},
                            {notVideo.c_str(), 0, "could not be decoded"},
                            {"", 0, "cannot be opened"},
                            {fifo.c_str(), 0, "is not a regular file (a named pipe (FIFO))"},
                            {"/dev/zero", 0, "is not a regular file (a character device)"},
                            {dir_.c_str(), 0, "is not a regular file (a directory)"}};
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
    // frames so far, a capture fails or the stream closes. The limit only
    // ends a broken run.
    static Capture play(const std::string& path,
                        const std::function<bool(const std::vector<cv::Mat>&)>& done) {
        setenv("CAPTURE_SOURCE", path.c_str(), 1);
        CapContext ctx = Cap_createContext();
        Capture run;
        CapFormatInfo info{};
        EXPECT_EQ(Cap_getFormatInfo(ctx, 0, 0, &info), CAP_OK);
        run.size = cv::Size(static_cast<int>(info.width), static_cast<int>(info.height));
        // Not checked to be open here: a short file of undecodable frames may
        // already have closed on a slow machine. The runs check why it closed.
        const CapStream stream = Cap_openStream(ctx, 0, 0);
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (!done(run.frames) && Cap_isOpenStream(ctx, stream) == 1 && Clock::now() < limit) {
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

std::vector<std::uint8_t> jpegOf(const cv::Mat& picture, bool progressive = false) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(".jpg", picture, bytes,
                             {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_PROGRESSIVE,
                              progressive ? 1 : 0}));
    return bytes;
}

// A flat picture of the given red (RGB as read back), as a JPEG image.
std::vector<std::uint8_t> flatRed(cv::Size size, int red) {
    return jpegOf(cv::Mat(size, CV_8UC3, cv::Scalar(0, 0, red)));
}

// Fine detail in both directions, as a camera's noise: a row or column out of
// place shows, and every block of it takes many bytes to code.
cv::Mat detail(cv::Size size, int type, cv::RNG& rng) {
    cv::Mat picture(size, type);
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(picture, picture, cv::Size(3, 3), 0);
    return picture;
}

using Tj = std::unique_ptr<void, int (*)(tjhandle)>;

// What libjpeg says of a packet of three components: the TurboJPEG error
// code (TJERR_WARNING when it only warned), -1 when nothing.
int libjpegVerdict(const std::vector<std::uint8_t>& jpeg) {
    const Tj tj(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                            &colorspace) != 0)
        return tjGetErrorCode(tj.get());
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    if (tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), rgb.data(), width, 0, height,
                      TJPF_RGB, 0) != 0)
        return tjGetErrorCode(tj.get());
    return -1;
}

// A four-component image: YCCK, as TurboJPEG codes CMYK, or plain CMYK
// (Adobe transform 0), as editors and some cameras write it.
std::vector<std::uint8_t> fourComponentJpeg(cv::Size size, bool ycck, cv::RNG& rng) {
    const cv::Mat cmyk = detail(size, CV_8UC4, rng);
    const Tj tj(tjInitCompress(), tjDestroy);
    unsigned char* out = nullptr;
    unsigned long bytes = 0;
    EXPECT_EQ(tjCompress2(tj.get(), cmyk.data, size.width, static_cast<int>(cmyk.step),
                          size.height, TJPF_CMYK, &out, &bytes, TJSAMP_444, 90, 0),
              0);
    std::vector<std::uint8_t> jpeg(out, out + bytes);
    tjFree(out);
    if (!ycck) {
        // APP14 "Adobe": marker, length, "Adobe", version, two flag words, transform.
        const std::uint8_t adobe[] = {0xFF, 0xEE};
        const auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(adobe), std::end(adobe));
        EXPECT_NE(at, jpeg.end());
        *(at + 15) = 0;
    }
    return jpeg;
}

// The bytes before the end-of-image marker that ends an encoder's image.
std::vector<std::uint8_t> withoutEndMarker(std::vector<std::uint8_t> jpeg) {
    EXPECT_TRUE(jpeg.size() > 2 && jpeg[jpeg.size() - 2] == 0xFF && jpeg.back() == 0xD9);
    jpeg.resize(jpeg.size() - 2);
    return jpeg;
}

std::vector<std::uint8_t> withEndMarker(std::vector<std::uint8_t> jpeg) {
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

// A packet, and the picture that every frame decoded from it shows from its
// top row down (all of it, or its top rows where decoders differ below).
struct Packet {
    std::string name;
    std::vector<std::uint8_t> bytes;
    cv::Mat expected;  // RGB
};

// Frames that every player shows, of which libjpeg warns: picture data that
// ends a few bits early (cut inside the last block, as OpenCV's MJPEG writer
// now and then leaves it), stray bytes before the end marker (as many USB
// cameras send on every frame), data that stops at 40 % of the bytes (whose
// missing part decoders fill each in their own way; the top sixth is whole).
std::vector<Packet> flawedFrames(cv::Size size, cv::RNG& rng) {
    std::vector<std::uint8_t> lastBlockCut = withoutEndMarker(jpegOf(detail(size, CV_8UC3, rng)));
    lastBlockCut.resize(lastBlockCut.size() - 3);
    while (lastBlockCut.back() == 0xFF) lastBlockCut.pop_back();  // no half of a stuffed byte
    lastBlockCut = withEndMarker(lastBlockCut);
    std::vector<std::uint8_t> extraneous = withoutEndMarker(jpegOf(detail(size, CV_8UC3, rng)));
    extraneous.insert(extraneous.end(), 8, 0x5A);
    extraneous = withEndMarker(extraneous);
    const cv::Size tall(size.width, 4 * size.height);  // the header is a small part of its bytes
    const std::vector<std::uint8_t> whole = jpegOf(detail(tall, CV_8UC3, rng));
    const std::vector<std::uint8_t> cut40(whole.begin(), whole.begin() + whole.size() * 2 / 5);
    std::vector<Packet> flawed{
        {"cut inside the last block", lastBlockCut, decodedRgb(lastBlockCut)},
        {"extraneous bytes before the end marker", extraneous, decodedRgb(extraneous)},
        {"cut at 40 % of its bytes", cut40, decodedRgb(whole).rowRange(0, tall.height / 6)}};
    for (const Packet& f : flawed) EXPECT_EQ(libjpegVerdict(f.bytes), TJERR_WARNING) << f.name;
    return flawed;
}

// A progressive image whose last scan is repeated until it has more scans
// than any image needs: each repeat is one more pass over the picture.
std::vector<std::uint8_t> tooManyScans(cv::Size size, cv::RNG& rng) {
    const std::vector<std::uint8_t> image = withoutEndMarker(jpegOf(detail(size, CV_8UC3, rng), true));
    const std::uint8_t startOfScan[] = {0xFF, 0xDA};  // never inside coded data, where 0xFF is stuffed
    const auto lastScan = std::find_end(image.begin(), image.end(), std::begin(startOfScan),
                                        std::end(startOfScan));
    std::vector<std::uint8_t> bytes = image;
    for (int k = 0; k < 1000; ++k) bytes.insert(bytes.end(), lastScan, image.end());
    return withEndMarker(bytes);
}

// Frames nothing can be made of: cut short in the header, no image at all, a
// start marker followed by noise, a header that declares a size no frame of
// the format can have (65500x65500, the most the decoder takes: 12.9 GB of
// RGB), a progressive image of a thousand scans.
struct Damage {
    std::string name;
    std::vector<std::uint8_t> packet;
    std::string cause;  // part of the problem text
};

std::vector<Damage> undecodableFrames(cv::Size size) {
    cv::RNG rng(22);
    std::vector<std::uint8_t> cutInHeader = flatRed(size, 255);
    cutInHeader.resize(cutInHeader.size() / 2);
    std::vector<std::uint8_t> noise(600);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    noise[0] = 0xFF;
    noise[1] = 0xD8;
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
    std::vector<Damage> damaged{{"cut in its header", cutInHeader, "missing SOS"},
                                {"not an image", std::vector<std::uint8_t>(600, 0x5A), "Not a JPEG file"},
                                {"start marker and noise", noise, ""},
                                {"absurd size", huge, "65500x65500"},
                                {"too many scans", tooManyScans(size, rng), "scans"}};
    return damaged;
}

double largestDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    double largest = 0.0;
    cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
    return largest;
}

// Every frame libjpeg can decode is shown as OpenCV's decoder shows it: at
// odd sizes, grey, progressive, CMYK and YCCK, and with a warning.
TEST_F(CaptureJpegFrames, DecodeToTheSamePictureAsOpenCV) {
    cv::RNG rng(1);
    std::vector<Packet> cases;
    const auto add = [&cases](std::string name, std::vector<std::uint8_t> bytes) {
        const cv::Mat expected = decodedRgb(bytes);
        cases.push_back({std::move(name), std::move(bytes), expected});
    };
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(17, 9), cv::Size(63, 47), cv::Size(641, 361)})
        add(std::to_string(size.width) + "x" + std::to_string(size.height),
            jpegOf(detail(size, CV_8UC3, rng)));
    const cv::Size size(33, 15);
    add("grey", jpegOf(detail(size, CV_8UC1, rng)));
    add("progressive", jpegOf(detail(size, CV_8UC3, rng), true));
    add("CMYK", fourComponentJpeg(size, false, rng));
    add("YCCK", fourComponentJpeg(size, true, rng));
    for (Packet& flawed : flawedFrames(cv::Size(64, 48), rng)) cases.push_back(std::move(flawed));
    for (const Packet& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Size size = decodedRgb(c.bytes).size();
        const std::string path = video("picture.avi", size, {c.bytes, c.bytes, c.bytes});
        const Capture run = play(path, [](const auto& frames) { return !frames.empty(); });
        ASSERT_EQ(run.failure, CAP_OK) << run.problem;
        ASSERT_EQ(run.size, size);
        for (const cv::Mat& frame : run.frames)  // both are libjpeg-turbo; rounding at most
            EXPECT_LE(largestDifference(frame.rowRange(0, c.expected.rows), c.expected), 1.0);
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

// Flat frames of red 40, 80, 100 and 120 with an undecodable frame before 80
// and before 120: each undecodable one is dropped and the file plays on, the
// frames after it decoded whole (the decoder works again after a fatal error).
TEST_F(CaptureJpegFrames, UndecodableFrameIsDroppedAndTheFilePlaysOn) {
    const cv::Size size(64, 48);
    for (const Damage& c : undecodableFrames(size)) {
        SCOPED_TRACE(c.name);
        const std::string path =
            video("damaged.avi", size,
                  {flatRed(size, 40), c.packet, flatRed(size, 80), flatRed(size, 100), c.packet,
                   flatRed(size, 120)});
        const auto lastSeen = [](const std::vector<cv::Mat>& frames) {
            return !frames.empty() && std::abs(cv::mean(frames.back())[0] - 120) <= 3;
        };
        const Capture run = play(path, lastSeen);
        EXPECT_EQ(run.failure, CAP_OK);
        EXPECT_TRUE(run.open);
        EXPECT_EQ(run.problem, "");
        EXPECT_TRUE(lastSeen(run.frames)) << "the last frame never came";
        int previousRed = 0;
        for (const cv::Mat& frame : run.frames) {
            const cv::Scalar mean = cv::mean(frame);
            EXPECT_GT(mean[0], previousRed);  // red, in order, never repeated
            EXPECT_LT(mean[0], 125);          // never the full red of a damaged packet
            EXPECT_LT(mean[1] + mean[2], 6);  // flat, no grey rows painted in
            previousRed = static_cast<int>(mean[0]);
        }
    }
}

// Only a second's worth of undecodable frames in a row closes a file's
// stream, naming the frames and the cause; a file none of whose frames
// decodes (JPEG images, or packets that FFmpeg cannot decode) closes at its
// end; one whose last frame is undecodable keeps its last whole frame and
// stays open.
TEST_F(CaptureJpegFrames, RunsOfUndecodableFrames) {
    const cv::Size size(64, 48);
    const std::vector<Damage> damaged = undecodableFrames(size);
    const std::vector<std::uint8_t>& cutInHeader = damaged[0].packet;  // starts as JPEG
    const std::vector<std::uint8_t>& notJpeg = damaged[1].packet;
    const std::vector<std::uint8_t> red40 = flatRed(size, 40);
    struct Case {
        std::string name;
        std::vector<std::vector<std::uint8_t>> packets;
        CapResult failure;
        std::string named;  // part of the problem text; empty: the stream stays open
        std::size_t shown;  // frames handed out
    };
    std::vector<std::vector<std::uint8_t>> secondAndMore{red40};
    secondAndMore.insert(secondAndMore.end(), 4 * static_cast<int>(kFps), cutInHeader);
    const std::vector<Case> cases{
        {"four seconds of them", secondAndMore, CAP_ERR_DECODE, damaged[0].cause, 1},
        {"nothing else", {cutInHeader, cutInHeader, cutInHeader}, CAP_ERR_DECODE,
         "; no frame of the file could be decoded", 0},
        {"nothing FFmpeg decodes", {notJpeg, notJpeg, notJpeg}, CAP_OK,
         ": no frame of the file could be decoded", 0},
        {"one at the end", {red40, cutInHeader}, CAP_OK, "", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = video("run.avi", size, c.packets);
        const std::size_t shown = c.shown;
        const bool staysOpen = c.named.empty();
        const Capture run = play(path, [&](const auto& frames) { return staysOpen && frames.size() == shown; });
        EXPECT_EQ(run.failure, c.failure);
        EXPECT_EQ(run.open, staysOpen);
        if (staysOpen) {
            EXPECT_EQ(run.problem, "");
        } else {
            EXPECT_NE(run.problem.find(path + ": "), std::string::npos) << run.problem;
            EXPECT_NE(run.problem.find(c.named), std::string::npos) << run.problem;
        }
        EXPECT_EQ(run.frames.size(), c.shown);
        for (const cv::Mat& frame : run.frames) EXPECT_NEAR(cv::mean(frame)[0], 40, 3);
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
        send(cv::Mat(packet, true).reshape(1, 1));  // 1 x n bytes, as a driver hands them over
    }
    void send(const cv::Mat& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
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
                if (!frames_.empty() && !stream_->waitForNewFrame(std::chrono::milliseconds(0))) {
                    frames_.front().copyTo(frame);
                    frames_.pop_front();
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::mutex mutex_;
    std::deque<cv::Mat> frames_;                     // guarded by mutex_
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
    for (const Damage& c : undecodableFrames(PlayedCamera().size)) {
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
    const std::vector<Damage> damages = undecodableFrames(PlayedCamera().size);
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

// A camera whose every frame carries a libjpeg warning (stray bytes before
// the end marker, as many USB cameras send, or data that ends a few bits
// early) is shown
// frame by frame at its full rate, and the warnings are summed up in one line
// on standard error when the stream closes, not one line per frame.
TEST(CaptureCamera, EveryFrameWithAWarningIsShownAndSummedUpOnce) {
    auto camera = std::make_unique<PlayedCamera>();
    cv::RNG rng(7);
    const int frames = 4 * static_cast<int>(PlayedCamera::kFps);  // half of each kind
    std::vector<Packet> sent;
    for (int k = 0; k < frames; ++k) {
        sent.push_back(flawedFrames(camera->size, rng)[k % 2]);  // of the camera's size
        camera->send(sent.back().bytes);
    }
    for (const Packet& packet : sent) {
        cv::Mat rgb;
        ASSERT_EQ(camera->capture(rgb), CAP_OK) << camera->stream().problem();
        EXPECT_LE(largestDifference(rgb.rowRange(0, packet.expected.rows), packet.expected), 1.0);
    }
    EXPECT_TRUE(camera->stream().isOpen());
    testing::internal::CaptureStderr();
    camera.reset();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    const std::string summary = "camera /dev/video-test: of " + std::to_string(frames) +
                                " frames shown, " + std::to_string(frames) +
                                " had JPEG warnings and were shown as decoded (";
    EXPECT_NE(errors.find(summary), std::string::npos) << errors;
    // Each kind once, with its count: the byte counts in a warning's text do not split it.
    for (const std::string kind : {"premature end of data segment", "N extraneous bytes before marker 0xd9"})
        EXPECT_NE(errors.find(std::to_string(frames / 2) + " Corrupt JPEG data: " + kind),
                  std::string::npos) << errors;
}

// A driver that hands over a frame the decoder cannot take (here 16-bit
// samples) costs that frame only: nothing is thrown at the caller.
TEST(CaptureCamera, FrameTheDecoderCannotTakeIsDropped) {
    PlayedCamera camera;
    camera.send(cv::Mat(1, 600, CV_16UC1, cv::Scalar(0xD8FF)));
    camera.send(flatRed(camera.size, 80));
    cv::Mat rgb;
    ASSERT_EQ(camera.capture(rgb), CAP_OK) << camera.stream().problem();
    EXPECT_NEAR(cv::mean(rgb)[0], 80, 3);
    EXPECT_TRUE(camera.stream().isOpen());
}

}  // namespace
