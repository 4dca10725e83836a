// How long a new viewer waits for its stream while other clients flood the
// server with connections: the figure behind the listen backlog. A viewer
// whose connection attempt is dropped because the accept queue is full waits
// for the kernel's SYN retry (1 s), so the count of viewers that waited 1 s or
// more is the measure; the median shows the usual wait beside it.
//
// Usage: streaming_backlog_bench [rounds] [flood connections per round]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "streaming/mjpeg_streamer.hpp"
#include "streaming/socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
}

// Milliseconds from connect() until the stream header's first bytes arrive.
double viewerWait(int port) {
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte = 0;
    pollfd entry{fd, POLLIN, 0};
    const bool answered = poll(&entry, 1, 10000) == 1 && recv(fd, &byte, 1, 0) == 1;
    close(fd);
    return answered ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int flood_size = argc > 2 ? std::atoi(argv[2]) : 2000;
    brixolt::net::raiseDescriptorLimit();

    const int port = freePort();
    brixolt::MJPEGStreamer streamer;
    streamer.start(port, 2);
    streamer.publish("/", std::string(1000, 'j'));

    std::vector<double> waits;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        // The flood: connections opened as fast as four threads can, none of
        // which sends anything, all closed at the end of the round. The viewer
        // connects once half of them are on their way.
        constexpr int flood_threads = 4;
        std::vector<std::vector<int>> flood(flood_threads);
        std::atomic<int> opened{0};
        std::vector<std::thread> flooders;
        for (int t = 0; t < flood_threads; ++t) {
            flooders.emplace_back([&, t] {
                const sockaddr_in addr = loopback(port);
                for (int i = 0; i < flood_size / flood_threads; ++i) {
                    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
                    flood[t].push_back(fd);
                    ++opened;
                }
            });
        }
        while (opened < flood_size / 2) {
            std::this_thread::yield();
        }
        const double wait = viewerWait(port);
        for (std::thread& flooder : flooders) {
            flooder.join();
        }
        if (wait < 0) {
            ++refused;
        } else {
            waits.push_back(wait);
        }
        for (const std::vector<int>& fds : flood) {
            for (const int fd : fds) {
                close(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server closes its side
    }
    streamer.stop();

    std::sort(waits.begin(), waits.end());
    const auto slow = std::count_if(waits.begin(), waits.end(), [](double w) { return w >= 900; });
    std::cout << "rounds " << rounds << ", flood " << flood_size << " connections per round\n"
              << "viewer wait median " << (waits.empty() ? -1 : waits[waits.size() / 2]) << " ms, max "
              << (waits.empty() ? -1 : waits.back()) << " ms\n"
              << "viewers that waited for a SYN retry (>= 0.9 s): " << slow << " of " << rounds << "\n"
              << "viewers not served: " << refused << "\n";
    return 0;
}
