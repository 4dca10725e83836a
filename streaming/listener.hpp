#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/http_message.hpp"
#include "streaming/non_copyable.hpp"
#include "streaming/runnable.hpp"

namespace brixolt::net {

// Owns the listening TCP socket and every client connection. One thread polls
// them all: it accepts connections, hands each burst of bytes a client sends to
// the message callback as one message, and closes a connection when the
// callback asks for it, when the connection fails, and at the end, calling the
// before-close callback just before each close. It never writes to a socket.
class Listener : public utils::NonCopyable, public utils::Runnable {
public:
    using OnMessageCallback = std::function<OnMessageCallbackResponse(const int&, const std::string&)>;
    using OnBeforeCloseCallback = std::function<void(const int&)>;

    // A connection that sends more than this in one burst is closed unanswered,
    // so no client can grow the server's memory or hold the listener thread.
    static constexpr std::size_t max_message_size = 64 * 1024;  // bytes

    Listener();
    ~Listener() override;

    Listener& withOnMessageCallback(const OnMessageCallback& on_message_cb);
    Listener& withOnBeforeCloseCallback(const OnBeforeCloseCallback& on_before_close_cb);

    // Starts run(port) on a thread of its own. A set-up failure there is kept
    // (see setUpFailure) instead of ending the process.
    void runAsync(int port);
    // Sets up the listening socket on every IPv4 interface at `port` and serves
    // until stopped. Set-up failures throw std::runtime_error.
    void run(int port);
    // Asks the loop to end and joins the listener thread (within one poll
    // timeout of 100 ms plus the pass in progress).
    void stop();

    // The exception that ended the thread of runAsync during set-up, or null.
    std::exception_ptr setUpFailure() const;

private:
    void setUp(int port);
    void serve();
    // Reads one burst from a client; false when the connection is to be closed.
    bool readMessage(int socket, std::string& message);
    void closeEntry(pollfd& entry);
    // When `condition` holds: closeAll(), then throws std::runtime_error(message).
    void panicIfUnexpected(bool condition, const std::string& message);
    // Drops the entries of connections closed in this pass (descriptor -1).
    void compress();
    void closeAll();

    int listen_sd_;
    std::atomic<bool> end_listener_;
    // Entry 0 is the listening socket, then the clients in order of acceptance;
    // touched by the listener thread alone.
    std::vector<pollfd> fds_;
    OnMessageCallback on_message_cb_;
    OnBeforeCloseCallback on_before_close_cb_;
    std::thread listener_thread_;
    std::vector<char> read_buffer_;  // one 4096-byte buffer for every read

    std::exception_ptr setup_failure_;  // guarded by setup_failure_mtx_
    mutable std::mutex setup_failure_mtx_;
};

}  // namespace brixolt::net
