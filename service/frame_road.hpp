// The road of a camera frame to the engine and the encoder.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

// Turns a camera frame (packed RGB rows) in place into the frame the user
// sees: BGR, mirrored left-right and dimmed outside the guide oval, with
// exactly the pixels of cv::cvtColor(RGB2BGR), cv::flip(1) and drawOval in
// turn. It does all three in one pass over the frame, row by row while the
// row is in cache, and allocates nothing once it has seen the frame size.
class FrameRoad {
public:
    // `frame`: CV_8UC3 holding RGB; afterwards it holds the guide frame (BGR),
    // in the same memory.
    void prepare(cv::Mat& frame);

private:
    // Finds the oval's runs for frames of `size`.
    void fit(cv::Size size);

    cv::Size size_;                  // frame size the runs are for
    std::vector<cv::Range> inside_;  // column runs left undimmed, row by row
    std::vector<uchar> row_;         // the row being rewritten, as it was
    std::vector<int> rowRuns_;       // rows + 1 entries: row y owns inside_[rowRuns_[y], rowRuns_[y + 1])
};
