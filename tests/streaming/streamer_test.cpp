#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/streaming/descriptor_limit.hpp"
#include "tests/streaming/loopback_client.hpp"
#include "streaming/delivery.hpp"
#include "streaming/mjpeg_streamer.hpp"
#include "streaming/publisher.hpp"
#include "streaming/socket.hpp"

namespace {

using streaming_test::freePort;
using streaming_test::LoopbackClient;
using namespace std::chrono_literals;

const std::string boundary_line = "--brixoltmjpegstreamer";

// Frame bytes that are no JPEG on purpose: the stream must carry any bytes
// exactly, CR LF and the boundary text inside a frame included.
std::string makeFrame(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string frame(size, '\0');
    for (char& c : frame) {
        c = static_cast<char>(random() & 0xff);
    }
    if (size > 64) {
        frame.replace(10, 26, "\r\n--brixoltmjpegstreamer\r\n");
    }
    return frame;
}

// Compares frames without printing megabytes on a mismatch.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at byte " << at;
}

// Reads the stream response and its parts from a viewer connection.
class StreamReader {
public:
    explicit StreamReader(LoopbackClient& client) : client_(client) {}

    // The response header up to and including its empty line.
    std::string header() {
        std::string bytes;
        while (bytes.size() < 4 || bytes.compare(bytes.size() - 4, 4, "\r\n\r\n") != 0) {
            const std::string byte = client_.read(1);
            if (byte.empty()) {
                ADD_FAILURE() << "stream header cut off after: " << bytes;
                return bytes;
            }
            bytes += byte;
        }
        return bytes;
    }

    // The next part's frame; checks the part's framing byte for byte.
    std::string part() {
        const std::string head = "--brixoltmjpegstreamer\r\nContent-Type: image/jpeg\r\nContent-Length: ";
        const std::string start = client_.read(head.size());
        if (start != head) {
            ADD_FAILURE() << "part does not start with the delimiter and content type: " << start.substr(0, 80);
            return {};
        }
        std::string digits;
        for (std::string c = client_.read(1); c != "\r"; c = client_.read(1)) {
            if (c.empty() || c[0] < '0' || c[0] > '9') {
                ADD_FAILURE() << "bad Content-Length after: " << digits;
                return {};
            }
            digits += c;
        }
        EXPECT_EQ(client_.read(3), "\n\r\n");
        EXPECT_FALSE(digits.empty() || (digits.size() > 1 && digits[0] == '0')) << digits;
        const std::size_t length = std::stoul(digits);
        std::string frame = client_.read(length);
        EXPECT_EQ(frame.size(), length) << "frame cut off";
        return frame;
    }

private:
    LoopbackClient& client_;
};

// The fields' order on the wire is the server's map order; a client must not
// rely on it, so the test compares the lines as a set and the framing exactly.
void expectStreamHeader(const std::string& header, const std::string& version) {
    const std::string status = version + " 200 OK\r\n";
    ASSERT_EQ(header.compare(0, status.size(), status), 0) << header;
    ASSERT_GE(header.size(), status.size() + 2);
    ASSERT_EQ(header.substr(header.size() - 2), "\r\n");
    std::multiset<std::string> lines;
    std::size_t pos = status.size();
    while (pos < header.size() - 2) {
        const std::size_t end = header.find("\r\n", pos);
        lines.insert(header.substr(pos, end - pos));
        pos = end + 2;
    }
    const std::multiset<std::string> expected = {
        "Connection: close",
        "Cache-Control: no-cache, no-store, must-revalidate, pre-check=0, post-check=0, max-age=0",
        "Pragma: no-cache",
        "Content-Type: multipart/x-mixed-replace; boundary=brixoltmjpegstreamer",
    };
    EXPECT_EQ(lines, expected) << header;
}

// Checks that `stream` (what a viewer received after the response header) is
// parts back to back, each carrying one of `frames` (a prefix of it for a
// part cut by the end of the stream). With `may_end_cut` the last part may be
// cut; otherwise every part is whole.
void expectPartsOf(const std::string& stream, const std::vector<std::string>& frames, bool may_end_cut) {
    std::size_t pos = 0;
    while (pos < stream.size()) {
        ASSERT_EQ(stream.compare(pos, boundary_line.size(), boundary_line), 0)
            << "a part does not start where the previous one ended, at byte " << pos;
        const std::size_t length_at = stream.find("Content-Length: ", pos);
        const std::size_t frame_at = stream.find("\r\n\r\n", length_at);
        if (length_at == std::string::npos || frame_at == std::string::npos) {
            EXPECT_TRUE(may_end_cut) << "a part's head is cut at byte " << pos;
            return;
        }
        const std::size_t length = std::strtoul(stream.c_str() + length_at + 16, nullptr, 10);
        const std::string frame = stream.substr(frame_at + 4, length);
        EXPECT_TRUE(frame.size() == length || may_end_cut) << "a cut part at byte " << pos;
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                                [&frame](const std::string& published) {
                                    return frame == published.substr(0, frame.size());
                                }))
            << "the part at byte " << pos << " carries no published frame";
        pos = frame_at + 4 + length;
    }
}

class StreamerTest : public ::testing::Test {
protected:
    void SetUp() override { start(4); }

    void start(int workers) {
        // Another process may take the free port before the server binds it.
        for (int attempt = 1;; ++attempt) {
            port_ = freePort();
            streamer_ = std::make_unique<brixolt::MJPEGStreamer>();
            try {
                streamer_->start(port_, workers);
                break;
            } catch (const std::runtime_error& e) {
                ASSERT_LT(attempt, 5) << e.what();
            }
        }
        ASSERT_TRUE(streamer_->isRunning());
    }

    // A viewer of `path` whose stream header has been read and checked.
    std::unique_ptr<LoopbackClient> subscribe(const std::string& path, int receive_buffer = 0) {
        auto viewer = std::make_unique<LoopbackClient>(port_, receive_buffer);
        viewer->send("GET " + path + " HTTP/1.1\r\nHost: cam\r\n\r\n");
        expectStreamHeader(StreamReader(*viewer).header(), "HTTP/1.1");
        awaitListener();
        return viewer;
    }

    // Returns once the listener has finished every message it had before: it
    // handles messages one at a time, and subscribes a viewer only after it has
    // written the viewer's header.
    void awaitListener() { streaming_test::exchange(port_, "GET /sync HTTP/1.1\r\n\r\n"); }

    int port_ = 0;
    std::unique_ptr<brixolt::MJPEGStreamer> streamer_;
};

struct ReplyCase {
    const char* name;
    bool published;  // whether "/" has a frame before the request
    std::string request;
    std::string reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class StreamerReply : public StreamerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(StreamerReply, AnswersOnceAndClosesTheConnection) {
    const ReplyCase& c = GetParam();
    if (c.published) {
        streamer_->publish("/", makeFrame(100, 1));
    }
    EXPECT_EQ(streaming_test::exchange(port_, c.request), c.reply);
    EXPECT_TRUE(streamer_->isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StreamerReply,
    ::testing::Values(
        ReplyCase{"GetBeforeFirstPublish", false, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
        ReplyCase{"GetUnpublishedPath", true, "GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
        ReplyCase{"QueryIsPartOfThePath", true, "GET /shutdown?now HTTP/1.1\r\n\r\n",
                  "HTTP/1.1 404 Not Found\r\n\r\n"},
        ReplyCase{"Post", true, "POST / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n\r\n"},
        ReplyCase{"HeadUnpublished", false, "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n\r\n"},
        ReplyCase{"LowerCaseMethod", true, "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n\r\n"},
        ReplyCase{"VersionCopied", true, "GET /other HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n\r\n"},
        ReplyCase{"NoVersion", true, "GET /other\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        // Two requests in one burst are one message: only the first is answered.
        ReplyCase{"TwoRequestsOneBurst", true, "GET /x HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                  "HTTP/1.1 404 Not Found\r\n\r\n"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(StreamerTest, EveryPublishReachesAReadingViewerExactly) {
    streamer_->publish("/", makeFrame(10, 1));
    const auto viewer = subscribe("/");
    StreamReader reader(*viewer);

    // Each frame is published once the previous one has arrived. The parts
    // follow one another with no byte between them: each part() call starts
    // by reading the delimiter itself. Frames up to 300 KB need several
    // writes on a loopback connection; small ones often come while the worker
    // that sent the previous part still holds the viewer, and must not be
    // lost then.
    std::vector<std::size_t> sizes = {1, 5000, 200000, 300000, 70000, 0, 123457};
    for (std::size_t i = 0; i < 2000; ++i) {
        sizes.push_back(100 + i % 50);
    }
    for (unsigned i = 0; i < sizes.size(); ++i) {
        std::string frame = makeFrame(sizes[i], 100 + i);
        const std::string expected = frame;
        if (i % 2 == 0) {
            streamer_->publish("/", frame);
        } else {
            streamer_->publish("/", std::move(frame));  // the bytes are taken over
        }
        ASSERT_TRUE(sameBytes(reader.part(), expected)) << "part " << i;
    }
}

TEST_F(StreamerTest, ViewerThatEndsItsSendingKeepsReceiving) {
    // As `nc -N` does: the request, then the end of sending, then reading.
    streamer_->publish("/", makeFrame(10, 1));
    const auto viewer = subscribe("/");
    viewer->endSending();
    awaitListener();  // the listener has seen the end of sending
    StreamReader reader(*viewer);
    for (unsigned i = 0; i < 5; ++i) {
        const std::string frame = makeFrame(1000, 10 + i);
        streamer_->publish("/", frame);
        ASSERT_TRUE(sameBytes(reader.part(), frame)) << "part " << i;
    }
}

TEST_F(StreamerTest, SlowButSteadyViewerGetsWholeParts) {
    // The viewer takes a part larger than any socket send buffer (at most 4 MB
    // by default) over more than the server's stall bound, in small bursts
    // with pauses a hundredth of that bound: it is served, not cut off.
    streamer_->publish("/", makeFrame(10, 1));
    const auto viewer = subscribe("/", 4096);
    const std::string frame = makeFrame(12 << 20, 2);
    streamer_->publish("/", frame);
    const std::string head = "--brixoltmjpegstreamer\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(frame.size()) + "\r\n\r\n";
    const std::size_t total = head.size() + frame.size();
    std::string received;
    while (received.size() < total) {
        const std::string burst = viewer->read(std::min<std::size_t>(64 << 10, total - received.size()));
        ASSERT_FALSE(burst.empty()) << "cut off after " << received.size() << " bytes";
        received += burst;
        std::this_thread::sleep_for(brixolt::net::Delivery::max_stall_time / 100);
    }
    ASSERT_EQ(received.compare(0, head.size(), head), 0);
    EXPECT_TRUE(sameBytes(received.substr(head.size()), frame));

    streamer_->publish("/", "next");
    EXPECT_EQ(StreamReader(*viewer).part(), "next");
}

TEST_F(StreamerTest, ViewerThatSendsMoreIsClosedAfterWholeParts) {
    // A viewer of "/" asks for "/b" on the same connection while large parts
    // are on their way: it gets no reply; its connection ends, after whole
    // parts of "/" and at most one part cut short.
    const std::vector<std::string> frames = {makeFrame(1 << 20, 1), makeFrame(1 << 20, 2)};
    streamer_->publish("/", frames[0]);
    streamer_->publish("/b", makeFrame(1000, 3));
    const auto viewer = subscribe("/");

    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        for (unsigned i = 0; publishing; ++i) {
            streamer_->publish("/", frames[i % 2]);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::string received = viewer->read(3 * frames[0].size());
    viewer->send("GET /b HTTP/1.1\r\n\r\n");
    received += viewer->readToEnd(20s);
    publishing = false;
    publisher.join();

    EXPECT_TRUE(viewer->closedByPeer());
    EXPECT_EQ(received.find("HTTP/1.1 200 OK"), std::string::npos) << "the second request was answered";
    expectPartsOf(received, frames, true);
    EXPECT_TRUE(streamer_->isRunning());
}

TEST_F(StreamerTest, StreamHeaderCopiesTheRequestVersion) {
    streamer_->publish("/", makeFrame(10, 1));
    LoopbackClient viewer(port_);
    viewer.send("GET / HTTP/1.0\r\n\r\n");
    expectStreamHeader(StreamReader(viewer).header(), "HTTP/1.0");
    awaitListener();
    streamer_->publish("/", "frame");
    EXPECT_EQ(viewer.read(boundary_line.size()), boundary_line);
}

TEST_F(StreamerTest, NeverReadingViewerDoesNotHoldUpOthers) {
    // One worker: had a stalled viewer held it, the reading viewer would get nothing.
    streamer_->stop();
    start(1);
    streamer_->publish("/", makeFrame(1000, 1));
    auto reading = subscribe("/");
    StreamReader reader(*reading);
    LoopbackClient stalled(port_, 4096);
    stalled.send("GET / HTTP/1.1\r\n\r\n");
    awaitListener();

    // Frames of 5 MB exceed a socket's send buffer (at most 4 MB by default),
    // so the stalled viewer is left with a part written only in part.
    const std::vector<std::string> frames = {makeFrame(200000, 2), makeFrame(5 << 20, 3),
                                             makeFrame(5 << 20, 4)};
    for (unsigned i = 0; i < 30; ++i) {
        const std::string& frame = frames[i % frames.size()];
        streamer_->publish("/", frame);
        ASSERT_TRUE(sameBytes(reader.part(), frame)) << "frame " << i;
    }
}

TEST_F(StreamerTest, ViewerThatStopsTakingAPartIsDisconnected) {
    streamer_->publish("/", makeFrame(1000, 1));
    LoopbackClient stalled(port_, 4096);
    stalled.send("GET / HTTP/1.1\r\n\r\n");
    awaitListener();

    // Frames larger than any socket send buffer (at most 4 MB by default) are
    // written in part. A part the viewer took only in part can be neither
    // dropped nor followed by another: the server ends that connection. The
    // viewer reads nothing until then.
    const std::vector<std::string> frames = {makeFrame(16 << 20, 2), makeFrame(16 << 20, 3)};
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (unsigned i = 0; !stalled.hungUp() && std::chrono::steady_clock::now() < give_up; ++i) {
        streamer_->publish("/", frames[i % 2]);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(stalled.hungUp()) << "a viewer that took nothing for a minute is still served";
    const std::string received = stalled.readToEnd();
    EXPECT_TRUE(stalled.closedByPeer());

    // Whole parts back to back, then at most one cut part.
    ASSERT_EQ(received.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
    expectPartsOf(received.substr(received.find("\r\n\r\n") + 4), frames, true);
    EXPECT_TRUE(streamer_->isRunning());
}

class StreamerShutdown : public StreamerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StreamerShutdown, EndsBothThreadsUnderLoad) {
    streamer_->publish("/", makeFrame(1000, 1));
    std::vector<std::unique_ptr<LoopbackClient>> viewers;
    for (int i = 0; i < 4; ++i) {
        viewers.push_back(subscribe("/"));
    }
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        for (unsigned i = 0; publishing; ++i) {
            streamer_->publish("/", makeFrame(50000, i % 8));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> readers;
    for (auto& viewer : viewers) {
        readers.emplace_back([&viewer] { viewer->readToEnd(20s); });
    }

    EXPECT_EQ(streaming_test::exchange(port_, GetParam() + " /shutdown HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
    for (auto& reader : readers) {
        reader.join();  // every viewer's connection is closed by the server
    }
    for (const auto& viewer : viewers) {
        EXPECT_TRUE(viewer->closedByPeer());
    }
    EXPECT_FALSE(streamer_->isRunning());
    publishing = false;
    publisher.join();

    streamer_->publish("/", "late frame");  // does nothing
    EXPECT_THROW(LoopbackClient{port_}, std::runtime_error) << "the listening socket is still open";
    streamer_->stop();  // joins the listener thread and the workers
    EXPECT_FALSE(streamer_->isRunning());
}

INSTANTIATE_TEST_SUITE_P(AnyMethod, StreamerShutdown, ::testing::Values("GET", "DELETE"));

TEST_F(StreamerTest, FloodingClientIsDisconnectedAndOthersAreServed) {
    LoopbackClient client(port_);
    // 16 MB without a line end: the server reads it in bursts, answers the
    // first (at most 64 KiB; a larger one is closed unanswered) and closes the
    // connection; it neither keeps reading nor stops serving other clients.
    std::thread sender([&] {
        try {
            client.send("GET /" + std::string(16 << 20, 'a'));
        } catch (const std::runtime_error&) {
            // the server closed the connection while the client was still sending
        }
    });
    const std::string reply = client.readToEnd();
    sender.join();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(reply.empty() || reply == " 404 Not Found\r\n\r\n") << reply.substr(0, 100);
    EXPECT_EQ(streaming_test::exchange(port_, "GET /x HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST(MJPEGStreamer, StartThrowsWhenThePortIsTaken) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(holder, -1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    brixolt::MJPEGStreamer streamer;
    try {
        streamer.start(ntohs(addr.sin_port), 2);
        ADD_FAILURE() << "start returned on a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "bindSocket() failed - Error Code: " + std::to_string(EADDRINUSE) + " (Address already in use)");
    }
    EXPECT_FALSE(streamer.isRunning());
    close(holder);
}

TEST(MJPEGStreamer, StopWithoutStartReturns) {
    brixolt::MJPEGStreamer streamer;
    streamer.stop();
    streamer.publish("/", "frame");
    EXPECT_FALSE(streamer.isRunning());
}

// A viewer connection on loopback whose server end the test hands to a
// Publisher itself, without a listener, so that the test sees what the
// publisher does to the connection.
class PublisherViewer {
public:
    // `receive_buffer` > 0 shrinks the viewer's receive buffer, `send_buffer`
    // > 0 the server end's send buffer (bytes).
    explicit PublisherViewer(int receive_buffer, int send_buffer = 0) {
        const int listening = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (listening == -1 || bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == -1 ||
            listen(listening, 1) == -1 || getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &length) == -1) {
            close(listening);
            throw std::runtime_error("cannot listen on loopback");
        }
        client_ = std::make_unique<LoopbackClient>(ntohs(addr.sin_port), receive_buffer);
        server_end_ = accept(listening, nullptr, nullptr);
        close(listening);
        int on = 1;
        if (server_end_ == -1 || ioctl(server_end_, FIONBIO, &on) == -1) {
            throw std::runtime_error("cannot accept the viewer");
        }
        if (send_buffer > 0) {
            setsockopt(server_end_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
        }
    }
    ~PublisherViewer() { closeServerEnd(); }
    PublisherViewer(const PublisherViewer&) = delete;
    PublisherViewer& operator=(const PublisherViewer&) = delete;

    int serverEnd() const { return server_end_; }
    LoopbackClient& client() { return *client_; }
    // Closes the server end, as the listener does once the publisher is done
    // with a connection.
    void closeServerEnd() {
        if (server_end_ != -1) {
            close(server_end_);
            server_end_ = -1;
        }
    }
    // Writes to the server end until its connection takes no more; returns
    // the bytes written.
    std::size_t fill() {
        const std::string junk(4096, 'x');
        std::size_t taken = 0;
        for (long n; (n = send(server_end_, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) > 0;) {
            taken += static_cast<std::size_t>(n);
        }
        return taken;
    }
    // Bytes the server end holds that the viewer has not acknowledged.
    std::size_t queued() const {
        int bytes = 0;
        ioctl(server_end_, SIOCOUTQ, &bytes);
        return static_cast<std::size_t>(bytes);
    }
    // True once the server end has been shut down in both directions.
    bool cut() const {
        pollfd entry{server_end_, POLLOUT, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
    }

private:
    std::unique_ptr<LoopbackClient> client_;
    int server_end_ = -1;
};

// Publishes `frame` until the publisher cuts the viewer, which reads nothing.
void publishUntilCut(brixolt::net::Publisher& publisher, PublisherViewer& viewer, const std::string& frame) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!viewer.cut() && std::chrono::steady_clock::now() < give_up) {
        publisher.enqueue("/", frame);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(viewer.cut()) << "a viewer that took nothing for a minute is still served";
}

TEST(Publisher, ViewerThatTakesNoByteIsCutAlsoBetweenParts) {
    // Small parts: when the viewer's buffers fill, they are most often full
    // at a part's end, and nothing is left half-written. The viewer never
    // reads.
    brixolt::net::Publisher publisher;
    publisher.start(1);
    publisher.enqueue("/", makeFrame(10, 1));
    PublisherViewer viewer(4096);
    publisher.add(viewer.serverEnd(), "/");
    const std::string frame = makeFrame(10000, 2);
    publishUntilCut(publisher, viewer, frame);
    publisher.removeClient(viewer.serverEnd());  // what the listener does on the hang-up

    // What the viewer got before the cut: whole parts, the last maybe cut.
    const std::string received = viewer.client().readToEnd();
    EXPECT_TRUE(viewer.client().closedByPeer());
    expectPartsOf(received, {frame, makeFrame(10, 1)}, true);
    publisher.stop();
}

TEST(Publisher, ViewerCutForTakingNothingLeavesNoStreamQueued) {
    // Once the listener closes a cut connection, the stream still queued for
    // it must not stay in the kernel behind an end of stream that the viewer,
    // which reads nothing, would never take: the connection is reset.
    brixolt::net::Publisher publisher;
    publisher.start(1);
    publisher.enqueue("/", makeFrame(10, 1));
    PublisherViewer viewer(1024);
    publisher.add(viewer.serverEnd(), "/");
    publishUntilCut(publisher, viewer, makeFrame(50000, 2));
    publisher.removeClient(viewer.serverEnd());
    ASSERT_GT(viewer.queued(), 0u) << "nothing was left queued for the viewer";
    viewer.closeServerEnd();
    EXPECT_TRUE(viewer.client().hungUp(10s)) << "the viewer's connection lives on";
    publisher.stop();
}

TEST(Publisher, ViewerClosedWithStreamStillQueuedIsReset) {
    // The listener also closes viewers that were not cut: one that sent more
    // after its request, one that gave way at the cap. A never-reader can do
    // so on purpose long before its stall time, with its connection full:
    // with a part cut off (a large frame) or between whole parts (small
    // ones). The stream queued for it must go with the connection.
    for (const std::size_t frame_size : {std::size_t{2} << 20, std::size_t{10000}}) {
        SCOPED_TRACE(frame_size);
        brixolt::net::Publisher publisher;
        publisher.start(1);
        publisher.enqueue("/", makeFrame(10, 1));
        PublisherViewer viewer(1024);
        publisher.add(viewer.serverEnd(), "/");
        const std::string frame = makeFrame(frame_size, 2);
        for (int round = 0; round < 2000 && viewer.queued() < (256u << 10); ++round) {
            publisher.enqueue("/", frame);
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(viewer.queued(), 256u << 10) << "the viewer's connection never filled";
        ASSERT_FALSE(viewer.cut()) << "cut for stalling: the case is not the one under test";
        publisher.removeClient(viewer.serverEnd());
        viewer.closeServerEnd();
        EXPECT_TRUE(viewer.client().hungUp(10s)) << "the stream queued for the viewer outlives its connection";
        publisher.stop();
    }
}

TEST(Publisher, ViewerThatTakesALittleAtATimeIsNotCut) {
    // The viewer reads 16 KB every 0.3 stall times: it takes bytes all the
    // time, though its side announces the room it frees only once a
    // segment's worth (64 KB on loopback) is free, about once per stall time.
    brixolt::net::Publisher publisher;
    publisher.start(1);
    publisher.enqueue("/", makeFrame(10, 1));
    PublisherViewer viewer(0);
    publisher.add(viewer.serverEnd(), "/");
    const std::vector<std::string> frames = {makeFrame(10, 1), makeFrame(50000, 2), makeFrame(70000, 3)};
    std::atomic<bool> publishing{true};
    std::thread publish([&] {
        for (unsigned i = 1; publishing; ++i) {
            publisher.enqueue("/", frames[1 + i % 2]);
            std::this_thread::sleep_for(30ms);
        }
    });
    std::string received;
    for (int i = 0; i < 20 && !viewer.cut(); ++i) {
        received += viewer.client().read(16 << 10);
        std::this_thread::sleep_for(brixolt::net::Delivery::max_stall_time * 3 / 10);
    }
    EXPECT_FALSE(viewer.cut()) << "cut after " << received.size() << " bytes";
    publishing = false;
    publish.join();
    EXPECT_EQ(received.size(), 20u << 14);
    expectPartsOf(received, frames, true);
    publisher.stop();
}

TEST(Publisher, ViewersWhoseConnectionsAreFullHoldNoWorker) {
    // One worker, a reading viewer and viewers whose connections the test
    // fills before they subscribe and which never read, so that every part
    // finds them full before any of it went out. From the second part on, the
    // reading viewer's job comes after a job of every full viewer, whatever
    // order the publisher keeps its viewers in. The test counts rounds until
    // the reading viewer has each part, a round being one look at each full
    // viewer's connection, about what a worker that only writes spends on
    // each of them; a worker that waited up to 1 ms on each would need
    // hundreds of times the rounds. Counted in rounds, not in time, so that
    // a busy machine slows both sides alike.
    constexpr int full_viewers = 400;
    constexpr unsigned max_rounds_per_part = 500;
    brixolt::net::Publisher publisher;
    publisher.start(1);
    publisher.enqueue("/", makeFrame(10, 1));
    PublisherViewer reading(0);
    publisher.add(reading.serverEnd(), "/");
    std::vector<std::unique_ptr<PublisherViewer>> full;
    for (int i = 0; i < full_viewers; ++i) {
        full.push_back(std::make_unique<PublisherViewer>(1024, 4096));
    }
    // Acknowledgements that come late free room again: filled until no
    // connection takes a byte more a while after the last fill.
    for (std::size_t taken = 1; taken > 0; std::this_thread::sleep_for(50ms)) {
        taken = 0;
        for (const auto& viewer : full) {
            taken += viewer->fill();
        }
    }
    for (const auto& viewer : full) {
        publisher.add(viewer->serverEnd(), "/");
    }

    for (unsigned i = 0; i < 30; ++i) {
        const std::string frame = makeFrame(1000, 10 + i);
        publisher.enqueue("/", frame);
        const std::string part = "--brixoltmjpegstreamer\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                 std::to_string(frame.size()) + "\r\n\r\n" + frame;
        for (unsigned rounds = 0; reading.client().waiting() < part.size(); ++rounds) {
            ASSERT_LT(rounds, max_rounds_per_part) << "the reading viewer waits for part " << i;
            for (const auto& viewer : full) {
                viewer->client().waiting();
            }
        }
        EXPECT_TRUE(sameBytes(reading.client().read(part.size()), part)) << "part " << i;
    }
    publisher.stop();
}

TEST(Publisher, ViewerThatHasGoneCostsNoOneElseAFrame) {
    // The viewer resets its connection: the worker's writes to it fail from
    // then on, which must end neither the process (a failed write raises
    // SIGPIPE) nor the other viewer's frames.
    brixolt::net::Publisher publisher;
    publisher.start(1);
    publisher.enqueue("/", makeFrame(10, 1));
    PublisherViewer gone(0);
    PublisherViewer reading(0);
    publisher.add(gone.serverEnd(), "/");
    publisher.add(reading.serverEnd(), "/");
    gone.client().abort();
    for (unsigned i = 0; i < 10; ++i) {
        const std::string frame = makeFrame(100000, 20 + i);
        publisher.enqueue("/", frame);
        const std::string part = "--brixoltmjpegstreamer\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                 std::to_string(frame.size()) + "\r\n\r\n" + frame;
        ASSERT_TRUE(sameBytes(reading.client().read(part.size()), part)) << "part " << i;
    }
    EXPECT_TRUE(publisher.isRunning());
    publisher.stop();
}

// The bytes of a file from its start.
std::string fileBytes(int file) {
    std::string bytes(static_cast<std::size_t>(lseek(file, 0, SEEK_END)), '\0');
    const long read = pread(file, bytes.data(), bytes.size(), 0);
    bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return bytes;
}

TEST(StreamPart, EachWriterHasAFileOfThePartWhileTheLimitAllows) {
    const auto files = std::make_shared<brixolt::net::PartFiles>(1, 2);
    const std::string frame = makeFrame(300000, 5);
    {
        const brixolt::net::StreamPart part(frame, files);
        ASSERT_NE(part.file(0), -1);
        EXPECT_NE(part.file(1), part.file(0));
        EXPECT_EQ(part.file(2), part.file(0));
        for (const std::size_t writer : {0, 1}) {
            EXPECT_TRUE(sameBytes(fileBytes(part.file(writer)), part.head + frame)) << "writer " << writer;
        }
        const brixolt::net::StreamPart beyond(frame, files);
        EXPECT_EQ(beyond.file(0), -1) << "a part beyond the limit has files";
    }
    bool starved_has_file = true;
    {
        // No descriptor for its files: the part is written from memory, and
        // its share of the limit goes back.
        const streaming_test::SoftDescriptorLimit none(0);
        const brixolt::net::StreamPart starved(frame, files);
        starved_has_file = starved.file(0) != -1;  // looked at once descriptors are back
    }
    EXPECT_FALSE(starved_has_file);
    const brixolt::net::StreamPart later(frame, files);
    EXPECT_NE(later.file(0), -1) << "a freed part did not give its files back";
}

TEST(Publisher, StartFailsWithoutADescriptorForItsWaitingRoom) {
    // Sanitizer runtimes need a descriptor to check a type the first time they
    // meet it: a publisher started and stopped first shows them the
    // publisher's types, and the failure is looked at once the limit is lifted.
    {
        brixolt::net::Publisher warm_up;
        warm_up.start(1);
    }
    brixolt::net::Publisher publisher;
    std::exception_ptr failure;
    {
        const streaming_test::SoftDescriptorLimit none(0);
        try {
            publisher.start(2);
        } catch (...) {
            failure = std::current_exception();  // looked at once descriptors are back
        }
    }
    ASSERT_TRUE(failure) << "start returned without a descriptor for the waiting room";
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "epoll_create1() failed" + brixolt::net::errorText(EMFILE));
    }
    EXPECT_FALSE(publisher.isRunning());
    publisher.enqueue("/", "frame");  // does nothing
    EXPECT_FALSE(publisher.pathExists("/"));
    publisher.stop();
    EXPECT_EQ(publisher.failure(), nullptr);
}

}  // namespace
