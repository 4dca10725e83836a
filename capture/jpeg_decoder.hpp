// JPEG images (the packets of an MJPEG file or camera) decoded by
// libjpeg(-turbo) straight into packed RGB: one pass from the compressed bytes
// to the pixels the caller asked for, with no BGR picture in between.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace capture {

// What became of one image.
struct Decoded {
    enum class Status {
        Whole,        // decoded without a word from libjpeg
        Warned,       // decoded whole, but libjpeg warned (data that ends a few bits
                      // early, extraneous bytes before a marker): the picture is what
                      // every other decoder shows
        Undecodable,  // nothing usable: a fatal error, an absurd header, no image
    };
    Status status = Status::Whole;
    std::string message;  // libjpeg's warning, or why the image is undecodable
};

class JpegDecoder {
public:
    // Throws std::bad_alloc when libjpeg finds no memory for its decompressor.
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Decodes the JPEG image in `jpeg` (its bytes, in a continuous CV_8U
    // matrix) into `rgb` (CV_8UC3, allocated by the caller; rows may be
    // padded). An image of another size than `rgb` is scaled to it, up to
    // four times its area; a header that declares more is refused before
    // anything is allocated for it. CMYK and YCCK (Adobe) images are
    // converted as OpenCV's own decoder converts them. A progressive image
    // of more than kMaxScans scans is undecodable. When the result is
    // Undecodable, `rgb` may hold part of a picture; the decoder works again
    // for the next image. Never throws for the image's bytes.
    Decoded decode(const cv::Mat& jpeg, cv::Mat& rgb);

    // Scans a progressive image may have. Encoders write about ten; each
    // scan is another pass over the whole picture, and a damaged or hostile
    // image can declare thousands.
    static constexpr int kMaxScans = 100;

private:
    struct Libjpeg;  // libjpeg's decompressor, its error handler and its progress watch
    // Decodes the image whose header libjpeg has read into `target` (CV_8UC3
    // of the image's size), through cmyk_ for a four-component image.
    bool decompress(cv::Mat& target);

    std::unique_ptr<Libjpeg> libjpeg_;
    std::vector<unsigned char*> rows_;  // where each row of the picture goes
    cv::Mat unscaled_;                  // an image of another size, as decoded
    cv::Mat cmyk_;                      // a four-component image, as decoded
};

// True when the bytes start as a JPEG image does (the start-of-image marker
// followed by another marker).
bool startsAsJpeg(const cv::Mat& bytes);

}  // namespace capture
