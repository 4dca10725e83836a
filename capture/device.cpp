#include "capture/device.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <opencv2/videoio.hpp>

#include "capture/jpeg_decoder.hpp"

namespace capture {
namespace {

constexpr const char* kCameraNode = "/dev/video0";

// ioctl that retries when interrupted by a signal.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Closes a file descriptor when it leaves scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// What a path that is not a regular file names, in words.
std::string fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

Device fileDevice(const std::string& path) {
    Device device;
    device.kind = Device::Kind::File;
    device.path = path;
    const char* loop = std::getenv("CAPTURE_LOOP");
    device.loop = loop != nullptr && std::strcmp(loop, "1") == 0;

    // The system's own words for a file that is missing or not readable;
    // the decoder would only say that it failed. Opened without blocking: a
    // FIFO with no writer would hold start-up for ever.
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || fstat(file.get(), &status) != 0) {
        device.problem = "video file " + path + " cannot be opened (" + std::strerror(errno) + ")";
        return device;
    }
    // Only a file can be played from its start, looped and probed before it
    // plays; a FIFO or a device hands its bytes to one reader once.
    if (!S_ISREG(status.st_mode)) {
        device.problem = "video file " + path + " is not a regular file (" +
                         fileKind(status.st_mode) + ")";
        return device;
    }
    const std::string undecodable = "video file " + path + " could not be decoded as a video";
    cv::VideoCapture probe;
    try {
        probe.open(path, kFileBackend);
    } catch (const cv::Exception&) {
        device.problem = undecodable;
        return device;
    }
    if (!probe.isOpened()) {
        device.problem = undecodable;
        return device;
    }
    Format format;
    format.width = static_cast<uint32_t>(probe.get(cv::CAP_PROP_FRAME_WIDTH));
    format.height = static_cast<uint32_t>(probe.get(cv::CAP_PROP_FRAME_HEIGHT));
    format.fourcc = static_cast<uint32_t>(probe.get(cv::CAP_PROP_FOURCC));
    format.fps = probe.get(cv::CAP_PROP_FPS);
    // The container's word for the codec is not needed: the first packet shows
    // whether the frames are JPEG images the capture layer decodes itself.
    cv::Mat packet;
    const bool jpeg =
        probe.set(cv::CAP_PROP_FORMAT, -1) && probe.read(packet) && startsAsJpeg(packet);
    if (jpeg)
        format.fourcc = kJpegFourcc;
    else if (format.fourcc == kJpegFourcc)
        format.fourcc = 0;  // said to be MJPEG, but its packets are not JPEG images
    if (format.width > 0 && format.height > 0)
        device.formats.push_back(format);
    else
        device.problem = undecodable;
    return device;
}

// Frame rate of a discrete frame size, 0 when the driver does not report one.
double discreteFps(int fd, uint32_t pixelFormat, uint32_t width, uint32_t height) {
    v4l2_frmivalenum interval{};
    interval.index = 0;
    interval.pixel_format = pixelFormat;
    interval.width = width;
    interval.height = height;
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == -1) return 0.0;
    if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE || interval.discrete.numerator == 0)
        return 0.0;
    return static_cast<double>(interval.discrete.denominator) / interval.discrete.numerator;
}

std::optional<Device> cameraDevice(const char* node, std::string& problem) {
    FileDescriptor fd(open(node, O_RDWR | O_NONBLOCK));
    if (fd.get() < 0) {
        problem = std::string("no camera at ") + node + " (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    v4l2_capability caps{};
    const bool answered = xioctl(fd.get(), VIDIOC_QUERYCAP, &caps) != -1;
    const uint32_t deviceCaps =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!answered || !(deviceCaps & V4L2_CAP_VIDEO_CAPTURE)) {
        problem = std::string(node) + " is not a video capture device";
        return std::nullopt;
    }

    Device device;
    device.kind = Device::Kind::Camera;
    device.path = node;
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (description.index = 0; xioctl(fd.get(), VIDIOC_ENUM_FMT, &description) == 0;
         ++description.index) {
        v4l2_frmsizeenum size{};
        size.pixel_format = description.pixelformat;
        for (size.index = 0; xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            Format format;
            format.fourcc = description.pixelformat;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                format.width = size.discrete.width;
                format.height = size.discrete.height;
            } else {  // stepwise or continuous range: offer its largest size
                format.width = size.stepwise.max_width;
                format.height = size.stepwise.max_height;
            }
            format.fps = discreteFps(fd.get(), format.fourcc, format.width, format.height);
            device.formats.push_back(format);
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        }
    }
    if (device.formats.empty())
        device.problem = std::string("camera ") + node + " offers no format";
    return device;
}

}  // namespace

std::optional<Device> findFirstDevice(std::string& problem) {
    if (const char* source = std::getenv("CAPTURE_SOURCE")) return fileDevice(source);
    return cameraDevice(kCameraNode, problem);
}

}  // namespace capture
