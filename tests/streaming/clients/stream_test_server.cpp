// A streaming server for the real-client tests: publishes one JPEG file on "/"
// at a fixed rate until a "/shutdown" request stops it (or a time limit ends
// it, so a broken test cannot leave it running).
//
// Usage: stream_test_server JPEG_FILE [--port N] [--rate FRAMES_PER_S]
//                                     [--workers N] [--seconds S]
//
// --port 0 (the default) picks a free port. Once the server is running, the
// line "listening on port N" goes to standard output. Exit status: 0 after
// "/shutdown", 1 on bad arguments or set-up failure, 2 when the time limit
// ended it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "streaming/mjpeg_streamer.hpp"

namespace {

struct Options {
    std::string jpeg_file;
    int port = 0;
    double rate = 25.0;  // frames per second
    int workers = 4;
    double seconds = 120.0;  // time limit
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "stream_test_server: " << problem << "\n"
              << "usage: stream_test_server JPEG_FILE [--port N] [--rate FRAMES_PER_S]"
                 " [--workers N] [--seconds S]\n";
    std::exit(1);
}

double parseNumber(const std::string& flag, const char* text, double min, double max) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < min || value > max) {
        usage(flag + " needs a number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            if (!options.jpeg_file.empty()) usage("more than one JPEG file given");
            options.jpeg_file = arg;
            continue;
        }
        if (i + 1 >= argc) usage(arg + " needs a value");
        const char* value = argv[++i];
        if (arg == "--port") {
            options.port = static_cast<int>(parseNumber(arg, value, 0, 65535));
        } else if (arg == "--rate") {
            options.rate = parseNumber(arg, value, 0.1, 1000);
        } else if (arg == "--workers") {
            options.workers = static_cast<int>(parseNumber(arg, value, 0, 256));
        } else if (arg == "--seconds") {
            options.seconds = parseNumber(arg, value, 0.1, 86400);
        } else {
            usage("unknown option " + arg);
        }
    }
    if (options.jpeg_file.empty()) usage("no JPEG file given");
    return options;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.empty()) throw std::runtime_error(path + " is empty");
    return bytes;
}

// A port that nothing on this machine is bound to right now. Another process
// may take it before the server binds it; the caller retries then.
int freePort() {
    const int sd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sd < 0) throw std::runtime_error("socket() failed while looking for a free port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    const bool ok = ::bind(sd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::getsockname(sd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(sd);
    if (!ok) throw std::runtime_error("bind() failed while looking for a free port");
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    try {
        const std::string jpeg = readFile(options.jpeg_file);

        // A streamer is started once; a failed start needs a fresh one.
        std::optional<brixolt::MJPEGStreamer> streamer;
        int port = options.port;
        const int attempts = options.port == 0 ? 10 : 1;
        for (int attempt = 1; !streamer; ++attempt) {
            if (options.port == 0) port = freePort();
            streamer.emplace();
            try {
                streamer->start(port, options.workers);
            } catch (const std::runtime_error&) {
                streamer.reset();
                if (attempt == attempts) throw;
            }
        }
        std::cout << "listening on port " << port << std::endl;

        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / options.rate));
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(options.seconds));
        auto next = Clock::now();
        while (streamer->isRunning()) {
            if (Clock::now() >= deadline) {
                streamer->stop();
                std::cerr << "stream_test_server: time limit reached, stopped\n";
                return 2;
            }
            streamer->publish("/", jpeg);
            next += period;
            std::this_thread::sleep_until(next);
        }
        streamer->stop();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "stream_test_server: " << error.what() << "\n";
        return 1;
    }
}
