// Helpers that more than one of the estimator's source files needs; not part
// of the engine's interface.
#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace rppg_internal {

// Every coordinate derived from landmarks or from the box is truncated toward
// zero (-3.6 gives -3), never rounded.
inline int truncate(double v) { return static_cast<int>(v); }

// A point of the box at fractions (fx, fy) of its size.
inline cv::Point boxPoint(const cv::Rect& box, double fx, double fy) {
    return {truncate(box.x + fx * box.width), truncate(box.y + fy * box.height)};
}

// An empty network description reads as a network without layers, and weights
// that lack a layer's data (an empty or cut file) read without complaint: both
// fail only on the first frame. One pass over a blank picture finds them at
// load time instead; raises cv::Exception naming the model files.
void checkNetworkRuns(cv::dnn::Net& net, const std::string& modelDir);

}  // namespace rppg_internal
