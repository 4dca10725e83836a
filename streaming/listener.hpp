#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "streaming/http_message.hpp"
#include "streaming/non_copyable.hpp"
#include "streaming/runnable.hpp"

namespace brixolt::net {

// Owns the listening TCP socket and every client connection. One thread polls
// them all: it accepts connections, gathers each connection's request until
// its header block has ended and hands it to the message callback as one
// message, and closes a connection when the callback asks for it, when the
// connection fails, and at the end, calling the before-close callback just
// before each close. It never writes to a socket.
//
// A connection carries one request. No client can take the server's
// descriptors or memory from it: a request must be complete within a time
// limit and within max_message_size, and a cap bounds the connections. Room
// at the cap, for a new connection from a host (a peer address):
// - a host holds at most a quarter of the cap (its share), viewers and
//   connections without a complete request together: past that its own
//   oldest connection without a complete request makes room, or else its own
//   newest viewer, so that no host, however it floods, takes room from
//   others;
// - at the cap, the oldest connection that has not completed its request
//   makes room, so that a client that sends its request at once (a viewer,
//   "/shutdown") is served however many connections others open and reopen;
// - at a cap full of viewers, the newest viewer of the host holding the most
//   makes room when that host holds at least two more than the new
//   connection's host, so a host's single viewer never does. Only the
//   machine's own address (127.0.0.1, the parent application's) takes room
//   from the host holding the most whatever that holds, so that the parent's
//   "/shutdown" and viewer are served whatever the viewers of other hosts
//   hold. No viewer is closed for another host beyond these rules;
// - else the new connection is closed at once: every host holds at most one
//   more than its host.
// Each pass accepts only a few connections, so that one is read before later
// ones could make it give way.
// A kept connection (a stream viewer) that sends anything more is closed, so
// nothing it sends is answered inside its stream.
// A kept connection whose client ends its sending (a half-close) stays open:
// it is closed once it hangs up or fails altogether.
class Listener : public utils::NonCopyable, public utils::Runnable {
public:
    using OnMessageCallback = std::function<OnMessageCallbackResponse(const int&, const std::string&)>;
    using OnBeforeCloseCallback = std::function<void(const int&)>;
    // The time that request time limits are counted in.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A connection whose request grows past this is closed unanswered.
    static constexpr std::size_t max_message_size = RequestAssembler::max_size;  // bytes
    // Descriptors the cap on connections leaves to the rest of the process:
    // while it streams and scans, the face-scan service holds its standard
    // streams and their relay pipes, the video, the listening socket and the
    // server's own epoll and event descriptors, the publisher's memory files
    // of the parts on their way (Publisher::max_parts_with_files per worker),
    // and a few more while it loads the models or reopens its video; this
    // leaves ample room for those and
    // for a camera driver's or a decoder's own. The cap is the soft
    // RLIMIT_NOFILE at set-up less this.
    static constexpr int descriptor_reserve = 64;
    // A connection that has not completed its request by then is closed.
    static constexpr std::chrono::milliseconds default_request_time_limit{10000};

    Listener();
    ~Listener() override;

    Listener& withOnMessageCallback(const OnMessageCallback& on_message_cb);
    Listener& withOnBeforeCloseCallback(const OnBeforeCloseCallback& on_before_close_cb);
    // Replaces default_request_time_limit; takes effect at the next start.
    Listener& withRequestTimeLimit(std::chrono::milliseconds limit);
    // Replaces std::chrono::steady_clock::now as the time of request time
    // limits (a test's clock); set before the start.
    Listener& withClock(Clock clock);

    // Starts run(port) on a thread of its own. An exception that ends that
    // thread, in set-up or later, is kept (see failure) instead of ending the
    // process; every socket is closed and the state is STOPPED then.
    void runAsync(int port);
    // Asks the loop to end and returns once the listener thread has ended and
    // every socket is closed. It may come at any moment after runAsync(),
    // before the thread has set up its socket too, and more than once; on a
    // listener that never ran it returns at once. The loop sees the request
    // after the pass in progress, whose callbacks run to their end, and at the
    // latest when its poll times out (100 ms).
    void stop();

    // The exception that ended the listener thread, or null; set before the
    // state turns STOPPED.
    std::exception_ptr failure() const;

    // What clients did that the server survives; counted, never printed, as no
    // client may write to the service's standard error.
    unsigned long readErrors() const { return read_errors_; }
    unsigned long refusedConnections() const { return refused_connections_; }
    // Connections closed to make room: before they completed their request,
    // or viewers of a host past its share.
    unsigned long evictedConnections() const { return evicted_connections_; }
    unsigned long expiredRequests() const { return expired_requests_; }

private:
    // The thread body: sets up the listening socket on every IPv4 interface at
    // `port` and serves until stopped. A failure is stored (see failure),
    // every socket closed, and then it is thrown as std::runtime_error.
    void run(int port);

    // What the listener knows of one client connection.
    struct Connection {
        RequestAssembler request;
        std::chrono::steady_clock::time_point deadline;  // for the request to be complete
        std::uint32_t peer = 0;  // the client's IPv4 address
        bool answered = false;  // its request went to the callback, which kept it open
    };

    // A host's open connections.
    struct PeerConnections {
        std::size_t incomplete = 0;  // without a complete request
        std::size_t kept = 0;        // viewers
    };

    void setUp(int port);
    void serve();
    // Accepts waiting connections; true when it closed any to make room.
    bool acceptAll();
    // Makes room for a new connection from `peer`; false when there is none.
    bool makeRoom(std::uint32_t peer);
    // Closes the oldest connection (of `peer` when not null) that has not
    // completed its request; false when there is none.
    bool evictOldestIncomplete(const std::uint32_t* peer);
    // Closes the newest viewer of `peer`; false when it has none.
    bool evictNewestViewer(std::uint32_t peer);
    // Closes the newest viewer of a host other than `spared` that holds
    // `viewers` viewers; false when there is none.
    bool evictNewestViewerOfAHostHolding(std::size_t viewers, std::uint32_t spared);
    void evict(std::size_t index);
    // Open connections of `peer`.
    std::size_t heldBy(std::uint32_t peer) const;
    void markAnswered(std::size_t index);
    // Stops counting a connection that is being closed.
    void forget(const Connection& connection);
    // Reads what a client sent; false when the connection is to be closed.
    bool readRequest(std::size_t index);
    // Closes the connections whose request time limit has passed; true when
    // it closed any.
    bool expireRequests();
    void closeEntry(std::size_t index);
    // When `condition` holds, throws std::runtime_error(message); run() closes
    // everything.
    void panicIfUnexpected(bool condition, const std::string& message);
    // Drops the entries of connections closed in this pass (descriptor -1).
    void compress();
    void closeAll();

    int listen_sd_;
    std::atomic<bool> end_listener_;
    // Entry 0 is the listening socket, then the clients in order of acceptance;
    // connections_[i] belongs to fds_[i]. Both touched by the listener thread alone.
    std::vector<pollfd> fds_;
    std::vector<Connection> connections_;
    std::size_t max_connections_ = 0;  // set at set-up
    std::size_t max_per_peer_ = 0;  // a host's share; set at set-up
    std::size_t clients_ = 0;  // open client connections
    std::size_t kept_ = 0;     // of them, those whose request was answered
    // Peer address -> its open connections; a host with none has no entry.
    std::unordered_map<std::uint32_t, PeerConnections> by_peer_;
    std::chrono::milliseconds request_time_limit_;
    Clock clock_;
    std::chrono::steady_clock::time_point next_expiry_check_;
    OnMessageCallback on_message_cb_;
    OnBeforeCloseCallback on_before_close_cb_;
    std::thread listener_thread_;
    std::vector<char> read_buffer_;  // one 4096-byte buffer for every read

    std::atomic<unsigned long> read_errors_{0};
    std::atomic<unsigned long> refused_connections_{0};
    std::atomic<unsigned long> evicted_connections_{0};
    std::atomic<unsigned long> expired_requests_{0};

    std::exception_ptr failure_;  // guarded by failure_mtx_
    mutable std::mutex failure_mtx_;
};

}  // namespace brixolt::net
