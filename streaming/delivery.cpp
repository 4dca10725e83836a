#include "streaming/delivery.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "streaming/socket.hpp"

namespace brixolt::net {

StreamPart::StreamPart(std::string frame)
    : head(std::string("--") + stream_boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(frame.size()) + "\r\n\r\n"),
      jpeg(std::move(frame)) {}

Delivery::Delivery(int socket) : socket_(socket), last_progress_(std::chrono::steady_clock::now()) {}

Delivery::Claim Delivery::claim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
        return Claim::cancelled;
    }
    if (busy_) {
        again_ = true;
        return Claim::handed_over;
    }
    busy_ = true;
    if (resume_queued_) {
        resume_queued_ = false;
        return Claim::resuming;
    }
    again_ = false;  // this job sends the latest frame itself
    return Claim::granted;
}

bool Delivery::send(const LatestPart& latest, bool resuming, const std::atomic<bool>& stopping) {
    // A job that only finishes a half-written part sends no frame of its own.
    bool wants_frame = !(resuming && part_);
    for (;;) {
        if (!part_) {
            // Between parts: the place to end when unsubscribed or stopping.
            if (!wants_frame || cancelled_ || stopping) {
                return false;
            }
            wants_frame = false;
            part_ = latest();
            if (!part_) {
                return false;
            }
            written_ = 0;
        }
        if (stopping) {
            return false;  // the half-written part stays marked for cancel()
        }

        pollfd entry{socket_, POLLWRNORM, 0};
        const int ready = pollSockets(&entry, 1, send_timeout.count());
        if (ready == -1) {
            throw std::runtime_error("pollSockets() failed" + errorText(errno) + "\n");
        }
        long sent = -1;  // stays -1 while the connection takes nothing
        if (ready > 0) {
            if (entry.revents != POLLWRNORM) {
                part_.reset();  // the connection has failed; the listener closes it
                return false;
            }
            sent = writeRest();
            if (sent < 0 && errno != EWOULDBLOCK) {
                part_.reset();
                return false;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (sent <= 0) {
            if (stalled(now)) {
                shutdownSocket(socket_);  // the listener sees the hang-up and closes it
                part_.reset();
                return false;
            }
            if (written_ == 0) {
                part_.reset();  // nothing of it went out: the viewer misses this frame
                return false;
            }
            return true;
        }
        written_ += static_cast<std::size_t>(sent);
        last_progress_ = now;
        if (written_ == part_->size()) {
            part_.reset();
        }
    }
}

bool Delivery::release(bool unfinished, bool stopping) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked together with clearing busy_, so that no job can be handed
        // over after the last look. A half-written part keeps the mark for the
        // job that finishes it.
        if (again_ && !unfinished && !cancelled_ && !stopping) {
            again_ = false;
            return false;
        }
        busy_ = false;
    }
    released_.notify_all();
    return true;
}

void Delivery::abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
    }
    released_.notify_all();
}

void Delivery::markResumeQueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    resume_queued_ = true;
}

bool Delivery::cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    cancelled_ = true;
    released_.wait(lock, [this] { return !busy_; });
    const bool half_written = part_ != nullptr;
    part_.reset();
    return half_written;
}

bool Delivery::stalled(std::chrono::steady_clock::time_point now) {
    // The viewer's side acknowledges bytes as long as it has room for them,
    // that is as long as the viewer reads; a full socket buffer alone says
    // nothing, as the kernel reports room only once a good share is free.
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked) &&
        info.tcpi_bytes_acked != acked_) {
        acked_ = info.tcpi_bytes_acked;
        last_progress_ = now;
    }
    return now - last_progress_ > max_stall_time;
}

long Delivery::writeRest() {
    // The head and the shared frame go out in one call, without copying them
    // into one buffer per viewer.
    iovec pieces[2];
    int count = 0;
    std::size_t offset = written_;
    if (offset < part_->head.size()) {
        pieces[count++] = iovec{const_cast<char*>(part_->head.data()) + offset, part_->head.size() - offset};
        offset = 0;
    } else {
        offset -= part_->head.size();
    }
    pieces[count++] = iovec{const_cast<char*>(part_->jpeg.data()) + offset, part_->jpeg.size() - offset};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL: a viewer that has gone must not end the process.
    return sendMessage(socket_, message, MSG_NOSIGNAL);
}

}  // namespace brixolt::net
