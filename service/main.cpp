// face-scan-service: streams camera 0 with the guide oval as MJPEG on port 7777
// and runs face scans on command from standard input.
//
// Exit status: 0 after "/shutdown" or once the parent process has ended (one
// line on standard error then says so); -1 (255) when the camera stream does not
// open; 1 after any other failure (also a camera lost or a video file that
// ended), which is named in one line on standard error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "service/camera.hpp"
#include "service/command_input.hpp"
#include "service/failure.hpp"
#include "service/frame_road.hpp"
#include "service/jpeg_encoder.hpp"
#include "service/output_relay.hpp"
#include "service/process_setup.hpp"
#include "service/protocol.hpp"
#include "service/scan_engine.hpp"
#include "streaming/mjpeg_streamer.hpp"
#include "streaming/socket.hpp"

namespace {

constexpr int kPort = 7777;
constexpr const char* kStreamPath = "/";
constexpr int kJpegQuality = 90;
// How long the end waits for the parent to take what is still waiting on
// standard output, then standard error: /shutdown ends the process within a
// second even when the parent has stopped reading.
constexpr std::chrono::milliseconds kOutputGrace{300};
constexpr std::chrono::milliseconds kErrorGrace{100};
// OpenCV's worker threads. Its default pool (one per core) waits actively
// between the many small parallel steps of a frame, so it costs far more
// processor time than it saves frame time; four threads keep most of the
// pool's gain over one thread at a fraction of its processor time
// (BM_OpenCVThreads in bench/engine/pipeline_bench.cpp measures all three).
constexpr int kOpenCVThreads = 4;

constexpr int kExitStreamClosed = -1;
constexpr int kExitFailure = 1;

// Acts on one command and writes its answer.
void serve(protocol::Command command, ScanEngine& engine) {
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

// The camera stream closed (a camera that is lost, a video file that ended):
// a running scan's raw data is written first, as a stop writes it, so that
// nothing recorded is lost; then the service ends, naming why.
[[noreturn]] void endWithClosedStream(const Camera& camera, ScanEngine& engine) {
    if (engine.exists()) serve(protocol::Command::StopFaceScan, engine);
    throw camera.closedError();
}

// What to do about a port that another socket holds: the server's message
// ends with the system's words for the error (socket.hpp).
std::string portAdvice(const std::string& serverMessage) {
    if (serverMessage.find(std::strerror(EADDRINUSE)) == std::string::npos) return {};
    return "; another face-scan service is probably running (curl http://localhost:" +
           std::to_string(kPort) + "/shutdown ends it), or another program holds the port: free port " +
           std::to_string(kPort) + " (ss -ltnp 'sport = :" + std::to_string(kPort) +
           "' names the program)";
}

// Runs the service; returns its exit status or throws ServiceError.
int run() {
    const ParentWatch parent;
    keepFreedFrameMemory();
    cv::setNumThreads(kOpenCVThreads);
    // Room for the stream's viewers; the server keeps a reserve of it for the
    // camera, the decoder and the model files.
    brixolt::net::raiseDescriptorLimit();

    // Declared first so that it is deleted last, after the server has stopped
    // and the camera has closed.
    ScanEngine engine;

    checkLoopSetting();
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
                           e.what() + portAdvice(e.what()));
    }

    bool startedAnnounced = false;
    CommandInput input;

    JpegEncoder jpeg(kJpegQuality);
    FrameRoad road;
    // The camera's wait for a frame paces the loop; no pause of its own, which
    // would only hold back the next frame while a scan runs.
    while (streamer.isRunning() && !parent.parentEnded()) {
        if (!camera.hasNewFrame()) {
            if (camera.isOpen()) continue;
            endWithClosedStream(camera, engine);
        }
        if (!camera.capture(buffer)) endWithClosedStream(camera, engine);
        cv::Mat frame(camera.height(), camera.width(), CV_8UC3, buffer.data());
        road.prepare(frame);  // BGR, mirrored as the user expects, guide oval

        for (const protocol::Command command : input.read()) serve(command, engine);

        if (engine.exists()) protocol::writeFrameResult(std::cout, engine.process(frame));

        streamer.publish(kStreamPath, jpeg.encode(frame));

        if (!startedAnnounced) {
            startedAnnounced = true;
            protocol::writeStarted(std::cout);
        }
    }
    if (parent.parentEnded())
        reportFailure("the parent process ended; the service ends with it, as after /shutdown");
    // Tear-down: the server stops first, here; leaving run() then gives
    // standard input its flags back, closes the camera and deletes an engine
    // still scanning last (no raw dump then). A failure thrown from the loop
    // skips this stop: standard input gets its flags back first, and the
    // server's destructor stops it.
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

// The service takes no arguments; a parent or a user who gives some (--help)
// is told so, and the service runs as without them.
void reportIgnoredArguments(int argc, const char* const* argv) {
    if (argc < 2) return;
    std::string named;
    for (int i = 1; i < argc; ++i) named += std::string(named.empty() ? "" : " ") + '"' + argv[i] + '"';
    reportFailure(std::string(argc > 2 ? "arguments " : "argument ") + named +
                  " ignored: the service takes none; README.md at the top of its source "
                  "tree says how to drive it (section \"Control protocol\") and which "
                  "environment variables it reads (section \"Set-up on a fresh Debian machine\")");
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    OutputRelay output(STDOUT_FILENO, STDERR_FILENO);
    // Standard error needs a relay of its own unless it joined standard output's.
    OutputRelay errors(output.joined() ? -1 : STDERR_FILENO);
    reportIgnoredArguments(argc, argv);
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
