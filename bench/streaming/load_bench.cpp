// Load benchmark of the MJPEG streaming server on loopback.
//
// For each case a child process runs the server and publishes frames of a
// fixed size at a fixed rate on "/", timing every publish() call and its own
// CPU time; this process connects the viewers. Fast viewers read and count
// whole parts as fast as they arrive; stalled viewers send their request and
// never read. Never-reading viewers with a 4 KB receive buffer reconnect about
// once a second (each one closes and opens its connection again, spread over
// the second): what any host that reaches the port can do. Printed per case:
// viewers, frame size, publish rate, frames received per fast viewer per
// second (min / median over the whole run, and the fewest in any one second)
// and as a share of the frames published (min), publish() latency (median,
// p99), the server process's CPU time as a share of one core, and its CPU
// seconds per GB that the fast viewers received. The cost against nginx
// serving the same stream at the same time is streaming_fanout_bench's.
//
// Usage: streaming_load_bench [--seconds S] [--workers N] [--viewers F]
//                             [--never-readers R] [--hand-over]
//   S: publishing time per case (default 10); N: publisher workers
//   (default: the hardware threads, as the service passes); F: run only the
//   case of F fast viewers (default 1 with R) and no stalled one; R: run only
//   the case of the fast viewers beside R reconnecting never-readers. --hand-over
//   publishes each frame as a string of its own that the server takes over
//   (as the service does), instead of a copy of one kept frame.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "streaming/mjpeg_streamer.hpp"
#include "streaming/socket.hpp"
#include "bench/streaming/bench_support.hpp"

namespace {

using bench_support::Descriptor;
using bench_support::freePort;
using bench_support::readAll;
using bench_support::tcpMemoryMegabytes;
using bench_support::writeAll;
using Clock = std::chrono::steady_clock;

constexpr std::size_t frame_bytes = 200 * 1000;
constexpr double frames_per_second = 30.0;
// After the last publish: time for the parts still on their way to arrive.
constexpr auto drain_time = std::chrono::milliseconds(500);
// A never-reading viewer's receive buffer (the kernel doubles it) and how long
// it keeps a connection before it opens a new one.
constexpr int never_reader_receive_buffer = 4096;  // bytes
constexpr auto never_reader_lifetime = std::chrono::seconds(1);

struct Case {
    int fast_viewers;
    int stalled_viewers;
    int never_readers = 0;  // reconnecting about once a second
};

// What the server process reports once it has published.
struct ServerReport {
    int frames_published;
    double seconds;         // from the first publish to the end of the last
    double latency_median;  // publish() duration, ms
    double latency_p99;     // ms
    double cpu_share;       // server process CPU time / wall time, 1.0 = one core
    double cpu_seconds;     // server process CPU time while publishing
};


struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe() failed");
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}



double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}


// The server process: starts the streamer, publishes one frame so that "/"
// exists, reports the port, waits for the go byte, publishes for `seconds`,
// reports, and stops when the control pipe closes.
int runServer(int workers, double seconds, bool hand_over, int control_fd, int report_fd) {
    std::string frame(frame_bytes, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<char>((i * 2654435761u) >> 24);
    }

    std::unique_ptr<brixolt::MJPEGStreamer> streamer;
    int port = 0;
    for (int attempt = 0; !streamer && attempt < 10; ++attempt) {
        port = freePort();
        streamer = std::make_unique<brixolt::MJPEGStreamer>();
        try {
            streamer->start(port, workers);
        } catch (const std::runtime_error& error) {
            std::cerr << "server: " << error.what() << "\n";
            streamer.reset();
        }
    }
    if (!streamer) return 1;
    streamer->publish("/", frame);
    writeAll(report_fd, &port, sizeof(port));

    char go = 0;
    if (!readAll(control_fd, &go, 1)) return 1;

    const int frames = static_cast<int>(seconds * frames_per_second);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / frames_per_second));
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(frames));
    const double cpu_start = cpuSeconds();
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0; i < frames; ++i) {
        frame[0] = static_cast<char>(i);  // every frame differs from the last
        std::string own = hand_over ? frame : std::string();  // made before the call, as an encoder's output
        const auto before = Clock::now();
        if (hand_over) {
            streamer->publish("/", std::move(own));
        } else {
            streamer->publish("/", frame);
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        next += period;
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu_start;
    const ServerReport report{frames, wall, percentile(latencies, 0.5), percentile(latencies, 0.99),
                              cpu / wall, cpu};
    writeAll(report_fd, &report, sizeof(report));

    char end = 0;
    readAll(control_fd, &end, 1);  // returns false when the parent closes the pipe
    streamer->stop();
    return 0;
}

Descriptor connectViewer(int port) {
    Descriptor sd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (sd.get() < 0 || ::connect(sd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error(std::string("connect() failed: ") + std::strerror(errno));
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    writeAll(sd.get(), request.data(), request.size());
    return sd;
}

// Reads the reply up to its empty line, and not a byte further: no part is
// sent before the next publish. True for the stream's "200 OK".
bool readStreamHeader(int sd) {
    std::string header;
    char byte = 0;
    while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(sd, &byte, 1, 0) != 1) return false;
        header.push_back(byte);
    }
    return header.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// Reads a stream and counts whole parts of the expected size.
class FastViewer {
public:
    explicit FastViewer(Descriptor socket) : socket_(std::move(socket)) {}

    // Runs on its own thread until the connection ends.
    void run() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            bytes_ += n;
            counter_.consume(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    bool subscribed() const { return counter_.subscribed(); }
    int parts() const { return static_cast<int>(counter_.parts()); }
    long long bytes() const { return bytes_.load(); }
    bool malformed() const { return counter_.malformed(); }
    void shutdown() { ::shutdown(socket_.get(), SHUT_RDWR); }

private:
    Descriptor socket_;
    bench_support::PartCounter counter_{frame_bytes};
    std::atomic<long long> bytes_{0};
};

// Viewers that send their request and never read, each reopening its
// connection after about never_reader_lifetime, on one thread of their own.
// Connections are opened without blocking, so a server that makes a new
// connection wait does not slow the others' reconnecting.
class NeverReaders {
public:
    NeverReaders(int port, int count) : port_(port), slots_(static_cast<std::size_t>(count)) {}

    void run(const std::atomic<bool>& stop) {
        std::minstd_rand random(7);
        const auto start = Clock::now();
        // Spread over the first second, so that reconnects do not come in waves.
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            slots_[i].due = start + std::chrono::duration_cast<Clock::duration>(
                                        never_reader_lifetime * static_cast<double>(i) / slots_.size());
        }
        while (!stop) {
            const auto now = Clock::now();
            for (Slot& slot : slots_) {
                if (slot.due <= now) {
                    open(slot);
                    const auto jitter = std::chrono::milliseconds(random() % 200);
                    slot.due = now + never_reader_lifetime - std::chrono::milliseconds(100) + jitter;
                } else if (!slot.request_sent && slot.socket.get() >= 0) {
                    sendRequest(slot);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        slots_.clear();
    }

    long long connections() const { return connections_.load(); }
    long long requests() const { return requests_.load(); }

private:
    struct Slot {
        Descriptor socket;
        bool request_sent = false;
        Clock::time_point due;
    };

    void open(Slot& slot) {
        slot.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        slot.request_sent = false;
        if (slot.socket.get() < 0) return;
        ::setsockopt(slot.socket.get(), SOL_SOCKET, SO_RCVBUF, &never_reader_receive_buffer,
                     sizeof(never_reader_receive_buffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(slot.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
            errno == EINPROGRESS) {
            ++connections_;
            sendRequest(slot);
        } else {
            slot.socket.reset();
        }
    }

    void sendRequest(Slot& slot) {
        static const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
        if (::send(slot.socket.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(request.size())) {
            slot.request_sent = true;
            ++requests_;
        }
    }

    const int port_;
    std::vector<Slot> slots_;
    std::atomic<long long> connections_{0};
    std::atomic<long long> requests_{0};
};


// CPU seconds per GB delivered, as printed; "-" when nothing was delivered.
std::string perGigabyte(double cpu_seconds, long long bytes) {
    if (bytes <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", cpu_seconds / (static_cast<double>(bytes) / 1e9));
    return text;
}

void runCase(const Case& c, int workers, double seconds, bool hand_over) {
    Pipe control = makePipe();
    Pipe report = makePipe();
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork() failed");
    if (child == 0) {
        control.write_end.reset();
        report.read_end.reset();
        std::_Exit(runServer(workers, seconds, hand_over, control.read_end.get(), report.write_end.get()));
    }
    control.read_end.reset();
    report.write_end.reset();

    int port = 0;
    if (!readAll(report.read_end.get(), &port, sizeof(port))) throw std::runtime_error("the server did not start");

    std::vector<std::unique_ptr<FastViewer>> fast;
    std::vector<std::thread> threads;
    std::vector<Descriptor> stalled;
    for (int i = 0; i < c.fast_viewers; ++i) {
        fast.push_back(std::make_unique<FastViewer>(connectViewer(port)));
        threads.emplace_back(&FastViewer::run, fast.back().get());
    }
    for (int i = 0; i < c.stalled_viewers; ++i) {
        stalled.push_back(connectViewer(port));
        if (!readStreamHeader(stalled.back().get())) throw std::runtime_error("a stalled viewer got no stream");
    }
    for (const auto& viewer : fast) {
        while (!viewer->subscribed() && !viewer->malformed()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::atomic<bool> stop_never_readers{false};
    NeverReaders never_readers(port, c.never_readers);
    std::thread never_readers_thread;
    if (c.never_readers > 0) {
        never_readers_thread = std::thread(&NeverReaders::run, &never_readers, std::cref(stop_never_readers));
        std::this_thread::sleep_for(2 * never_reader_lifetime);  // every one has connected once
    }

    const char go = 1;
    writeAll(control.write_end.get(), &go, 1);
    // The fewest parts a fast viewer received in any whole second of the run.
    std::vector<int> last_parts;
    for (const auto& viewer : fast) last_parts.push_back(viewer->parts());
    int fewest_in_a_second = -1;
    double tcp_memory = tcpMemoryMegabytes();  // the most seen, MB
    const auto sampled_until = Clock::now() + std::chrono::duration<double>(seconds);
    for (auto next = Clock::now() + std::chrono::seconds(1); next <= sampled_until; next += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(next);
        for (std::size_t i = 0; i < fast.size(); ++i) {
            const int parts = fast[i]->parts();
            const int in_second = parts - last_parts[i];
            last_parts[i] = parts;
            fewest_in_a_second = fewest_in_a_second < 0 ? in_second : std::min(fewest_in_a_second, in_second);
        }
        tcp_memory = std::max(tcp_memory, tcpMemoryMegabytes());
    }
    ServerReport server{};
    if (!readAll(report.read_end.get(), &server, sizeof(server))) throw std::runtime_error("the server failed");
    std::this_thread::sleep_for(drain_time);
    stop_never_readers = true;
    if (never_readers_thread.joinable()) never_readers_thread.join();

    std::vector<double> rates;
    std::vector<double> shares;
    bool malformed = false;
    long long bytes = 0;
    for (const auto& viewer : fast) {
        bytes += viewer->bytes();
        rates.push_back(viewer->parts() / server.seconds);
        shares.push_back(100.0 * viewer->parts() / server.frames_published);
        malformed = malformed || viewer->malformed();
    }

    control.write_end.reset();  // lets the server stop
    for (auto& viewer : fast) viewer->shutdown();
    for (auto& thread : threads) thread.join();
    stalled.clear();
    int status = 0;
    ::waitpid(child, &status, 0);

    char line[320];
    std::snprintf(line, sizeof(line),
                  "%4d + %-4d + %-4d %7zu %6.0f %9.2f %9.2f %6d %8.1f%% %9.3f %9.3f %8.0f%% %9s%s",
                  c.fast_viewers, c.stalled_viewers, c.never_readers, frame_bytes, frames_per_second,
                  rates.empty() ? 0.0 : *std::min_element(rates.begin(), rates.end()),
                  percentile(rates, 0.5), fewest_in_a_second,
                  shares.empty() ? 0.0 : *std::min_element(shares.begin(), shares.end()),
                  server.latency_median, server.latency_p99, 100.0 * server.cpu_share,
                  perGigabyte(server.cpu_seconds, bytes).c_str(), malformed ? "  (malformed stream seen)" : "");
    std::cout << line;
    if (c.never_readers > 0) {
        std::cout << "  (" << never_readers.requests() << " never-reader requests sent; TCP memory up to "
                  << static_cast<long>(tcp_memory) << " MB)";
    }
    std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const usage =
        "usage: streaming_load_bench [--seconds S] [--workers N] [--viewers F] [--never-readers R]\n"
        "                            [--hand-over]\n";
    double seconds = 10.0;
    int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int only_viewers = 0;
    int only_never_readers = 0;
    bool hand_over = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--hand-over") {
            hand_over = true;
            continue;
        }
        if (i + 1 == argc) {
            std::cerr << usage;
            return 1;
        }
        const char* const value = argv[++i];
        if (flag == "--seconds") {
            seconds = std::atof(value);
        } else if (flag == "--workers") {
            workers = std::atoi(value);
        } else if (flag == "--viewers") {
            only_viewers = std::atoi(value);
        } else if (flag == "--never-readers") {
            only_never_readers = std::atoi(value);
        } else {
            std::cerr << usage;
            return 1;
        }
    }
    if (seconds <= 0 || workers < 0 || only_viewers < 0 || only_never_readers < 0) {
        std::cerr << usage;
        return 1;
    }

    std::cout << "MJPEG streaming load on loopback: " << workers << " publisher workers asked for, " << seconds
              << " s of publishing per case, frames " << (hand_over ? "handed over" : "copied") << "\n"
              << "  viewers              frame   rate  frames/viewer/s         received   publish (ms)   server    CPU s\n"
              << "fast stalled never    bytes    fps       min    median  1 s min      min    median      p99      CPU"
                 "    per GB\n";
    // The never-readers and the fast viewers, each with a descriptor of its
    // own, need more than the usual soft limit of 1024.
    brixolt::net::raiseDescriptorLimit();
    std::vector<Case> cases = {{1, 0}, {10, 0}, {100, 0}, {10, 10}, {1, 0, 16}, {1, 0, 256}, {1, 0, 1000}};
    if (only_viewers > 0 || only_never_readers > 0) {
        cases = {{only_viewers > 0 ? only_viewers : 1, 0, only_never_readers}};
    }
    try {
        for (const Case& c : cases) runCase(c, workers, seconds, hand_over);
    } catch (const std::exception& error) {
        std::cerr << "streaming_load_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
