#include "service/frame_road.hpp"

#include <cstring>

#include "service/oval.hpp"

namespace {

// The row loops are built for each vector unit family and picked when the
// program loads: the baseline x86-64 unit cannot shuffle bytes, and reading
// backwards is the whole pass.
#if defined(__x86_64__)
#define FACESCAN_VECTOR_CLONES __attribute__((target_clones("avx2", "ssse3", "default")))
#else
#define FACESCAN_VECTOR_CLONES
#endif

// dst[i] = last[-i] for i in [0, count).
FACESCAN_VECTOR_CLONES
void copyBackwards(const uchar* __restrict last, uchar* __restrict dst, int count) {
    for (int i = 0; i < count; ++i) dst[i] = last[-i];
}

// dst[i] = half of last[-i], rounded as cv::addWeighted rounds in drawOval:
// halves go to the even neighbour (255 -> 128, 5 -> 2).
FACESCAN_VECTOR_CLONES
void dimBackwards(const uchar* __restrict last, uchar* __restrict dst, int count) {
    for (int i = 0; i < count; ++i) {
        const uchar v = last[-i], half = static_cast<uchar>(v >> 1);
        dst[i] = static_cast<uchar>(half + (v & half & 1));  // stays in 8 bits
    }
}

}  // namespace

void FrameRoad::prepare(cv::Mat& frame) {
    CV_Assert(frame.type() == CV_8UC3);
    if (frame.size() != size_) fit(frame.size());

    const int rowBytes = frame.cols * 3;
    for (int y = 0; y < frame.rows; ++y) {
        uchar* const row = frame.ptr<uchar>(y);
        // Reading a row's bytes backwards mirrors its pixels and turns each
        // pixel's R, G, B into B, G, R: the flip and the swap in one.
        std::memcpy(row_.data(), row, rowBytes);
        const uchar* const last = row_.data() + rowBytes - 1;
        int done = 0;  // bytes of the row written
        for (int i = rowRuns_[y]; i < rowRuns_[y + 1]; ++i) {
            const int start = 3 * inside_[i].start, end = 3 * inside_[i].end;
            dimBackwards(last - done, row + done, start - done);
            copyBackwards(last - start, row + start, end - start);
            done = end;
        }
        if (done < rowBytes) dimBackwards(last - done, row + done, rowBytes - done);
    }
}

void FrameRoad::fit(cv::Size size) {
    const cv::Mat mask = ovalMask(size);
    inside_.clear();
    rowRuns_.assign(1, 0);
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* const m = mask.ptr<uchar>(y);
        for (int x = 0; x < mask.cols;) {
            if (m[x] == 0) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < mask.cols && m[x] != 0) ++x;
            inside_.emplace_back(start, x);
        }
        rowRuns_.push_back(static_cast<int>(inside_.size()));
    }
    row_.resize(static_cast<std::size_t>(size.width) * 3);
    size_ = size;
}
