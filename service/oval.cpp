#include "oval.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

void drawOval(cv::Mat& frame) {
    CV_Assert(frame.type() == CV_8UC3);
    const int side = std::min(frame.rows, frame.cols);
    // Truncated, never rounded: a 641 x 481 frame is centred on (320, 240).
    const cv::Point centre(static_cast<int>(frame.cols / 2.0), static_cast<int>(frame.rows / 2.0));
    const cv::Size semiAxes(side / 3, static_cast<int>(side / 2.33));

    // Both ellipses use identical parameters, so they cover exactly the same
    // pixels: the dimmed copy is black where the mask is white.
    cv::Mat dimmed = frame.clone();
    cv::ellipse(dimmed, centre, semiAxes, 0, 0, 360, cv::Scalar(0, 0, 0, 0), cv::FILLED,
                cv::LINE_8, 0);
    cv::Mat mask = cv::Mat::zeros(frame.size(), CV_8UC3);
    cv::ellipse(mask, centre, semiAxes, 0, 0, 360, cv::Scalar(255, 255, 255, 0), cv::FILLED,
                cv::LINE_8, 0);

    cv::bitwise_and(frame, mask, frame, cv::noArray());  // black outside the oval
    cv::addWeighted(dimmed, 0.5, frame, 1.0, 0.0, frame, -1);
}
