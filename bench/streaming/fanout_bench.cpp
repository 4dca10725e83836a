// Fan-out of one live stream to many viewers: this server beside nginx, both
// running at the same time, on the same recorded stream, with the same number
// of viewers each.
//
// The recording is a list of JPEG parts: by default 30 frames of a face photo
// (../shared/faces/face03.png on a 1280 x 720 canvas, shifted a little from
// frame to frame, JPEG quality 90, as the service publishes); --stream FILE
// takes them from a multipart stream saved from the service instead
// (curl -s http://127.0.0.1:7777/ > FILE).
//
// This server runs in a child process that publishes the parts in a loop at
// 30 per second, each as a string it hands over (as the service does).
// nginx (master and 2 workers, as many as this server's sending threads)
// serves a file that holds the same parts in the same order, byte for byte
// as this server frames them (delimiter, content type, length, empty line,
// JPEG), as one long "multipart/x-mixed-replace" response per viewer, with
// sendfile. The file holds enough parts for the whole case; nginx is not
// asked for a request per part. nginx has no notion of parts: it is paced by
// bytes, a part's mean size at a time (sendfile_max_chunk), each followed by
// a wait of that size at limit_rate, as this server sends each part when it
// is published. Its timers add to every wait, so limit_rate is 1.1 times the
// parts' mean byte rate, which brings nginx to about 30 parts per second per
// viewer (up to 33 on an idle machine: a little more work than this server's,
// which the CPU per GB evens out). Without the per-part pacing, limit_rate
// lets nginx send a second's worth at once, a cheaper way of sending that no
// live stream can take, and its queued seconds fill the kernel's TCP memory
// at 1,000 viewers.
//
// The viewers of both servers are served by the same reader threads (one
// epoll set each, the two servers' viewers interleaved); a viewer reads the
// part heads and discards the JPEG bytes in the kernel (MSG_TRUNC), so the
// readers' own copying does not load the machine the servers share. Viewers
// come from 64 loopback source addresses, as from as many hosts.
//
// Per case (10, 100 and 1,000 viewers by default), after a warm-up, both are
// measured over the same window: CPU time of the whole server process (nginx:
// master and workers) per GB its viewers received, its CPU as a share of one
// core, and the parts per second each viewer received (min, median, and the
// fewest any viewer got in one whole second). The last column gives this
// server's CPU per GB over nginx's.
//
// Usage: streaming_fanout_bench [--seconds S] [--viewers V[,V...]] [--stream FILE]
//                               [--nginx PATH] [--nginx-dir DIR] [--workers N]
//   S: measured window per case (default 10); V: viewers per server (default
//   10,100,1000); PATH: the nginx binary (default /usr/sbin/nginx); DIR: where
//   nginx's file is made (default /tmp; the file system's page cache is what
//   nginx sends from, and tmpfs's costs more per page than a disk file
//   system's); N: this server's publisher workers (default: the hardware
//   threads, as the service passes).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "streaming/delivery.hpp"
#include "streaming/mjpeg_streamer.hpp"
#include "streaming/socket.hpp"
#include "bench/streaming/bench_support.hpp"
#include "tests/fixtures/face_scene.hpp"

namespace {

using bench_support::Descriptor;
using bench_support::freePort;
using bench_support::processCpuSeconds;
using bench_support::readAll;
using bench_support::writeAll;
using Clock = std::chrono::steady_clock;

constexpr double parts_per_second = 30.0;
constexpr auto warm_up = std::chrono::seconds(2);
// Parts nginx's file holds beyond the warm-up and the window: time to connect
// every viewer and to spare.
constexpr double spare_seconds = 15.0;
constexpr int source_hosts = 64;
// nginx's limit_rate over the parts' mean byte rate (see NginxProcess).
constexpr double nginx_rate_headroom = 1.1;
constexpr int reader_threads = 8;






// The process and its child processes (nginx's workers).
std::vector<pid_t> processTree(pid_t pid) {
    std::vector<pid_t> tree = {pid};
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child = 0; children >> child;) tree.push_back(child);
    return tree;
}

double treeCpuSeconds(const std::vector<pid_t>& tree) {
    double total = 0.0;
    for (const pid_t pid : tree) total += processCpuSeconds(pid);
    return total;
}

// The recorded stream's JPEG parts.
std::vector<std::string> readRecording(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    static const std::string length_field = "Content-Length: ";
    for (std::size_t at = stream.find(length_field); at != std::string::npos; at = stream.find(length_field, at)) {
        const std::size_t length = std::strtoul(stream.c_str() + at + length_field.size(), nullptr, 10);
        const std::size_t body = stream.find("\r\n\r\n", at);
        if (body == std::string::npos || body + 4 + length > stream.size()) break;
        parts.push_back(stream.substr(body + 4, length));
        at = body + 4 + length;
    }
    if (parts.empty()) throw std::runtime_error("no whole part in " + path);
    return parts;
}

// 30 frames of a face, as the service codes them: a second of slight motion.
std::vector<std::string> synthesizeRecording() {
    std::vector<std::string> parts;
    for (int i = 0; i < 30; ++i) {
        fixtures::SceneLayout layout;
        layout.offset = {4.0 * std::sin(i * 0.2), 3.0 * std::cos(i * 0.3)};
        const cv::Mat frame = fixtures::makeFaceScene("face03", layout).frame;
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
        parts.emplace_back(jpeg.begin(), jpeg.end());
    }
    return parts;
}

// This server's process: publishes the parts at 30 per second, from the go
// byte until the control pipe closes.
int runServer(const std::vector<std::string>& parts, int workers, int control_fd, int report_fd) {
    brixolt::MJPEGStreamer streamer;
    const int port = bench_support::startOnFreePort(streamer, workers);
    if (port == 0) return 1;
    streamer.publish("/", parts.front());
    writeAll(report_fd, &port, sizeof(port));

    std::atomic<bool> publishing{true};
    std::thread stopper = bench_support::watchForClose(control_fd, publishing);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / parts_per_second));
    auto next = Clock::now();
    for (std::size_t i = 1; publishing; ++i) {
        std::string own = parts[i % parts.size()];  // made before the call, as an encoder's output
        streamer.publish("/", std::move(own));
        next += period;
        std::this_thread::sleep_until(next);
    }
    stopper.join();
    streamer.stop();
    return 0;
}

class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& parts, int workers) {
        int control[2];
        int report[2];
        if (::pipe(control) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe() failed");
        std::cout.flush();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork() failed");
        if (pid_ == 0) {
            ::close(control[1]);
            ::close(report[0]);
            std::_Exit(runServer(parts, workers, control[0], report[1]));
        }
        ::close(control[0]);
        ::close(report[1]);
        control_.reset(control[1]);
        Descriptor report_end(report[0]);
        if (!readAll(report_end.get(), &port_, sizeof(port_))) {
            ::waitpid(pid_, nullptr, 0);
            throw std::runtime_error("this server did not start");
        }
    }
    ~ServerProcess() {
        control_.reset();
        ::waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    Descriptor control_;
};

class NginxProcess {
public:
    NginxProcess(const std::string& nginx, const std::string& parent, const std::vector<std::string>& parts,
                 std::size_t count) {
        std::string dir_template = parent + "/streaming_fanout_bench.XXXXXX";
        if (::mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("mkdtemp() in " + parent + " failed");
        dir_ = dir_template;
        // nginx's workers run as an unprivileged user.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
        std::size_t bytes = 0;
        {
            std::ofstream file(dir_ / "stream", std::ios::binary);
            for (std::size_t i = 0; i < count; ++i) {
                // Framed exactly as this server frames its parts.
                const brixolt::net::StreamPart part(parts[i % parts.size()]);
                file << part.head << part.jpeg;
                bytes += part.size();
            }
        }
        // nginx waits a part's time after each part it sends, and its timers
        // and event loop add to each wait: without the headroom it falls
        // behind the parts' rate on a busy machine.
        const auto rate = static_cast<long long>(nginx_rate_headroom * static_cast<double>(bytes) * parts_per_second /
                                                 static_cast<double>(count));
        port_ = freePort();
        {
            std::ofstream conf(dir_ / "nginx.conf");
            conf << "daemon off;\nmaster_process on;\nworker_processes 2;\nworker_rlimit_nofile 16384;\n"
                 << "error_log " << (dir_ / "error.log").string() << ";\npid " << (dir_ / "nginx.pid").string()
                 << ";\nevents { worker_connections 8192; }\n"
                 << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                 << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
                 << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
                 << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
                 << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
                 << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
                 << "  server {\n    listen 127.0.0.1:" << port_ << " backlog=4096;\n    root " << dir_.string()
                 << ";\n    location / {\n      default_type \"multipart/x-mixed-replace; boundary="
                 << brixolt::net::stream_boundary << "\";\n      limit_rate " << rate << ";\n      sendfile_max_chunk "
                 << bytes / count << ";\n      try_files /stream =404;\n    }\n  }\n}\n";
        }
        std::cout.flush();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork() failed");
        if (pid_ == 0) {
            ::execl(nginx.c_str(), "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(),
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
    }
    ~NginxProcess() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// One viewer's connection and what it has received. The counters are written
// by its reader thread and read by the main thread.
class Viewer {
public:
    Viewer(int port, int host) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(host % source_hosts));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int attempt = 0;; ++attempt) {
            if (socket_.get() >= 0 &&
                ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&source), sizeof(source)) == 0 &&
                ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
                break;
            }
            if (attempt == 500) throw std::runtime_error(std::string("connect() failed: ") + std::strerror(errno));
            socket_.reset(::socket(AF_INET, SOCK_STREAM, 0));  // the server may not listen yet
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
        writeAll(socket_.get(), request.data(), request.size());
    }

    int socket() const { return socket_.get(); }
    long long parts() const { return counter_.parts(); }
    long long bytes() const { return bytes_.load(std::memory_order_relaxed); }
    bool malformed() const { return counter_.malformed(); }
    bool ended() const { return ended_.load(std::memory_order_relaxed); }

    // Reads what has arrived, without waiting; on the viewer's reader thread.
    void readAvailable() {
        for (;;) {
            ssize_t n = 0;
            if (counter_.bodyLeft() > 0) {
                // The JPEG bytes are dropped in the kernel, not copied out.
                n = ::recv(socket_.get(), scratch_, counter_.bodyLeft(), MSG_TRUNC | MSG_DONTWAIT);
                if (n > 0) counter_.skipBody(static_cast<std::size_t>(n));
            } else {
                n = ::recv(socket_.get(), scratch_, sizeof(scratch_), MSG_DONTWAIT);
                if (n > 0) counter_.consume(scratch_, static_cast<std::size_t>(n));
            }
            if (n > 0) {
                bytes_.fetch_add(n, std::memory_order_relaxed);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            ended_ = true;
            return;
        }
    }

private:
    Descriptor socket_;
    bench_support::PartCounter counter_;
    char scratch_[4096];
    std::atomic<long long> bytes_{0};
    std::atomic<bool> ended_{false};
};

// Reader threads, each watching its share of the viewers in one epoll set.
class Readers {
public:
    explicit Readers(const std::vector<Viewer*>& viewers) {
        for (int i = 0; i < reader_threads; ++i) {
            sets_.emplace_back(::epoll_create1(EPOLL_CLOEXEC));
            if (sets_.back().get() < 0) throw std::runtime_error("epoll_create1() failed");
        }
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = viewers[i];
            if (::epoll_ctl(sets_[i % sets_.size()].get(), EPOLL_CTL_ADD, viewers[i]->socket(), &event) != 0) {
                throw std::runtime_error("epoll_ctl() failed");
            }
        }
        for (auto& set : sets_) threads_.emplace_back(&Readers::run, this, set.get());
    }
    ~Readers() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

private:
    void run(int set) {
        epoll_event events[64];
        while (!stop_) {
            const int count = ::epoll_wait(set, events, 64, 100);
            for (int i = 0; i < count; ++i) {
                auto* viewer = static_cast<Viewer*>(events[i].data.ptr);
                viewer->readAvailable();
                if (viewer->ended()) ::epoll_ctl(set, EPOLL_CTL_DEL, viewer->socket(), nullptr);
            }
        }
    }

    std::vector<Descriptor> sets_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

struct Snapshot {
    double cpu = 0.0;
    std::vector<long long> parts;
    long long bytes = 0;
};

Snapshot snapshot(const std::vector<pid_t>& tree, const std::vector<std::unique_ptr<Viewer>>& viewers) {
    Snapshot s;
    s.cpu = treeCpuSeconds(tree);
    for (const auto& viewer : viewers) {
        s.parts.push_back(viewer->parts());
        s.bytes += viewer->bytes();
    }
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Row {
    double cpu_per_gb;
    double cpu_share;
    double min_rate;
    double median_rate;
    long long fewest_in_a_second;
    int ended;
    bool malformed;
};

Row summarize(const Snapshot& first, const Snapshot& last, const std::vector<long long>& fewest, double wall,
              const std::vector<std::unique_ptr<Viewer>>& viewers) {
    std::vector<double> rates;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        rates.push_back(static_cast<double>(last.parts[i] - first.parts[i]) / wall);
    }
    Row row{};
    const double cpu = last.cpu - first.cpu;
    const double gigabytes = static_cast<double>(last.bytes - first.bytes) / 1e9;
    row.cpu_per_gb = gigabytes > 0 ? cpu / gigabytes : 0.0;
    row.cpu_share = cpu / wall;
    row.min_rate = *std::min_element(rates.begin(), rates.end());
    row.median_rate = median(rates);
    row.fewest_in_a_second = *std::min_element(fewest.begin(), fewest.end());
    for (const auto& viewer : viewers) {
        row.ended += viewer->ended() ? 1 : 0;
        row.malformed = row.malformed || viewer->malformed();
    }
    return row;
}

void printRow(const char* name, int viewers, double mean_part, const Row& row, const std::string& ratio) {
    char line[256];
    std::snprintf(line, sizeof(line), "%-7s %6d %8.0f %9.2f %9.2f %7lld %8.0f%% %9.3f %8s%s%s", name, viewers,
                  mean_part, row.min_rate, row.median_rate, row.fewest_in_a_second, 100.0 * row.cpu_share,
                  row.cpu_per_gb, ratio.c_str(), row.ended > 0 ? "  (connections ended)" : "",
                  row.malformed ? "  (malformed stream seen)" : "");
    std::cout << line << std::endl;
}

void runCase(int count, double seconds, const std::vector<std::string>& parts, const std::string& nginx_path,
             const std::string& nginx_dir, int workers) {
    const double case_seconds = std::chrono::duration<double>(warm_up).count() + seconds + spare_seconds;
    ServerProcess server(parts, workers);
    NginxProcess nginx(nginx_path, nginx_dir, parts, static_cast<std::size_t>(case_seconds * parts_per_second));

    // Viewers of the two servers alternate, so each server's viewers connect
    // over the same span and share the reader threads alike.
    std::vector<std::unique_ptr<Viewer>> ours;
    std::vector<std::unique_ptr<Viewer>> theirs;
    std::vector<Viewer*> all;
    for (int i = 0; i < count; ++i) {
        ours.push_back(std::make_unique<Viewer>(server.port(), i));
        theirs.push_back(std::make_unique<Viewer>(nginx.port(), i));
        all.push_back(ours.back().get());
        all.push_back(theirs.back().get());
    }
    const Readers readers(all);
    std::this_thread::sleep_for(warm_up);

    const std::vector<pid_t> our_tree = {server.pid()};
    const std::vector<pid_t> nginx_tree = processTree(nginx.pid());
    const auto start = Clock::now();
    const Snapshot our_first = snapshot(our_tree, ours);
    const Snapshot nginx_first = snapshot(nginx_tree, theirs);
    std::vector<long long> our_fewest(ours.size(), -1);
    std::vector<long long> nginx_fewest(theirs.size(), -1);
    Snapshot our_last = our_first;
    Snapshot nginx_last = nginx_first;
    const auto track = [](const Snapshot& before, const Snapshot& now, std::vector<long long>& fewest) {
        for (std::size_t i = 0; i < fewest.size(); ++i) {
            const long long got = now.parts[i] - before.parts[i];
            fewest[i] = fewest[i] < 0 ? got : std::min(fewest[i], got);
        }
    };
    const int whole_seconds = std::max(1, static_cast<int>(seconds));
    for (int second = 1; second <= whole_seconds; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const Snapshot our_now = snapshot(our_tree, ours);
        const Snapshot nginx_now = snapshot(nginx_tree, theirs);
        track(our_last, our_now, our_fewest);
        track(nginx_last, nginx_now, nginx_fewest);
        our_last = our_now;
        nginx_last = nginx_now;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    double part_bytes = 0.0;
    for (const std::string& part : parts) part_bytes += static_cast<double>(brixolt::net::StreamPart(part).size());
    part_bytes /= static_cast<double>(parts.size());
    const Row our_row = summarize(our_first, our_last, our_fewest, wall, ours);
    const Row nginx_row = summarize(nginx_first, nginx_last, nginx_fewest, wall, theirs);
    char ratio[32];
    std::snprintf(ratio, sizeof(ratio), "%.2f", nginx_row.cpu_per_gb > 0 ? our_row.cpu_per_gb / nginx_row.cpu_per_gb : 0.0);
    printRow("server", count, part_bytes, our_row, ratio);
    printRow("nginx", count, part_bytes, nginx_row, "");
}

std::vector<int> parseCounts(const std::string& text) {
    std::vector<int> counts;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        const int count = std::atoi(item.c_str());
        if (count <= 0) return {};
        counts.push_back(count);
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const usage =
        "usage: streaming_fanout_bench [--seconds S] [--viewers V[,V...]] [--stream FILE] [--nginx PATH]\n"
        "                              [--nginx-dir DIR] [--workers N]\n";
    double seconds = 10.0;
    std::vector<int> counts = {10, 100, 1000};
    std::string stream;
    std::string nginx = "/usr/sbin/nginx";
    std::string nginx_dir = "/tmp";
    int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 == argc) {
            std::cerr << usage;
            return 1;
        }
        const std::string value = argv[i + 1];
        if (flag == "--seconds") {
            seconds = std::atof(value.c_str());
        } else if (flag == "--viewers") {
            counts = parseCounts(value);
        } else if (flag == "--stream") {
            stream = value;
        } else if (flag == "--nginx") {
            nginx = value;
        } else if (flag == "--nginx-dir") {
            nginx_dir = value;
        } else if (flag == "--workers") {
            workers = std::atoi(value.c_str());
        } else {
            std::cerr << usage;
            return 1;
        }
    }
    if (seconds < 1 || counts.empty() || workers < 1) {
        std::cerr << usage;
        return 1;
    }
    if (::access(nginx.c_str(), X_OK) != 0) {
        std::cerr << "streaming_fanout_bench: " << nginx << " is not installed (apt-get install nginx)\n";
        return 1;
    }
    try {
        const std::vector<std::string> parts = stream.empty() ? synthesizeRecording() : readRecording(stream);
        // Both ends of every viewer of both servers, and the servers' own.
        brixolt::net::raiseDescriptorLimit();
        std::signal(SIGPIPE, SIG_IGN);
        std::cout << "Fan-out on loopback, this server and nginx (sendfile, limit_rate) at once: "
                  << parts.size() << " recorded parts at " << parts_per_second << " parts/s, " << seconds
                  << " s measured per case after " << std::chrono::duration<double>(warm_up).count()
                  << " s of warm-up\n"
                  << "                 mean     parts/s per viewer     server    CPU s   server/\n"
                  << "        viewers  part B       min    median  1 s min     CPU   per GB    nginx\n";
        for (const int count : counts) runCase(count, seconds, parts, nginx, nginx_dir, workers);
    } catch (const std::exception& error) {
        std::cerr << "streaming_fanout_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
