#include "streaming/listener.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>

#include "streaming/socket.hpp"

namespace brixolt::net {

namespace {

constexpr int listen_backlog = 128;
constexpr long poll_timeout_ms = 100;  // bounds how long stop() waits
constexpr std::size_t read_buffer_size = 4096;  // bytes

}  // namespace

Listener::Listener() : listen_sd_(-1), end_listener_(true) {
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

void Listener::runAsync(int port) {
    {
        std::lock_guard<std::mutex> lock(setup_failure_mtx_);
        setup_failure_ = nullptr;
    }
    listener_thread_ = std::thread([this, port] {
        try {
            setUp(port);
        } catch (...) {
            // Handed to the thread that waits for the listener to run; failures
            // after set-up stay fatal and leave the thread uncaught.
            listen_sd_ = -1;
            std::lock_guard<std::mutex> lock(setup_failure_mtx_);
            setup_failure_ = std::current_exception();
            return;
        }
        serve();
    });
}

void Listener::run(int port) {
    setUp(port);
    serve();
}

void Listener::stop() {
    end_listener_ = true;
    if (listener_thread_.joinable()) {
        listener_thread_.join();
    }
}

std::exception_ptr Listener::setUpFailure() const {
    std::lock_guard<std::mutex> lock(setup_failure_mtx_);
    return setup_failure_;
}

void Listener::setUp(int port) {
    state_ = STARTING;
    panicIfUnexpected(!on_message_cb_, "not setting on_message_cb");
    panicIfUnexpected(!on_before_close_cb_, "not setting on_before_close_cb");
    end_listener_ = false;

    initSocket();
    listen_sd_ = createSocket(AF_INET, SOCK_STREAM, 0);
    setSocketReuseAddress(listen_sd_);
    setSocketNonblock(listen_sd_);
    bindSocket(listen_sd_, "0.0.0.0", port);
    listenOnSocket(listen_sd_, listen_backlog);

    fds_.push_back(pollfd{listen_sd_, POLLRDNORM, 0});
    read_buffer_.assign(read_buffer_size, '\0');
    state_ = RUNNING;
}

void Listener::serve() {
    while (!end_listener_) {
        const int ready = pollSockets(fds_.data(), fds_.size(), poll_timeout_ms);
        panicIfUnexpected(ready == -1, "pollSockets() failed");
        if (!fds_.empty() && fds_[0].fd == listen_sd_) {
            fds_[0].events = POLLRDNORM;  // accepting again after a pause (below)
        }
        if (ready == 0) {
            continue;
        }

        // Connections accepted during this pass are first examined after the
        // next poll.
        const std::size_t count = fds_.size();
        bool closed_any = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (fds_[i].revents == 0) {
                continue;
            }
            if (fds_[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                closeEntry(fds_[i]);
                closed_any = true;
                continue;
            }
            panicIfUnexpected(fds_[i].revents != POLLRDNORM, "revents != POLLRDNORM");

            const int sd = fds_[i].fd;
            if (sd == listen_sd_) {
                // Any accept error but EWOULDBLOCK (a client that aborted before
                // it was accepted, no descriptor left) only ends this pass's
                // accepting; the other connections are served on.
                for (int client = acceptNewSocket(sd); client != -1; client = acceptNewSocket(sd)) {
                    setSocketNonblock(client);
                    fds_.push_back(pollfd{client, POLLRDNORM, 0});  // may reallocate fds_
                }
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory, the connection stays queued
                    // and the listening socket readable: ask nothing of it until
                    // the next poll returns, or the loop would spin.
                    fds_[i].events = 0;
                }
                continue;
            }

            std::string message;
            bool close_conn = !readMessage(sd, message);
            if (!close_conn) {
                const OnMessageCallbackResponse response = on_message_cb_(sd, message);
                close_conn = response.close_conn;
                if (response.end_listener) {
                    end_listener_ = true;
                }
            }
            if (close_conn) {
                closeEntry(fds_[i]);
                closed_any = true;
            }
        }
        if (closed_any) {
            compress();
        }
    }
    closeAll();
}

bool Listener::readMessage(int socket, std::string& message) {
    for (;;) {
        const long count = readFromSocket(socket, read_buffer_.data(), read_buffer_.size(), 0);
        if (count > 0) {
            message.append(read_buffer_.data(), static_cast<std::size_t>(count));
            if (message.size() > max_message_size) {
                return false;
            }
            continue;
        }
        if (count == -1 && errno == EWOULDBLOCK) {
            return true;  // the burst is complete
        }
        if (count == -1) {
            std::cerr << "readFromSocket() failed" << std::endl;
        }
        return false;  // read error, or the peer has closed
    }
}

void Listener::closeEntry(pollfd& entry) {
    on_before_close_cb_(entry.fd);
    closeSocket(entry.fd);
    if (entry.fd == listen_sd_) {
        listen_sd_ = -1;  // its number may come back as a client connection
    }
    entry.fd = -1;
}

void Listener::panicIfUnexpected(bool condition, const std::string& message) {
    if (condition) {
        closeAll();
        throw std::runtime_error(message);
    }
}

void Listener::compress() {
    std::vector<pollfd> open;
    open.reserve(fds_.size());
    for (const pollfd& entry : fds_) {
        if (entry.fd != -1) {
            open.push_back(entry);
        }
    }
    fds_.swap(open);
}

void Listener::closeAll() {
    state_ = STOPPING;
    for (const pollfd& entry : fds_) {
        if (entry.fd >= 0) {
            on_before_close_cb_(entry.fd);
            closeSocket(entry.fd);
        }
    }
    fds_.clear();
    listen_sd_ = -1;
    destroySocket();
    state_ = STOPPED;
}

}  // namespace brixolt::net
