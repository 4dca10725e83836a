#include "service/oval.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace {

// Fills the guide oval of `image` with `colour`. drawOval and ovalMask both
// fill through here, so they cover exactly the same pixels.
void fillOval(cv::Mat& image, const cv::Scalar& colour) {
    const int side = std::min(image.rows, image.cols);
    // Truncated, never rounded: a 641 x 481 frame is centred on (320, 240).
    const cv::Point centre(static_cast<int>(image.cols / 2.0), static_cast<int>(image.rows / 2.0));
    const cv::Size semiAxes(side / 3, static_cast<int>(side / 2.33));
    cv::ellipse(image, centre, semiAxes, 0, 0, 360, colour, cv::FILLED, cv::LINE_8, 0);
}

}  // namespace

void drawOval(cv::Mat& frame) {
    CV_Assert(frame.type() == CV_8UC3);
    // The dimmed copy is black where the mask is white.
    cv::Mat dimmedCopy = frame.clone();
    fillOval(dimmedCopy, cv::Scalar(0, 0, 0, 0));
    cv::Mat mask = cv::Mat::zeros(frame.size(), CV_8UC3);
    fillOval(mask, cv::Scalar(255, 255, 255, 0));

    cv::bitwise_and(frame, mask, frame, cv::noArray());  // black outside the oval
    cv::addWeighted(dimmedCopy, 0.5, frame, 1.0, 0.0, frame, -1);
}

cv::Mat ovalMask(cv::Size size) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    fillOval(mask, cv::Scalar(255));
    return mask;
}
