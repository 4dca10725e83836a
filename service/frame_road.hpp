// The road of a camera frame to the engine and the encoder.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

// The two row loops of the pass, built for one vector unit family. The
// baseline x86-64 unit cannot shuffle bytes, and reading backwards is the
// whole pass, so each family gets a build of its own.
struct RowLoops {
    const char* name;    // the vector unit family: "avx2", "ssse3" or "plain"
    bool (*runsHere)();  // whether this processor has that unit
    // dst[i] = last[-i] for i in [0, count).
    void (*copyBackwards)(const uchar* last, uchar* dst, int count);
    // dst[i] = half of last[-i], rounded as cv::addWeighted rounds in drawOval:
    // halves go to the even neighbour (255 -> 128, 5 -> 2).
    void (*dimBackwards)(const uchar* last, uchar* dst, int count);
};

// Every build of the row loops, fastest first; the last, "plain", runs on
// every processor.
const std::vector<RowLoops>& rowLoopBuilds();

// Turns a camera frame (packed RGB rows) in place into the frame the user
// sees: BGR, mirrored left-right and dimmed outside the guide oval, with
// exactly the pixels of cv::cvtColor(RGB2BGR), cv::flip(1) and drawOval in
// turn. It does all three in one pass over the frame, row by row while the
// row is in cache, and allocates nothing once it has seen the frame size.
class FrameRoad {
public:
    // With the fastest row loops this processor runs.
    FrameRoad();
    // With the given build of the row loops, which must run here.
    explicit FrameRoad(const RowLoops& loops);

    // `frame`: CV_8UC3 holding RGB; afterwards it holds the guide frame (BGR),
    // in the same memory.
    void prepare(cv::Mat& frame);

private:
    // Finds the oval's runs for frames of `size`.
    void fit(cv::Size size);

    RowLoops loops_;
    cv::Size size_;                  // frame size the runs are for
    std::vector<cv::Range> inside_;  // column runs left undimmed, row by row
    std::vector<uchar> row_;         // the row being rewritten, as it was
    std::vector<int> rowRuns_;       // rows + 1 entries: row y owns inside_[rowRuns_[y], rowRuns_[y + 1])
};
