/*
 * Wraps the capture layer's C calls for device 0, turning their result codes into bools, strings
 * or ServiceError. The constructor throws nothing of its own when the stream does not open, so
 * isOpen() has to be asked before frames are expected. A false from hasNewFrame() means no frame
 * yet or a closed stream; isOpen() tells the two apart, and closedError() then words the ending.
 */
#include "service/camera.hpp"

#include <cstdlib>
#include <cstring>

namespace {

constexpr CapDeviceID kDevice = 0;
constexpr uint32_t kPreferredWidth = 1280;  // pixels
constexpr uint32_t kPreferredHeight = 720;  // pixels

}  // namespace

// An unset variable passes; one that is set but empty is refused.
void checkLoopSetting() {
    const char* loop = std::getenv("CAPTURE_LOOP");
    if (loop == nullptr || std::strcmp(loop, "1") == 0 || std::strcmp(loop, "0") == 0) return;
    throw ServiceError(std::string("CAPTURE_LOOP is \"") + loop +
                       "\"; it takes 1 (play the video file in a loop) or 0 (play it once; the "
                       "service ends with it)");
}

Camera::Camera() : context_(Cap_createContext()) {
    // Needs context_, which the initialiser list has already created. info_ and the stream share
    // this format, because callers size their buffer from info_.
    const CapFormatID format = chooseFormat();
    Cap_getFormatInfo(context_, kDevice, format, &info_);
    stream_ = Cap_openStream(context_, kDevice, format);
}

Camera::~Camera() {
    // The stream goes first, because closing it still needs the context.
    Cap_closeStream(context_, stream_);
    Cap_releaseContext(context_);
}

bool Camera::isOpen() const { return Cap_isOpenStream(context_, stream_) == 1; }

std::string Camera::problem() const {
    char text[512];
    if (Cap_getStreamProblem(context_, stream_, text, sizeof text) != CAP_OK) return {};
    return text;
}

bool Camera::hasNewFrame() const { return Cap_hasNewFrame(context_, stream_) == 1; }

ServiceError Camera::closedError() const {
    return ServiceError("the camera stream closed: " + problem());
}

bool Camera::capture(std::vector<unsigned char>& buffer) const {
    const CapResult result = Cap_captureFrame(context_, stream_, buffer.data(),
                                              static_cast<uint32_t>(buffer.size()));
    if (result == CAP_OK) return true;
    // A frame that could not be decoded closes the stream, which names it.
    if (!isOpen()) return false;
    throw ServiceError("camera capture failed (result code " + std::to_string(result) + ")");
}

// The first 1280x720 format of the device, else format 0.
CapFormatID Camera::chooseFormat() const {
    const int32_t count = Cap_getNumFormats(context_, kDevice);
    for (int32_t i = 0; i < count; ++i) {
        // Zeroed anew each round, so a query that fills nothing in cannot match on the previous
        // format's size.
        CapFormatInfo info{};
        Cap_getFormatInfo(context_, kDevice, static_cast<CapFormatID>(i), &info);
        if (info.width == kPreferredWidth && info.height == kPreferredHeight)
            return static_cast<CapFormatID>(i);
    }
    return 0;
}
