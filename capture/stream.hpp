// One open stream of a device: reads its source on a thread of its own and
// keeps only the latest frame, converted to packed RGB.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "capture/capture.h"
#include "capture/device.hpp"

namespace capture {

class Stream {
public:
    // Opens the source in the given format and starts reading; isOpen() tells
    // whether that worked.
    Stream(const Device& device, const Format& format);
    ~Stream();  // stops the reader and waits for it
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // False when the source did not open or failed while reading. A file that
    // reached its end (and does not loop) stays open.
    bool isOpen() const { return open_; }
    // Why the stream is not open; meaningful once isOpen() is false.
    const std::string& problem() const { return problem_; }
    // Waits at most `timeout` for a frame newer than the last one copied out.
    bool waitForNewFrame(std::chrono::milliseconds timeout);
    // Copies the latest frame (width x height x 3 bytes, RGB) and marks it seen.
    CapResult copyLatestFrame(void* buffer, uint32_t bufferBytes);

private:
    void readCamera();
    // Reader thread: the source failed, for the reason given.
    void close(const std::string& problem);
    void playFile();
    // Converts a decoded BGR frame and makes it the latest frame.
    void deliver(const cv::Mat& bgr);
    bool isClosing();
    // Sleeps until `deadline` or until the stream is closed; false when closed.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);

    const Device device_;
    const Format format_;
    cv::VideoCapture source_;  // touched by the reader thread only, once started
    cv::Mat converted_;        // reader thread only: RGB frame being prepared

    // Lock order: mutex_ is the only lock.
    std::mutex mutex_;
    std::condition_variable changed_;  // a frame arrived, or the stream is closing
    cv::Mat latest_;                   // guarded by mutex_: latest RGB frame
    bool fresh_ = false;               // guarded by mutex_: latest_ not yet copied out
    bool closing_ = false;             // guarded by mutex_

    std::string problem_;  // written before open_ turns false, read after
    std::atomic<bool> open_{false};
    std::thread reader_;
};

}  // namespace capture
