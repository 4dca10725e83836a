#include "capture/jpeg_decoder.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

namespace capture {
namespace {

// A camera or file frame of another size than the format's is scaled to it,
// but the picture is allocated from the header's size before a byte of the
// data is read, and a damaged header can declare up to 65500x65500 (12.9 GB
// of RGB). Frames up to this many times the format's area are believed.
constexpr uint64_t kMaxAreaOverFormat = 4;

}  // namespace

void JpegDecoder::Destroy::operator()(void* handle) const { tjDestroy(handle); }

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {
    if (!handle_)
        throw std::runtime_error(std::string("tjInitDecompress: ") + tjGetErrorStr2(nullptr));
}

std::string JpegDecoder::decode(const cv::Mat& jpeg, cv::Mat& rgb) {
    CV_Assert(jpeg.depth() == CV_8U && jpeg.isContinuous());
    CV_Assert(rgb.type() == CV_8UC3);
    const auto* bytes = jpeg.ptr<unsigned char>();
    const auto size = static_cast<unsigned long>(jpeg.total() * jpeg.elemSize());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle_.get(), bytes, size, &width, &height, &subsampling,
                            &colorspace) != 0)
        return tjGetErrorStr2(handle_.get());
    const uint64_t area = uint64_t(width) * uint64_t(height);
    if (area > kMaxAreaOverFormat * uint64_t(rgb.cols) * uint64_t(rgb.rows))
        return "the header declares " + std::to_string(width) + "x" + std::to_string(height) +
               " pixels, more than " + std::to_string(kMaxAreaOverFormat) + " times the area of " +
               std::to_string(rgb.cols) + "x" + std::to_string(rgb.rows);
    // A picture of another size never passes for one of the opened size.
    cv::Mat& target = (width == rgb.cols && height == rgb.rows) ? rgb : unscaled_;
    target.create(height, width, CV_8UC3);
    if (tjDecompress2(handle_.get(), bytes, size, target.data, width,
                      static_cast<int>(target.step), height, TJPF_RGB, TJFLAG_STOPONWARNING) != 0)
        return tjGetErrorStr2(handle_.get());
    if (&target != &rgb) cv::resize(unscaled_, rgb, rgb.size());
    return {};
}

bool startsAsJpeg(const cv::Mat& bytes) {
    if (bytes.depth() != CV_8U || !bytes.isContinuous() || bytes.total() * bytes.elemSize() < 3)
        return false;
    const unsigned char* b = bytes.ptr<unsigned char>();
    return b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

}  // namespace capture
