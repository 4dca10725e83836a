// One open stream of a device: reads its source on a thread of its own and
// keeps only the latest frame as the source delivered it (a JPEG image, or a
// decoded BGR picture). The caller's thread turns that frame into packed RGB
// straight in the caller's buffer: one conversion, of only the frames taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "capture/capture.h"
#include "capture/device.hpp"
#include "capture/jpeg_decoder.hpp"

namespace capture {

class Stream {
public:
    // Reads a camera's next frame into `frame`, blocking until it comes; false
    // when no more frames will come.
    using FrameReader = std::function<bool(cv::Mat& frame)>;

    // Opens the source in the given format and starts reading; isOpen() tells
    // whether that worked.
    Stream(const Device& device, const Format& format);
    // A camera stream over the frames `readFrame` delivers, in place of the
    // device's own node: how a test plays a camera on a machine without one.
    Stream(const Device& camera, const Format& format, FrameReader readFrame);
    // Stops the reader and waits for it. Frames shown with libjpeg warnings
    // and frames dropped as undecodable are summed up in one line on
    // standard error: how many of each kind, never a line per frame.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // False when the source did not open, failed while reading, delivered
    // frames that could not be decoded (see captureFrame), or is a file that
    // does not loop and whose last frame has been captured: the first wait
    // for a new frame after that closes the stream, and problem() says that
    // the file ended and how to loop it.
    bool isOpen() const { return open_; }
    // Why the stream is not open; empty while it is.
    std::string problem() const;
    // Waits at most `timeout` for a frame newer than the last one captured.
    bool waitForNewFrame(std::chrono::milliseconds timeout);
    // Writes the latest frame into the buffer as width x height x 3 bytes of
    // RGB, on the calling thread, and marks it seen; without a newer frame,
    // the one handed out last again. A frame decoded with a libjpeg warning
    // is handed out as decoded. A frame that cannot be decoded is never
    // handed out: it is dropped and the source's next frame decoded in its
    // place (this call waits for it, at most kNextFrameWait). Only a second's
    // worth of them in a row (at the format's rate), or no frame within
    // kNextFrameWait after one, closes the stream with CAP_ERR_DECODE
    // (problem() names the frames and the cause; a camera that stops
    // meanwhile closes it as ever, CAP_ERR_STREAM). A file that ends after
    // such a frame leaves its last whole frame handed out again, and one none
    // of whose frames decoded closes the stream at its end. The buffer's
    // contents are undefined after a failure.
    CapResult captureFrame(void* buffer, uint32_t bufferBytes);

    // How long captureFrame waits for a camera's next frame after a damaged
    // one: a frame period is due, and a camera silent for a second after a
    // damaged frame leaves nothing whole to hand out.
    static constexpr std::chrono::seconds kNextFrameWait{1};

private:
    // A frame as the source delivered it.
    struct Frame {
        cv::Mat data;    // JPEG bytes (1 x n, CV_8U) or a BGR picture (CV_8UC3)
        long index = 0;  // counted from 0 at the start of the source (of each pass of a file)
    };

    bool openSource();
    void startReading();
    void readCamera();
    void playFile();
    // Reader thread: makes incoming_ the latest frame.
    void deliver();
    // The stream failed for the reason given; the first reason is kept.
    void fail(const std::string& problem);
    bool isClosing();
    // Sleeps until `deadline` or until the stream is closed; false when closed.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);
    // Closes the stream after the current run of undecodable frames.
    CapResult closeUndecodable(const std::string& problem);
    // Makes the latest frame the taken one when a newer one came; mutex_ held.
    bool takeLatest();
    // Turns `frame` into RGB in `rgb`.
    Decoded toRgb(const Frame& frame, cv::Mat& rgb);
    // Counts a frame handed out, and its warning.
    void noteShown(const Decoded& decoded);
    // The damaged frames of the current run, up to `lastIndex`, named by
    // where they came from, and the cause of the last.
    std::string undecodable(long lastIndex, const std::string& cause) const;
    // The line that sums up warnings and dropped frames; empty when there were none.
    std::string flawSummary() const;
    std::string sourceName() const;

    const Device device_;
    const Format format_;
    const bool jpegFrames_;    // the source is asked for its JPEG images undecoded
    const int damagedRunLimit_;  // damaged frames in a row that close the stream
    cv::VideoCapture source_;  // touched by the reader thread only, once started
    FrameReader readCameraFrame_;  // Camera only: the source's read, or a test's
    Frame incoming_;           // reader thread only: the frame being read

    // Caller's thread only (Cap_captureFrame).
    Frame taken_;          // the frame being decoded
    Frame shown_;          // the frame handed out last, whole; handed out again until a newer one
    JpegDecoder decoder_;
    cv::Mat resized_;      // a BGR picture of another size, scaled to the format
    int damagedRun_ = 0;   // frames that could not be decoded since the last whole one
    long firstDamaged_ = 0;  // index of the first of them
    long framesShown_ = 0;   // frames handed out, each counted once
    long framesDropped_ = 0;  // frames that could not be decoded
    std::string lastDropCause_;
    std::map<std::string, long> warnings_;  // frames handed out with each kind of libjpeg warning

    // Lock order: mutex_ is the only lock.
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a frame arrived, or the stream is closing
    Frame latest_;                     // guarded by mutex_: meaningful while fresh_
    bool fresh_ = false;               // guarded by mutex_: latest_ not yet captured
    bool closing_ = false;             // guarded by mutex_: the reader is to stop
    bool ended_ = false;               // guarded by mutex_: a file played to its end, no more frames
    std::string problem_;              // guarded by mutex_

    std::atomic<bool> open_{false};
    std::thread reader_;
};

}  // namespace capture
