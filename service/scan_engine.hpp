// At most one heart-rate engine, from "startFaceScan" to "stopFaceScan" or the
// end of the service.
#pragma once

#include <exception>
#include <string>

#include <opencv2/core.hpp>

#include "service/protocol.hpp"

class ScanEngine {
public:
    ScanEngine() = default;
    ~ScanEngine() { reset(); }
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    bool exists() const { return handle_ != nullptr; }

    // Replaces a running engine (its samples are dropped) by a new one, with
    // the models of ./nn_models; throws ServiceError naming what failed.
    void start();
    void reset();

    // Analyses the frame (the engine draws its mesh into it) and reads the
    // results; throws ServiceError when the engine fails.
    protocol::FrameResult process(cv::Mat& frame);

    // The engine's own series; valid until reset().
    const protocol::RawSeries& rawData() const;

private:
    static std::string modelProblem(const std::exception& e);

    void* handle_ = nullptr;  // from create_rppg, released by delete_rppg
};
