#include "service/scan_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/handle.hpp"
#include "service/failure.hpp"

namespace {

constexpr const char* kModelDir = "./nn_models";
constexpr const char* kModelFiles[] = {"lbfmodel.yaml", "dnn_proto", "dnn_model"};
constexpr unsigned char kDrawFlags = 3;  // face mesh with its dots
constexpr unsigned char kMinFps = 10;    // frames per second

}  // namespace

void ScanEngine::start() {
    reset();
    try {
        handle_ = create_rppg(kModelDir, kDrawFlags, kMinFps);
    } catch (const std::exception& e) {
        throw ServiceError("cannot start a face scan: " + modelProblem(e));
    }
}

void ScanEngine::reset() {
    if (handle_ != nullptr) delete_rppg(handle_);
    handle_ = nullptr;
}

protocol::FrameResult ScanEngine::process(cv::Mat& frame) {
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

const protocol::RawSeries& ScanEngine::rawData() const { return *get_green_raw_data(handle_); }

// Names the model file that cannot be opened, with the system's reason (which
// may have nothing to do with the file: too many open files), else the
// engine's refusal of a file, else repeats the loader's error.
std::string ScanEngine::modelProblem(const std::exception& e) {
    for (const char* name : kModelFiles) {
        const std::string path = std::string(kModelDir) + "/" + name;
        // Non-blocking: opening a named pipe would otherwise wait for a writer.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return "model file " + path + " cannot be opened (" + std::strerror(errno) + ")";
        close(fd);
    }
    // The engine's own refusals name the file and say what is wrong with it;
    // OpenCV's source position and function name add nothing for the user.
    const auto* opencvError = dynamic_cast<const cv::Exception*>(&e);
    if (opencvError != nullptr && opencvError->err.rfind(std::string("model file ") + kModelDir, 0) == 0)
        return opencvError->err;
    return std::string("the models in ") + kModelDir + " could not be loaded: " + e.what();
}
