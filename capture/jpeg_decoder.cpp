#include "capture/jpeg_decoder.hpp"

// libjpeg's header needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <jpeglib.h>
#include <opencv2/imgproc.hpp>

namespace capture {
namespace {

// A camera or file frame of another size than the format's is scaled to it,
// but the picture is allocated from the header's size before a byte of the
// data is read, and a damaged header can declare up to 65500x65500 (12.9 GB
// of RGB). Frames up to this many times the format's area are believed.
constexpr uint64_t kMaxAreaOverFormat = 4;

// libjpeg's error handling: a fatal error jumps back to the call that set
// `fatal`; a warning is counted and decoding goes on. libjpeg warns about
// images it decodes whole (data that ends a few bits early, stray bytes
// before a marker), which every other decoder shows.
struct Errors {
    jpeg_error_mgr manager;  // first: libjpeg sees only this part
    std::jmp_buf fatal;
    int warnings = 0;                     // of the current image
    char warning[JMSG_LENGTH_MAX] = {};   // the image's first
    char error[JMSG_LENGTH_MAX] = {};     // the fatal error's
};

Errors& errorsOf(j_common_ptr info) { return *reinterpret_cast<Errors*>(info->err); }

void onFatalError(j_common_ptr info) {
    Errors& errors = errorsOf(info);
    info->err->format_message(info, errors.error);
    std::longjmp(errors.fatal, 1);
}

void onMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // a trace, not a warning
    Errors& errors = errorsOf(info);
    if (errors.warnings++ == 0) info->err->format_message(info, errors.warning);
}

// Adobe CMYK (stored inverted, as Photoshop writes it) to RGB the way
// OpenCV's decoder turns it to colour: each channel is the black level less
// the share that the ink takes from it.
void cmykToRgb(const cv::Mat& cmyk, cv::Mat& rgb) {
    for (int y = 0; y < cmyk.rows; ++y) {
        const cv::Vec4b* in = cmyk.ptr<cv::Vec4b>(y);
        cv::Vec3b* out = rgb.ptr<cv::Vec3b>(y);
        for (int x = 0; x < cmyk.cols; ++x) {
            const int k = in[x][3];
            for (int c = 0; c < 3; ++c) out[x][c] = static_cast<uchar>(k - (((255 - in[x][c]) * k) >> 8));
        }
    }
}

}  // namespace

struct JpegDecoder::Libjpeg {
    jpeg_decompress_struct info{};
    Errors errors;
    jpeg_progress_mgr progress{};

    Libjpeg() {
        info.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = onFatalError;
        errors.manager.emit_message = onMessage;
        if (setjmp(errors.fatal)) throw std::bad_alloc();  // its only failure
        jpeg_create_decompress(&info);
        progress.progress_monitor = onProgress;
        info.progress = &progress;
    }
    ~Libjpeg() { jpeg_destroy_decompress(&info); }
    Libjpeg(const Libjpeg&) = delete;
    Libjpeg& operator=(const Libjpeg&) = delete;

    // Reads the header of the image in `bytes`; false after a fatal error.
    // (Functions that set the jump hold no object that needs destroying.)
    bool readHeader(const unsigned char* bytes, unsigned long size) {
        errors.warnings = 0;
        if (setjmp(errors.fatal)) return false;
        jpeg_mem_src(&info, bytes, size);
        jpeg_read_header(&info, TRUE);  // an image with no picture is an error
        return true;
    }

    // Decodes the image into `rows` in `space`; false after a fatal error.
    bool readPicture(J_COLOR_SPACE space, unsigned char** rows) {
        if (setjmp(errors.fatal)) return false;
        info.out_color_space = space;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height)
            jpeg_read_scanlines(&info, rows + info.output_scanline,
                                info.output_height - info.output_scanline);
        jpeg_finish_decompress(&info);  // the end marker, and what comes before it
        return true;
    }

    // Makes the decompressor ready for the next image, after a fatal error too.
    void reset() { jpeg_abort_decompress(&info); }

    // Called by libjpeg as it goes through the scans: a fatal error past the bound.
    static void onProgress(j_common_ptr common) {
        const auto* info = reinterpret_cast<j_decompress_ptr>(common);
        if (info->input_scan_number <= kMaxScans) return;
        Errors& errors = errorsOf(common);
        std::snprintf(errors.error, sizeof errors.error,
                      "a progressive image of more than %d scans", kMaxScans);
        std::longjmp(errors.fatal, 1);
    }
};

JpegDecoder::JpegDecoder() : libjpeg_(std::make_unique<Libjpeg>()) {}

JpegDecoder::~JpegDecoder() = default;

Decoded JpegDecoder::decode(const cv::Mat& jpeg, cv::Mat& rgb) {
    CV_Assert(rgb.type() == CV_8UC3);
    if (jpeg.depth() != CV_8U || !jpeg.isContinuous() || jpeg.empty())
        return {Decoded::Status::Undecodable, "not the bytes of an image (a matrix of type " +
                                                  cv::typeToString(jpeg.type()) + ")"};
    Libjpeg& lib = *libjpeg_;
    const auto undecodable = [&lib](std::string why) {
        lib.reset();
        return Decoded{Decoded::Status::Undecodable, std::move(why)};
    };
    if (!lib.readHeader(jpeg.ptr<unsigned char>(), static_cast<unsigned long>(jpeg.total())))
        return undecodable(lib.errors.error);
    const uint64_t width = lib.info.image_width, height = lib.info.image_height;
    if (width * height > kMaxAreaOverFormat * uint64_t(rgb.cols) * uint64_t(rgb.rows))
        return undecodable("the header declares " + std::to_string(width) + "x" +
                           std::to_string(height) + " pixels, more than " +
                           std::to_string(kMaxAreaOverFormat) + " times the area of " +
                           std::to_string(rgb.cols) + "x" + std::to_string(rgb.rows));
    try {
        // A picture of another size never passes for one of the opened size.
        cv::Mat& target = (int64_t(width) == rgb.cols && int64_t(height) == rgb.rows) ? rgb : unscaled_;
        target.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
        if (!decompress(target)) return undecodable(lib.errors.error);
        if (&target != &rgb) cv::resize(unscaled_, rgb, rgb.size());
    } catch (const std::exception& e) {  // no memory for the picture
        return undecodable(e.what());
    }
    if (lib.errors.warnings > 0) return {Decoded::Status::Warned, lib.errors.warning};
    return {};
}

bool JpegDecoder::decompress(cv::Mat& target) {
    Libjpeg& lib = *libjpeg_;
    const bool fourComponents =
        lib.info.jpeg_color_space == JCS_CMYK || lib.info.jpeg_color_space == JCS_YCCK;
    // libjpeg turns YCCK into CMYK, but not CMYK into RGB.
    cv::Mat& decoded = fourComponents ? cmyk_ : target;
    if (fourComponents) cmyk_.create(target.size(), CV_8UC4);
    rows_.resize(static_cast<std::size_t>(decoded.rows));
    for (int y = 0; y < decoded.rows; ++y) rows_[static_cast<std::size_t>(y)] = decoded.ptr(y);
    if (!lib.readPicture(fourComponents ? JCS_CMYK : JCS_EXT_RGB, rows_.data())) return false;
    if (fourComponents) cmykToRgb(cmyk_, target);
    return true;
}

bool startsAsJpeg(const cv::Mat& bytes) {
    if (bytes.depth() != CV_8U || !bytes.isContinuous() || bytes.total() * bytes.elemSize() < 3)
        return false;
    const unsigned char* b = bytes.ptr<unsigned char>();
    return b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

}  // namespace capture
