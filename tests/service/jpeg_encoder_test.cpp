// The published JPEG: TurboJPEG from the BGR frame against the cv::imencode
// coding it replaces, on a face frame, at odd sizes and on a frame whose rows
// are padded (a region of a larger picture).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "service/jpeg_encoder.hpp"
#include "tests/fixtures/face_scene.hpp"

namespace {

constexpr int kQuality = 90;

cv::Mat decode(const std::string& jpeg) {
    return cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_UNCHANGED);
}

TEST(JpegEncoder, SamePictureAndSizeAsImencode) {
    const cv::Mat face = fixtures::makeFaceScene("face03").frame;
    cv::Mat noise(37, 23, CV_8UC3);
    cv::randu(noise, 0, 256);
    cv::Mat wide(200, 330, CV_8UC3);
    cv::randu(wide, 0, 256);
    cv::GaussianBlur(wide, wide, cv::Size(5, 5), 0);
    struct Case {
        const char* name;
        cv::Mat frame;
    };
    JpegEncoder encoder(kQuality);  // one encoder for every size, as in the service
    for (const Case& c : {Case{"face 1280x720", face}, Case{"noise 23x37", noise},
                          Case{"1x1", cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 200, 90))},
                          Case{"padded rows 101x77", wide(cv::Rect(3, 5, 101, 77))},
                          Case{"face again", face}}) {
        SCOPED_TRACE(c.name);
        std::vector<uchar> before;
        ASSERT_TRUE(cv::imencode(".jpg", c.frame, before, {cv::IMWRITE_JPEG_QUALITY, kQuality}));
        const std::string after = encoder.encode(c.frame);

        // A baseline JFIF image, as viewers of the stream have always had.
        ASSERT_GT(after.size(), 20u);
        EXPECT_EQ(after.compare(0, 3, "\xFF\xD8\xFF"), 0);
        EXPECT_EQ(after.compare(6, 5, std::string("JFIF\0", 5)), 0);
        EXPECT_EQ(after.compare(after.size() - 2, 2, "\xFF\xD9"), 0);

        const cv::Mat old = cv::imdecode(before, cv::IMREAD_UNCHANGED), now = decode(after);
        ASSERT_EQ(now.type(), CV_8UC3);
        ASSERT_EQ(now.size(), c.frame.size());
        EXPECT_GE(cv::PSNR(now, old), 50.0);  // the same picture but for rounding
        cv::Mat difference;
        cv::absdiff(now, old, difference);
        double largest = 0.0;
        cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
        EXPECT_LE(largest, 2.0);
        EXPECT_NEAR(static_cast<double>(after.size()), static_cast<double>(before.size()),
                    0.01 * before.size() + 8);  // the same coding: quality and 4:2:0 chroma
    }
}

}  // namespace
