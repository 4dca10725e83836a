#include "capture/stream.hpp"

#include <errno.h>  // program_invocation_short_name

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <iostream>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

// BGR to RGB one row at a time: a single row is below OpenCV's parallel
// grain, so the swap runs on this thread instead of waking the worker pool,
// whose threads would spin for longer than the work takes.
void bgrToRgbOnThisThread(const cv::Mat& bgr, cv::Mat& rgb) {
    for (int y = 0; y < bgr.rows; ++y) {
        cv::Mat row = rgb.row(y);
        cv::cvtColor(bgr.row(y), row, cv::COLOR_BGR2RGB);
    }
}

// Frames that could not be decoded, in a row, that close the stream: a
// second's worth at the format's rate (30 frames when it is unknown). A camera
// on a busy USB bus or a recording cut short sends a damaged frame now and
// then; a second of nothing else is a broken camera, cable or file.
int damagedRunLimit(const Format& format) {
    return format.fps > 0.0 ? std::max(1, static_cast<int>(std::lround(format.fps))) : 30;
}

// Kinds of libjpeg warning counted apart in the summary; further kinds are
// counted together.
constexpr std::size_t kWarningKinds = 4;

// A warning's kind: its text with the counts in it (each a word of digits,
// "3 extraneous bytes") written as N, so that frames that differ only in how
// many bytes are flawed count as one kind.
std::string warningKind(const std::string& message) {
    std::string kind;
    for (std::size_t i = 0; i < message.size();) {
        std::size_t end = i;
        while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
        const bool wordStart = i == 0 || message[i - 1] == ' ';
        const bool wordEnd = end == message.size() || message[end] == ' ';
        if (end > i && wordStart && wordEnd) {
            kind += 'N';
            i = end;
        } else {
            kind += message[i++];
        }
    }
    return kind;
}

}  // namespace

Stream::Stream(const Device& device, const Format& format)
    : device_(device),
      format_(format),
      jpegFrames_(format.fourcc == kJpegFourcc),
      damagedRunLimit_(damagedRunLimit(format)) {
    bool opened = false;
    try {
        opened = openSource();
    } catch (const cv::Exception&) {
    }
    if (!opened) {
        problem_ = "cannot start reading " + device_.path;
        return;
    }
    readCameraFrame_ = [this](cv::Mat& frame) { return source_.read(frame); };
    startReading();
}

Stream::Stream(const Device& camera, const Format& format, FrameReader readFrame)
    : device_(camera),
      format_(format),
      jpegFrames_(format.fourcc == kJpegFourcc),
      damagedRunLimit_(damagedRunLimit(format)),
      readCameraFrame_(std::move(readFrame)) {
    CV_Assert(camera.kind == Device::Kind::Camera);
    startReading();
}

void Stream::startReading() {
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
    try {
        if (const std::string summary = flawSummary(); !summary.empty())
            std::cerr << program_invocation_short_name << ": " << summary << std::endl;
    } catch (...) {  // no memory for the line: the summary is all that is lost
    }
}

// JPEG frames come undecoded: packets of a file (CAP_PROP_FORMAT -1), the
// driver's buffers of a camera (no conversion).
bool Stream::openSource() {
    if (device_.kind == Device::Kind::File) {
        if (!source_.open(device_.path, kFileBackend)) return false;
        return !jpegFrames_ || source_.set(cv::CAP_PROP_FORMAT, -1);
    }
    if (!source_.open(device_.path, cv::CAP_V4L2)) return false;
    source_.set(cv::CAP_PROP_FOURCC, format_.fourcc);
    source_.set(cv::CAP_PROP_FRAME_WIDTH, format_.width);
    source_.set(cv::CAP_PROP_FRAME_HEIGHT, format_.height);
    if (jpegFrames_) source_.set(cv::CAP_PROP_CONVERT_RGB, 0);
    return true;
}

std::string Stream::problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

// The end of a file closes the stream here, on the caller's thread, and only
// once its last frame has been captured: that frame is handed out (or found
// damaged, which names it as the cause) before the end is.
bool Stream::waitForNewFrame(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return fresh_ || closing_ || ended_; });
    if (fresh_) return true;
    if (ended_ && !closing_) {
        lock.unlock();
        fail(device_.loop ? "video file " + device_.path + " holds no frame to play"
                          : "video file " + device_.path +
                                " ended; CAPTURE_LOOP=1 plays it in a loop");
    }
    return false;
}

CapResult Stream::captureFrame(void* buffer, uint32_t bufferBytes) {
    if (buffer == nullptr) return CAP_ERR_BUFFER;
    if (uint64_t{format_.width} * format_.height * 3 > bufferBytes) return CAP_ERR_BUFFER;
    cv::Mat rgb(static_cast<int>(format_.height), static_cast<int>(format_.width), CV_8UC3, buffer);
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fresh = takeLatest();
    }
    if (!fresh) {
        if (shown_.data.empty()) return CAP_ERR_NO_FRAME;
        toRgb(shown_, rgb);  // decoded before, so it decodes again
        return CAP_OK;
    }
    for (;;) {
        const Decoded decoded = toRgb(taken_, rgb);
        if (decoded.status != Decoded::Status::Undecodable) {
            damagedRun_ = 0;
            noteShown(decoded);
            std::swap(shown_, taken_);
            return CAP_OK;
        }
        const long index = taken_.index;
        if (damagedRun_++ == 0) firstDamaged_ = index;
        ++framesDropped_;
        lastDropCause_ = decoded.message;
        if (damagedRun_ >= damagedRunLimit_) return closeUndecodable(undecodable(index, decoded.message));
        // Dropped: the source's next frame comes in its place.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kNextFrameWait, [this] { return fresh_ || closing_ || ended_; });
        if (closing_) return CAP_ERR_STREAM;  // the camera stopped; the reader said why
        if (takeLatest()) continue;
        const bool ended = ended_;
        lock.unlock();
        if (!ended)
            return closeUndecodable(undecodable(index, decoded.message) +
                                    ", and no frame came after it within " +
                                    std::to_string(kNextFrameWait.count()) + " s");
        if (shown_.data.empty())
            return closeUndecodable(undecodable(index, decoded.message) +
                                    "; no frame of the file could be decoded");
        toRgb(shown_, rgb);  // the file's last whole frame stays
        return CAP_OK;
    }
}

CapResult Stream::closeUndecodable(const std::string& problem) {
    framesDropped_ -= damagedRun_;  // named by the problem, not again in the summary
    fail(problem);
    return CAP_ERR_DECODE;
}

bool Stream::takeLatest() {
    if (!fresh_) return false;
    std::swap(taken_, latest_);  // the old frame's memory goes back to the reader
    fresh_ = false;
    return true;
}

Decoded Stream::toRgb(const Frame& frame, cv::Mat& rgb) {
    // Decided by the frame itself: a camera driver may hand over decoded
    // pictures although JPEG images were asked for.
    if (frame.data.type() != CV_8UC3) return decoder_.decode(frame.data, rgb);
    try {
        if (frame.data.size() == rgb.size()) {
            bgrToRgbOnThisThread(frame.data, rgb);
        } else {  // a driver that ignored the requested size: keep the promised size
            cv::resize(frame.data, resized_, rgb.size());
            bgrToRgbOnThisThread(resized_, rgb);
        }
    } catch (const std::exception& e) {  // no memory for the scaled picture
        return {Decoded::Status::Undecodable, e.what()};
    }
    return {};
}

void Stream::noteShown(const Decoded& decoded) {
    ++framesShown_;
    if (decoded.status != Decoded::Status::Warned) return;
    const std::string kind = warningKind(decoded.message);
    const auto known = warnings_.find(kind);
    if (known != warnings_.end())
        ++known->second;
    else if (warnings_.size() < kWarningKinds)
        warnings_.emplace(kind, 1);
    else
        ++warnings_["other warnings"];
}

std::string Stream::sourceName() const {
    return (device_.kind == Device::Kind::File ? "video file " : "camera ") + device_.path;
}

std::string Stream::undecodable(long lastIndex, const std::string& cause) const {
    const std::string frames = damagedRun_ > 1 ? "frames " + std::to_string(firstDamaged_) +
                                                     " to " + std::to_string(lastIndex)
                                               : "frame " + std::to_string(lastIndex);
    return sourceName() + ": " + frames + " could not be decoded (" + cause + ")";
}

std::string Stream::flawSummary() const {
    long warned = 0;
    std::string kinds;
    for (const auto& [message, count] : warnings_) {
        warned += count;
        kinds += (kinds.empty() ? "" : "; ") + std::to_string(count) + " " + message;
    }
    if (warned == 0 && framesDropped_ == 0) return {};
    std::string line = sourceName() + ": of " + std::to_string(framesShown_) + " frames shown, " +
                       std::to_string(warned) + " had JPEG warnings and were shown as decoded";
    if (warned > 0) line += " (" + kinds + ")";
    if (framesDropped_ > 0)
        line += "; " + std::to_string(framesDropped_) +
                " frames could not be decoded and were dropped (the last: " + lastDropCause_ + ")";
    return line;
}

void Stream::deliver() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;  // a failed stream hands out nothing more
        std::swap(latest_, incoming_);  // an older frame not captured is dropped
        fresh_ = true;
    }
    changed_.notify_all();
}

void Stream::fail(const std::string& problem) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) problem_ = problem;
        open_ = false;
        closing_ = true;  // the reader has nothing more to do
        fresh_ = false;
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
    try {
        for (long index = 0; !isClosing(); ++index) {
            if (!readCameraFrame_(incoming_.data) || incoming_.data.empty()) break;
            incoming_.index = index;
            deliver();
        }
    } catch (const cv::Exception&) {
    }
    if (!isClosing()) fail("camera " + device_.path + " stopped delivering frames");
}

// Plays the file like a camera: frame k is due k / fps seconds after the start.
// Frames whose time has passed while the previous one was read are skipped
// without decoding them. At the end the stream is marked ended (the caller's
// next wait for a frame closes it), or starts again from the first frame when
// the device loops.
void Stream::playFile() {
    const double fps = format_.fps > 0.0 ? format_.fps : 30.0;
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
                if (endOfFile || !source_.read(incoming_.data) || incoming_.data.empty()) {
                    endOfFile = true;
                } else {
                    incoming_.index = next++;
                    deliver();
                }
            }
            // A file that yields no frame at all has nothing to show, and
            // would otherwise reopen for ever.
            if (next == 0) {
                fail("video file " + device_.path + ": no frame of the file could be decoded");
                return;
            }
            if (!device_.loop) {
                std::lock_guard<std::mutex> lock(mutex_);
                ended_ = true;
                break;
            }
            if (!openSource()) {
                fail("video file " + device_.path + " could not be opened again to loop it");
                return;
            }
        }
    } catch (const cv::Exception&) {
        fail("video file " + device_.path + " could not be decoded");
        return;
    }
    changed_.notify_all();  // a capture waiting for a frame after a damaged one, or the end
    // Quiet until closed.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closing_; });
}

}  // namespace capture
