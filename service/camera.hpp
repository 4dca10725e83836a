// Camera 0 through the capture layer, in its 1280x720 format (else format 0),
// from context creation to release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "service/failure.hpp"

// CAPTURE_LOOP, read by the capture layer, takes "1" (play the video file of
// CAPTURE_SOURCE in a loop) or "0" (play it once); throws ServiceError naming
// any other value, which would otherwise mean "once" without a word.
void checkLoopSetting();

class Camera {
public:
    // The stream may fail to open; the caller asks isOpen().
    Camera();
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool isOpen() const;
    // What did not open or stopped, and why; empty while the stream is open.
    std::string problem() const;
    int width() const { return static_cast<int>(info_.width); }
    int height() const { return static_cast<int>(info_.height); }
    // Bytes of one RGB frame.
    uint32_t frameBytes() const { return info_.width * info_.height * 3; }

    // Waits a few milliseconds at most. A video file that does not loop
    // closes its stream here once its last frame has been captured.
    bool hasNewFrame() const;
    // The failure that a stream which is not open ends the service with,
    // naming why it closed.
    ServiceError closedError() const;
    // Copies the newest frame (RGB) into `buffer`, which holds frameBytes().
    // False when the stream closed instead (a frame that could not be
    // decoded); throws ServiceError when the capture layer refuses otherwise.
    bool capture(std::vector<unsigned char>& buffer) const;

private:
    CapFormatID chooseFormat() const;

    const CapContext context_;
    CapFormatInfo info_{};  // of the chosen format; stays zero when the device has none
    CapStream stream_ = -1;
};
