// JPEG images (the packets of an MJPEG file or camera) decoded by TurboJPEG
// straight into packed RGB: one pass from the compressed bytes to the pixels
// the caller asked for, with no BGR picture in between.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace capture {

class JpegDecoder {
public:
    // Throws std::runtime_error when TurboJPEG cannot set up a decompressor.
    JpegDecoder();

    // Decodes the JPEG image in `jpeg` (its bytes, in a continuous CV_8U
    // matrix) into `rgb` (CV_8UC3, allocated by the caller; rows may be
    // padded). An image of another size than `rgb` is scaled to it, up to
    // four times its area; a header that declares more is refused before
    // anything is allocated for it. Returns an empty string on success;
    // otherwise the reason, and `rgb` may hold part of the picture. A warning
    // (a truncated or damaged image, whose missing rows the decoder would
    // paint grey) counts as a failure.
    std::string decode(const cv::Mat& jpeg, cv::Mat& rgb);

private:
    struct Destroy {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Destroy> handle_;  // the TurboJPEG decompressor
    cv::Mat unscaled_;                       // an image of another size, as decoded
};

// True when the bytes start as a JPEG image does (the start-of-image marker
// followed by another marker).
bool startsAsJpeg(const cv::Mat& bytes);

}  // namespace capture
