#include "streaming/listener.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "streaming/socket.hpp"

namespace brixolt::net {

namespace {

// The smallest queue with which no new viewer waited for a SYN retry (1 s)
// while four threads opened 4,000 or 8,000 connections as fast as they could
// (bench/streaming/backlog_bench.cpp): 128 and 512 made 1 to 3 viewers in 40
// wait 1 s, 1024 and 4096 none. The kernel may cap it lower (somaxconn).
constexpr int listen_backlog = 1024;
constexpr long poll_timeout_ms = 100;  // bounds how long stop() waits
constexpr std::size_t read_buffer_size = 4096;  // bytes
// The address a client on this machine connects from when it names the
// server "localhost" or 127.0.0.1, as the parent application does; host order.
constexpr std::uint32_t parent_address = 0x7f000001;

}  // namespace

Listener::Listener()
    : listen_sd_(-1),
      end_listener_(true),
      request_time_limit_(default_request_time_limit),
      clock_([] { return std::chrono::steady_clock::now(); }) {
    state_ = NEW;
}

Listener::~Listener() {
    stop();
}

Listener& Listener::withOnMessageCallback(const OnMessageCallback& on_message_cb) {
    on_message_cb_ = on_message_cb;
    return *this;
}

Listener& Listener::withOnBeforeCloseCallback(const OnBeforeCloseCallback& on_before_close_cb) {
    on_before_close_cb_ = on_before_close_cb;
    return *this;
}

Listener& Listener::withRequestTimeLimit(std::chrono::milliseconds limit) {
    request_time_limit_ = limit;
    return *this;
}

Listener& Listener::withClock(Clock clock) {
    clock_ = std::move(clock);
    return *this;
}

void Listener::runAsync(int port) {
    {
        std::lock_guard<std::mutex> lock(failure_mtx_);
        failure_ = nullptr;
    }
    // Not stopped from here on, so that a caller waiting for the start does
    // not take the state of an earlier run for this one's end. The loop flag
    // is cleared here, before the thread exists, and never by the thread: a
    // stop() that comes at any moment from now on is not undone.
    state_ = STARTING;
    end_listener_ = false;
    listener_thread_ = std::thread([this, port] {
        try {
            run(port);
        } catch (...) {
            // Kept by run() for the thread that watches the listener, which
            // ends the service with the message; an exception leaving the
            // thread would end the process without one.
        }
    });
}

void Listener::run(int port) {
    try {
        setUp(port);
        serve();
    } catch (...) {
        // The failure is stored before the state says STOPPED: whoever sees
        // the listener stopped finds why.
        {
            std::lock_guard<std::mutex> lock(failure_mtx_);
            failure_ = std::current_exception();
        }
        try {
            closeAll();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

void Listener::stop() {
    end_listener_ = true;
    if (listener_thread_.joinable()) {
        listener_thread_.join();
    }
}

std::exception_ptr Listener::failure() const {
    std::lock_guard<std::mutex> lock(failure_mtx_);
    return failure_;
}

void Listener::setUp(int port) {
    state_ = STARTING;
    panicIfUnexpected(!on_message_cb_, "not setting on_message_cb");
    panicIfUnexpected(!on_before_close_cb_, "not setting on_before_close_cb");

    initSocket();
    listen_sd_ = createSocket(AF_INET, SOCK_STREAM, 0);
    try {
        setSocketReuseAddress(listen_sd_);
        setSocketNonblock(listen_sd_);
        bindSocket(listen_sd_, "0.0.0.0", port);
        listenOnSocket(listen_sd_, listen_backlog);
    } catch (...) {
        listen_sd_ = -1;  // closed by the failed call
        throw;
    }

    const long limit = descriptorLimit();
    max_connections_ = limit > descriptor_reserve ? static_cast<std::size_t>(limit - descriptor_reserve) : 0;
    max_per_peer_ = std::max<std::size_t>(1, max_connections_ / 4);
    fds_.push_back(pollfd{listen_sd_, POLLRDNORM, 0});
    connections_.emplace_back();
    read_buffer_.assign(read_buffer_size, '\0');
    next_expiry_check_ = clock_();
    state_ = RUNNING;
}

void Listener::serve() {
    while (!end_listener_) {
        const int ready = pollSockets(fds_.data(), fds_.size(), poll_timeout_ms);
        if (ready == -1) {
            panicIfUnexpected(true, "pollSockets() failed" + errorText(errno));
        }
        if (!fds_.empty() && fds_[0].fd == listen_sd_) {
            fds_[0].events = POLLRDNORM;  // accepting again after a pause (acceptAll)
        }

        // Connections accepted during this pass are first examined after the
        // next poll.
        const std::size_t count = ready > 0 ? fds_.size() : 0;
        bool closed_any = false;
        for (std::size_t i = 0; i < count; ++i) {
            const short revents = fds_[i].revents;
            if (revents == 0 || fds_[i].fd == -1) {
                continue;  // nothing to do, or closed earlier in this pass to make room
            }
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                closeEntry(i);
                closed_any = true;
                continue;
            }
            panicIfUnexpected(revents != POLLRDNORM, "revents != POLLRDNORM");
            if (fds_[i].fd == listen_sd_) {
                closed_any = acceptAll() || closed_any;  // may reallocate fds_
            } else if (!readRequest(i)) {
                closeEntry(i);
                closed_any = true;
            }
        }
        if (clock_() >= next_expiry_check_ && expireRequests()) {
            closed_any = true;
        }
        if (closed_any) {
            compress();
        }
    }
    closeAll();
}

bool Listener::acceptAll() {
    const int sd = listen_sd_;
    const auto deadline = clock_() + request_time_limit_;
    // A connection accepted now is read in the next pass at the earliest, and
    // must not be closed to make room before that: each pass accepts at most
    // a quarter of the room that connections without a complete request have.
    const std::size_t room = std::min(max_connections_ - std::min(kept_, max_connections_), max_per_peer_);
    const std::size_t budget = std::max<std::size_t>(1, room / 4);
    bool closed_any = false;
    // Any accept error but EWOULDBLOCK (a client that aborted before it was
    // accepted, no descriptor left) only ends this pass's accepting; the other
    // connections are served on.
    errno = 0;
    for (std::size_t accepted = 0; accepted < budget; ++accepted) {
        const int client = acceptNewSocket(sd);
        if (client == -1) {
            break;
        }
        const std::uint32_t peer = peerAddress(client);
        const std::size_t evicted_before = evicted_connections_;
        if (!makeRoom(peer)) {
            // Every connection is a viewer and every other host holds at most
            // one more than this one: it has its fair part already. Its
            // client sees the connection closed at once instead of waiting in
            // the queue, where it would hold up the connections behind it
            // ("/shutdown" among them), and the descriptors the service needs
            // stay free.
            ++refused_connections_;  // before the close that a client may be waiting for
            closeSocket(client);
            continue;
        }
        closed_any = closed_any || evicted_connections_ != evicted_before;
        setSocketNonblock(client);
        fds_.push_back(pollfd{client, POLLRDNORM, 0});
        connections_.push_back(Connection{RequestAssembler(), deadline, peer, false});
        ++clients_;
        ++by_peer_[peer].incomplete;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory, the connection stays queued and the
        // listening socket readable: ask nothing of it until the next poll
        // returns, or the loop would spin. Entry 0 is the listening socket.
        fds_[0].events = 0;
    }
    return closed_any;
}

bool Listener::makeRoom(std::uint32_t peer) {
    const std::size_t held = heldBy(peer);
    if (held >= max_per_peer_) {
        return evictOldestIncomplete(&peer) || evictNewestViewer(peer);
    }
    if (clients_ < max_connections_ || evictOldestIncomplete(nullptr)) {
        return true;
    }
    // The cap is full of viewers. The host holding the most gives way when
    // it holds at least two more than this one, so that the counts come
    // closer and no two hosts take the room from each other in turn; a host
    // with a single viewer never gives way. The machine's own address, from
    // which the parent application views and asks for "/shutdown", is sure of
    // its share however many hosts hold the rest.
    std::size_t most = 0;
    for (const auto& [other, count] : by_peer_) {
        if (other != peer) {
            most = std::max(most, count.kept);
        }
    }
    const std::size_t needed = peer == parent_address ? 1 : held + 2;
    return most >= needed && evictNewestViewerOfAHostHolding(most, peer);
}

bool Listener::evictOldestIncomplete(const std::uint32_t* peer) {
    for (std::size_t i = 1; i < fds_.size(); ++i) {
        const Connection& connection = connections_[i];
        if (fds_[i].fd != -1 && !connection.answered && (peer == nullptr || connection.peer == *peer)) {
            evict(i);
            return true;
        }
    }
    return false;
}

bool Listener::evictNewestViewer(std::uint32_t peer) {
    for (std::size_t i = fds_.size(); i-- > 1;) {
        if (fds_[i].fd != -1 && connections_[i].answered && connections_[i].peer == peer) {
            evict(i);
            return true;
        }
    }
    return false;
}

bool Listener::evictNewestViewerOfAHostHolding(std::size_t viewers, std::uint32_t spared) {
    for (std::size_t i = fds_.size(); i-- > 1;) {
        const Connection& connection = connections_[i];
        if (fds_[i].fd != -1 && connection.answered && connection.peer != spared &&
            by_peer_.at(connection.peer).kept == viewers) {
            evict(i);
            return true;
        }
    }
    return false;
}

void Listener::evict(std::size_t index) {
    ++evicted_connections_;  // before the close that a client may be waiting for
    closeEntry(index);
}

std::size_t Listener::heldBy(std::uint32_t peer) const {
    const auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? 0 : it->second.incomplete + it->second.kept;
}

void Listener::markAnswered(std::size_t index) {
    Connection& connection = connections_[index];
    connection.answered = true;
    ++kept_;
    PeerConnections& count = by_peer_[connection.peer];
    --count.incomplete;
    ++count.kept;
}

void Listener::forget(const Connection& connection) {
    const auto it = by_peer_.find(connection.peer);
    if (it == by_peer_.end()) {
        return;
    }
    --(connection.answered ? it->second.kept : it->second.incomplete);
    if (it->second.incomplete + it->second.kept == 0) {
        by_peer_.erase(it);
    }
}

bool Listener::readRequest(std::size_t index) {
    const int socket = fds_[index].fd;
    Connection& connection = connections_[index];
    // A client may end its sending once its request is out (a half-close, as
    // `nc -N` does), in the same burst as the request or later.
    bool peer_closed = false;
    for (;;) {
        const long count = readFromSocket(socket, read_buffer_.data(), read_buffer_.size(), 0);
        if (count > 0) {
            if (connection.answered) {
                // A stream viewer sends nothing after its request; whatever it
                // sends ends the connection, whose stream the before-close
                // callback ends after a whole part.
                return false;
            }
            if (connection.request.append(read_buffer_.data(), static_cast<std::size_t>(count)) ==
                RequestAssembler::Status::TooLarge) {
                return false;
            }
            continue;
        }
        if (count == -1 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
            break;  // the burst is complete
        }
        if (count == 0) {
            peer_closed = true;
            break;
        }
        ++read_errors_;
        return false;
    }
    if (!connection.answered) {
        if (connection.request.status() != RequestAssembler::Status::Complete) {
            return !peer_closed;  // an unfinished request that can no longer be finished is dropped
        }
        const OnMessageCallbackResponse response = on_message_cb_(socket, connection.request.take());
        if (response.end_listener) {
            end_listener_ = true;
        }
        markAnswered(index);
        if (response.close_conn) {
            return false;
        }
    }
    if (peer_closed) {
        // A kept connection (a stream viewer) whose client sends no more still
        // receives: it is read no further, as its end of sending would be
        // reported again and again, and poll() still reports the hang-up or
        // error of a connection that is gone altogether.
        fds_[index].events = 0;
    }
    return true;
}

bool Listener::expireRequests() {
    const auto now = clock_();
    bool closed_any = false;
    for (std::size_t i = 1; i < fds_.size(); ++i) {
        if (fds_[i].fd != -1 && !connections_[i].answered && connections_[i].deadline <= now) {
            ++expired_requests_;  // before the close that a client may be waiting for
            closeEntry(i);
            closed_any = true;
        }
    }
    next_expiry_check_ = now + std::chrono::milliseconds(poll_timeout_ms);
    return closed_any;
}

void Listener::closeEntry(std::size_t index) {
    pollfd& entry = fds_[index];
    on_before_close_cb_(entry.fd);
    closeSocket(entry.fd);
    if (entry.fd == listen_sd_) {
        listen_sd_ = -1;  // its number may come back as a client connection
    } else {
        --clients_;
        const Connection& connection = connections_[index];
        if (connection.answered) {
            --kept_;
        }
        forget(connection);
    }
    entry.fd = -1;
}

void Listener::panicIfUnexpected(bool condition, const std::string& message) {
    if (condition) {
        throw std::runtime_error(message);
    }
}

void Listener::compress() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].fd != -1) {
            if (kept != i) {
                fds_[kept] = fds_[i];
                connections_[kept] = std::move(connections_[i]);
            }
            ++kept;
        }
    }
    fds_.resize(kept);
    connections_.resize(kept);
}

void Listener::closeAll() {
    if (state_ == STOPPED) {
        return;
    }
    state_ = STOPPING;
    for (const pollfd& entry : fds_) {
        if (entry.fd >= 0) {
            on_before_close_cb_(entry.fd);
            closeSocket(entry.fd);
        }
    }
    fds_.clear();
    connections_.clear();
    clients_ = 0;
    kept_ = 0;
    by_peer_.clear();
    listen_sd_ = -1;
    destroySocket();
    state_ = STOPPED;
}

}  // namespace brixolt::net
