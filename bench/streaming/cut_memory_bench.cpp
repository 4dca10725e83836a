// Kernel memory left behind by viewers that are cut for reading nothing.
//
// A child process runs the server and publishes 200 KB frames at 30 per
// second. 1,000 viewers with a 1 KB receive buffer send their request and
// never read, and keep their connections open for the whole run: what a
// flood of never-readers does. The server cuts them once they have taken
// nothing for its stall bound. The kernel's TCP memory (/proc/net/sockstat
// "mem", the whole machine's) is printed before they connect, once they have
// been cut, and 60 s later, with the viewers that have seen their connection
// end (a reset, or the end of the stream) and the server's open descriptors.
// Other work on the machine moves the machine-wide figure too: compare the
// rise over the figure before.
//
// Usage: streaming_cut_memory_bench [--viewers N] [--after S]
//   N: never-reading viewers (default 1000); S: seconds to wait after the cut
//   (default 60).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/streaming/bench_support.hpp"
#include "streaming/mjpeg_streamer.hpp"
#include "streaming/socket.hpp"

namespace {

using bench_support::Descriptor;
using bench_support::readAll;
using bench_support::tcpMemoryMegabytes;
using bench_support::writeAll;

constexpr std::size_t frame_bytes = 200 * 1000;
constexpr int receive_buffer = 1024;
// Longer than the server's stall bound on any link, and the listener's
// close after it.
constexpr auto cut_wait = std::chrono::seconds(10);


// The server: publishes until the control pipe closes.
int runServer(int control_fd, int report_fd) {
    std::string frame(frame_bytes, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>((i * 2654435761u) >> 24);
    brixolt::MJPEGStreamer streamer;
    const int port = bench_support::startOnFreePort(streamer, 2);
    if (port == 0) return 1;
    streamer.publish("/", frame);
    writeAll(report_fd, &port, sizeof(port));
    std::atomic<bool> publishing{true};
    std::thread stopper = bench_support::watchForClose(control_fd, publishing);
    for (unsigned i = 0; publishing; ++i) {
        frame[0] = static_cast<char>(i);
        streamer.publish("/", frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    stopper.join();
    streamer.stop();
    return 0;
}

Descriptor connectNeverReader(int port, int host) {
    Descriptor sd(::socket(AF_INET, SOCK_STREAM, 0));
    ::setsockopt(sd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    // From several loopback addresses, as from several hosts.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(host % 64));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
        ::connect(sd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("connect() failed");
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    writeAll(sd.get(), request.data(), request.size());
    return sd;
}

int endedConnections(const std::vector<Descriptor>& viewers) {
    int ended = 0;
    for (const Descriptor& viewer : viewers) {
        pollfd entry{viewer.get(), POLLRDHUP, 0};
        if (::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++ended;
    }
    return ended;
}

long openDescriptors(pid_t pid) {
    long count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1000;
    int after = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--viewers") {
            count = std::atoi(argv[i + 1]);
        } else if (flag == "--after") {
            after = std::atoi(argv[i + 1]);
        }
    }
    if (argc % 2 == 0 || count <= 0 || after < 0) {
        std::cerr << "usage: streaming_cut_memory_bench [--viewers N] [--after S]\n";
        return 1;
    }
    try {
        brixolt::net::raiseDescriptorLimit();
        int control[2];
        int report[2];
        if (::pipe(control) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe() failed");
        std::cout.flush();
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork() failed");
        if (child == 0) {
            ::close(control[1]);
            ::close(report[0]);
            std::_Exit(runServer(control[0], report[1]));
        }
        ::close(control[0]);
        ::close(report[1]);
        Descriptor control_end(control[1]);
        Descriptor report_end(report[0]);
        int port = 0;
        if (!readAll(report_end.get(), &port, sizeof(port))) throw std::runtime_error("the server did not start");

        const double before = tcpMemoryMegabytes();
        std::vector<Descriptor> viewers;
        for (int i = 0; i < count; ++i) viewers.push_back(connectNeverReader(port, i));
        std::this_thread::sleep_for(cut_wait);
        const double cut = tcpMemoryMegabytes();
        const int ended_at_cut = endedConnections(viewers);
        std::this_thread::sleep_for(std::chrono::seconds(after));
        char line[256];
        std::snprintf(line, sizeof(line),
                      "%d never-readers (%d B receive buffer): TCP memory %.1f MB before, %.1f MB %lds after they "
                      "connected, %.1f MB %d s later; connections ended %d then %d; server descriptors %ld",
                      count, receive_buffer, before, cut, static_cast<long>(cut_wait.count()), tcpMemoryMegabytes(),
                      after, ended_at_cut, endedConnections(viewers), openDescriptors(child));
        std::cout << line << std::endl;
        viewers.clear();
        control_end.reset();
        ::waitpid(child, nullptr, 0);
    } catch (const std::exception& error) {
        std::cerr << "streaming_cut_memory_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
