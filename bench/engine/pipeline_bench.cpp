// Cost of process_frame on 1280 x 720 frames in a scan's steady state, fed as
// the service feeds them: mirrored and dimmed outside the guide oval (the oval
// cuts into the face, and with it the corners the tracker keeps). Each face is
// followed with the 10 s window full (about 300 samples at 30 fps), the
// service's configuration (full landmark model, Caffe detector, re-detection
// every 2000 ms). Frames are paced at 30 fps by the wall clock, as a camera
// does, because the engine's window and re-detection follow its clock.
//
// Every figure is a ratio within one run, so it holds on a busy machine:
// - BM_TrackedFrame/<face>: the median tracked frame beside the sum of its
//   steps' floors, timed on the same frame right after it (ratio_to_floor),
//   and the page faults of a tracked frame (mean).
// - BM_<step>/<face>: a step done the plain way (whole frame, rebuilt
//   pyramids, row by row) beside its floor, the least input the step needs
//   (only the region it concerns, the previous pyramid, one block move),
//   interleaved (plain_us, floor_us, ratio). The tracked frame reads the
//   equalised gray image and its pyramids only over the flow's reach (the
//   points and the flow window around them at every level) and the corner
//   search's rectangle; the equalisation's histogram needs every pixel.
// - BM_OpenCVThreads/face03: the scan on one OpenCV thread, on four (the
//   service's setting) and on OpenCV's default pool, in turns: frame times and
//   processor time per frame, four threads against one and against the pool.
// - BM_SearchCpu: the CPU of the whole process (every OpenCV worker, as in
//   the service) per frame at 30 fps while no face is in view, against a
//   followed face; with the search interval and with a search on every frame.
// - BM_FaceArrival: camera time from a face's arrival to its first status 2
//   (the wait for the next search) and the search frame's own duration.
#include "engine/RPPG.hpp"
#include "engine/handle.hpp"
#include "engine/opencv.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "tests/fixtures/face_scene.hpp"
#include "tests/fixtures/model_dir.hpp"
#include "service/oval.hpp"
#include "tests/fixtures/pulse_video.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kCameraFps = 30.0;
constexpr int kWindowRows = 300;  // 10 s at 30 fps
constexpr int kRenderedFrames = 60;
const char* const kFaces[] = {"face03", "face06"};

// The engine's tracking settings.
const cv::Size kFlowWindow(21, 21);
constexpr int kFlowMaxLevel = 3;
const cv::TermCriteria kFlowCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
constexpr int kCornerBorder = 2;  // Sobel (1 px) plus the 3 x 3 block (1 px)
// pixels around the points that the flow reads: at the coarsest level (8 x)
// half the window, the bilinear neighbours and the pyramid's border band
// (10 + 2 + 3), and a frame's motion of the face (24).
constexpr int kFlowReach = ((21 / 2 + 2 + 3) << kFlowMaxLevel) + 24;

const fixtures::ModelDir& models() {
    static const fixtures::ModelDir dir(fixtures::LandmarkModel::full);
    return dir;
}

// OpenCV on one thread: the one-core budget of a tracked frame.
class OneOpenCVThread {
public:
    OneOpenCVThread() { cv::setNumThreads(1); }
    ~OneOpenCVThread() { cv::setNumThreads(-1); }
    OneOpenCVThread(const OneOpenCVThread&) = delete;
    OneOpenCVThread& operator=(const OneOpenCVThread&) = delete;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

template <typename F>
double microseconds(F&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Minor page faults of the calling thread so far: each is a page of a buffer
// that the allocator took from the system (again).
long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

std::int64_t engineClockMs() {
    return static_cast<std::int64_t>(static_cast<double>(cv::getTickCount()) * 1000.0 /
                                     cv::getTickFrequency());
}

// --- the steps, plain and at their floor -----------------------------------------

cv::Point boxPoint(const cv::Rect& box, double fx, double fy) {
    return {static_cast<int>(box.x + fx * box.width), static_cast<int>(box.y + fy * box.height)};
}

std::vector<cv::Point> cornerTrapezoid(const cv::Rect& box) {
    return {boxPoint(box, 0.22, 0.21), boxPoint(box, 0.78, 0.21), boxPoint(box, 0.70, 0.65),
            boxPoint(box, 0.30, 0.65)};
}

void fill(cv::Mat& image, const std::vector<cv::Point>& polygon, cv::Point offset = {}) {
    if (polygon.empty()) return;
    const cv::Point* points = polygon.data();
    const int count = static_cast<int>(polygon.size());
    cv::fillPoly(image, &points, &count, 1, cv::Scalar(255), cv::LINE_8, 0, offset);
}

void findCorners(const cv::Mat& gray, const cv::Mat& mask, std::vector<cv::Point2f>& corners) {
    cv::goodFeaturesToTrack(gray, corners, 10, 0.01, 25.0, mask, 3, false, 0.04);
}

void cornersWholeFrame(const cv::Mat& gray, const cv::Rect& box, std::vector<cv::Point2f>& corners) {
    cv::Mat mask = cv::Mat::zeros(gray.size(), CV_8U);
    fill(mask, cornerTrapezoid(box));
    findCorners(gray, mask, corners);
}

// The pixels the corner search reads: the trapezoid's rectangle and the
// border its corner measure needs.
cv::Rect cornerRegion(const cv::Rect& box, cv::Size size) {
    const cv::Rect frame(cv::Point(), size);
    const cv::Rect area = cv::boundingRect(cornerTrapezoid(box)) & frame;
    return cv::Rect(area.x - kCornerBorder, area.y - kCornerBorder, area.width + 2 * kCornerBorder,
                    area.height + 2 * kCornerBorder) &
           frame;
}

void cornersInRect(const cv::Mat& gray, const cv::Rect& box, std::vector<cv::Point2f>& corners) {
    const std::vector<cv::Point> trapezoid = cornerTrapezoid(box);
    const cv::Rect region = cornerRegion(box, gray.size());
    cv::Mat mask = cv::Mat::zeros(region.size(), CV_8U);
    fill(mask, trapezoid, -region.tl());
    findCorners(gray(region), mask, corners);
    for (cv::Point2f& p : corners) p += cv::Point2f(region.tl());
}

void flowBothWays(cv::InputArray previous, cv::InputArray current, const std::vector<cv::Point2f>& corners) {
    std::vector<cv::Point2f> forward, backward;
    std::vector<uchar> forwardStatus, backwardStatus;
    cv::Mat error;
    cv::calcOpticalFlowPyrLK(previous, current, corners, forward, forwardStatus, error, kFlowWindow,
                             kFlowMaxLevel, kFlowCriteria, 0, 1e-4);
    cv::calcOpticalFlowPyrLK(current, previous, forward, backward, backwardStatus, error, kFlowWindow,
                             kFlowMaxLevel, kFlowCriteria, 0, 1e-4);
}

void buildPyramid(const cv::Mat& gray, std::vector<cv::Mat>& pyramid) {
    cv::buildOpticalFlowPyramid(gray, pyramid, kFlowWindow, kFlowMaxLevel, true);
}

// The least part of the frame whose pyramid gives the points their flow: the
// points' bounds grown by kFlowReach, starting on the coarsest level's grid.
cv::Rect flowReach(const std::vector<cv::Point2f>& points, cv::Size frame) {
    const cv::Rect bounds = cv::boundingRect(points);
    const int grid = 1 << kFlowMaxLevel;
    const int x = std::max(bounds.x - kFlowReach, 0) / grid * grid;
    const int y = std::max(bounds.y - kFlowReach, 0) / grid * grid;
    return cv::Rect(cv::Point(x, y), bounds.br() + cv::Point(kFlowReach, kFlowReach)) &
           cv::Rect(cv::Point(), frame);
}

// The pyramid of the part only (its base level copied, as a kept pyramid must be).
void buildPartPyramid(const cv::Mat& gray, const cv::Rect& part, std::vector<cv::Mat>& pyramid) {
    cv::buildOpticalFlowPyramid(gray(part), pyramid, kFlowWindow, kFlowMaxLevel, true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, false);
}

// The flow of the points between two pyramids of the same part.
void flowInPart(const std::vector<cv::Mat>& previous, const std::vector<cv::Mat>& current,
                const cv::Rect& part, std::vector<cv::Point2f> points) {
    for (cv::Point2f& p : points) p -= cv::Point2f(part.tl());
    flowBothWays(previous, current, points);
}

// Gray conversion and histogram of the whole frame (equalisation needs every
// pixel's level), the equalisation's table applied over `area` only: there the
// result is equalizeHist's.
void equaliseOver(const cv::Mat& frame, cv::Mat& gray, const cv::Rect& area) {
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    int histogram[256] = {};
    for (int y = 0; y < gray.rows; ++y) {
        const uchar* row = gray.ptr(y);
        for (int x = 0; x < gray.cols; ++x) ++histogram[row[x]];
    }
    // equalizeHist's table: the cumulative count past the lowest level, scaled to 0..255.
    cv::Mat_<uchar> table(1, 256, uchar(0));
    int lowest = 0;
    while (histogram[lowest] == 0) ++lowest;
    const int total = gray.rows * gray.cols;
    if (histogram[lowest] == total) {
        gray(area).setTo(lowest);
        return;
    }
    const float scale = 255.f / static_cast<float>(total - histogram[lowest]);
    int sum = 0;
    for (int level = lowest + 1; level < 256; ++level) {
        sum += histogram[level];
        table(level) = cv::saturate_cast<uchar>(static_cast<float>(sum) * scale);
    }
    cv::Mat view = gray(area);
    cv::LUT(view, table, view);
}

cv::Rect maskBounds(const RPPG& rppg) {
    cv::Rect bounds;
    for (const std::vector<cv::Point>& polygon : rppg.roi)
        if (!polygon.empty()) bounds |= cv::boundingRect(polygon);
    return bounds & cv::Rect(cv::Point(), rppg.mask.size());
}

void maskWholeFrame(const RPPG& rppg, cv::Mat& mask) {
    mask = cv::Mat::zeros(rppg.gray.size(), CV_8U);
    for (const std::vector<cv::Point>& polygon : rppg.roi) fill(mask, polygon);
}

// The previous bounds are cleared, the polygons filled into the kept buffer.
void maskInRect(const RPPG& rppg, cv::Mat& mask, cv::Rect& bounds) {
    mask(bounds).setTo(0);
    for (const std::vector<cv::Point>& polygon : rppg.roi) fill(mask, polygon);
    bounds = maskBounds(rppg);
}

void shiftRowByRow(cv::Mat& m) {
    for (int i = 1; i < m.rows; ++i) m.row(i).copyTo(m.row(i - 1));
    m.pop_back();
}

void shiftOneBlock(cv::Mat& m) {
    std::memmove(m.data, m.ptr(1), static_cast<std::size_t>(m.rows - 1) * m.step[0]);
    m.pop_back();
}

// --- a followed face, fed as the service feeds it --------------------------------

// The camera frame as the engine gets it from the service: mirrored, then
// dimmed outside the guide oval.
void serviceRoad(cv::Mat& frame) {
    cv::flip(frame, frame, 1);
    drawOval(frame);
}

// An engine of the service's configuration that follows a face and holds a
// full window whose sample times end now, as after 10 s of a 30 fps camera.
struct SteadyScan {
    std::unique_ptr<void, void (*)(void*)> handle{nullptr, delete_rppg};
    std::vector<cv::Mat> frames;  // successive service frames at 30 fps

    explicit SteadyScan(const std::string& face) {
        fixtures::PulseVideo video(fixtures::makeFaceScene(face), {});
        frames.resize(kRenderedFrames);
        for (int i = 0; i < kRenderedFrames; ++i) {
            video.frameAt(i / kCameraFps, frames[i]);
            serviceRoad(frames[i]);
        }

        handle.reset(create_rppg(models().path().c_str(), 3, 10));
        cv::Mat first = frames[0].clone();
        process_frame(handle.get(), first.data, first.cols, first.rows);
        RPPG& rppg = engine();
        if (!rppg.faceValid) return;

        // The first sample plus a pulse, at 30 fps up to one frame before now.
        const cv::Mat_<double> sample = rppg.s.row(0).clone();
        rppg.s.release();
        rppg.t.release();
        rppg.re.release();
        const std::int64_t now = engineClockMs();
        for (int i = 0; i < kWindowRows; ++i) {
            const double pulse = std::sin(2 * CV_PI * 1.2 * i / kCameraFps);
            rppg.s.push_back(cv::Mat(sample + cv::Scalar(0.5 * pulse, pulse, 0.3 * pulse)));
            const double ageMs = (kWindowRows - i) * 1000.0 / kCameraFps;
            rppg.t.push_back(static_cast<std::int32_t>(now - static_cast<std::int64_t>(ageMs)));
            rppg.re.push_back(static_cast<unsigned char>(0));
        }
        rppg.time = now;
    }

    RPPG& engine() { return *static_cast<RPPG*>(handle.get()); }
    bool ready() { return handle && engine().faceValid; }
};

// The floors of one tracked frame's steps, timed on the state it left: gray
// and equalisation over what the frame reads, the corner search when the
// frame ran one, the flow from the previous frame's pyramid with this frame's
// pyramid over the flow's reach, the mask and the mean on their rectangle,
// the window moved in one block, extraction, estimate, overlay.
class TrackedFloor {
public:
    double microsecondsFor(RPPG& rppg, const cv::Mat& input, bool searchedCorners) {
        const cv::Rect part = flowReach(rppg.corners, input.size());
        const cv::Rect read = searchedCorners ? part | cornerRegion(rppg.box, input.size()) : part;
        double total = microseconds([&] { equaliseOver(input, gray_, read); });
        if (searchedCorners) total += microseconds([&] { cornersInRect(gray_, rppg.box, corners_); });
        // The previous frame's pyramid of the same part, as if kept.
        if (previousGray_.empty()) rppg.lastGray.copyTo(previousGray_);
        buildPartPyramid(previousGray_, part, previous_);
        total += microseconds([&] {
            buildPartPyramid(gray_, part, current_);
            flowInPart(previous_, current_, part, rppg.corners);
        });
        cv::swap(previousGray_, gray_);
        if (mask_.size() != rppg.gray.size()) mask_ = cv::Mat::zeros(rppg.gray.size(), CV_8U);
        total += microseconds([&] { maskInRect(rppg, mask_, bounds_); });
        total += microseconds([&] { benchmark::DoNotOptimize(cv::mean(input(bounds_), mask_(bounds_))); });
        cv::Mat s = rppg.s.clone(), t = rppg.t.clone(), re = rppg.re.clone();
        total += microseconds([&] {
            shiftOneBlock(s);
            shiftOneBlock(t);
            shiftOneBlock(re);
        });
        cv::Mat drawn = input.clone();
        total += microseconds([&] {
            rppg.extractSignal_g();
            rppg.estimateHeartrate();
            rppg.draw(drawn);
        });
        return total;
    }

private:
    cv::Mat gray_, previousGray_, mask_;
    cv::Rect bounds_;
    std::vector<cv::Point2f> corners_;
    std::vector<cv::Mat> previous_, current_;
};

void BM_TrackedFrame(benchmark::State& state, const std::string& face) {
    const OneOpenCVThread threads;
    SteadyScan scan(face);
    if (!scan.ready()) {
        state.SkipWithError("the face was not accepted");
        return;
    }
    RPPG& rppg = scan.engine();
    TrackedFloor floor;
    std::vector<double> trackedUs, floorUs, faults;
    int detections = 0, notMeasured = 0, searches = 0;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kCameraFps));
    auto due = Clock::now();
    std::size_t index = 1;
    cv::Mat frame;
    for (auto _ : state) {
        due += period;
        std::this_thread::sleep_until(due);
        const cv::Mat& input = scan.frames[index++ % scan.frames.size()];
        input.copyTo(frame);
        const bool searchesCorners = rppg.corners.size() < 5;

        const long faultsBefore = pageFaults();
        const double us = microseconds([&] {
            const int status = process_frame(scan.handle.get(), frame.data, frame.cols, frame.rows);
            if (status != 0) ++notMeasured;
        });
        const long frameFaults = pageFaults() - faultsBefore;
        state.SetIterationTime(us * 1e-6);
        if (rppg.lastScanTime == rppg.time) {
            ++detections;
            continue;
        }
        if (!rppg.faceValid) continue;
        searches += searchesCorners;
        trackedUs.push_back(us);
        faults.push_back(static_cast<double>(frameFaults));
        floorUs.push_back(floor.microsecondsFor(rppg, input, searchesCorners));
    }
    const double tracked = median(trackedUs), floorSum = median(floorUs);
    state.counters["tracked_ms"] = tracked / 1e3;
    state.counters["floor_sum_ms"] = floorSum / 1e3;
    state.counters["ratio_to_floor"] = floorSum > 0 ? tracked / floorSum : 0.0;
    state.counters["page_faults"] =
        faults.empty() ? 0.0 : std::accumulate(faults.begin(), faults.end(), 0.0) / faults.size();
    state.counters["corner_searches"] = searches;
    state.counters["detections"] = detections;
    state.counters["not_measured"] = notMeasured;
}

// --- OpenCV's thread count ---------------------------------------------------------

// Processor time of the whole process so far (every thread, OpenCV's workers
// included), microseconds.
double processorUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// The paced scan with OpenCV on one thread, on the service's four and on its
// default pool, taking turns every second so that all three see the same load.
// Per setting: the median tracked frame and full detection (ms) and the
// processor time per camera frame (ms, the workers' waits between frames
// included); then four threads against one (time) and against the default
// pool (processor time).
void BM_OpenCVThreads(benchmark::State& state, const std::string& face) {
    SteadyScan scan(face);
    if (!scan.ready()) {
        state.SkipWithError("the face was not accepted");
        return;
    }
    RPPG& rppg = scan.engine();
    struct Setting {
        const char* name;
        int threads;  // for cv::setNumThreads; -1: OpenCV's default
        std::vector<double> trackedUs, detectionUs;
        double processorUs = 0.0;
        int frames = 0;
    };
    Setting settings[] = {{"1", 1, {}, {}}, {"4", 4, {}, {}}, {"default", -1, {}, {}}};
    const int turnFrames = static_cast<int>(kCameraFps);
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kCameraFps));
    auto due = Clock::now();
    std::size_t index = 1;
    Setting* current = nullptr;
    double turnStartUs = 0.0;
    cv::Mat frame;
    for (auto _ : state) {
        if ((index - 1) % turnFrames == 0) {
            const double nowUs = processorUs();
            if (current) current->processorUs += nowUs - turnStartUs;
            current = &settings[((index - 1) / turnFrames) % std::size(settings)];
            cv::setNumThreads(current->threads);
            turnStartUs = nowUs;
        }
        due += period;
        std::this_thread::sleep_until(due);
        scan.frames[index++ % scan.frames.size()].copyTo(frame);
        const double us = microseconds([&] { process_frame(scan.handle.get(), frame.data, frame.cols, frame.rows); });
        state.SetIterationTime(us * 1e-6);
        ++current->frames;
        if (rppg.lastScanTime == rppg.time)
            current->detectionUs.push_back(us);
        else if (rppg.faceValid)
            current->trackedUs.push_back(us);
    }
    current->processorUs += processorUs() - turnStartUs;
    cv::setNumThreads(-1);
    for (const Setting& s : settings) {
        const std::string name(s.name);
        state.counters["tracked_ms_" + name] = median(s.trackedUs) / 1e3;
        state.counters["detection_ms_" + name] = median(s.detectionUs) / 1e3;
        state.counters["processor_ms_" + name] = s.frames > 0 ? s.processorUs / s.frames / 1e3 : 0.0;
    }
    const auto ratio = [&](const char* counter, const char* of, const char* to) {
        const double base = state.counters[counter + std::string(to)];
        return base > 0 ? state.counters[counter + std::string(of)] / base : 0.0;
    };
    state.counters["tracked_4_to_1"] = ratio("tracked_ms_", "4", "1");
    state.counters["detection_4_to_1"] = ratio("detection_ms_", "4", "1");
    state.counters["processor_4_to_default"] = ratio("processor_ms_", "4", "default");
}

// --- the steps beside their floors, on one tracked frame -------------------------

// A steady scan advanced by two tracked frames: the previous and current gray
// images and the tracked geometry as the pipeline leaves them.
struct StepScene {
    SteadyScan scan;
    cv::Mat previousGray, gray, frame;
    bool ok = false;

    explicit StepScene(const std::string& face) : scan(face) {
        if (!scan.ready()) return;
        for (int i = 1; i <= 2; ++i) {
            scan.engine().gray.copyTo(previousGray);
            scan.frames[i].copyTo(frame);
            process_frame(scan.handle.get(), frame.data, frame.cols, frame.rows);
        }
        scan.engine().gray.copyTo(gray);
        scan.frames[2].copyTo(frame);
        ok = scan.engine().faceValid && !scan.engine().s_f.empty();
    }
};

StepScene& stepScene(const std::string& face) {
    static std::map<std::string, std::unique_ptr<StepScene>> scenes;
    auto& scene = scenes[face];
    if (!scene) scene = std::make_unique<StepScene>(face);
    return *scene;
}

// Times plain and floor alternately, so that both see the same machine load.
void runPair(benchmark::State& state, const std::function<void()>& plain, const std::function<void()>& floor) {
    std::vector<double> plainUs, floorUs;
    for (auto _ : state) {
        plainUs.push_back(microseconds(plain));
        floorUs.push_back(microseconds(floor));
    }
    const double p = median(plainUs), f = median(floorUs);
    state.counters["plain_us"] = p;
    state.counters["floor_us"] = f;
    state.counters["ratio"] = f > 0 ? p / f : 0.0;
}

template <typename Pair>
void withScene(benchmark::State& state, const std::string& face, Pair pair) {
    const OneOpenCVThread threads;
    StepScene& scene = stepScene(face);
    if (!scene.ok) return state.SkipWithError("no steady scan");
    pair(scene, scene.scan.engine());
}

void BM_CornerSearch(benchmark::State& state, const std::string& face) {
    withScene(state, face, [&](StepScene& scene, RPPG& rppg) {
        std::vector<cv::Point2f> corners;
        runPair(state, [&] { cornersWholeFrame(scene.gray, rppg.box, corners); },
                [&] { cornersInRect(scene.gray, rppg.box, corners); });
    });
}

// Plain: the flow between the two whole images (both pyramids built in the
// call). Floor: this frame's pyramid over the flow's reach and the flow from
// the previous frame's pyramid of the same part.
void BM_OpticalFlow(benchmark::State& state, const std::string& face) {
    withScene(state, face, [&](StepScene& scene, RPPG& rppg) {
        const cv::Rect part = flowReach(rppg.corners, scene.gray.size());
        std::vector<cv::Mat> previous, current;
        buildPartPyramid(scene.previousGray, part, previous);
        runPair(state, [&] { flowBothWays(scene.previousGray, scene.gray, rppg.corners); },
                [&] {
                    buildPartPyramid(scene.gray, part, current);
                    flowInPart(previous, current, part, rppg.corners);
                });
    });
}

// One frame's pyramid with its derivatives: over the whole frame and over the
// flow's reach (part_share: the part's share of the frame's pixels).
void BM_FlowPyramid(benchmark::State& state, const std::string& face) {
    withScene(state, face, [&](StepScene& scene, RPPG& rppg) {
        const cv::Rect part = flowReach(rppg.corners, scene.gray.size());
        std::vector<cv::Mat> pyramid;
        runPair(state, [&] { buildPyramid(scene.gray, pyramid); },
                [&] { buildPartPyramid(scene.gray, part, pyramid); });
        state.counters["part_share"] = part.area() / static_cast<double>(scene.gray.total());
    });
}

// Plain: gray conversion and equalisation of the whole frame. Floor: the
// conversion and histogram of the whole frame, the table applied over what
// the tracked frame reads (the flow's reach and the corner search's region).
void BM_GrayEqualise(benchmark::State& state, const std::string& face) {
    withScene(state, face, [&](StepScene& scene, RPPG& rppg) {
        const cv::Size size = scene.frame.size();
        const cv::Rect read = flowReach(rppg.corners, size) | cornerRegion(rppg.box, size);
        cv::Mat whole, part;
        cv::cvtColor(scene.frame, whole, cv::COLOR_BGR2GRAY);
        cv::equalizeHist(whole, whole);
        equaliseOver(scene.frame, part, read);
        if (cv::norm(whole(read), part(read), cv::NORM_INF) != 0)
            return state.SkipWithError("the floor's equalisation differs from equalizeHist");
        runPair(state,
                [&] {
                    cv::cvtColor(scene.frame, whole, cv::COLOR_BGR2GRAY);
                    cv::equalizeHist(whole, whole);
                },
                [&] { equaliseOver(scene.frame, part, read); });
    });
}

void BM_SkinMask(benchmark::State& state, const std::string& face) {
    withScene(state, face, [&](StepScene&, RPPG& rppg) {
        cv::Mat whole, kept = cv::Mat::zeros(rppg.gray.size(), CV_8U);
        cv::Rect bounds = maskBounds(rppg);
        runPair(state, [&] { maskWholeFrame(rppg, whole); }, [&] { maskInRect(rppg, kept, bounds); });
    });
}

void BM_MeanUnderMask(benchmark::State& state, const std::string& face) {
    withScene(state, face, [&](StepScene& scene, RPPG& rppg) {
        const cv::Rect bounds = maskBounds(rppg);
        runPair(state, [&] { benchmark::DoNotOptimize(cv::mean(scene.frame, rppg.mask)); },
                [&] { benchmark::DoNotOptimize(cv::mean(scene.frame(bounds), rppg.mask(bounds))); });
    });
}

// The window of 300 samples: three colour columns, the times and the flags.
void BM_WindowShift(benchmark::State& state) {
    cv::Mat s(kWindowRows, 3, CV_64F), t(kWindowRows, 1, CV_32S), re(kWindowRows, 1, CV_8U);
    cv::randu(s, 0, 255);
    const cv::Mat newest[] = {s.row(0).clone(), t.row(0).clone(), re.row(0).clone()};
    // One window shift with `shift`, then back to full in the storage it freed.
    const auto shifted = [&](void (*shift)(cv::Mat&)) {
        return [&, shift] {
            cv::Mat* window[] = {&s, &t, &re};
            for (int i = 0; i < 3; ++i) {
                shift(*window[i]);
                window[i]->push_back(newest[i]);
            }
        };
    };
    runPair(state, shifted(shiftRowByRow), shifted(shiftOneBlock));
    std::vector<double> engineUs;
    for (int i = 0; i < 1000; ++i) engineUs.push_back(microseconds(shifted(cv::push)));
    state.counters["engine_us"] = median(engineUs);
}
BENCHMARK(BM_WindowShift)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// --- a scene without a face: what searching costs ---------------------------------

// CPU time of the whole process so far (OpenCV's workers included), ms.
double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Nobody at the camera: an even backdrop with camera noise, as the service
// feeds it.
std::vector<cv::Mat> emptySceneFrames() {
    cv::RNG rng(3);
    std::vector<cv::Mat> frames(kRenderedFrames);
    for (cv::Mat& frame : frames) {
        frame.create(720, 1280, CV_8UC3);
        rng.fill(frame, cv::RNG::NORMAL, 70, 3);
        serviceRoad(frame);
    }
    return frames;
}

constexpr int kCpuFrames = 150;  // 5 s of camera time per measurement

// Process CPU per frame over kCpuFrames frames paced at 30 fps; before(rppg)
// runs ahead of each frame, outside the measurement's concern (a few stores).
template <typename Before>
double cpuMsPerFrame(void* handle, const std::vector<cv::Mat>& inputs, Before before, int& searches) {
    RPPG& rppg = *static_cast<RPPG*>(handle);
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kCameraFps));
    cv::Mat frame;
    searches = 0;
    auto due = Clock::now();
    const double start = processCpuMs();
    for (int i = 0; i < kCpuFrames; ++i) {
        due += period;
        std::this_thread::sleep_until(due);
        inputs[i % inputs.size()].copyTo(frame);
        before(rppg);
        const std::int64_t scanBefore = rppg.lastScanTime;
        process_frame(handle, frame.data, frame.cols, frame.rows);
        searches += rppg.lastScanTime != scanBefore;
    }
    return (processCpuMs() - start) / kCpuFrames;
}

void BM_SearchCpu(benchmark::State& state) {
    SteadyScan scan("face03");
    if (!scan.ready()) return state.SkipWithError("the face was not accepted");
    const std::vector<cv::Mat> empty = emptySceneFrames();
    const std::unique_ptr<void, void (*)(void*)> searching(create_rppg(models().path().c_str(), 3, 10),
                                                           delete_rppg);
    double face = 0, interval = 0, everyFrame = 0;
    int redetections = 0, intervalSearches = 0, everyFrameSearches = 0;
    for (auto _ : state) {
        face = cpuMsPerFrame(scan.handle.get(), scan.frames, [](RPPG&) {}, redetections);
        interval = cpuMsPerFrame(searching.get(), empty, [](RPPG&) {}, intervalSearches);
        // The rule undone: every frame is due for a search.
        everyFrame = cpuMsPerFrame(searching.get(), empty, [](RPPG& rppg) {
            rppg.nextSearchTime = std::numeric_limits<std::int64_t>::min();
        }, everyFrameSearches);
    }
    state.counters["face_cpu_ms"] = face;
    state.counters["no_face_cpu_ms"] = interval;
    state.counters["no_face_every_frame_cpu_ms"] = everyFrame;
    state.counters["no_face_to_face"] = interval / face;
    state.counters["every_frame_to_face"] = everyFrame / face;
    state.counters["face_redetections"] = redetections;
    state.counters["searches"] = intervalSearches;
    state.counters["searches_every_frame"] = everyFrameSearches;
}
BENCHMARK(BM_SearchCpu)->Iterations(1)->Unit(benchmark::kSecond);

// A face comes into view at each 30 fps frame of one search interval after a
// search that found nobody; the engine is fed the camera's times, so the wait
// is camera time and the search frame's duration comes on top of it.
void BM_FaceArrival(benchmark::State& state) {
    fixtures::PulseVideo video(fixtures::makeFaceScene("face03"), {});
    const std::unique_ptr<void, void (*)(void*)> handle(create_rppg(models().path().c_str(), 3, 10),
                                                        delete_rppg);
    RPPG& rppg = *static_cast<RPPG*>(handle.get());
    const double periodMs = 1000.0 / kCameraFps;
    const cv::Mat empty = emptySceneFrames()[0];
    std::vector<double> waitMs, searchMs;
    cv::Mat frame;
    int notFound = 0;
    for (auto _ : state) {
        std::int64_t searched = engineClockMs();
        for (int phase = 1;; ++phase) {
            // The last search, at `searched`, found nobody.
            rppg.invalidateFace();
            rppg.faceStatus = 0;
            rppg.nextSearchTime = searched;
            empty.copyTo(frame);
            rppg.processFrame(frame, frame.cols, frame.rows, searched);
            const double arrival = static_cast<double>(searched) + phase * periodMs;
            if (arrival >= static_cast<double>(rppg.nextSearchTime)) break;  // one interval done
            bool found = false;
            double at = arrival;
            for (int i = 0; i < 3 * kCameraFps && !found; ++i) {
                at = arrival + i * periodMs;
                video.frameAt(i / kCameraFps, frame);
                serviceRoad(frame);
                int status = 0;
                const double us = microseconds([&] {
                    status = rppg.processFrame(frame, frame.cols, frame.rows, static_cast<std::int64_t>(at));
                });
                if (status == 2) {
                    waitMs.push_back(at - arrival);
                    searchMs.push_back(us / 1e3);
                    found = true;
                }
            }
            notFound += !found;
            searched = static_cast<std::int64_t>(at) + 1000;  // the next arrival's clock runs on
        }
    }
    std::sort(waitMs.begin(), waitMs.end());
    state.counters["arrivals"] = static_cast<double>(waitMs.size()) + notFound;
    state.counters["wait_p50_ms"] = waitMs.empty() ? 0 : waitMs[waitMs.size() / 2];
    state.counters["wait_max_ms"] = waitMs.empty() ? 0 : waitMs.back();
    state.counters["search_frame_ms"] = median(searchMs);
    state.counters["not_found"] = notFound;
}
BENCHMARK(BM_FaceArrival)->Iterations(1)->Unit(benchmark::kSecond);

const bool registered = [] {
    benchmark::RegisterBenchmark("BM_OpenCVThreads/face03", BM_OpenCVThreads, std::string("face03"))
        ->UseManualTime()
        ->Iterations(900)  // 30 s of camera time: ten turns and five detections per setting
        ->Unit(benchmark::kMillisecond);
    for (const char* face : kFaces) {
        const std::string name(face);
        benchmark::RegisterBenchmark(("BM_TrackedFrame/" + name).c_str(), BM_TrackedFrame, name)
            ->UseManualTime()
            ->Iterations(450)  // 15 s of camera time: 7 full detections
            ->Unit(benchmark::kMillisecond);
        const struct {
            const char* name;
            void (*run)(benchmark::State&, const std::string&);
            int iterations;
        } steps[] = {
            {"BM_CornerSearch/", BM_CornerSearch, 200},   {"BM_OpticalFlow/", BM_OpticalFlow, 200},
            {"BM_FlowPyramid/", BM_FlowPyramid, 200},     {"BM_GrayEqualise/", BM_GrayEqualise, 200},
            {"BM_SkinMask/", BM_SkinMask, 500},           {"BM_MeanUnderMask/", BM_MeanUnderMask, 500},
        };
        for (const auto& step : steps)
            benchmark::RegisterBenchmark((step.name + name).c_str(), step.run, name)
                ->Iterations(step.iterations)
                ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
