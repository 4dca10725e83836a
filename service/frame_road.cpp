/*
 * Rewrites a frame in place by reversing each row's bytes and halving those outside the oval.
 * prepare() has fit() work out the oval's column runs when the frame size changes, then copies
 * each row to row_ and writes it back through the two loops in loops_. Those loops are compiled
 * per vector unit, and the default constructor takes the first build the processor supports. Runs
 * and scratch row belong to the object, so one object must not prepare two frames at once.
 */
#include "service/frame_road.hpp"

#include <algorithm>
#include <cstring>

#include "service/oval.hpp"

namespace {

// The loops' bodies, inlined into one function per vector unit family, each
// compiled for its own unit.
inline __attribute__((always_inline)) void copyBackwardsBody(const uchar* __restrict last,
                                                             uchar* __restrict dst, int count) {
    // `__restrict` promises that source and destination do not overlap, so the source has to be a
    // copy of the row, not the row itself.
    for (int i = 0; i < count; ++i) dst[i] = last[-i];
}

inline __attribute__((always_inline)) void dimBackwardsBody(const uchar* __restrict last,
                                                            uchar* __restrict dst, int count) {
    for (int i = 0; i < count; ++i) {
        // The low bit of v marks a lost half, the low bit of `half` an odd result; both set means
        // round up: 7 gives 3 + 1 = 4, 6 gives 3.
        const uchar v = last[-i], half = static_cast<uchar>(v >> 1);
        dst[i] = static_cast<uchar>(half + (v & half & 1));  // stays in 8 bits
    }
}

#define FACESCAN_ROW_LOOPS(family, attributes)                                                        \
    attributes void copyBackwards_##family(const uchar* __restrict last, uchar* __restrict dst,       \
                                           int count) {                                               \
        copyBackwardsBody(last, dst, count);                                                          \
    }                                                                                                 \
    attributes void dimBackwards_##family(const uchar* __restrict last, uchar* __restrict dst,        \
                                          int count) {                                                \
        dimBackwardsBody(last, dst, count);                                                           \
    }

FACESCAN_ROW_LOOPS(plain, )
#if defined(__x86_64__)
FACESCAN_ROW_LOOPS(avx2, __attribute__((target("avx2"))))
FACESCAN_ROW_LOOPS(ssse3, __attribute__((target("ssse3"))))
#endif
#undef FACESCAN_ROW_LOOPS

const RowLoops& fastestHere() {
    const std::vector<RowLoops>& builds = rowLoopBuilds();
    // The search cannot reach the end, because "plain" reports that it runs everywhere.
    return *std::find_if(builds.begin(), builds.end(), [](const RowLoops& b) { return b.runsHere(); });
}

}  // namespace

const std::vector<RowLoops>& rowLoopBuilds() {
    static const std::vector<RowLoops> builds{
#if defined(__x86_64__)
        {"avx2", [] { return __builtin_cpu_supports("avx2") != 0; }, copyBackwards_avx2, dimBackwards_avx2},
        {"ssse3", [] { return __builtin_cpu_supports("ssse3") != 0; }, copyBackwards_ssse3,
         dimBackwards_ssse3},
#endif
        {"plain", [] { return true; }, copyBackwards_plain, dimBackwards_plain},
    };
    return builds;
}

FrameRoad::FrameRoad() : FrameRoad(fastestHere()) {}

// A build for a vector unit the processor lacks could die on an illegal instruction.
FrameRoad::FrameRoad(const RowLoops& loops) : loops_(loops) { CV_Assert(loops.runsHere()); }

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
        // Runs count columns of the mirrored picture. In a 4-pixel row with the run [1, 3), bytes
        // 0 to 2 are dimmed, 3 to 8 copied and 9 to 11 dimmed.
        for (int i = rowRuns_[y]; i < rowRuns_[y + 1]; ++i) {
            const int start = 3 * inside_[i].start, end = 3 * inside_[i].end;
            loops_.dimBackwards(last - done, row + done, start - done);
            loops_.copyBackwards(last - start, row + start, end - start);
            done = end;
        }
        if (done < rowBytes) loops_.dimBackwards(last - done, row + done, rowBytes - done);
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
        // A row without runs repeats the previous entry, so prepare() dims it whole: three rows
        // with one run in the middle row give 0, 0, 1, 1.
        rowRuns_.push_back(static_cast<int>(inside_.size()));
    }
    row_.resize(static_cast<std::size_t>(size.width) * 3);
    size_ = size;
}
