// opencv-mjpeg-copy: rewrites a video with OpenCV's own MJPEG writer
// (cv::VideoWriter with cv::CAP_OPENCV_MJPEG), a common way to record a test
// video, whose frames now and then end a few bits early, and says how many of
// the written frames libjpeg warns about.
//
//   opencv-mjpeg-copy INPUT OUTPUT.avi
//
// Prints "opencv-mjpeg-copy: wrote OUTPUT.avi: N frames, W with libjpeg
// warnings" on standard output.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <turbojpeg.h>

namespace {

// True when libjpeg decodes the packet whole but warns about it.
bool warnsAbout(tjhandle tj, const cv::Mat& packet, std::vector<unsigned char>& rgb) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const auto size = static_cast<unsigned long>(packet.total());
    if (tjDecompressHeader3(tj, packet.data, size, &width, &height, &subsampling, &colorspace) != 0)
        return tjGetErrorCode(tj) == TJERR_WARNING;
    rgb.resize(static_cast<std::size_t>(width) * height * 3);
    return tjDecompress2(tj, packet.data, size, rgb.data(), width, 0, height, TJPF_RGB, 0) != 0 &&
           tjGetErrorCode(tj) == TJERR_WARNING;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " INPUT OUTPUT.avi\n";
        return 2;
    }
    cv::VideoCapture input(argv[1], cv::CAP_FFMPEG);
    if (!input.isOpened()) {
        std::cerr << "opencv-mjpeg-copy: cannot read " << argv[1] << "\n";
        return 1;
    }
    const double fps = input.get(cv::CAP_PROP_FPS);
    const cv::Size size(static_cast<int>(input.get(cv::CAP_PROP_FRAME_WIDTH)),
                        static_cast<int>(input.get(cv::CAP_PROP_FRAME_HEIGHT)));
    long frames = 0;
    {
        cv::VideoWriter output(argv[2], cv::CAP_OPENCV_MJPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
        if (!output.isOpened()) {
            std::cerr << "opencv-mjpeg-copy: cannot write " << argv[2] << "\n";
            return 1;
        }
        for (cv::Mat frame; input.read(frame); ++frames) output.write(frame);
    }

    cv::VideoCapture written(argv[2], cv::CAP_FFMPEG);
    if (!written.isOpened() || !written.set(cv::CAP_PROP_FORMAT, -1)) {
        std::cerr << "opencv-mjpeg-copy: cannot read back " << argv[2] << "\n";
        return 1;
    }
    const std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    std::vector<unsigned char> rgb;
    long warned = 0;
    for (cv::Mat packet; written.read(packet);) warned += warnsAbout(tj.get(), packet, rgb);
    std::cout << "opencv-mjpeg-copy: wrote " << argv[2] << ": " << frames << " frames, " << warned
              << " with libjpeg warnings\n";
    return 0;
}
