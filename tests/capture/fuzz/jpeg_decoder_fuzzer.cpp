// libFuzzer target: any bytes a camera or a video file hands over as a JPEG
// frame must decode, with or without a warning, or be refused, without a
// fault; and whatever came before, the decoder decodes a whole frame after it
// exactly as a fresh decoder does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "capture/jpeg_decoder.hpp"

namespace {

// The format every input is decoded for: inputs of another size are scaled
// to it, up to four times its area.
const cv::Size kFormat(32, 24);

struct Fixture {
    capture::JpegDecoder decoder;  // kept across inputs, as a stream keeps it across frames
    cv::Mat rgb{kFormat, CV_8UC3};
    cv::Mat whole;     // a frame of the format's size, JPEG bytes
    cv::Mat expected;  // what a fresh decoder makes of it

    Fixture() {
        cv::Mat picture(kFormat, CV_8UC3);
        cv::randu(picture, 0, 256);
        std::vector<std::uint8_t> bytes;
        cv::imencode(".jpg", picture, bytes);
        whole = cv::Mat(bytes, true).reshape(1, 1);
        expected.create(kFormat, CV_8UC3);
        capture::JpegDecoder fresh;
        if (fresh.decode(whole, expected).status != capture::Decoded::Status::Whole) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const cv::Mat frame(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data));
    fixture.decoder.decode(frame, fixture.rgb);
    if (fixture.decoder.decode(fixture.whole, fixture.rgb).status != capture::Decoded::Status::Whole ||
        cv::norm(fixture.rgb, fixture.expected, cv::NORM_INF) != 0.0)
        std::abort();  // the input left the decoder in a state of its own
    return 0;
}
