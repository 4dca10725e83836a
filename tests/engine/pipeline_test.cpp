// Tests of the engine's frame pipeline: pulse extraction, heart-rate estimate,
// overlay, frame status, the handle interface, and the accuracy of the whole
// engine on synthetic pulse videos. Frames carry exact times of a schedule
// (even, dropped, stalled), fed as fast as the machine allows, so no result
// depends on the machine's speed; one scan is paced by the real clock.
#include "engine/RPPG.hpp"
#include "engine/handle.hpp"
#include "engine/opencv.hpp"

#include "tests/fixtures/face_scene.hpp"
#include "tests/fixtures/model_dir.hpp"
#include "tests/fixtures/pulse_video.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// --- helpers ----------------------------------------------------------------

// A sample window of n rows at `fps` whose three colours carry a pulse at
// `bpm` (green strongest) on top of slow drifts and a little noise.
cv::Mat_<double> pulseWindow(int n, double fps, double bpm) {
    cv::RNG rng(7);
    cv::Mat_<double> s(n, 3);
    const cv::Vec3d amplitude(0.5, 1.0, 0.3), level(90, 120, 150), drift(0.02, 0.03, -0.01);
    for (int i = 0; i < n; ++i) {
        const double pulse = std::sin(2 * CV_PI * bpm / 60.0 * i / fps);
        for (int c = 0; c < 3; ++c)
            s(i, c) = level[c] + drift[c] * i + amplitude[c] * pulse + rng.gaussian(0.1 * (c + 1));
    }
    return s;
}

// A window of n rows in which colour c is a fixed level plus, for every wave,
// amplitude[c] * cos(2 pi bin i / n), and a little noise.
struct Wave {
    int bin;
    cv::Vec3d amplitude;  // blue, green, red
};

cv::Mat_<double> waveWindow(int n, std::initializer_list<Wave> waves) {
    cv::RNG rng(11);
    cv::Mat_<double> s(n, 3);
    const cv::Vec3d level(90, 120, 150);
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            s(i, c) = level[c] + rng.gaussian(0.05);
            for (const Wave& w : waves) s(i, c) += w.amplitude[c] * std::cos(2 * CV_PI * w.bin * i / n);
        }
    }
    return s;
}

// An engine with the window members as the frame pipeline leaves them for
// evenly spaced frames: the even grid is the window itself.
void fillWindow(RPPG& engine, const cv::Mat_<double>& window, double fps) {
    const int n = window.rows;
    engine.s = window.clone();
    engine.re = cv::Mat_<unsigned char>::zeros(n, 1);
    engine.s_even = engine.s.clone();
    engine.re_even = engine.re.clone();
    engine.fps = fps;
    engine.evenFps = fps;
    engine.low = static_cast<int>((n * 42 / 60) / fps);
    engine.high = static_cast<int>((n * 240 / 60) / fps) + 1;
}

void fillWindow(RPPG& engine, int n, double fps, double bpm) {
    fillWindow(engine, pulseWindow(n, fps, bpm), fps);
}

// The heart rate one extraction method followed by the estimate finds.
double estimatedBpm(RPPG& engine, void (RPPG::*extract)()) {
    engine.timeBase = 0.001;
    engine.estimationFrequency = 1.0;
    engine.time = 1000000;
    (engine.*extract)();
    engine.estimateHeartrate();
    return engine.bpm;
}

// A column of n samples holding a cosine at DFT bin `bin` above an offset.
cv::Mat_<double> binSignal(int n, int bin, double offset = 0.0) {
    cv::Mat_<double> column(n, 1);
    for (int i = 0; i < n; ++i) column(i) = offset + std::cos(2 * CV_PI * bin * i / n);
    return column;
}

using EngineHandle = std::unique_ptr<void, void (*)(void*)>;

EngineHandle createEngine(const std::string& modelDir, unsigned char drawFlags = 3,
                          unsigned char minFps = 10) {
    return EngineHandle(create_rppg(modelDir.c_str(), drawFlags, minFps), delete_rppg);
}

// A path under the temp folder that no other test process uses at the same
// time (several builds of these tests may run at once on one machine).
std::string scratchPath(const std::string& name) {
    return ::testing::TempDir() + name + "-" + std::to_string(::getpid());
}

RPPG& engineOf(const EngineHandle& handle) { return *static_cast<RPPG*>(handle.get()); }

// An engine loaded directly, for configurations the handle does not offer
// (short windows, other methods, a high frame-rate floor).
std::unique_ptr<RPPG> loadEngine(const std::string& modelDir, rPPGAlgorithm method, int windowSeconds,
                                 int rescanMs, unsigned char minFps) {
    auto engine = std::make_unique<RPPG>();
    engine->load(method, faceDetAlgorithm::dnn, 1.0, rescanMs, windowSeconds, windowSeconds, modelDir,
                 false, 3, minFps);
    return engine;
}

// Feeds frames of a pulse video at about `fps` for `seconds` of wall-clock
// time; frames that fall due while the engine is busy are dropped, as a
// camera would. Returns the status of every frame processed.
template <typename Process>
std::vector<int> runPaced(fixtures::PulseVideo& video, double seconds, double fps, Process process) {
    std::vector<int> statuses;
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / fps);
    cv::Mat frame;
    for (long i = 0;; ++i) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(i * period);
        std::this_thread::sleep_until(due);
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        if (now > seconds) break;
        video.frameAt(now, frame);
        statuses.push_back(process(frame));
        i = std::max(i, static_cast<long>(now / period.count()));
    }
    return statuses;
}

// Engine clock at the start of a fed scan: just before the 32-bit wrap of the
// sample times in t, so that every fed scan crosses it.
constexpr std::int64_t kClockOrigin = (std::int64_t{1} << 31) - 4000;

// Frame times of a scan, ms after its start, increasing.
using Schedule = std::vector<std::int64_t>;

// How a camera's frames reach the engine.
struct Delivery {
    double cameraFps;
    double keep = 1.0;         // share of the camera's frames delivered, at random
    double maxDropGapS = 0.0;  // dropping never leaves a longer gap than this
    double stallMinS = 0.0;    // a stall of a random length in [min, max] s ...
    double stallMaxS = 0.0;
    double stallEveryS = 0.0;  // ... every this many s (0: none)
};

// The times at which the frames of `seconds` of camera time arrive.
Schedule framesDelivered(double seconds, const Delivery& d, std::uint64_t seed = 1) {
    cv::RNG rng(seed);
    const double periodMs = 1000.0 / d.cameraFps;
    double stallStart = d.stallEveryS > 0 ? rng.uniform(1.0, d.stallEveryS) * 1000.0 : 1e300;
    double stallEnd = stallStart + rng.uniform(d.stallMinS, d.stallMaxS) * 1000.0;
    Schedule times;
    for (long i = 0; i * periodMs < seconds * 1000.0; ++i) {
        const auto ms = static_cast<std::int64_t>(std::floor(i * periodMs));
        if (ms >= stallEnd) {
            stallStart += d.stallEveryS * 1000.0;
            stallEnd = stallStart + rng.uniform(d.stallMinS, d.stallMaxS) * 1000.0;
        }
        if (ms >= stallStart && ms < stallEnd) continue;
        const bool gapWouldGrowTooLong =
            !times.empty() && ms + periodMs - times.back() > d.maxDropGapS * 1000.0;
        if (times.empty() || gapWouldGrowTooLong || rng.uniform(0.0, 1.0) < d.keep) times.push_back(ms);
    }
    return times;
}

Schedule evenFrames(double seconds, double fps) { return framesDelivered(seconds, {fps}); }

// Feeds the frames of a pulse video at the schedule's times, as fast as the
// machine allows, to process(frame, engine clock in ms). Returns the status of
// every frame.
template <typename Process>
std::vector<int> runScheduled(fixtures::PulseVideo& video, const Schedule& schedule, Process process) {
    std::vector<int> statuses;
    cv::Mat frame;
    for (const std::int64_t ms : schedule) {
        video.frameAt(static_cast<double>(ms) / 1000.0, frame);
        statuses.push_back(process(frame, kClockOrigin + ms));
    }
    return statuses;
}

class WithSmallModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { models_ = std::make_unique<fixtures::ModelDir>(); }
    static void TearDownTestSuite() { models_.reset(); }
    static const std::string& modelDir() { return models_->path(); }

private:
    static std::unique_ptr<fixtures::ModelDir> models_;
};
std::unique_ptr<fixtures::ModelDir> WithSmallModels::models_;

// --- pulse extraction -------------------------------------------------------

struct ExtractionCase {
    const char* name;
    void (RPPG::*extract)();
};

void PrintTo(const ExtractionCase& c, std::ostream* os) { *os << c.name; }

class Extraction : public ::testing::TestWithParam<ExtractionCase> {};

// 2 rows is the smallest window the pipeline extracts from; 300 is 10 s at 30 fps.
TEST_P(Extraction, GivesOneFilteredValuePerSampleAndLeavesTheWindowAlone) {
    for (const int n : {2, 300}) {
        SCOPED_TRACE(n);
        RPPG engine;
        fillWindow(engine, n, 30.0, 72.0);
        const cv::Mat_<double> s = engine.s_even.clone();
        const cv::Mat_<unsigned char> re = engine.re_even.clone();

        (engine.*GetParam().extract)();

        ASSERT_EQ(engine.s_f.rows, n);
        EXPECT_EQ(engine.s_f.cols, 1);
        EXPECT_EQ(engine.s_f.type(), CV_64F);
        EXPECT_EQ(cv::norm(engine.s_even, s, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(engine.re_even, re, cv::NORM_INF), 0.0);
        EXPECT_TRUE(cv::checkRange(engine.s_f));
    }
}

// The chrominance combination cancels a pulse that has the same standardised
// strength in all three channels, as this window's has, so it is checked for
// shape only.
using PulseExtraction = Extraction;

TEST_P(PulseExtraction, FilteredSignalPeaksAtThePulseRate) {
    RPPG engine;
    fillWindow(engine, 300, 30.0, 72.0);  // 72 bpm is bin 12 of 300 samples at 30 fps
    EXPECT_DOUBLE_EQ(estimatedBpm(engine, GetParam().extract), 72.0);
}

const ExtractionCase kGreen{"green", &RPPG::extractSignal_g};
const ExtractionCase kPca{"pca", &RPPG::extractSignal_pca};
const ExtractionCase kChrominance{"chrominance", &RPPG::extractSignal_xminay};
const auto kCaseName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Methods, Extraction, ::testing::Values(kGreen, kPca, kChrominance), kCaseName);
INSTANTIATE_TEST_SUITE_P(Methods, PulseExtraction, ::testing::Values(kGreen, kPca), kCaseName);

TEST(Extraction, RemovesTheStepOfAReDetection) {
    // The same window with and without a level jump at a flagged row gives the
    // same green pulse: the step is removed before anything else.
    RPPG plain, stepped;
    fillWindow(plain, 300, 30.0, 72.0);
    fillWindow(stepped, 300, 30.0, 72.0);
    stepped.s_even.rowRange(150, 300) += cv::Scalar(5.0);
    stepped.re_even(150) = 1;
    plain.re_even(150) = 1;
    plain.extractSignal_g();
    stepped.extractSignal_g();
    EXPECT_LT(cv::norm(plain.s_f, stepped.s_f, cv::NORM_INF), 1e-9);
}

// In windows of 300 samples at 30 fps, DFT bin b is 6 b bpm; the band is
// bins 7 to 41.

// The heart rates that a method and the green method find in one window at 30 fps.
std::pair<double, double> bpmOfMethodAndGreen(const cv::Mat_<double>& window,
                                              void (RPPG::*extract)()) {
    RPPG method, green;
    fillWindow(method, window, 30.0);
    fillWindow(green, window, 30.0);
    return {estimatedBpm(method, extract), estimatedBpm(green, &RPPG::extractSignal_g)};
}

TEST(Extraction, GreenMethodReadsTheGreenMeanAlone) {
    RPPG plain, recoloured;
    fillWindow(plain, 300, 30.0, 72.0);
    fillWindow(recoloured, 300, 30.0, 72.0);
    recoloured.s_even.col(0) += 5.0 * binSignal(300, 20);
    recoloured.s_even.col(2) += 3.0 * binSignal(300, 25);
    plain.extractSignal_g();
    recoloured.extractSignal_g();
    EXPECT_EQ(cv::norm(plain.s_f, recoloured.s_f, cv::NORM_INF), 0.0);
}

TEST(Extraction, PcaTakesTheComponentWithTheBandPeakNotTheStrongestOne) {
    // Green and red share a fast flicker outside the band, so their common
    // component carries the most variance; the pulse lies in blue alone.
    const cv::Mat_<double> window =
        waveWindow(300, {{12, {1.0, 0.0, 0.0}}, {60, {0.0, 2.0, 2.0}}});
    const auto [pca, green] = bpmOfMethodAndGreen(window, &RPPG::extractSignal_pca);
    EXPECT_DOUBLE_EQ(pca, 72.0);
    EXPECT_NE(green, 72.0);
}

TEST(Extraction, ChrominanceCancelsACommonChangeOfBrightness) {
    // Light that flickers at 108 bpm brightens every colour by the same share
    // of its level; the 72 bpm pulse changes green alone and is the weaker wave.
    const cv::Mat_<double> window =
        waveWindow(300, {{18, {0.9, 1.2, 1.5}}, {12, {0.0, 0.15, 0.0}}});
    const auto [chrominance, green] = bpmOfMethodAndGreen(window, &RPPG::extractSignal_xminay);
    EXPECT_DOUBLE_EQ(chrominance, 72.0);
    EXPECT_DOUBLE_EQ(green, 108.0);
}

TEST(Extraction, SmoothingWidensWithTheFrameRate) {
    // A two-sample alternation vanishes under the 2-sample average used below
    // 18 fps and only weakens under the floor(fps / 6) samples from 18 fps on.
    cv::Mat_<double> window(300, 3, 100.0);
    for (int i = 0; i < window.rows; i += 2) window(i, 1) += 1.0;
    const auto interiorPeak = [&window](double fps) {
        RPPG engine;
        fillWindow(engine, window, fps);
        engine.extractSignal_g();
        return cv::norm(engine.s_f.rowRange(50, 250), cv::NORM_INF);
    };
    EXPECT_LT(interiorPeak(17.99), 1e-3);
    EXPECT_GT(interiorPeak(18.0), 1e-2);
}

// --- heart-rate estimate ----------------------------------------------------

class Estimate : public ::testing::Test {
protected:
    Estimate() {
        engine.evenFps = 30.0;
        engine.timeBase = 0.001;
        engine.estimationFrequency = 1.0;
        engine.low = 7;    // 42 bpm for 300 samples at 30 fps
        engine.high = 41;  // one above 240 bpm
        engine.time = 5000000;  // the tick clock's origin lies long before a scan
    }
    // One estimate at `atMs` on a signal whose strongest in-band bin is `bin`.
    void estimateAt(std::int64_t atMs, int bin, double offset = 0.0) {
        engine.time = atMs;
        engine.s_f = binSignal(300, bin, offset);
        engine.estimateHeartrate();
    }
    RPPG engine;
};

TEST_F(Estimate, FirstEstimateRenewsTheMeanAtOnceAndIgnoresBinsOutsideTheBand) {
    estimateAt(5000000, 12, 50.0);  // bin 0 (the offset) is far stronger than bin 12
    EXPECT_DOUBLE_EQ(engine.bpm, 72.0);
    EXPECT_DOUBLE_EQ(engine.meanBpm, 72.0);
    EXPECT_TRUE(engine.bpms.empty());
    EXPECT_EQ(engine.powerSpectrum.rows, 300);
    EXPECT_EQ(engine.lastEstimationTime, 5000000);
}

TEST_F(Estimate, GathersValuesUntilTheNextRenewal) {
    const std::int64_t t0 = 5000000;
    estimateAt(t0, 12);        // renews: 72
    estimateAt(t0 + 400, 15);  // 90
    estimateAt(t0 + 999, 11);  // 66, still under a second
    EXPECT_DOUBLE_EQ(engine.meanBpm, 72.0);
    EXPECT_EQ(engine.bpms.rows, 2);
    estimateAt(t0 + 1000, 13);  // 78, renews from 90, 66, 78
    EXPECT_DOUBLE_EQ(engine.meanBpm, 78.0);
    EXPECT_DOUBLE_EQ(engine.minBpm, 66.0);
    EXPECT_DOUBLE_EQ(engine.maxBpm, 90.0);
    EXPECT_TRUE(engine.bpms.empty());
}

TEST_F(Estimate, BandIsCutAtTheEndOfAShortSpectrum) {
    // 30 samples at 3 fps: low 7, high 41 lies beyond the last bin 29.
    engine.evenFps = 3.0;
    engine.s_f = binSignal(30, 14);
    engine.estimateHeartrate();
    EXPECT_DOUBLE_EQ(engine.bpm, 14 * 3.0 / 30 * 60.0);
    EXPECT_EQ(engine.powerSpectrum.rows, 30);
}

TEST_F(Estimate, NoValueWithoutABandOrAFiniteSpectrum) {
    estimateAt(5000000, 12);  // a first mean of 72
    struct Case {
        const char* what;
        cv::Mat_<double> signal;
        int low;
    };
    const Case cases[] = {
        {"band beyond the spectrum", binSignal(300, 12), 400},
        {"not a number", cv::Mat_<double>(300, 1, std::numeric_limits<double>::quiet_NaN()), 7},
        {"no filtered signal", cv::Mat_<double>(), 7},
    };
    std::int64_t time = 5000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        time += 2000;  // a renewal is due, but there is nothing to renew from
        engine.time = time;
        engine.low = c.low;
        engine.s_f = c.signal;
        engine.estimateHeartrate();
        EXPECT_DOUBLE_EQ(engine.bpm, 72.0);
        EXPECT_DOUBLE_EQ(engine.meanBpm, 72.0);
        EXPECT_TRUE(engine.bpms.empty());
        EXPECT_EQ(engine.powerSpectrum.rows, engine.s_f.rows);  // always the spectrum of this s_f
    }
}

// --- overlay ----------------------------------------------------------------

struct DrawCase {
    unsigned char flags;
    bool mesh;
    bool text;
};

class Overlay : public ::testing::TestWithParam<DrawCase> {};

TEST_P(Overlay, DrawsWhatTheFlagsSelect) {
    RPPG engine;
    engine.drawFlags = GetParam().flags;
    engine.faceValid = true;
    engine.faceMesh = {{60, 100}, {160, 100}, {160, 140}};
    engine.box = cv::Rect(40, 60, 140, 100);
    engine.meanBpm = 72.456;
    engine.fps = 29.97;
    cv::Mat frame = cv::Mat::zeros(260, 320, CV_8UC3);
    engine.draw(frame);

    cv::Mat expected = cv::Mat::zeros(frame.size(), CV_8UC3);
    if (GetParam().mesh) {
        cv::polylines(expected, engine.faceMesh, false, cv::WHITE);
        for (const cv::Point& p : engine.faceMesh) cv::circle(expected, p, 4, cv::WHITE, cv::FILLED);
    }
    if (GetParam().text) {
        // Three significant digits; the text sits above and below the box.
        cv::putText(expected, "72.5 bpm", {40, 50}, cv::FONT_HERSHEY_PLAIN, 2.0, cv::RED, 2);
        cv::putText(expected, "30 fps", {40, 200}, cv::FONT_HERSHEY_PLAIN, 2.0, cv::GREEN, 2);
    }
    EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Flags, Overlay,
                         ::testing::Values(DrawCase{0, false, false}, DrawCase{1, true, false},
                                           DrawCase{2, false, false}, DrawCase{3, true, false},
                                           DrawCase{4, false, true}, DrawCase{5, true, true}));

TEST(Overlay, EmptyMeshDrawsNothing) {
    RPPG engine;
    engine.drawFlags = 1;
    engine.faceValid = true;
    cv::Mat frame = cv::Mat::zeros(100, 100, CV_8UC3);
    engine.draw(frame);
    EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0);
}

// --- handle interface -------------------------------------------------------

using Handle = WithSmallModels;

TEST_F(Handle, NewEngineHasNothingRecorded) {
    const EngineHandle engine = createEngine(modelDir());
    const SignalInfo info = get_signal_info(engine.get());
    EXPECT_EQ(info.durationMs, -1);
    EXPECT_EQ(info.sampleCount, 0);
    EXPECT_EQ(info.lastFiltered, -1.0);
    EXPECT_EQ(get_mean_bpm(engine.get()), 0.0);
    EXPECT_EQ(get_mean_fps(engine.get()), -1.0);
    EXPECT_TRUE(get_green_raw_data(engine.get())->empty());
    EXPECT_EQ(engineOf(engine).rPPGAlg, rPPGAlgorithm::g);
    EXPECT_EQ(engineOf(engine).faceDetAlg, faceDetAlgorithm::dnn);
    EXPECT_EQ(engineOf(engine).rescanInterval, 2000);
    EXPECT_EQ(engineOf(engine).minSignalSize, 10);
    EXPECT_EQ(engineOf(engine).maxSignalSize, 10);
    EXPECT_EQ(engineOf(engine).estimationFrequency, 1.0);
    EXPECT_EQ(engineOf(engine).drawFlags, 3);
    EXPECT_EQ(engineOf(engine).minFps, 10);
    delete_rppg(nullptr);  // a null handle is ignored
}

TEST_F(Handle, MissingModelFileRaisesAfterTheLoaderLine) {
    // A directory of its own: other test processes may be reading the shared one.
    const fixtures::ModelDir models;
    const std::string& dir = models.path();
    std::filesystem::rename(dir + "/lbfmodel.yaml", dir + "/lbfmodel.yaml.away");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(create_rppg(dir.c_str(), 3, 10), cv::Exception);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("loading data from : " + dir + "/lbfmodel.yaml"), std::string::npos) << printed;

    // Landmark model present, Caffe weights missing.
    std::filesystem::rename(dir + "/lbfmodel.yaml.away", dir + "/lbfmodel.yaml");
    std::filesystem::remove(dir + "/dnn_model");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(create_rppg(dir.c_str(), 3, 10), cv::Exception);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(Handle, FrameWithoutFaceReportsNoFaceAndRecordsNothing) {
    const EngineHandle engine = createEngine(modelDir());
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 100, 110));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(process_frame(engine.get(), frame.data, 1280, 720), 3);
    EXPECT_EQ(get_signal_info(engine.get()).sampleCount, 0);
    EXPECT_EQ(get_mean_fps(engine.get()), -1.0);
    EXPECT_EQ(engineOf(engine).minFaceSize, cv::Size(288, 288));
}

TEST_F(Handle, FirstFaceFrameStartsTheWindowAndDrawsTheMesh) {
    const EngineHandle engine = createEngine(modelDir());
    const fixtures::FaceScene scene = fixtures::makeFaceScene("face03");
    cv::Mat frame = scene.frame.clone();
    ASSERT_EQ(process_frame(engine.get(), frame.data, frame.cols, frame.rows), 2);

    const RPPG& rppg = engineOf(engine);
    EXPECT_TRUE(rppg.faceValid);
    ASSERT_EQ(rppg.s.rows, 1);
    EXPECT_EQ(static_cast<const cv::Mat&>(rppg.t).type(), CV_32S);  // Mat_::type() is the static one
    EXPECT_EQ(rppg.low, 0);
    EXPECT_EQ(rppg.high, 1);
    EXPECT_TRUE(rppg.s_f.empty());
    EXPECT_EQ(rppg.lastGray.size(), frame.size());
    ASSERT_EQ(rppg.faceMesh.size(), 39u);
    EXPECT_EQ(frame.at<cv::Vec3b>(rppg.faceMesh[0]), cv::Vec3b(255, 255, 255));
    // The sample is the mean colour of the frame (before drawing) under the mask.
    const cv::Scalar mean = cv::mean(scene.frame, rppg.mask);
    EXPECT_DOUBLE_EQ(rppg.s(0, 1), mean[1]);
}

// --- frame pipeline ---------------------------------------------------------

using Pipeline = WithSmallModels;

TEST_F(Pipeline, WindowFillsThenEveryFrameIsMeasuredAndRecorded) {
    // A 1 s window so that the road to status 0 is short; re-detection every 400 ms.
    const auto engine = loadEngine(modelDir(), rPPGAlgorithm::g, 1, 400, 0);
    fixtures::PulseVideo video(fixtures::makeFaceScene("face03"), {});
    const RawSampleSeries* const raw = &engine->getGreenRawData();
    std::size_t measured = 0;
    const std::vector<int> statuses =
        runScheduled(video, evenFrames(2.5, 40.0), [&](cv::Mat& frame, std::int64_t ms) {
            // Trimmed to one window's worth of samples at the frame rate known
            // before this frame (fps x 1 s), plus the new one.
            const double fpsBefore = engine->fps;
            const int status = engine->processFrame(frame, frame.cols, frame.rows, ms);
            if (status == 0) ++measured;
            EXPECT_LE(engine->s.rows, std::floor(fpsBefore * 1) + 1);
            EXPECT_EQ(&engine->getGreenRawData(), raw);
            EXPECT_EQ(raw->size(), measured);
            return status;
        });

    // The face is followed throughout: the window fills (2) for the first
    // second (40 frames 25 ms apart) and every frame from then on is measured (0).
    ASSERT_EQ(statuses.size(), 100u);
    const std::vector<int> filling(statuses.begin(), statuses.begin() + 40);
    EXPECT_EQ(filling, std::vector<int>(40, 2));
    EXPECT_EQ(std::vector<int>(statuses.begin() + 40, statuses.end()), std::vector<int>(60, 0));
    EXPECT_EQ(measured, 60u);

    long long sum = 0;
    for (const auto& sample : *raw) {
        sum += sample.first;
        EXPECT_GT(sample.second, 0.0);
    }
    const SignalInfo info = engine->getSignalInfo();
    EXPECT_EQ(info.durationMs, sum);
    EXPECT_EQ(info.sampleCount, static_cast<int>(raw->size()));
    EXPECT_EQ(info.lastFiltered, engine->s_f(engine->s_f.rows - 1));

    // Each periodic re-detection flags exactly the sample of its own frame.
    int flagged = 0;
    for (int i = 0; i < engine->re.rows; ++i) {
        flagged += engine->re(i);
        if (i > 0) {
            EXPECT_FALSE(engine->re(i) && engine->re(i - 1)) << "row " << i;
        }
    }
    EXPECT_GE(flagged, 1);
    EXPECT_FALSE(engine->rescanFlag);

    engine->exit();
    EXPECT_EQ(engine->getSignalInfo().sampleCount, 0);
    EXPECT_EQ(engine->getSignalInfo().durationMs, -1);
}

// A gap between frames longer than the window can bridge (a stalled camera)
// restarts the window: status 2 until it is full again, while the face and
// the recording stay. A gap it can bridge keeps the window.
TEST_F(Pipeline, AGapTooLongToBridgeRestartsTheWindowAndKeepsTheRecording) {
    for (const double secondsBefore : {2.0, 0.5})  // the window full, or still filling
    for (const std::int64_t gap : {RPPG::kMaxBridgedGapMs, RPPG::kMaxBridgedGapMs + 1, std::int64_t{30000}}) {
        SCOPED_TRACE("gap of " + std::to_string(gap) + " ms after " + std::to_string(secondsBefore) + " s");
        const bool restarts = gap > RPPG::kMaxBridgedGapMs;
        // A 1 s window, frames 25 ms apart: full after 40 frames.
        const auto engine = loadEngine(modelDir(), rPPGAlgorithm::g, 1, 400, 0);
        fixtures::PulseVideo video(fixtures::makeFaceScene("face03"), {});
        Schedule schedule = evenFrames(secondsBefore, 40.0);
        const std::int64_t resume = schedule.back() + gap;
        for (std::int64_t ms = resume; ms < resume + 1500; ms += 25) schedule.push_back(ms);

        std::size_t recordedBeforeGap = 0;
        std::vector<int> afterGap;
        runScheduled(video, schedule, [&](cv::Mat& frame, std::int64_t ms) {
            const int status = engine->processFrame(frame, frame.cols, frame.rows, ms);
            if (ms - kClockOrigin < resume) {
                recordedBeforeGap = engine->getGreenRawData().size();
            } else {
                if (afterGap.empty()) {
                    if (restarts) {
                        EXPECT_EQ(engine->s.rows, 1);
                    } else {
                        EXPECT_GT(engine->s.rows, 1);
                    }
                }
                afterGap.push_back(status);
            }
            return status;
        });
        EXPECT_EQ(recordedBeforeGap > 0, secondsBefore > 1.0);
        ASSERT_EQ(afterGap.size(), 60u);
        EXPECT_TRUE(engine->faceValid);
        if (restarts) {
            EXPECT_EQ(std::vector<int>(afterGap.begin(), afterGap.begin() + 40), std::vector<int>(40, 2));
            EXPECT_EQ(std::vector<int>(afterGap.begin() + 40, afterGap.end()), std::vector<int>(20, 0));
            EXPECT_EQ(engine->getGreenRawData().size(), recordedBeforeGap + 20);
        } else {
            EXPECT_EQ(afterGap, std::vector<int>(60, 0));
            EXPECT_EQ(engine->getGreenRawData().size(), recordedBeforeGap + 60);
        }
    }
}

// A window that starts again (here after a stall) begins with a late frame:
// the frame-rate estimate over its first few samples is far from the
// camera's rate. Status 1 and getMeanFps wait for a window that tells the
// rate; a camera that has really slowed down still reports 1 then.
TEST_F(Pipeline, AWindowStartedAgainJudgesTheFrameRateOnlyOnceItTellsIt) {
    struct Case {
        const char* what;
        std::int64_t firstIntervalMs;  // after the restart: the late second frame
        std::int64_t periodMs;         // then one frame per period
        std::vector<int> statuses;     // of the frames after the restart, in runs
        double maxFps;                 // the camera's rate, N / span over 21 samples
    };
    const auto run = [](int count, int status) { return std::vector<int>(count, status); };
    const auto join = [](std::vector<std::vector<int>> runs) {
        std::vector<int> all;
        for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
        return all;
    };
    const Case cases[] = {
        // The window spans its 1 s again with 26 samples; the camera keeps its 40 fps.
        {"camera keeps its rate", 400, 25, join({run(25, 2), run(35, 0)}), 42.0},
        // 8 fps: the window spans its second with 9 samples, and its rate is known.
        {"camera slowed down", 125, 125, join({run(8, 2), run(12, 1)}), 9.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto engine = loadEngine(modelDir(), rPPGAlgorithm::g, 1, 400, 10);
        fixtures::PulseVideo video(fixtures::makeFaceScene("face03"), {});
        Schedule schedule = evenFrames(2.0, 40.0);  // 40 samples recorded at 40 fps
        const std::int64_t resume = schedule.back() + 30000;
        const std::size_t total = schedule.size() + c.statuses.size();
        schedule.push_back(resume);
        for (std::int64_t ms = resume + c.firstIntervalMs; schedule.size() < total; ms += c.periodMs)
            schedule.push_back(ms);

        std::vector<int> afterRestart;
        std::vector<double> fpsAfterRestart;
        runScheduled(video, schedule, [&](cv::Mat& frame, std::int64_t ms) {
            const int status = engine->processFrame(frame, frame.cols, frame.rows, ms);
            if (ms - kClockOrigin >= resume) {
                afterRestart.push_back(status);
                fpsAfterRestart.push_back(engine->getMeanFps());
            }
            return status;
        });
        EXPECT_EQ(afterRestart, c.statuses);
        for (std::size_t i = 0; i < fpsAfterRestart.size(); ++i) {
            const double fps = fpsAfterRestart[i];
            if (i + 1 < static_cast<std::size_t>(RPPG::minFpsSamples) && afterRestart[i] == 2) {
                EXPECT_EQ(fps, -1.0) << "frame " << i;
            } else {
                EXPECT_GT(fps, 0.0) << "frame " << i;
                EXPECT_LE(fps, c.maxFps + 1e-9) << "frame " << i;
            }
        }
    }
}

TEST_F(Pipeline, FrameRateBelowTheFloorStopsRecordingAfterTwentySamples) {
    // Frames come at 100 fps here, far below the floor of 255.
    const auto engine = loadEngine(modelDir(), rPPGAlgorithm::g, 1, 2000, 255);
    fixtures::PulseVideo video(fixtures::makeFaceScene("face03"), {});
    std::vector<std::size_t> recordedBefore;
    const std::vector<int> statuses =
        runScheduled(video, evenFrames(3.0, 100.0), [&](cv::Mat& frame, std::int64_t ms) {
            recordedBefore.push_back(engine->getGreenRawData().size());
            return engine->processFrame(frame, frame.cols, frame.rows, ms);
        });
    // The window is full after 1 s (frame 100); 21 frames are then measured
    // and recorded, and every later one reports the low frame rate.
    EXPECT_EQ(engine->getGreenRawData().size(), 21u);
    ASSERT_EQ(statuses.size(), 300u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 2), 100);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 21);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i] == 1) {
            EXPECT_EQ(recordedBefore[i], 21u) << "frame " << i;
        } else if (statuses[i] == 0) {
            EXPECT_LE(recordedBefore[i], 20u) << "frame " << i;
        }
    }
    EXPECT_EQ(statuses.back(), 1);
}

// Frames on which no face is found, on an engine that may hold a recording
// from before a loss: the status order (frame size, frame-rate floor, the
// detection's code), the engine clock and the per-frame bookkeeping.
TEST_F(Pipeline, StatusOfAFrameWithoutAFace) {
    struct Case {
        const char* what;
        cv::Size frame;
        std::size_t recorded;  // raw samples kept from before a loss
        double fps;            // frame-rate estimate of the last frame with a face
        bool followed;         // a face is followed and due for re-detection, which loses it
        int faceStatus;        // code of the last detection with a candidate
        int expected;
        cv::Size minFaceSize;  // (1, 1): not recomputed, the frame size is unchanged
    };
    const Case cases[] = {
        // A loss empties the window, so its last estimate, below the floor or
        // not, no longer judges the frames after it.
        {"frame rate below the floor", {1280, 720}, 21, 9.5, false, 0, 3, {288, 288}},
        {"frame rate at the floor", {1280, 720}, 21, 10.0, false, 0, 3, {1, 1}},
        {"twenty samples are too few for the floor", {1280, 720}, 20, 9.5, false, 0, 3, {1, 1}},
        {"small frame", {640, 480}, 21, 9.5, false, 0, 4, {192, 192}},
        {"code of a refused face", {1280, 720}, 0, 0.0, false, 6, 6, {288, 288}},
        {"re-detection loses the face", {1280, 720}, 0, 0.0, true, 0, 3, {1, 1}},
    };
    const auto engine = loadEngine(modelDir(), rPPGAlgorithm::g, 10, 2000, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine->greenRawData.assign(c.recorded, {33, 120.0});
        engine->lastSampleTime = tickClockMs();  // recent enough for a loss to keep the recording
        engine->fps = c.fps;
        engine->faceValid = c.followed;
        engine->lastScanTime = 0;
        engine->faceStatus = c.faceStatus;
        engine->minFaceSize = cv::Size(1, 1);
        cv::Mat frame(c.frame, CV_8UC3, cv::Scalar(90, 100, 110));
        const std::int64_t previous = engine->time, before = tickClockMs();

        EXPECT_EQ(engine->processFrame(frame, frame.cols, frame.rows), c.expected);

        EXPECT_EQ(engine->lastTime, previous);
        EXPECT_GE(engine->time, before);
        EXPECT_LE(engine->time, tickClockMs());
        EXPECT_EQ(engine->minFaceSize, c.minFaceSize);
        EXPECT_FALSE(engine->faceValid);
        EXPECT_FALSE(engine->rescanFlag);
        EXPECT_EQ(engine->fps, c.fps);
        EXPECT_EQ(engine->greenRawData.size(), c.recorded);
        EXPECT_TRUE(engine->s.empty());
    }
}

// While no face is held, a full detection runs only once the search interval
// has passed since the last one that found no face; the frames in between
// report that search's status. A new engine and a face lost by tracking
// search at once.
TEST_F(Pipeline, SearchesForAFaceOncePerSearchInterval) {
    const std::int64_t interval = RPPG::searchIntervalMs;
    ASSERT_GT(interval, 100);  // the schedules below fit between two searches
    fixtures::SceneLayout small;
    small.faceWidth = 200;  // detected, but a box below 98000 px: refused with 5
    const cv::Mat nobody(720, 1280, CV_8UC3, cv::Scalar(90, 100, 110));
    const cv::Mat face = fixtures::makeFaceScene("face03").frame;
    const cv::Mat smallFace = fixtures::makeFaceScene("face03", small).frame;
    struct Frame {
        std::int64_t ms;
        const cv::Mat& scene;
    };
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        std::vector<int> statuses;
        std::vector<std::int64_t> searches;  // ms of the frames that ran a full detection
    };
    const std::int64_t i = interval;
    const Case cases[] = {
        {"nobody in view",
         {{0, nobody}, {100, nobody}, {i - 1, nobody}, {i, nobody}, {i + 100, nobody}, {2 * i + 20, nobody}},
         {3, 3, 3, 3, 3, 3},
         {0, i, 2 * i + 20}},
        {"a face that comes into view waits for the next search",
         {{0, nobody}, {33, face}, {i - 1, face}, {i, face}, {i + 33, face}},
         {3, 3, 3, 2, 2},
         {0, i}},
        {"a face lost by tracking is searched for on the next frame",
         {{0, face}, {33, nobody}, {66, face}, {99, face}},
         {2, 3, 2, 2},
         {0, 66}},
        {"a re-detection that finds nobody starts the wait",
         {{0, face}, {2000, nobody}, {2033, face}, {2000 + i, face}},
         {2, 3, 3, 2},
         {0, 2000, 2000 + i}},
        {"a refused face reports its code until the next search",
         {{0, smallFace}, {33, face}, {i - 1, face}, {i, face}},
         {5, 5, 5, 2},
         {0, i}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto engine = loadEngine(modelDir(), rPPGAlgorithm::g, 10, 2000, 10);
        std::vector<int> statuses;
        std::vector<std::int64_t> searches;
        for (const Frame& f : c.frames) {
            cv::Mat frame = f.scene.clone();
            statuses.push_back(engine->processFrame(frame, frame.cols, frame.rows, kClockOrigin + f.ms));
            if (engine->lastScanTime == engine->time) searches.push_back(f.ms);
        }
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(searches, c.searches);
    }
}

TEST_F(Pipeline, MethodOutsideTheEnumerationNeverReportsAHeartRate) {
    const auto engine = loadEngine(modelDir(), static_cast<rPPGAlgorithm>(7), 1, 2000, 0);
    fixtures::PulseVideo video(fixtures::makeFaceScene("face03"), {});
    const std::vector<int> statuses =
        runScheduled(video, evenFrames(1.8, 40.0), [&](cv::Mat& frame, std::int64_t ms) {
            return engine->processFrame(frame, frame.cols, frame.rows, ms);
        });
    EXPECT_EQ(statuses, std::vector<int>(72, 2));
    EXPECT_GT(engine->s.rows, 1);
    EXPECT_TRUE(engine->s_f.empty());
    EXPECT_EQ(engine->getMeanBpm(), 0.0);
}

TEST_F(Pipeline, SmallFramesReportFrameTooSmallWhileTheFaceIsTracked) {
    // A face large enough to be accepted in a 640 x 480 frame, through a
    // periodic re-detection (2000 ms). Moved down so that the detector's box
    // lies inside the frame: a box cut at the top row shortens the forehead
    // region, and about one re-detection in six then refuses the face (code 10).
    fixtures::SceneLayout layout;
    layout.canvas = cv::Size(640, 480);
    layout.faceWidth = 300;
    layout.offset = cv::Point2d(0, 40);
    fixtures::PulseVideo video(fixtures::makeFaceScene("face03", layout), {});
    const EngineHandle engine = createEngine(modelDir());
    bool alwaysTracked = true;
    const std::vector<int> statuses =
        runScheduled(video, evenFrames(2.6, 30.0), [&](cv::Mat& frame, std::int64_t ms) {
            const int status = engineOf(engine).processFrame(frame, frame.cols, frame.rows, ms);
            alwaysTracked = alwaysTracked && engineOf(engine).faceValid;
            return status;
        });
    EXPECT_EQ(statuses, std::vector<int>(78, 4));
    EXPECT_TRUE(alwaysTracked);
    EXPECT_EQ(engineOf(engine).s.rows, 78);
    // One re-detection falls into 2.6 s (at 2000 ms), and it flags its own sample only.
    EXPECT_EQ(cv::countNonZero(engineOf(engine).re), 1);
    EXPECT_EQ(engineOf(engine).re(60), 1);
    EXPECT_TRUE(get_green_raw_data(engine.get())->empty());
    EXPECT_EQ(get_signal_info(engine.get()).durationMs, -1);
}

// --- the pulse videos the accuracy tests and the service's tests rely on ------

TEST(PulseVideoFixture, WrittenVideoKeepsThePulseInTheSkinColour) {
    fixtures::SceneLayout layout;
    layout.canvas = cv::Size(640, 480);
    fixtures::PulseSettings settings;
    settings.bpm = 90;
    fixtures::PulseVideo video(fixtures::makeFaceScene("face03", layout), settings);
    const std::string path = scratchPath("facescan-pulse-fixture") + ".avi";
    fixtures::writePulseVideo(video, 2.0, 30.0, path);

    cv::VideoCapture capture(path);
    ASSERT_TRUE(capture.isOpened());
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), 640);
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_HEIGHT), 480);
    EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), 30);

    // Mean green over the inner skin, against the pulse at each frame's time:
    // after JPEG coding the skin still follows the pulse closely, at about
    // one grey level.
    const cv::Mat1b skin = fixtures::skinMask(video.scene().landmarks, video.size()) > 0.99;
    std::vector<double> green, pulse;
    cv::Mat frame;
    for (int i = 0; capture.read(frame); ++i) {
        green.push_back(cv::mean(frame, skin)[1]);
        pulse.push_back(video.pulse(i / 30.0));
    }
    capture.release();
    std::filesystem::remove(path);
    ASSERT_EQ(green.size(), 60u);
    cv::Mat samples;
    cv::hconcat(cv::Mat(green), cv::Mat(pulse), samples);
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(samples, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE);
    const double r = covariance.at<double>(0, 1) /
                     std::sqrt(covariance.at<double>(0, 0) * covariance.at<double>(1, 1));
    EXPECT_GT(r, 0.95);
    const double slope = covariance.at<double>(0, 1) / covariance.at<double>(1, 1);
    EXPECT_NEAR(slope, 1.0, 0.3);  // grey levels of green per unit of the pulse
}

TEST(PulseVideoFixture, ErrorsNameTheFile) {
    const std::string dir = scratchPath("facescan-fixture-errors");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(fixtures::facePhotoPath("face03"), dir + "/nomarkup.png",
                               std::filesystem::copy_options::overwrite_existing);
    fixtures::SceneLayout tiny;
    tiny.canvas = cv::Size(64, 48);
    tiny.faceWidth = 20;
    fixtures::PulseVideo video(fixtures::makeFaceScene("face03", tiny), {});
    const struct {
        std::string file;
        std::function<void()> action;
    } cases[] = {
        {dir + "/absent.png", [&] { fixtures::loadFacePhoto(dir + "/absent.png"); }},
        {dir + "/nomarkup.pts", [&] { fixtures::loadFacePhoto(dir + "/nomarkup.png"); }},
        {dir + "/no/such/dir.avi", [&] { fixtures::writePulseVideo(video, 1, 30, dir + "/no/such/dir.avi"); }},
    };
    for (const auto& c : cases) {
        try {
            c.action();
            ADD_FAILURE() << "no error for " << c.file;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

// --- accuracy ------------------------------------------------------------------

struct AccuracyResult {
    double meanBpm = 0.0;
    double fps = 0.0;
    std::size_t frames = 0, measured = 0;
    bool pointerStable = true;
    bool countMatchesMeasured = true;
};

// One scan of a pulse video through an engine of the service's configuration
// (full landmark model); frames go in through feed(engine handle, frame).
template <typename Feed>
AccuracyResult measureScan(const std::string& modelDir, const std::string& face, double bpm, Feed feed) {
    fixtures::PulseSettings settings;
    settings.bpm = bpm;
    fixtures::PulseVideo video(fixtures::makeFaceScene(face), settings);
    const EngineHandle engine = createEngine(modelDir);
    const auto* const raw = get_green_raw_data(engine.get());
    AccuracyResult result;
    const std::vector<int> statuses = feed(video, [&](const EngineHandle& handle, int status) {
        if (status == 0) ++result.measured;
        result.pointerStable = result.pointerStable && get_green_raw_data(handle.get()) == raw;
        result.countMatchesMeasured = result.countMatchesMeasured && raw->size() == result.measured;
        return status;
    }, engine);
    result.frames = statuses.size();
    result.meanBpm = get_mean_bpm(engine.get());
    result.fps = get_mean_fps(engine.get());
    return result;
}

// A scan whose frames arrive at the schedule's times, fed as fast as the
// machine allows (the engine's own process_frame reads the tick counter, so
// the frames go to the same engine with their times).
AccuracyResult measureScheduledScan(const std::string& modelDir, const std::string& face, double bpm,
                                    const Schedule& schedule) {
    return measureScan(modelDir, face, bpm, [&](fixtures::PulseVideo& video, auto observe,
                                                  const EngineHandle& engine) {
        return runScheduled(video, schedule, [&](cv::Mat& frame, std::int64_t ms) {
            return observe(engine, engineOf(engine).processFrame(frame, frame.cols, frame.rows, ms));
        });
    });
}

struct DeliveryCase {
    const char* name;
    Delivery delivery;
    double worstError;    // bpm, every pulse
    double meanAbsError;  // bpm, over the pulses
    std::vector<double> pulses{66, 84, 110, 120};  // bpm
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class ScheduledAccuracy : public ::testing::TestWithParam<DeliveryCase> {
protected:
    static void SetUpTestSuite() { models_ = std::make_unique<fixtures::ModelDir>(fixtures::LandmarkModel::full); }
    static void TearDownTestSuite() { models_.reset(); }
    static std::unique_ptr<fixtures::ModelDir> models_;
};
std::unique_ptr<fixtures::ModelDir> ScheduledAccuracy::models_;

// 20 s scans (the 10 s window, then 10 s of estimates) of face03 at several
// pulse rates; the mean heart rate at the end against the pulse.
TEST_P(ScheduledAccuracy, MeanHeartRateFollowsThePulse) {
    const DeliveryCase& c = GetParam();
    const std::vector<double>& pulses = c.pulses;
    // The pulses run side by side, each on its own engine and thread.
    std::vector<std::future<AccuracyResult>> running;
    for (std::size_t i = 0; i < std::size(pulses); ++i) {
        const Schedule schedule = framesDelivered(20.0, c.delivery, 100 + i);
        running.push_back(std::async(std::launch::async, measureScheduledScan, models_->path(), "face03",
                                     pulses[i], schedule));
    }
    double sumAbsError = 0.0;
    for (std::size_t i = 0; i < std::size(pulses); ++i) {
        const AccuracyResult r = running[i].get();
        const double error = r.meanBpm - pulses[i];
        SCOPED_TRACE(std::to_string(pulses[i]) + " bpm");
        std::cout << "[ accuracy ] " << c.name << ", " << pulses[i] << " bpm: measured " << r.meanBpm
                  << " bpm (error " << error << "), " << r.fps << " fps, " << r.measured << " of "
                  << r.frames << " frames measured\n";
        EXPECT_LE(std::abs(error), c.worstError);
        EXPECT_GT(r.measured, 0u);
        EXPECT_TRUE(r.pointerStable);
        EXPECT_TRUE(r.countMatchesMeasured);
        sumAbsError += std::abs(error);
    }
    const double meanAbsError = sumAbsError / std::size(pulses);
    std::cout << "[ accuracy ] " << c.name << ": mean absolute error " << meanAbsError << " bpm\n";
    EXPECT_LE(meanAbsError, c.meanAbsError);
}

// s; a stall at 30 fps whose gap between frames is at most RPPG::kMaxBridgedGapMs.
constexpr double kLongestBridgedStallS = (RPPG::kMaxBridgedGapMs - 2 * 1000.0 / 30.0 - 1.0) / 1000.0;

// Regular frames within 4 bpm; irregular ones within one 6 bpm bin on
// average and 1.5 bins at worst. At about 7 frames a second the chain's three
// averaging passes (width 2 below 12 fps) leave a sixth of a 120 bpm pulse,
// too little against what a gap of a second does to the window: that pulse
// is left out there.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, ScheduledAccuracy,
    ::testing::Values(
        DeliveryCase{"even_30fps", {30.0}, 4.0, 4.0},
        DeliveryCase{"even_15fps", {15.0}, 4.0, 4.0},
        DeliveryCase{"16_of_30_per_second", {30.0, 16.0 / 30.0, 1.0 / 3.0}, 9.0, 6.0},
        DeliveryCase{"30fps_with_stalls", {30.0, 1.0, 0.0, 0.3, 1.0, 3.0}, 9.0, 6.0},
        DeliveryCase{"7fps_with_gaps", {30.0, 0.3, 1.1, 0.6, 1.0, 5.0}, 9.0, 6.0, {66, 84, 110}},
        // The longest stalls the window bridges, every 4 s: the gap around a
        // stall is shorter than the stall and two frame periods and 1 ms of
        // rounding, so these gaps come just under RPPG::kMaxBridgedGapMs.
        DeliveryCase{"30fps_with_longest_bridged_stalls",
                     {30.0, 1.0, 0.0, kLongestBridgedStallS, kLongestBridgedStallS, 4.0}, 4.0, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames exactly 40 ms apart: the even grid is the window itself, so the
// filtered signal is what the chain makes of the samples as they are. Before
// the grid, every measured frame of this scan peaked at bin 12, converted at
// N samples over the span (72.0 bpm with 251 rows, 71.71 with 252); the same
// bin now converts at the grid's N - 1 intervals over it (25 fps).
TEST_F(ScheduledAccuracy, EvenFramesKeepTheirSamplesAndTheirPeakBin) {
    fixtures::PulseSettings settings;
    settings.bpm = 72.0;
    fixtures::PulseVideo video(fixtures::makeFaceScene("face03"), settings);
    const EngineHandle engine = createEngine(models_->path());
    RPPG& rppg = engineOf(engine);
    int estimates = 0;
    runScheduled(video, evenFrames(12.0, 25.0), [&](cv::Mat& frame, std::int64_t ms) {
        const int status = rppg.processFrame(frame, frame.cols, frame.rows, ms);
        EXPECT_EQ(cv::norm(rppg.s_even, rppg.s, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(rppg.re_even, rppg.re, cv::NORM_INF), 0.0);
        if (!rppg.s_f.empty()) {
            ++estimates;
            EXPECT_TRUE(rppg.s.rows == 251 || rppg.s.rows == 252) << rppg.s.rows;
            EXPECT_DOUBLE_EQ(rppg.evenFps, 25.0);
            EXPECT_DOUBLE_EQ(rppg.bpm, 12 * 25.0 / rppg.s.rows * 60.0);
        }
        return status;
    });
    EXPECT_EQ(estimates, 50);
}

// The one check of the real clock: a scan through the handle alone, frames
// paced by the wall clock at 30 fps. The machine may be busy, so frames may
// come late or be dropped; one 6 bpm bin of tolerance.
TEST(PacedAccuracy, RealTimeScanThroughTheHandleWithinOneBin) {
    const fixtures::ModelDir models(fixtures::LandmarkModel::full);
    const double pulse = 80.0;
    const AccuracyResult r = measureScan(models.path(), "face03", pulse, [](fixtures::PulseVideo& video,
                                                                             auto observe,
                                                                             const EngineHandle& engine) {
        return runPaced(video, 15.0, 30.0, [&](cv::Mat& frame) {
            return observe(engine, process_frame(engine.get(), frame.data, frame.cols, frame.rows));
        });
    });
    std::cout << "[ accuracy ] real time, " << pulse << " bpm: measured " << r.meanBpm << " bpm, " << r.fps
              << " fps, " << r.measured << " of " << r.frames << " frames measured\n";
    EXPECT_NEAR(r.meanBpm, pulse, 6.0);
    EXPECT_GT(r.measured, 0u);
    EXPECT_TRUE(r.pointerStable);
    EXPECT_TRUE(r.countMatchesMeasured);
}

}  // namespace
