// The C-style handle interface over capture::Context. No exception crosses it:
// every failure becomes a result code (or a stream that is not open); calls
// that allocate, wait or decode run guarded.
#include "capture/capture.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "capture/device.hpp"
#include "capture/stream.hpp"

namespace capture {
namespace {

// How long Cap_hasNewFrame waits for a frame before answering "none": short
// enough to keep a polling caller responsive, long enough that it does not
// keep a core busy between frames.
constexpr std::chrono::milliseconds kNewFrameWait{5};

class Context {
public:
    Context() : device_(findFirstDevice(noDevice_)) {}

    const Device* device(CapDeviceID id) const {
        return id == 0 && device_ ? &*device_ : nullptr;
    }

    // Every open attempt on an existing device gets an identifier, also when
    // the source does not open, so that Cap_isOpenStream can say so.
    CapStream open(CapDeviceID id, CapFormatID format) {
        const Device* dev = device(id);
        if (dev == nullptr) return -1;
        const CapStream stream = nextStream_++;
        std::unique_ptr<Stream> opened;  // stays null for a format the device lacks
        if (format < dev->formats.size())
            opened = std::make_unique<Stream>(*dev, dev->formats[format]);
        streams_.emplace(stream, std::move(opened));
        return stream;
    }

    // The stream with this identifier, or null when it never opened or was closed.
    Stream* stream(CapStream id) const {
        const auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : found->second.get();
    }

    bool close(CapStream id) { return streams_.erase(id) == 1; }

    // Why the stream is not open; empty while it is.
    std::string problem(CapStream id) const {
        if (!device_) return noDevice_;
        const auto found = streams_.find(id);
        if (found == streams_.end()) return "no open stream " + std::to_string(id);
        const Stream* s = found->second.get();
        if (s == nullptr) return device_->problem.empty() ? "no such format" : device_->problem;
        return s->isOpen() ? std::string() : s->problem();
    }

private:
    std::string noDevice_;  // why there is no device; set before device_
    const std::optional<Device> device_;
    std::map<CapStream, std::unique_ptr<Stream>> streams_;  // null entry: no such format
    CapStream nextStream_ = 0;
};

Context* toContext(CapContext ctx) { return static_cast<Context*>(ctx); }

// Runs one call of the C interface: an exception (no memory, a lock or a
// thread the system refused) becomes the call's failure value.
template <typename Result, typename Call>
Result guarded(Result onFailure, Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace
}  // namespace capture

using capture::guarded;
using capture::toContext;

CapContext Cap_createContext() {
    return guarded<CapContext>(nullptr, [] { return new capture::Context(); });
}

CapResult Cap_releaseContext(CapContext ctx) {
    if (ctx == nullptr) return CAP_ERR_CONTEXT;
    delete toContext(ctx);  // closes every stream it still owns
    return CAP_OK;
}

int32_t Cap_getNumFormats(CapContext ctx, CapDeviceID device) {
    if (ctx == nullptr) return -1;
    const capture::Device* dev = toContext(ctx)->device(device);
    return dev == nullptr ? -1 : static_cast<int32_t>(dev->formats.size());
}

CapResult Cap_getFormatInfo(CapContext ctx, CapDeviceID device, CapFormatID format,
                            CapFormatInfo* info) {
    if (ctx == nullptr) return CAP_ERR_CONTEXT;
    const capture::Device* dev = toContext(ctx)->device(device);
    if (dev == nullptr) return CAP_ERR_DEVICE;
    if (format >= dev->formats.size() || info == nullptr) return CAP_ERR_FORMAT;
    const capture::Format& f = dev->formats[format];
    info->width = f.width;
    info->height = f.height;
    info->fourcc = f.fourcc;
    info->fps = static_cast<uint32_t>(f.fps + 0.5);
    return CAP_OK;
}

CapStream Cap_openStream(CapContext ctx, CapDeviceID device, CapFormatID format) {
    if (ctx == nullptr) return -1;
    return guarded<CapStream>(-1, [&] { return toContext(ctx)->open(device, format); });
}

uint32_t Cap_isOpenStream(CapContext ctx, CapStream stream) {
    if (ctx == nullptr) return 0;
    const capture::Stream* s = toContext(ctx)->stream(stream);
    return s != nullptr && s->isOpen() ? 1 : 0;
}

uint32_t Cap_hasNewFrame(CapContext ctx, CapStream stream) {
    if (ctx == nullptr) return 0;
    return guarded<uint32_t>(0, [&] {
        capture::Stream* s = toContext(ctx)->stream(stream);
        return s != nullptr && s->waitForNewFrame(capture::kNewFrameWait) ? 1u : 0u;
    });
}

CapResult Cap_captureFrame(CapContext ctx, CapStream stream, void* buffer, uint32_t bufferBytes) {
    if (ctx == nullptr) return CAP_ERR_CONTEXT;
    capture::Stream* s = toContext(ctx)->stream(stream);
    if (s == nullptr || !s->isOpen()) return CAP_ERR_STREAM;
    return guarded<CapResult>(CAP_ERR_STREAM, [&] { return s->captureFrame(buffer, bufferBytes); });
}

CapResult Cap_closeStream(CapContext ctx, CapStream stream) {
    if (ctx == nullptr) return CAP_ERR_CONTEXT;
    return toContext(ctx)->close(stream) ? CAP_OK : CAP_ERR_STREAM;
}

CapResult Cap_getStreamProblem(CapContext ctx, CapStream stream, char* text, uint32_t textBytes) {
    if (ctx == nullptr) return CAP_ERR_CONTEXT;
    if (text == nullptr || textBytes == 0) return CAP_ERR_BUFFER;
    text[0] = '\0';
    return guarded<CapResult>(CAP_OK, [&] {
        const std::string problem = toContext(ctx)->problem(stream);
        const std::size_t length = std::min<std::size_t>(problem.size(), textBytes - 1);
        problem.copy(text, length);
        text[length] = '\0';
        return CAP_OK;
    });
}
