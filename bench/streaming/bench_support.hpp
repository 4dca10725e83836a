// Small pieces the streaming benches share: a descriptor owner, whole pipe
// reads and writes, a server started on a free port, another process's CPU
// time, the kernel's TCP memory, a viewer's count of the parts it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "streaming/delivery.hpp"
#include "streaming/mjpeg_streamer.hpp"

namespace bench_support {

// Owns one file descriptor.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline void writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write() to a pipe failed");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// False when the other end closed before `size` bytes arrived.
inline bool readAll(int fd, void* data, std::size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A thread that reads the pipe `fd` until its other end closes, then sets
// `running` to false.
inline std::thread watchForClose(int fd, std::atomic<bool>& running) {
    return std::thread([fd, &running] {
        char byte = 0;
        while (readAll(fd, &byte, 1)) {
        }
        running = false;
    });
}

inline int freePort() {
    Descriptor sd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (sd.get() < 0 || ::bind(sd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(sd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot find a free port");
    }
    return ntohs(address.sin_port);
}

// Starts the streamer on a free port (another process may take a port
// between the look and the bind: a few tries) and returns the port, or 0.
inline int startOnFreePort(brixolt::MJPEGStreamer& streamer, int workers) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        try {
            const int port = freePort();
            streamer.start(port, workers);
            return port;
        } catch (const std::runtime_error& error) {
            std::cerr << "server: " << error.what() << "\n";
        }
    }
    return 0;
}

// Kernel memory that TCP sockets hold now (/proc/net/sockstat "mem"), in MB.
inline double tcpMemoryMegabytes() {
    std::ifstream file("/proc/net/sockstat");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("TCP:", 0) != 0) continue;
        const std::size_t at = line.find(" mem ");
        if (at == std::string::npos) return 0.0;
        return std::atof(line.c_str() + at + 5) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
    }
    return 0.0;
}

// CPU seconds (user + system, every thread) that a process has used so far.
inline double processCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
    }
    // After the command name: state, then 10 fields, then utime and stime.
    std::istringstream fields(text.substr(name_end + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    double user_ticks = 0;
    double system_ticks = 0;
    fields >> user_ticks >> system_ticks;
    return (user_ticks + system_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Follows a stream response as a viewer receives it (the "200 OK" header,
// then parts) and counts the whole parts. Fed on one thread; the counts may
// be read on any.
class PartCounter {
public:
    // `expected_length` > 0: a part of another length counts as malformed.
    explicit PartCounter(std::size_t expected_length = 0) : expected_length_(expected_length) {}

    // The next bytes of the response.
    void consume(const char* data, std::size_t size) {
        while (size > 0) {
            if (body_left_ > 0) {
                const std::size_t take = std::min(size, body_left_);
                skipBody(take);
                data += take;
                size -= take;
                continue;
            }
            head_.push_back(*data++);
            --size;
            if (head_.size() < 4 || head_.compare(head_.size() - 4, 4, "\r\n\r\n") != 0) continue;
            if (!subscribed_) {
                subscribed_ = head_.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
                malformed_ = malformed_ || !subscribed_;
            } else {
                static const std::string part_head = std::string("--") + brixolt::net::stream_boundary +
                                                     "\r\nContent-Type: image/jpeg\r\nContent-Length: ";
                const std::size_t length = std::strtoul(head_.c_str() + part_head.size(), nullptr, 10);
                if (head_.rfind(part_head, 0) != 0 || (expected_length_ > 0 && length != expected_length_)) {
                    malformed_ = true;
                }
                body_left_ = length;
                if (length == 0) ++parts_;
            }
            head_.clear();
        }
    }
    // JPEG bytes of the current part still to come.
    std::size_t bodyLeft() const { return body_left_; }
    // Takes `size` (at most bodyLeft()) JPEG bytes that were received
    // without being looked at.
    void skipBody(std::size_t size) {
        body_left_ -= size;
        if (body_left_ == 0) ++parts_;
    }

    bool subscribed() const { return subscribed_.load(); }
    bool malformed() const { return malformed_.load(); }
    long long parts() const { return parts_.load(); }

private:
    const std::size_t expected_length_;
    std::string head_;  // the response header or a part's head, up to its empty line
    std::size_t body_left_ = 0;
    std::atomic<bool> subscribed_{false};
    std::atomic<bool> malformed_{false};
    std::atomic<long long> parts_{0};
};

}  // namespace bench_support
