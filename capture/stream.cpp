#include "capture/stream.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace capture {

using Clock = std::chrono::steady_clock;

Stream::Stream(const Device& device, const Format& format) : device_(device), format_(format) {
    try {
        if (device_.kind == Device::Kind::File) {
            source_.open(device_.path, kFileBackend);
        } else {
            source_.open(device_.path, cv::CAP_V4L2);
            if (source_.isOpened()) {
                source_.set(cv::CAP_PROP_FOURCC, format_.fourcc);
                source_.set(cv::CAP_PROP_FRAME_WIDTH, format_.width);
                source_.set(cv::CAP_PROP_FRAME_HEIGHT, format_.height);
            }
        }
    } catch (const cv::Exception&) {
    }
    if (!source_.isOpened()) {
        problem_ = "cannot start reading " + device_.path;
        return;
    }
    open_ = true;
    if (device_.kind == Device::Kind::File)
        reader_ = std::thread(&Stream::playFile, this);
    else
        reader_ = std::thread(&Stream::readCamera, this);
}

Stream::~Stream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable()) reader_.join();
}

bool Stream::waitForNewFrame(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return fresh_ || closing_; }) && fresh_;
}

CapResult Stream::copyLatestFrame(void* buffer, uint32_t bufferBytes) {
    if (buffer == nullptr) return CAP_ERR_BUFFER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (latest_.empty()) return CAP_ERR_NO_FRAME;
    const size_t frameBytes = latest_.total() * latest_.elemSize();
    if (bufferBytes < frameBytes) return CAP_ERR_BUFFER;
    std::memcpy(buffer, latest_.data, frameBytes);  // latest_ is continuous
    fresh_ = false;
    return CAP_OK;
}

void Stream::deliver(const cv::Mat& bgr) {
    const cv::Size size(static_cast<int>(format_.width), static_cast<int>(format_.height));
    if (bgr.size() == size) {
        cv::cvtColor(bgr, converted_, cv::COLOR_BGR2RGB);
    } else {  // a driver that ignored the requested size: keep the promised size
        cv::Mat resized;
        cv::resize(bgr, resized, size);
        cv::cvtColor(resized, converted_, cv::COLOR_BGR2RGB);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(latest_, converted_);  // the old latest buffer is reused next time
        fresh_ = true;
    }
    changed_.notify_all();
}

bool Stream::isClosing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
}

bool Stream::sleepUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_until(lock, deadline, [this] { return closing_; });
}

// A camera paces itself: each read blocks until the next frame. A read that
// fails means the camera is gone, and the stream closes.
void Stream::readCamera() {
    cv::Mat bgr;
    try {
        while (!isClosing()) {
            if (!source_.read(bgr) || bgr.empty()) break;
            deliver(bgr);
        }
    } catch (const cv::Exception&) {
    }
    close("camera " + device_.path + " stopped delivering frames");
}

void Stream::close(const std::string& problem) {
    problem_ = problem;
    open_ = false;  // publishes problem_ to whoever sees the stream closed
}

// Plays the file like a camera: frame k is due k / fps seconds after the start.
// Frames whose time has passed while the previous one was decoded are skipped
// without decoding them. At the end the stream stays open and quiet, or starts
// again from the first frame when the device loops.
void Stream::playFile() {
    const double fps = format_.fps > 0.0 ? format_.fps : 30.0;
    cv::Mat bgr;
    try {
        for (;;) {
            const Clock::time_point start = Clock::now();
            long next = 0;  // index of the next frame the reader will return
            bool endOfFile = false;
            while (!endOfFile) {
                const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                const long due = static_cast<long>(std::floor(elapsed * fps));
                if (due < next) {
                    const auto dueAt = start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(next / fps));
                    if (!sleepUntil(dueAt)) return;
                    continue;
                }
                for (; next < due && !endOfFile; ++next) endOfFile = !source_.grab();
                if (endOfFile || !source_.read(bgr) || bgr.empty()) {
                    endOfFile = true;
                } else {
                    ++next;
                    deliver(bgr);
                }
            }
            // A file that yields no frame at all would otherwise reopen forever.
            if (!device_.loop || next == 0) break;
            source_.open(device_.path, kFileBackend);
            if (!source_.isOpened()) {
                close("video file " + device_.path + " could not be opened again to loop it");
                return;
            }
        }
    } catch (const cv::Exception&) {
        close("video file " + device_.path + " could not be decoded");
        return;
    }
    // Quiet until closed.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closing_; });
}

}  // namespace capture
