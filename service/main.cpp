// face-scan-service: streams camera 0 with the guide oval as MJPEG on port 7777
// and runs face scans on command from standard input.
//
// Exit status: 0 after "/shutdown"; -1 (255) when the camera stream does not
// open; 1 after any other failure, which is named in one line on standard error.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capture/capture.h"
#include "engine/handle.hpp"
#include "service/frame_road.hpp"
#include "service/output_relay.hpp"
#include "service/protocol.hpp"
#include "streaming/mjpeg_streamer.hpp"
#include "streaming/socket.hpp"

namespace {

constexpr CapDeviceID kDevice = 0;
constexpr uint32_t kPreferredWidth = 1280;  // pixels
constexpr uint32_t kPreferredHeight = 720;  // pixels
constexpr int kPort = 7777;
constexpr const char* kStreamPath = "/";
constexpr int kJpegQuality = 90;
constexpr const char* kModelDir = "./nn_models";
constexpr const char* kModelFiles[] = {"lbfmodel.yaml", "dnn_proto", "dnn_model"};
constexpr unsigned char kDrawFlags = 3;  // face mesh with its dots
constexpr unsigned char kMinFps = 10;    // frames per second
// Standard input taken in one turn at most; a parent that writes faster than
// this is read on the following turns.
constexpr std::size_t kMaxInputPerTurn = 1u << 20;
// How long the end waits for the parent to take what is still waiting on
// standard output, then standard error: /shutdown ends the process within a
// second even when the parent has stopped reading.
constexpr std::chrono::milliseconds kOutputGrace{300};
constexpr std::chrono::milliseconds kErrorGrace{100};
// OpenCV's worker threads. Its default pool (one per core) waits actively
// between the many small parallel steps of a frame. Measured on 16 cores over
// 15 s of 30 fps frames: four threads track a frame in 5.5-6.4 ms and detect
// in about 60 ms on an idle machine (one thread 6.4-9.1 and 74-100 ms, the
// default pool 4.9-6.3 and 40 ms) for half the default pool's processor time;
// with every core busy all settings take 13-18 ms per tracked frame.
constexpr int kOpenCVThreads = 4;

constexpr int kExitStreamClosed = -1;
constexpr int kExitFailure = 1;

// One line on standard error.
void reportFailure(const std::string& what);

// A failure that ends the service with status 1; the message says what failed.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Camera 0 in its 1280x720 format (else format 0), from context creation to
// release. The stream may fail to open; the caller asks isOpen().
class Camera {
public:
    Camera() : context_(Cap_createContext()) {
        const CapFormatID format = chooseFormat();
        Cap_getFormatInfo(context_, kDevice, format, &info_);
        stream_ = Cap_openStream(context_, kDevice, format);
    }
    ~Camera() {
        Cap_closeStream(context_, stream_);
        Cap_releaseContext(context_);
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool isOpen() const { return Cap_isOpenStream(context_, stream_) == 1; }
    // What did not open or stopped, and why; empty while the stream is open.
    std::string problem() const {
        char text[512];
        if (Cap_getStreamProblem(context_, stream_, text, sizeof text) != CAP_OK) return {};
        return text;
    }
    int width() const { return static_cast<int>(info_.width); }
    int height() const { return static_cast<int>(info_.height); }
    // Bytes of one RGB frame.
    uint32_t frameBytes() const { return info_.width * info_.height * 3; }

    // Waits a few milliseconds at most.
    bool hasNewFrame() const { return Cap_hasNewFrame(context_, stream_) == 1; }

    void capture(std::vector<unsigned char>& buffer) const {
        const CapResult result = Cap_captureFrame(context_, stream_, buffer.data(),
                                                  static_cast<uint32_t>(buffer.size()));
        if (result != CAP_OK)
            throw ServiceError("camera capture failed (result code " + std::to_string(result) + ")");
    }

private:
    // The first 1280x720 format of the device, else format 0.
    CapFormatID chooseFormat() const {
        const int32_t count = Cap_getNumFormats(context_, kDevice);
        for (int32_t i = 0; i < count; ++i) {
            CapFormatInfo info{};
            Cap_getFormatInfo(context_, kDevice, static_cast<CapFormatID>(i), &info);
            if (info.width == kPreferredWidth && info.height == kPreferredHeight)
                return static_cast<CapFormatID>(i);
        }
        return 0;
    }

    const CapContext context_;
    CapFormatInfo info_{};  // of the chosen format; stays zero when the device has none
    CapStream stream_ = -1;
};

// At most one heart-rate engine, from "startFaceScan" to "stopFaceScan" or the
// end of the service.
class Engine {
public:
    Engine() = default;
    ~Engine() { reset(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool exists() const { return handle_ != nullptr; }

    // Replaces a running engine (its samples are dropped) by a new one.
    void start() {
        reset();
        try {
            handle_ = create_rppg(kModelDir, kDrawFlags, kMinFps);
        } catch (const std::exception& e) {
            throw ServiceError("cannot start a face scan: " + modelProblem(e));
        }
    }

    void reset() {
        if (handle_ != nullptr) delete_rppg(handle_);
        handle_ = nullptr;
    }

    // Analyses the frame (the engine draws its mesh into it) and reads the results.
    protocol::FrameResult process(cv::Mat& frame) {
        protocol::FrameResult result{};
        try {
            result.status = process_frame(handle_, frame.data, frame.cols, frame.rows);
            result.bpm = get_mean_bpm(handle_);
            result.fps = get_mean_fps(handle_);
            const SignalInfo info = get_signal_info(handle_);
            result.durationMs = info.durationMs;
            result.sampleCount = info.sampleCount;
            result.lastFiltered = info.lastFiltered;
        } catch (const std::exception& e) {
            throw ServiceError(std::string("the heart-rate engine failed on a frame: ") + e.what());
        }
        if (result.sampleCount <= 0) {  // the engine's estimates mean nothing yet
            result.bpm = -1.0;
            result.fps = -1.0;
        }
        return result;
    }

    // The engine's own series; valid until reset().
    const protocol::RawSeries& rawData() const { return *get_green_raw_data(handle_); }

private:
    // Names the model file that cannot be opened, with the system's reason
    // (which may have nothing to do with the file: too many open files),
    // else repeats the loader's error.
    static std::string modelProblem(const std::exception& e) {
        for (const char* name : kModelFiles) {
            const std::string path = std::string(kModelDir) + "/" + name;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return "model file " + path + " cannot be opened (" + std::strerror(errno) + ")";
            close(fd);
        }
        return std::string("the models in ") + kModelDir + " could not be loaded: " + e.what();
    }

    void* handle_ = nullptr;  // from create_rppg, released by delete_rppg
};

// Standard input in non-blocking mode while the service runs. Its file status
// flags belong to an open file shared with whoever started the service (a
// terminal, for one), so they are given back at the end.
class CommandInput {
public:
    CommandInput() : flags_(fcntl(STDIN_FILENO, F_GETFL)) {
        if (flags_ != -1) fcntl(STDIN_FILENO, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~CommandInput() {
        if (flags_ != -1) fcntl(STDIN_FILENO, F_SETFL, flags_);
    }
    CommandInput(const CommandInput&) = delete;
    CommandInput& operator=(const CommandInput&) = delete;

    // The commands among everything waiting on standard input, in order.
    // Taking all of it each turn keeps a parent's writes from queueing up
    // behind junk, and commands written moments apart arrive together.
    std::vector<protocol::Command> read() {
        waiting_.clear();
        char bytes[65536];
        while (waiting_.size() < kMaxInputPerTurn) {
            const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;  // nothing more waiting, end of input, error
            waiting_.append(bytes, static_cast<std::size_t>(count));
        }
        return protocol::parseCommands(waiting_);
    }

private:
    const int flags_;  // as found at start-up; -1 when standard input is closed
    std::string waiting_;  // this turn's input; kept to reuse its memory
};

// Acts on one command and writes its answer.
void serve(protocol::Command command, Engine& engine) {
    switch (command) {
    case protocol::Command::StartFaceScan:
        engine.start();
        protocol::writeFaceScanStarted(std::cout);
        break;
    case protocol::Command::StopFaceScan: {
        const protocol::RawSeries noSamples;  // the answer when no scan runs
        protocol::writeRawData(std::cout, engine.exists() ? engine.rawData() : noSamples);
        protocol::writeFaceScanStopped(std::cout);
        engine.reset();
        break;
    }
    }
}

// The server's set-up failures end in " - Error Code: " and the error number;
// the system's words for it follow in brackets.
std::string withSystemWords(const std::string& message) {
    constexpr std::string_view kCode = " - Error Code: ";
    const std::size_t at = message.rfind(kCode);
    if (at == std::string::npos) return message;
    const std::string number = message.substr(at + kCode.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return message;
    return message + " (" + std::strerror(std::stoi(number)) + ")";
}

// glibc hands blocks above its mmap threshold (at most 32 MB) back to the
// system when they are freed, and trims the heap's top; the engine makes and
// drops several frame-sized matrices per frame, so each frame would fault its
// pages in afresh (about 1,200 page faults per scanned frame). Kept instead.
void keepFreedFrameMemory() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);   // bytes; served from the heap below this
    mallopt(M_TRIM_THRESHOLD, 256 << 20);  // bytes of free heap top kept
}

// Runs the service; returns its exit status or throws ServiceError.
int run() {
    keepFreedFrameMemory();
    cv::setNumThreads(kOpenCVThreads);
    // Room for the stream's viewers; the server keeps a reserve of it for the
    // camera, the decoder and the model files.
    brixolt::net::raiseDescriptorLimit();

    // Declared first so that it is deleted last, after the server has stopped
    // and the camera has closed.
    Engine engine;

    Camera camera;
    if (!camera.isOpen()) {
        protocol::writeStreamClosed(std::cout);
        reportFailure("the camera stream did not open: " + camera.problem() +
                      "; a video file plays in place of the camera when CAPTURE_SOURCE names it "
                      "(scripts/run.sh VIDEO, or scripts/run.sh --demo for a generated one)");
        return kExitStreamClosed;
    }
    std::vector<unsigned char> buffer(camera.frameBytes(), 0);

    brixolt::MJPEGStreamer streamer;
    try {
        // hardware_concurrency() is 0 when the machine does not tell.
        streamer.start(kPort, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    } catch (const std::exception& e) {
        throw ServiceError("cannot serve the stream on port " + std::to_string(kPort) + ": " +
                           withSystemWords(e.what()));
    }

    bool startedAnnounced = false;
    CommandInput input;

    const std::vector<int> jpegParams{cv::IMWRITE_JPEG_QUALITY, kJpegQuality};
    std::vector<unsigned char> jpeg;  // keeps its capacity from frame to frame
    FrameRoad road;
    // The camera's wait for a frame paces the loop; no pause of its own, which
    // would only hold back the next frame while a scan runs.
    while (streamer.isRunning()) {
        if (!camera.hasNewFrame()) {
            if (!camera.isOpen())
                throw ServiceError("the camera stream closed unexpectedly: " + camera.problem());
            continue;
        }
        camera.capture(buffer);
        cv::Mat frame(camera.height(), camera.width(), CV_8UC3, buffer.data());
        road.prepare(frame);  // BGR, mirrored as the user expects, guide oval

        for (const protocol::Command command : input.read()) serve(command, engine);

        if (engine.exists()) protocol::writeFrameResult(std::cout, engine.process(frame));

        cv::imencode(".jpg", frame, jpeg, jpegParams);
        streamer.publish(kStreamPath, std::string(jpeg.begin(), jpeg.end()));

        if (!startedAnnounced) {
            startedAnnounced = true;
            protocol::writeStarted(std::cout);
        }
    }
    // Tear-down mirrors start-up: standard input gets its flags back, the
    // server stops, the camera closes, and an engine still scanning is deleted
    // last (no raw dump then).
    streamer.stop();
    // The server also stops by itself when one of its threads fails.
    if (const std::exception_ptr failure = streamer.failure()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            throw ServiceError(std::string("the stream server failed: ") + e.what());
        }
    }
    return 0;
}

// The report on standard error is one line: OpenCV's messages carry line ends.
void reportFailure(const std::string& what) {
    std::string line = "face-scan-service: " + what;
    std::replace(line.begin(), line.end(), '\n', ' ');
    line.erase(line.find_last_not_of(' ') + 1);
    std::cerr << line << std::endl;
}

// Runs the service; a failure is named in one line on standard error.
int runReportingFailure() {
    try {
        return run();
    } catch (const ServiceError& e) {
        reportFailure(e.what());
    } catch (const std::exception& e) {
        reportFailure(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        reportFailure("unexpected failure");
    }
    return kExitFailure;
}

// A parent may start the service with descriptor 0, 1 or 2 closed. The next
// file opened would take its number: a video read as commands, a socket
// written with result lines. /dev/null takes each closed one first.
void openStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

int main() {
    openStandardDescriptors();
    OutputRelay output(STDOUT_FILENO);
    OutputRelay errors(STDERR_FILENO);
    const int status = runReportingFailure();

    // Lines the parent has not taken by now are lost: say how many.
    std::fflush(stdout);  // the model loader writes through C's stdio
    const std::size_t lost = output.finish(kOutputGrace);
    if (lost > 0)
        reportFailure(std::to_string(lost) +
                      " lines of standard output were not taken by the parent and are lost");
    errors.finish(kErrorGrace);
    return status;
}
