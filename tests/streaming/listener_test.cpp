#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "streaming/listener.hpp"
#include "tests/streaming/descriptor_limit.hpp"
#include "tests/streaming/loopback_client.hpp"

namespace {

using brixolt::net::Listener;
using brixolt::net::OnMessageCallbackResponse;
using streaming_test::LoopbackClient;
using namespace std::chrono_literals;

// Bytes the kernel holds for a loopback connection that nobody reads.
int unreadLoopbackCapacity() {
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(server, 1);
    getsockname(server, reinterpret_cast<sockaddr*>(&addr), &length);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const int accepted = accept(server, nullptr, nullptr);
    const std::string chunk(65536, 'a');
    while (send(client, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    std::this_thread::sleep_for(100ms);
    int queued = 0;
    ioctl(accepted, FIONREAD, &queued);
    close(accepted);
    close(client);
    close(server);
    return queued;
}

// Starts a listener on a free port and returns the port. Another process may
// take the free port before the listener binds it: then another one is tried.
int runListener(Listener& listener) {
    for (int attempt = 1;; ++attempt) {
        const int port = streaming_test::freePort();
        listener.runAsync(port);
        while (!listener.isRunning() && !listener.failure()) {
            std::this_thread::sleep_for(10ms);
        }
        if (listener.isRunning()) {
            return port;
        }
        listener.stop();  // joins the failed thread
        if (attempt == 5) {
            throw std::runtime_error("listener did not start");
        }
    }
}

// A listener whose callback records each message, answers "ok" and keeps the
// connection open (as for a stream viewer), with the sockets it closed.
class RecordingListener {
public:
    // `clock`, when given, replaces the listener's clock.
    explicit RecordingListener(Listener::Clock clock = nullptr) {
        if (clock) {
            listener_.withClock(std::move(clock));
        }
        listener_
            .withOnMessageCallback([this](const int& socket, const std::string& message) {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(message);
                ::send(socket, "ok", 2, MSG_NOSIGNAL);
                return OnMessageCallbackResponse();
            })
            .withOnBeforeCloseCallback([this](const int&) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++closed_;
            });
        port_ = runListener(listener_);
    }

    int port() const { return port_; }
    Listener& listener() { return listener_; }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    int closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;  // guarded by mutex_
    int closed_ = 0;                     // guarded by mutex_
    Listener listener_;
    int port_ = 0;
};

struct SplitCase {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, each a burst of its own
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ListenerGathers : public ::testing::TestWithParam<SplitCase> {};

const std::string sync_request = "GET /sync HTTP/1.1\r\n\r\n";

TEST_P(ListenerGathers, RequestUntilItsEmptyLineAsOneMessage) {
    RecordingListener server;
    LoopbackClient client(server.port());
    std::string whole;
    for (const std::string& piece : GetParam().pieces) {
        client.send(piece);
        whole += piece;
        // Each piece a burst of its own: the listener has read it once it has
        // answered a later connection, as it reads the older connection first.
        LoopbackClient sync(server.port());
        sync.send(sync_request);
        ASSERT_EQ(sync.read(2), "ok");
    }
    EXPECT_EQ(client.read(2), "ok");
    std::vector<std::string> messages = server.messages();
    messages.erase(std::remove(messages.begin(), messages.end(), sync_request), messages.end());
    EXPECT_EQ(messages, std::vector<std::string>{whole});
}

std::vector<std::string> bytesOf(const std::string& text) {
    std::vector<std::string> bytes;
    for (const char c : text) {
        bytes.emplace_back(1, c);
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Splits, ListenerGathers,
    ::testing::Values(
        SplitCase{"RequestLineThenHeaders", {"GET / HTTP/1.1\r\n", "Host: cam\r\n\r\n"}},
        SplitCase{"InsideTheTarget", {"GET /shut", "down HTTP/1.1\r\n\r\n"}},
        SplitCase{"EmptyLineSplitAfterItsCR", {"GET / HTTP/1.1\r\n\r", "\n"}},
        SplitCase{"ByteByByte", bytesOf("GET / HTTP/1.1\r\nHost: cam\r\n\r\n")},
        SplitCase{"BareLineFeeds", {"GET / HTTP/1.1\n", "\n"}},
        // One complete burst is one message, whatever follows the empty line.
        SplitCase{"TwoRequestsInOneBurst", {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(Listener, KeptConnectionThatSendsMoreIsClosedUnansweredAndStopClosesTheRest) {
    RecordingListener server;
    LoopbackClient viewer(server.port());
    LoopbackClient other(server.port());
    viewer.send("GET / HTTP/1.1\r\n\r\n");
    other.send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(viewer.read(2), "ok");
    EXPECT_EQ(other.read(2), "ok");

    viewer.send("GET /again HTTP/1.1\r\n\r\n");
    EXPECT_EQ(viewer.readToEnd(), "");
    EXPECT_TRUE(viewer.closedByPeer());
    EXPECT_EQ(server.messages().size(), 2u) << "bytes after an answered request reached the callback";

    server.listener().stop();
    EXPECT_EQ(other.readToEnd(), "");
    EXPECT_TRUE(other.closedByPeer());
    EXPECT_FALSE(server.listener().isRunning());
    // Both clients and the listening socket, each announced before its close.
    EXPECT_EQ(server.closed(), 3);
}

TEST(Listener, ConnectionWithoutACompleteRequestIsClosedAtTheTimeLimit) {
    // The listener's time is the test's: it passes the limit only when moved.
    std::atomic<std::chrono::steady_clock::duration> moved{};
    RecordingListener server([&moved] { return std::chrono::steady_clock::now() + moved.load(); });
    LoopbackClient idle(server.port());
    LoopbackClient partial(server.port());
    LoopbackClient viewer(server.port());
    partial.send("GET / HTTP/1.1\r\nHost: cam\r\n");
    viewer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(viewer.read(2), "ok");
    EXPECT_EQ(server.listener().expiredRequests(), 0u);

    moved = Listener::default_request_time_limit + 1s;
    EXPECT_EQ(idle.readToEnd(), "");
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_EQ(partial.readToEnd(), "");
    EXPECT_TRUE(partial.closedByPeer());
    EXPECT_EQ(server.listener().expiredRequests(), 2u);
    // A connection whose request was complete has no time limit: it would
    // have been closed in the same pass.
    EXPECT_EQ(viewer.read(1, 5ms), "");
    EXPECT_FALSE(viewer.closedByPeer());
    EXPECT_EQ(server.messages().size(), 1u);
}

// Loopback address number `n` (127.0.1.n), to play one of several hosts.
std::string host(int n) {
    return "127.0.1." + std::to_string(n);
}

// `count` connections, each from a host of its own.
std::vector<std::unique_ptr<LoopbackClient>> connectFromHosts(int port, int count) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(port, 0, host(10 + i).c_str()));
    }
    return clients;
}

// True when the server has closed the client's connection, looking only at
// what has arrived (no wait): a close that the server made before some later
// event of the test has reached the client by then, as loopback delivers it
// within the closing call.
bool closedByServer(LoopbackClient& client) {
    client.drain();
    return client.closedByPeer();
}

TEST(Listener, AtTheCapTheOldestConnectionWithoutARequestMakesRoom) {
    constexpr int cap = 8;
    const streaming_test::SoftDescriptorLimit limit(Listener::descriptor_reserve + cap);
    RecordingListener server;
    // Idle connections from as many hosts, so that no host is over its own share.
    const auto idle = connectFromHosts(server.port(), cap);
    idle[cap - 1]->send("GET / HT");  // the last one has begun its request

    LoopbackClient viewer(server.port());
    viewer.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(viewer.read(2), "ok");
    EXPECT_TRUE(closedByServer(*idle[0]));
    for (int i = 1; i < cap; ++i) {
        EXPECT_FALSE(closedByServer(*idle[i])) << "idle connection " << i;
    }
    EXPECT_EQ(server.listener().evictedConnections(), 1u);
    EXPECT_EQ(server.listener().refusedConnections(), 0u);
}

// A viewer: a connection from `source` (the test's own address when null)
// whose request the listener has answered.
std::unique_ptr<LoopbackClient> viewerFrom(int port, const char* source) {
    auto viewer = std::make_unique<LoopbackClient>(port, 0, source);
    viewer->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(viewer->read(2), "ok") << "viewer from " << (source ? source : "127.0.0.1");
    return viewer;
}

TEST(Listener, HostPastItsShareOfViewersMakesRoomFromItsOwnNewest) {
    constexpr int cap = 16;  // a host's share: 4
    const streaming_test::SoftDescriptorLimit limit(Listener::descriptor_reserve + cap);
    RecordingListener server;
    const auto other = viewerFrom(server.port(), host(2).c_str());
    std::vector<std::unique_ptr<LoopbackClient>> own;
    for (int i = 0; i < 6; ++i) {
        own.push_back(viewerFrom(server.port(), host(1).c_str()));
    }
    // The fifth and the sixth each took the room of the newest before them.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(closedByServer(*own[i]), i == 3 || i == 4) << "viewer " << i;
    }
    EXPECT_FALSE(closedByServer(*other));
    EXPECT_EQ(server.listener().evictedConnections(), 2u);
}

TEST(Listener, AtACapFullOfViewersTheHostHoldingMostGivesWayDownToOneViewerEach) {
    constexpr int cap = 8;  // a host's share: 2
    const streaming_test::SoftDescriptorLimit limit(Listener::descriptor_reserve + cap);
    RecordingListener server;
    const int port = server.port();
    const auto parent = viewerFrom(port, nullptr);
    const auto a0 = viewerFrom(port, host(1).c_str());
    const auto a1 = viewerFrom(port, host(1).c_str());
    const auto b0 = viewerFrom(port, host(2).c_str());
    const auto b1 = viewerFrom(port, host(2).c_str());
    const auto singles = connectFromHosts(port, 3);
    for (const auto& single : singles) {
        single->send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_EQ(single->read(2), "ok");
    }

    // New hosts: the newest viewer of a host holding two gives way each time.
    const auto f = viewerFrom(port, host(3).c_str());
    EXPECT_TRUE(closedByServer(*b1));
    const auto g = viewerFrom(port, host(4).c_str());
    EXPECT_TRUE(closedByServer(*a1));
    EXPECT_EQ(server.listener().evictedConnections(), 2u);

    // One viewer each: a new host finds no room, and nobody is closed for it.
    LoopbackClient refused(port, 0, host(5).c_str());
    refused.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.readToEnd(), "");
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_EQ(server.listener().refusedConnections(), 1u);
    EXPECT_EQ(server.listener().evictedConnections(), 2u);

    // The parent's address is served even then, by the newest viewer of
    // another host; never by its own viewer.
    const auto parent_again = viewerFrom(port, nullptr);
    EXPECT_TRUE(closedByServer(*g));
    for (LoopbackClient* kept : {parent.get(), a0.get(), b0.get(), singles[0].get(), singles[1].get(),
                                 singles[2].get(), f.get()}) {
        EXPECT_FALSE(closedByServer(*kept));
    }

    // A viewer that goes makes room for a new host.
    f->abort();
    for (int attempt = 0; attempt < 100; ++attempt) {
        LoopbackClient next(port, 0, host(5).c_str());
        next.send("GET / HTTP/1.1\r\n\r\n");
        if (next.read(2) == "ok") {
            return;
        }
        std::this_thread::sleep_for(10ms);  // the listener has not seen the reset yet
    }
    FAIL() << "no connection was served after a viewer went";
}

TEST(Listener, ClientThatCompletesItsRequestAtOnceIsServedThroughAReopeningFlood) {
    constexpr int cap = 16;
    const streaming_test::SoftDescriptorLimit limit(Listener::descriptor_reserve + cap);
    RecordingListener server;
    // Twice the cap of idle connections from 8 hosts, each reopened as soon
    // as the server closes it, until the viewers are done: the cap is full
    // and more connections wait to be accepted whenever a viewer comes.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        std::vector<std::unique_ptr<LoopbackClient>> idle;
        for (int i = 0; i < 2 * cap; ++i) {
            idle.push_back(std::make_unique<LoopbackClient>(server.port(), 0, host(10 + i % 8).c_str()));
        }
        while (flooding) {
            for (std::size_t i = 0; i < idle.size(); ++i) {
                if (closedByServer(*idle[i])) {
                    idle[i] = std::make_unique<LoopbackClient>(server.port(), 0, host(10 + i % 8).c_str());
                }
            }
        }
    });
    for (int i = 0; i < 1000 && server.listener().evictedConnections() < static_cast<unsigned long>(cap); ++i) {
        std::this_thread::sleep_for(10ms);  // the flood has filled the cap
    }
    EXPECT_GE(server.listener().evictedConnections(), static_cast<unsigned long>(cap)) << "the flood never filled the cap";
    // A viewer held up between its connect and its request (a busy machine)
    // can become the oldest connection without a request; a few tries cover
    // that, while evicting the newest connection turns every try away.
    constexpr int tries = 5;
    for (int i = 0; i < 20; ++i) {
        int attempt = 0;
        for (; attempt < tries; ++attempt) {
            LoopbackClient viewer(server.port());
            viewer.send("GET / HTTP/1.1\r\n\r\n");
            const bool served = viewer.read(2) == "ok";
            viewer.abort();  // leaves its room to the next
            if (served) break;
        }
        EXPECT_LT(attempt, tries) << "viewer " << i << " was never served";
    }
    flooding = false;
    flood.join();
}

TEST(Listener, HostOverItsShareOfConnectionsWithoutARequestMakesRoomFromItsOwn) {
    constexpr int cap = 16;  // a host's share: 4
    const streaming_test::SoftDescriptorLimit limit(Listener::descriptor_reserve + cap);
    RecordingListener server;
    LoopbackClient other(server.port(), 0, host(2).c_str());
    std::vector<std::unique_ptr<LoopbackClient>> flood;
    for (int i = 0; i < 12; ++i) {
        flood.push_back(std::make_unique<LoopbackClient>(server.port(), 0, host(1).c_str()));
    }
    other.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.read(2), "ok") << "another host's connection was closed for the flood";
    // The listener may not have taken every flooding connection yet: the
    // count says when it has closed the 8 beyond the host's share (each is
    // counted just before its close, so a closed one is read to its end).
    for (int i = 0; i < 1000 && server.listener().evictedConnections() < 8; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 12; ++i) {
        if (i < 8) {
            EXPECT_EQ(flood[i]->readToEnd(), "") << "flooding connection " << i;
            EXPECT_TRUE(flood[i]->closedByPeer()) << "flooding connection " << i;
        } else {
            EXPECT_FALSE(closedByServer(*flood[i])) << "flooding connection " << i;
        }
    }
    EXPECT_EQ(server.listener().evictedConnections(), 8u);
}

TEST(Listener, ExceptionOnItsThreadIsKeptAndClosesEverySocket) {
    std::atomic<int> closed{0};
    Listener listener;
    listener
        .withOnMessageCallback([](const int&, const std::string&) -> OnMessageCallbackResponse {
            throw std::runtime_error("handler broke");
        })
        .withOnBeforeCloseCallback([&](const int&) { ++closed; });
    const int port = runListener(listener);
    LoopbackClient client(port);
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(client.closedByPeer());

    listener.stop();
    EXPECT_FALSE(listener.isRunning());
    ASSERT_TRUE(listener.failure());
    try {
        std::rethrow_exception(listener.failure());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handler broke");
    }
    EXPECT_EQ(closed, 2);
}

TEST(Listener, StopRightAfterTheStartEndsIt) {
    // A stop that comes before the thread has set up its socket; a few rounds,
    // as the thread may win the race in one of them.
    for (int round = 0; round < 5; ++round) {
        Listener listener;
        listener
            .withOnMessageCallback([](const int&, const std::string&) {
                OnMessageCallbackResponse response;
                response.end_listener = true;  // lets the test end a listener that missed the stop
                return response;
            })
            .withOnBeforeCloseCallback([](const int&) {});
        const int port = streaming_test::freePort();
        listener.runAsync(port);
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            listener.stop();
            stopped = true;
        });
        for (int i = 0; i < 1000 && !stopped; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        const bool stopped_by_stop = stopped;
        if (!stopped_by_stop) {
            LoopbackClient client(port);
            client.send("GET / HTTP/1.1\r\n\r\n");
        }
        stopper.join();
        ASSERT_TRUE(stopped_by_stop) << "stop() did not end a listener started just before, round " << round;
        EXPECT_FALSE(listener.isRunning());
    }
}

TEST(Listener, ClientsThatResetAfterABurstWriteNothingToStandardError) {
    RecordingListener server;
    const sockaddr_in addr = [&] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2000; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(fd, -1);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            ::send(fd, "GET / HT", 8, MSG_NOSIGNAL);
            const linger reset{1, 0};  // close() sends RST
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
        close(fd);
    }
    LoopbackClient last(server.port());  // the listener has served every earlier one
    last.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(last.read(2), "ok");
    server.listener().stop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A listener whose thread a client of the fixture's own can hold inside the
// message callback, so that what other clients send meanwhile is read later
// in one burst. Every other message goes to `answer`.
class HeldListener {
public:
    using Answer = std::function<OnMessageCallbackResponse(int socket, const std::string& message)>;

    explicit HeldListener(Answer answer) : answer_(std::move(answer)) {
        listener_
            .withOnMessageCallback([this](const int& socket, const std::string& message) {
                if (message != hold_message) {
                    return answer_(socket, message);
                }
                std::unique_lock<std::mutex> lock(mutex_);
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
                OnMessageCallbackResponse response;
                response.close_conn = true;
                return response;
            })
            .withOnBeforeCloseCallback([](const int&) {});
        port_ = runListener(listener_);
    }
    ~HeldListener() {
        release();  // a test that ended early must not leave the thread held
        listener_.stop();
    }

    int port() const { return port_; }

    // Returns once the listener thread is held.
    void hold() {
        holder_ = std::make_unique<LoopbackClient>(port_);
        holder_->send(hold_message);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return holding_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Joins the listener thread.
    void stop() { listener_.stop(); }

private:
    static constexpr const char* hold_message = "hold\r\n\r\n";

    Answer answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;   // guarded by mutex_
    bool released_ = false;  // guarded by mutex_
    Listener listener_;
    int port_ = 0;
    std::unique_ptr<LoopbackClient> holder_;
};

TEST(Listener, BurstOverTheMessageCapIsClosedUnread) {
    const int capacity = unreadLoopbackCapacity();
    if (capacity <= static_cast<int>(Listener::max_message_size) + 4096) {
        GTEST_SKIP() << "the kernel queues only " << capacity
                     << " bytes on an unread loopback connection, too few for one burst over the cap";
    }

    // While the listener thread is held, a client fills its connection, so
    // that the listener then finds more than the cap waiting in one burst.
    std::atomic<std::size_t> other_messages{0};
    HeldListener held_listener([&](int, const std::string&) {
        ++other_messages;
        OnMessageCallbackResponse response;
        response.close_conn = true;
        return response;
    });
    held_listener.hold();
    // The listener's side of the connection holds what the kernel has
    // acknowledged; the wait is for that, not for a fixed time.
    LoopbackClient flooder(held_listener.port());
    const std::size_t sent = flooder.sendUntilFull();
    const auto held = [&] { return sent - flooder.unacknowledged(); };
    for (int i = 0; i < 1000 && held() <= Listener::max_message_size + 4096; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(held(), Listener::max_message_size + 4096);
    held_listener.release();

    flooder.readToEnd();
    EXPECT_TRUE(flooder.closedByPeer());
    held_listener.stop();
    EXPECT_EQ(other_messages, 0u) << "a burst over the cap reached the message callback";
}

// Connections that wait to be accepted, in this order: idle ones from as
// many hosts, a viewer that sends its request at once, more idle ones.
struct QueueCase {
    const char* name;
    int idle_before;
    int idle_after;
    int evicted;  // the oldest idle connections that make room for them
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class ListenerAtTheCap : public ::testing::TestWithParam<QueueCase> {};

TEST_P(ListenerAtTheCap, ReadsAConnectionBeforeItCouldMakeRoomAndEvictsTheOldest) {
    const QueueCase& c = GetParam();
    constexpr int cap = 8;  // a host's share: 2
    const streaming_test::SoftDescriptorLimit limit(Listener::descriptor_reserve + cap);
    HeldListener held_listener([](int socket, const std::string&) {
        ::send(socket, "ok", 2, MSG_NOSIGNAL);
        return OnMessageCallbackResponse();  // kept, as a viewer
    });
    // While the listener thread is held, every connection waits in the queue,
    // so the listener finds them all at once.
    held_listener.hold();
    std::vector<std::unique_ptr<LoopbackClient>> idle = connectFromHosts(held_listener.port(), c.idle_before);
    LoopbackClient viewer(held_listener.port());
    viewer.send("GET / HTTP/1.1\r\n\r\n");
    for (int i = 0; i < c.idle_after; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>(held_listener.port(), 0, host(50 + i).c_str()));
    }
    held_listener.release();

    EXPECT_EQ(viewer.read(2), "ok");
    EXPECT_FALSE(closedByServer(viewer));
    // A reply to one more connection says that the listener has accepted
    // every connection before it; this one makes room too, by the oldest
    // idle connection left.
    LoopbackClient last(held_listener.port(), 0, host(100).c_str());
    last.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(last.read(2), "ok");
    for (int i = 0; i < c.idle_before + c.idle_after; ++i) {
        EXPECT_EQ(closedByServer(*idle[i]), i <= c.evicted) << "idle connection " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queues, ListenerAtTheCap,
    ::testing::Values(
        // Accepted first: the connections after it would fill the cap and,
        // accepted in the same pass, close it before it was read.
        QueueCase{"ViewerFirst", 0, 9, 2},
        // Accepted when the cap is full: the next connection makes room in
        // the pass that reads it.
        QueueCase{"ViewerAfterAFullCap", 8, 4, 5}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

TEST(Listener, KeptConnectionWhoseClientEndsItsSendingStaysOpen) {
    // While the listener thread is held, the request and the client's end of
    // sending arrive, to be read as one burst.
    std::atomic<int> kept{-1};
    HeldListener held_listener([&kept](int socket, const std::string& message) {
        OnMessageCallbackResponse response;
        if (message.rfind("GET /keep ", 0) == 0) {
            kept = socket;  // as a stream viewer's
        } else {
            response.close_conn = true;
        }
        ::send(socket, "ok", 2, MSG_NOSIGNAL);
        return response;
    });
    held_listener.hold();
    LoopbackClient client(held_listener.port());
    client.send("GET /keep HTTP/1.1\r\n\r\n");
    client.endSending();
    for (int i = 0; i < 1000 && client.unacknowledged() > 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    held_listener.release();
    EXPECT_EQ(client.read(2), "ok");

    // A later client's reply comes after the listener has done with the
    // earlier burst; the kept connection still carries what its owner writes.
    LoopbackClient later(held_listener.port());
    later.send("GET /later HTTP/1.1\r\n\r\n");
    EXPECT_EQ(later.readToEnd(), "ok");
    ASSERT_NE(kept, -1);
    EXPECT_EQ(::send(kept, "more", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(client.read(4), "more");
    EXPECT_FALSE(client.closedByPeer());

    held_listener.stop();
    client.readToEnd();
    EXPECT_TRUE(client.closedByPeer()) << "stop closes the kept connection";
}

TEST(Listener, ConnectionWhoseClientEndsItsSendingBeforeItsRequestIsCompleteIsClosed) {
    RecordingListener server;
    LoopbackClient client(server.port());
    client.send("GET / HTTP/1.1\r\n");
    client.endSending();
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(server.messages().empty());
}

// What the message callback's answer asks of the listener; a default answer
// asks nothing: the connection stays open (a stream viewer's) and the listener
// runs on.
struct AnswerCase {
    const char* name;
    OnMessageCallbackResponse answer;
    bool connection_kept;
    bool listener_runs;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

OnMessageCallbackResponse answerWith(bool close_conn, bool end_listener) {
    OnMessageCallbackResponse answer;
    answer.close_conn = close_conn;
    answer.end_listener = end_listener;
    return answer;
}

class ListenerFollowsTheAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ListenerFollowsTheAnswer, ToTheConnectionAndItsOwnLoop) {
    const AnswerCase& c = GetParam();
    std::atomic<int> closed{0};
    std::atomic<int> closed_before_second{-1};  // as the listener thread sees it
    std::atomic<int> messages{0};
    Listener listener;
    listener
        .withOnMessageCallback([&](const int& socket, const std::string&) {
            if (++messages == 2) closed_before_second = closed.load();
            ::send(socket, "ok", 2, MSG_NOSIGNAL);
            return c.answer;
        })
        .withOnBeforeCloseCallback([&](const int&) { ++closed; });
    const int port = runListener(listener);
    LoopbackClient client(port);
    client.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.read(2), "ok");

    if (c.listener_runs) {
        // The listener acts on an answer before it serves the next client.
        LoopbackClient next(port);
        next.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(next.read(2), "ok");
        EXPECT_TRUE(listener.isRunning());
        EXPECT_EQ(closed_before_second, c.connection_kept ? 0 : 1);
    } else {
        for (int i = 0; i < 1000 && listener.isRunning(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(listener.isRunning());
        EXPECT_FALSE(listener.failure());
    }
    if (!c.connection_kept) {
        EXPECT_EQ(client.readToEnd(), "");
        EXPECT_TRUE(client.closedByPeer());
    }
    listener.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ListenerFollowsTheAnswer,
    ::testing::Values(AnswerCase{"Default", OnMessageCallbackResponse(), true, true},
                      AnswerCase{"CloseConnection", answerWith(true, false), false, true},
                      AnswerCase{"EndListener", answerWith(false, true), false, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
