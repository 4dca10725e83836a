#include "service/jpeg_encoder.hpp"

#include <stdexcept>

#include <turbojpeg.h>

void JpegEncoder::Destroy::operator()(void* handle) const { tjDestroy(handle); }

void JpegEncoder::Free::operator()(unsigned char* buffer) const { tjFree(buffer); }

JpegEncoder::JpegEncoder(int quality) : quality_(quality), handle_(tjInitCompress()) {
    if (!handle_)
        throw std::runtime_error(std::string("tjInitCompress: ") + tjGetErrorStr2(nullptr));
}

std::string JpegEncoder::encode(const cv::Mat& bgr) {
    CV_Assert(bgr.type() == CV_8UC3);
    CV_Assert(!bgr.empty());
    if (bgr.size() != bufferFor_) {
        // tjBufSize is the worst case of the size, so coding never reallocates.
        capacity_ = tjBufSize(bgr.cols, bgr.rows, TJSAMP_420);
        buffer_.reset(tjAlloc(static_cast<int>(capacity_)));
        if (!buffer_) throw std::runtime_error("tjAlloc: no memory for a JPEG buffer");
        bufferFor_ = bgr.size();
    }
    unsigned char* out = buffer_.get();
    unsigned long bytes = capacity_;
    // TurboJPEG's default is the fast DCT; the accurate one gives imencode's
    // picture and, with SIMD, costs no measurable time.
    const int flags = TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT;
    if (tjCompress2(handle_.get(), bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows,
                    TJPF_BGR, &out, &bytes, TJSAMP_420, quality_, flags) != 0)
        throw std::runtime_error(std::string("tjCompress2: ") + tjGetErrorStr2(handle_.get()));
    return std::string(reinterpret_cast<const char*>(out), bytes);
}
