// The published picture's JPEG coding: TurboJPEG straight from the BGR frame,
// with no RGB copy of it in between. Same picture as cv::imencode(".jpg") at
// the same quality: baseline JFIF, 4:2:0 chroma, the accurate integer DCT.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

class JpegEncoder {
public:
    // `quality` 1..100 as for cv::IMWRITE_JPEG_QUALITY. Throws
    // std::runtime_error when TurboJPEG cannot set up a compressor.
    explicit JpegEncoder(int quality);

    // The JPEG bytes of `bgr` (CV_8UC3; rows may be padded). Throws
    // std::runtime_error naming TurboJPEG's reason when coding fails.
    std::string encode(const cv::Mat& bgr);

private:
    struct Destroy {
        void operator()(void* handle) const;
    };
    struct Free {
        void operator()(unsigned char* buffer) const;
    };

    const int quality_;
    std::unique_ptr<void, Destroy> handle_;  // the TurboJPEG compressor
    // Room for the largest JPEG of one frame size, kept from frame to frame.
    std::unique_ptr<unsigned char, Free> buffer_;
    unsigned long capacity_ = 0;  // bytes of buffer_
    cv::Size bufferFor_;          // the frame size buffer_ was sized for
};
