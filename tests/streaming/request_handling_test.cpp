#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/streaming/descriptor_limit.hpp"
#include "tests/streaming/loopback_client.hpp"
#include "streaming/mjpeg_streamer.hpp"
#include "streaming/socket.hpp"

namespace {

using streaming_test::LoopbackClient;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A running streamer on a free port with a frame published on "/".
class RequestHandlingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Another process may take the free port before the server binds it.
        for (int attempt = 1;; ++attempt) {
            port_ = streaming_test::freePort();
            streamer_ = std::make_unique<brixolt::MJPEGStreamer>();
            try {
                streamer_->start(port_, 2);
                break;
            } catch (const std::runtime_error& e) {
                ASSERT_LT(attempt, 5) << e.what();
            }
        }
        streamer_->publish("/", "frame");
    }

    // Waits until the server has stopped by itself; false when it keeps running.
    bool stopsByItself() {
        for (int i = 0; i < 1000 && streamer_->isRunning(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return !streamer_->isRunning();
    }

    int port_ = 0;
    std::unique_ptr<brixolt::MJPEGStreamer> streamer_;
};

// Installs a handler for `signal` that does nothing, without SA_RESTART (as a
// profiler's or a library's may be). It stays for the rest of the process: a
// signal still on its way to a thread must not end the process later.
void installIgnoringHandler(int signal) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Sends `signal` to every thread of this process but the calling one.
void signalOtherThreads(int signal) {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    std::vector<pid_t> threads;
    while (const dirent* entry = readdir(tasks)) {
        const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0 && thread != self) {
            threads.push_back(thread);
        }
    }
    closedir(tasks);
    for (const pid_t thread : threads) {
        syscall(SYS_tgkill, getpid(), thread, signal);
    }
}

struct ReplyCase {
    const char* name;
    std::string request;
    std::string reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class StatusLine : public RequestHandlingTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(StatusLine, RepeatsNoClientBytesButAWellFormedVersion) {
    EXPECT_EQ(streaming_test::exchange(port_, GetParam().request), GetParam().reply);
    EXPECT_TRUE(streamer_->isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StatusLine,
    ::testing::Values(
        // A version that carries a line feed would let a client write the
        // reply's header fields.
        ReplyCase{"InjectedHeaderField", "GET /other HTTP/1.1\nSet-Cookie: injected=1\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"InjectedIntoShutdown", "GET /shutdown HTTP/1.1\nSet-Cookie: injected=1\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"NoVersion", "GET /other\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"VersionWithTrailingWord", "GET /other HTTP/1.1 x\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"NotAVersion", "GET /other HTTQ/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"NoMethod", " /other HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"BareLineFeeds", "GET /other HTTP/1.1\n\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"ControlByteInTarget", "GET /a\x01 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        // Fields that readers disagree on are refused, and nothing else
        // happens: neither a stop nor a stream. The server judges "/shutdown"
        // by these fields.
        ReplyCase{"TwoHostFields", "GET /shutdown HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"TwoHostFieldsOfOtherCase", "GET / HTTP/1.1\r\nHost: localhost\r\nhost: evil.example\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"TwoOriginFields",
                  "GET /shutdown HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n"
                  "Origin: http://localhost\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"TwoFetchSiteFields",
                  "GET /shutdown HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\n"
                  "sec-fetch-site: none\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"BlankBeforeTheColon", "GET /shutdown HTTP/1.1\r\nHost : evil.example\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"FoldedHostField", "GET /shutdown HTTP/1.1\r\nHost: localhost\r\n .evil.example\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"NulInAValue", "GET /shutdown HTTP/1.1\r\nHost: 127.0.0.1\0.evil.example\r\n\r\n"s,
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"CarriageReturnInsideAValue", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n\r\n"},
        ReplyCase{"DeleteInAValue", "GET / HTTP/1.0\r\nX: a\x7f\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
        ReplyCase{"OtherVersionGetsOurs", "GET /other HTTP/2.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
        ReplyCase{"Http10KeepsItsOwn", "GET /other HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n\r\n"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(RequestHandlingTest, RequestSplitAcrossSegmentsIsAnsweredWhole) {
    // Each piece a burst of its own: the listener has read it once it has
    // answered a later connection, as it reads the older connection first.
    const auto awaitListener = [this] {
        ASSERT_EQ(streaming_test::exchange(port_, "GET /sync HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found\r\n\r\n");
    };
    LoopbackClient viewer(port_);
    viewer.send("GET / HTTP/1.1\r\n");
    awaitListener();
    viewer.send("Host: cam\r\n\r\n");
    EXPECT_EQ(viewer.read(17), "HTTP/1.1 200 OK\r\n");

    LoopbackClient stopper(port_);
    stopper.send("GET /shut");
    awaitListener();
    stopper.send("down HTTP/1.1\r\n\r\n");
    EXPECT_EQ(stopper.readToEnd(), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(stopsByItself());
    EXPECT_FALSE(streamer_->failure());
}

struct ShutdownCase {
    const char* name;
    // Each ended by CR LF; "{port}" stands for the server's port, "{own}" for
    // an address of one of this machine's interfaces other than loopback.
    std::string headers;
    bool stops;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class Shutdown : public RequestHandlingTest, public ::testing::WithParamInterface<ShutdownCase> {};

// An IPv4 address of one of this machine's interfaces other than loopback,
// or empty when it has none.
std::string ownAddress() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1) {
        return {};
    }
    std::string address;
    for (const ifaddrs* it = interfaces; it != nullptr && address.empty(); it = it->ifa_next) {
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET && (it->ifa_flags & IFF_LOOPBACK) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
            address = text;
        }
    }
    freeifaddrs(interfaces);
    return address;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

TEST_P(Shutdown, OnlyFromThisMachineAndNoBrowserPageOfAnotherSite) {
    std::string headers = GetParam().headers;
    if (headers.find("{own}") != std::string::npos) {
        const std::string own = ownAddress();
        if (own.empty()) {
            GTEST_SKIP() << "this machine has no address but loopback";
        }
        replaceAll(headers, "{own}", own);
    }
    replaceAll(headers, "{port}", std::to_string(port_));
    const std::string reply = streaming_test::exchange(port_, "GET /shutdown HTTP/1.1\r\n" + headers + "\r\n");
    if (GetParam().stops) {
        EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n\r\n");
        EXPECT_TRUE(stopsByItself());
    } else {
        EXPECT_EQ(reply, "HTTP/1.1 403 Forbidden\r\n\r\n");
        EXPECT_TRUE(streamer_->isRunning());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, Shutdown,
    ::testing::Values(
        ShutdownCase{"NoBrowserMarks", "Host: 127.0.0.1:{port}\r\nUser-Agent: curl/7.88.1\r\n", true},
        ShutdownCase{"Localhost", "Host: localhost:{port}\r\n", true},
        ShutdownCase{"NamesAreCaseInsensitive", "Host: LocalHost.:{port}\r\n", true},
        ShutdownCase{"OtherLoopbackAddress", "Host: 127.1.2.3\r\n", true},
        ShutdownCase{"IPv6Loopback", "Host: [::1]:{port}\r\n", true},
        ShutdownCase{"OwnAddress", "Host: {own}:{port}\r\n", true},
        // A browser without fetch marks, after the site's name was re-pointed
        // at 127.0.0.1, names the site in Host.
        ShutdownCase{"ReboundNameWithoutMarks",
                     "Host: evil.example:{port}\r\nReferer: http://evil.example:{port}/page.html\r\n", false},
        ShutdownCase{"OtherMachinesAddress", "Host: 192.0.2.1:{port}\r\n", false},
        ShutdownCase{"NameEndingInLocalhost", "Host: evil.example.localhost:{port}\r\n", false},
        ShutdownCase{"EmptyHost", "Host: \r\n", false},
        ShutdownCase{"TypedIntoTheAddressBar", "Host: localhost:{port}\r\nSec-Fetch-Site: none\r\n", true},
        ShutdownCase{"PageOfThisServer",
                     "Host: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\nSec-Fetch-Site: same-origin\r\n",
                     true},
        ShutdownCase{"ScriptOfAnotherSite", "Host: localhost:{port}\r\nOrigin: http://evil.example\r\n", false},
        ShutdownCase{"ImageOnAnotherSite", "Host: localhost:{port}\r\nSec-Fetch-Site: cross-site\r\n", false},
        ShutdownCase{"SameSiteIsNotSameOrigin", "Host: localhost:{port}\r\nSec-Fetch-Site: same-site\r\n", false},
        ShutdownCase{"NamesInLowerCase", "host: localhost:{port}\r\nsec-fetch-site: cross-site\r\n", false},
        ShutdownCase{"OpaqueOrigin", "Host: localhost:{port}\r\nOrigin: null\r\n", false},
        ShutdownCase{"OtherPortOfThisMachine",
                     "Host: localhost:{port}\r\nOrigin: http://localhost:8080\r\n", false},
        // A page whose name was rebound to 127.0.0.1 is same-origin with itself.
        ShutdownCase{"ReboundName",
                     "Host: evil.example:{port}\r\nOrigin: http://evil.example:{port}\r\n"
                     "Sec-Fetch-Site: same-origin\r\n",
                     false}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

TEST_F(RequestHandlingTest, SignalsThatInterruptItsWaitsAreHarmless) {
    installIgnoringHandler(SIGUSR1);
    LoopbackClient viewer(port_);
    viewer.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(viewer.read(17), "HTTP/1.1 200 OK\r\n");
    // The listener waits in poll() nearly all the time, so some of these
    // signals interrupt its wait, and the workers' waits and writes.
    for (int round = 0; round < 50; ++round) {
        signalOtherThreads(SIGUSR1);
        streamer_->publish("/", "frame");
        EXPECT_EQ(viewer.read(1).size(), 1u);
    }
    EXPECT_EQ(streaming_test::exchange(port_, "GET /other HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_TRUE(streamer_->isRunning());
    EXPECT_FALSE(streamer_->failure());
}

TEST_F(RequestHandlingTest, ShutdownWithoutAHostFieldIsObeyed) {
    // HTTP/1.0 needs no Host field; the peer on loopback is what counts then.
    EXPECT_EQ(streaming_test::exchange(port_, "GET /shutdown HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_TRUE(stopsByItself());
}

TEST_F(RequestHandlingTest, ListenerFailureStopsTheServerAndIsReported) {
#ifdef __SANITIZE_ADDRESS__
    // UBSan's type checks probe memory through a pipe, which the lowered limit
    // denies, and then report every virtual call as a fault.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors that this test takes away";
#endif
    // poll() refuses more entries than the descriptor limit: with three
    // viewers connected the listener's next poll fails.
    LoopbackClient first(port_);
    LoopbackClient second(port_);
    LoopbackClient third(port_);
    for (LoopbackClient* viewer : {&first, &second, &third}) {
        viewer->send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_EQ(viewer->read(17), "HTTP/1.1 200 OK\r\n");  // accepted and kept
    }
    {
        const streaming_test::SoftDescriptorLimit limit(2);
        ASSERT_TRUE(stopsByItself());
    }
    const std::exception_ptr failure = streamer_->failure();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "pollSockets() failed" + brixolt::net::errorText(EINVAL));
    }
    first.readToEnd();
    EXPECT_TRUE(first.closedByPeer());
    streamer_->stop();
    EXPECT_TRUE(streamer_->failure()) << "stop() must keep the failure for the caller";
}

TEST(StreamerStart, ReturnsWhenAShutdownEndsTheServerAsSoonAsThePortOpens) {
    // A parent application may ask for the end the moment the port takes
    // connections, before start() has seen the server running. start() must
    // return then, with the server ended and no failure, not wait for ever.
    // The request usually lands within the start's first wait; rounds make
    // that all but certain.
    for (int round = 0; round < 20; ++round) {
        const int port = streaming_test::freePort();
        std::atomic<bool> give_up{false};
        std::string answer;
        std::thread parent([&] {
            while (!give_up) {
                try {
                    LoopbackClient client(port);
                    client.send("GET /shutdown HTTP/1.1\r\nHost: localhost\r\n\r\n");
                    answer = client.readToEnd();
                    return;
                } catch (const std::runtime_error&) {
                    std::this_thread::yield();  // not listening yet
                }
            }
        });
        brixolt::MJPEGStreamer streamer;
        try {
            streamer.start(port, 1);
        } catch (const std::runtime_error&) {
            give_up = true;  // another process took the free port first
            parent.join();
            continue;
        }
        parent.join();
        EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        for (int i = 0; i < 1000 && streamer.isRunning(); ++i) {
            std::this_thread::sleep_for(10ms);  // when start() saw it running first
        }
        EXPECT_FALSE(streamer.isRunning());
        EXPECT_EQ(streamer.failure(), nullptr);
        streamer.stop();
    }
}

TEST(StreamerStart, ThrowsTheFailureOfAWorkerThatFailsBeforeTheServerRuns) {
    // A failed worker leaves the publisher stopped for good, so the server
    // never runs: start() must end its wait, stop the listener and throw the
    // worker's failure, not wait for ever.
    const int port = streaming_test::freePort();
    std::atomic<bool> worker_failed{false};
    brixolt::MJPEGStreamer streamer([&worker_failed] {
        worker_failed = true;
        throw std::runtime_error("worker failed");
    });
    std::atomic<bool> returned{false};
    std::exception_ptr thrown;
    std::thread starter([&] {
        try {
            streamer.start(port, 1);
        } catch (...) {
            thrown = std::current_exception();
        }
        returned = true;
    });
    // Rounds from the failure on; a start still waiting after them is ended
    // by a "/shutdown", so that the fault fails the test instead of hanging it.
    for (int round = 0; round < 6000 && !returned; round += worker_failed ? 1 : 0) {
        std::this_thread::sleep_for(10ms);
    }
    if (!returned) {
        ADD_FAILURE() << "start() still waits after its worker failed";
        while (!returned) {
            try {
                streaming_test::exchange(port, "GET /shutdown HTTP/1.1\r\nHost: localhost\r\n\r\n");
            } catch (const std::runtime_error&) {
                std::this_thread::yield();
            }
        }
    }
    starter.join();
    if (!thrown) {
        // The listener ran before the worker got to fail (a busy machine):
        // start() rightly returned, and the failure then ends the server.
        for (int round = 0; round < 6000 && streamer.isRunning(); ++round) {
            std::this_thread::sleep_for(10ms);
        }
        thrown = streamer.failure();
        streamer.stop();
    }
    ASSERT_TRUE(thrown) << "the worker's failure was not reported";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker failed");
    }
    EXPECT_FALSE(streamer.isRunning());
    EXPECT_THROW(LoopbackClient{port}, std::runtime_error) << "the listener still runs";
}

}  // namespace
