// Camera-capture layer: a small C-style handle interface over the frame sources
// the service can read.
//
// Device 0 is the video file named by the environment variable CAPTURE_SOURCE
// when it is set (played in real time at the file's own frame rate, looped when
// CAPTURE_LOOP=1; without the loop its stream closes after its last frame,
// and Cap_getStreamProblem says that it ended), otherwise the first V4L2
// camera, /dev/video0. Every frame is
// delivered as packed 24-bit RGB (3 bytes per pixel, red first, rows back to
// back, top row first) of the format's size. JPEG frames (MJPEG files and
// cameras) are decoded by libjpeg straight to RGB. A CAPTURE_SOURCE that is
// not a regular file (a FIFO, a device) does not open.
//
// A context owns every stream opened through it; releasing the context closes
// them. Calls on one context are made from one thread; each open stream reads
// its source on a thread of its own.
#pragma once

#include <cstdint>

using CapContext = void*;      // opaque; from Cap_createContext until Cap_releaseContext
using CapDeviceID = uint32_t;  // 0 = the first (and only) device
using CapFormatID = uint32_t;  // index into the device's format list
using CapStream = int32_t;     // stream identifier; negative = no stream
using CapResult = uint32_t;

constexpr CapResult CAP_OK = 0;
constexpr CapResult CAP_ERR_CONTEXT = 1;        // null or released context
constexpr CapResult CAP_ERR_DEVICE = 2;         // no such device
constexpr CapResult CAP_ERR_FORMAT = 3;         // no such format on the device
constexpr CapResult CAP_ERR_STREAM = 4;         // no such stream, or it is not open
constexpr CapResult CAP_ERR_BUFFER = 5;         // null buffer or too small for one frame
constexpr CapResult CAP_ERR_NO_FRAME = 6;       // nothing captured yet
constexpr CapResult CAP_ERR_DECODE = 7;         // frames not decodable; the stream is closed

// One format of a device. width and height come first and are all the
// service reads.
struct CapFormatInfo {
    uint32_t width;   // pixels
    uint32_t height;  // pixels
    uint32_t fourcc;  // the device's own pixel format; frames are always delivered as RGB
    uint32_t fps;     // nominal frames per second, 0 when unknown
};

CapContext Cap_createContext();
CapResult Cap_releaseContext(CapContext ctx);

// Number of formats of the device; -1 when the device does not exist.
int32_t Cap_getNumFormats(CapContext ctx, CapDeviceID device);
// Fills *info for format `format` of the device; *info is untouched on error.
CapResult Cap_getFormatInfo(CapContext ctx, CapDeviceID device, CapFormatID format,
                            CapFormatInfo* info);

// Opens a stream on the device in the given format. Always returns an
// identifier; Cap_isOpenStream tells whether the stream actually opened.
CapStream Cap_openStream(CapContext ctx, CapDeviceID device, CapFormatID format);
// 1 while the stream is open, 0 otherwise (never opened, closed, or its
// source failed).
uint32_t Cap_isOpenStream(CapContext ctx, CapStream stream);
// 1 when a frame newer than the last captured one is ready. Waits a few
// milliseconds for one before answering 0, so a polling caller does not spin.
uint32_t Cap_hasNewFrame(CapContext ctx, CapStream stream);
// Writes the latest frame (width x height x 3 bytes, RGB) into the buffer;
// without a newer frame, the one written last again. The frame is decoded or
// converted here, on the calling thread, straight into the buffer. A JPEG
// frame that libjpeg decodes with a warning (data that ends a few bits early,
// stray bytes before a marker) is written as decoded. A frame that cannot be
// decoded is never handed out: it is dropped and the source's next frame is
// written in its place (the call waits for it, at most 1 s). A second's worth
// of such frames in a row (at the format's rate), or no frame within 1 s
// after one, closes the stream: the call returns CAP_ERR_DECODE, and
// Cap_getStreamProblem names the frames and the cause. A file that ends
// after such a frame has its last whole frame written again; one none of
// whose frames decoded closes the stream so at its end. A source frame of
// another size than the format's is scaled to it (up to four times the
// format's area; a header that declares more is undecodable). When the
// stream closes, one line on standard error sums up the frames shown with
// warnings and the frames dropped, if there were any.
CapResult Cap_captureFrame(CapContext ctx, CapStream stream, void* buffer,
                           uint32_t bufferBytes);
CapResult Cap_closeStream(CapContext ctx, CapStream stream);

// Why the stream is not open: one line that names the camera node or the file
// and the cause ("no camera at /dev/video0 (No such file or directory)"),
// written into `text` NUL-terminated and cut to `textBytes`. Also answers for
// the identifier of a stream that could not be made (no device). The text is
// empty while the stream is open.
CapResult Cap_getStreamProblem(CapContext ctx, CapStream stream, char* text, uint32_t textBytes);
