// Camera 0 through the capture layer, in its 1280x720 format (else format 0),
// from context creation to release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"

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

    // Waits a few milliseconds at most.
    bool hasNewFrame() const;
    // Throws ServiceError naming why the stream closed, once it is not open.
    void throwIfClosed() const;
    // Copies the newest frame (RGB) into `buffer`, which holds frameBytes();
    // throws ServiceError when the capture layer refuses, naming why the
    // stream closed when it did (a frame that could not be decoded).
    void capture(std::vector<unsigned char>& buffer) const;

private:
    CapFormatID chooseFormat() const;

    const CapContext context_;
    CapFormatInfo info_{};  // of the chosen format; stays zero when the device has none
    CapStream stream_ = -1;
};
