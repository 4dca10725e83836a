#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "streaming/listener.hpp"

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

// Starts a listener on a free port and returns the port.
int runListener(Listener& listener) {
    const int port = streaming_test::freePort();
    listener.runAsync(port);
    while (!listener.isRunning()) {
        if (listener.setUpFailure()) {
            throw std::runtime_error("listener did not start");
        }
        std::this_thread::sleep_for(10ms);
    }
    return port;
}

TEST(Listener, KeptConnectionsGetLaterMessagesAndAreClosedByStop) {
    std::mutex mutex;
    std::map<std::string, int> socket_of;  // message -> socket it came from
    std::vector<int> closed;
    Listener listener;
    listener
        .withOnMessageCallback([&](const int& socket, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            socket_of[message] = socket;
            return OnMessageCallbackResponse();  // keeps the connection open
        })
        .withOnBeforeCloseCallback([&](const int& socket) {
            std::lock_guard<std::mutex> lock(mutex);
            closed.push_back(socket);
        });
    const int port = runListener(listener);
    const auto waitForMessages = [&](std::size_t count) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (socket_of.size() >= count) {
                    return;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "messages did not arrive";
    };

    LoopbackClient first(port);
    LoopbackClient second(port);
    first.send("a");
    second.send("b");
    waitForMessages(2);
    first.send("c");
    waitForMessages(3);
    listener.stop();

    EXPECT_EQ(first.readToEnd(), "");
    EXPECT_EQ(second.readToEnd(), "");
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_TRUE(second.closedByPeer());
    EXPECT_FALSE(listener.isRunning());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(socket_of["c"], socket_of["a"]);
    EXPECT_NE(socket_of["b"], socket_of["a"]);
    // Both clients and the listening socket, each announced before its close.
    EXPECT_EQ(closed.size(), 3u);
}

TEST(Listener, BurstOverTheMessageCapIsClosedUnread) {
    const int capacity = unreadLoopbackCapacity();
    if (capacity <= static_cast<int>(Listener::max_message_size) + 4096) {
        GTEST_SKIP() << "the kernel queues only " << capacity
                     << " bytes on an unread loopback connection, too few for one burst over the cap";
    }

    // The first client's message holds the listener thread while a second
    // client fills its connection, so that the listener then finds more than
    // the cap waiting in one burst.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    std::size_t other_messages = 0;
    Listener listener;
    listener
        .withOnMessageCallback([&](const int&, const std::string& message) {
            std::unique_lock<std::mutex> lock(mutex);
            if (message == "hold") {
                holding = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            } else {
                ++other_messages;
            }
            OnMessageCallbackResponse response;
            response.close_conn = true;
            return response;
        })
        .withOnBeforeCloseCallback([](const int&) {});
    const int port = runListener(listener);

    LoopbackClient holder(port);
    holder.send("hold");
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    // The listener's side of the connection holds what the kernel has
    // acknowledged; the wait is for that, not for a fixed time.
    LoopbackClient flooder(port);
    const std::size_t sent = flooder.sendUntilFull();
    const auto held = [&] { return sent - flooder.unacknowledged(); };
    for (int i = 0; i < 1000 && held() <= Listener::max_message_size + 4096; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(held(), Listener::max_message_size + 4096);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();

    flooder.readToEnd();
    EXPECT_TRUE(flooder.closedByPeer());
    listener.stop();
    EXPECT_EQ(other_messages, 0u) << "a burst over the cap reached the message callback";
}

}  // namespace
