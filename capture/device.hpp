// Discovery of device 0 and its formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

namespace capture {

struct Format {
    uint32_t width = 0;   // pixels
    uint32_t height = 0;  // pixels
    uint32_t fourcc = 0;  // source pixel format (V4L2 / FOURCC code); kJpegFourcc for JPEG images
    double fps = 0.0;     // frames per second; 0 when the source does not say
};

struct Device {
    enum class Kind { File, Camera };
    Kind kind = Kind::File;
    std::string path;             // video file or V4L2 device node
    bool loop = false;            // File only: restart at the end instead of going quiet
    std::vector<Format> formats;  // File: exactly one, the file's own size and rate
    std::string problem;          // why there is no format; empty when there is one
};

// Format::fourcc of a source whose frames are whole JPEG images: a camera's
// MJPEG format (V4L2_PIX_FMT_MJPEG has the same code) or a video file whose
// packets are JPEG images, whatever its container calls them.
constexpr uint32_t kJpegFourcc = 'M' | 'J' << 8 | 'P' << 16 | 'G' << 24;

// Files are decoded by FFmpeg alone: the other back ends OpenCV would try on a
// file that FFmpeg cannot read only add pages of diagnostics.
constexpr int kFileBackend = cv::CAP_FFMPEG;

// Device 0: the file named by CAPTURE_SOURCE (looped when CAPTURE_LOOP=1) when
// that variable is set, else the first V4L2 camera. A file that cannot be read
// yields a device without formats, so its stream does not open; no camera
// yields no device, and `problem` says why.
std::optional<Device> findFirstDevice(std::string& problem);

}  // namespace capture
