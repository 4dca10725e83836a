#include "streaming/delivery.hpp"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "streaming/socket.hpp"
#include "streaming/waiting_room.hpp"

namespace brixolt::net {

bool PartFiles::take() {
    int left = left_.load();
    while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

StreamPart::StreamPart(std::string frame, std::shared_ptr<PartFiles> files)
    : head(std::string("--") + stream_boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(frame.size()) + "\r\n\r\n"),
      jpeg(std::move(frame)) {
    if (!files || !files->take()) {
        return;
    }
    if (openFiles(files->copies())) {
        files_ = std::move(files);
    } else {
        closeFiles();  // out of descriptors or memory: written from memory
        files->giveBack();
    }
}

StreamPart::~StreamPart() {
    if (files_) {
        closeFiles();
        files_->giveBack();
    }
}

bool StreamPart::openFiles(int copies) {
    for (int copy = 0; copy < copies; ++copy) {
        const int file = memfd_create("stream part", MFD_CLOEXEC);
        if (file == -1) {
            return false;
        }
        files_open_.push_back(file);
        std::size_t done = 0;
        while (done < size()) {
            iovec pieces[2];
            int count = 0;
            if (done < head.size()) {
                pieces[count++] = iovec{const_cast<char*>(head.data()) + done, head.size() - done};
            }
            const std::size_t jpeg_done = done > head.size() ? done - head.size() : 0;
            pieces[count++] = iovec{const_cast<char*>(jpeg.data()) + jpeg_done, jpeg.size() - jpeg_done};
            const long written =
                retryInterrupted([&] { return pwritev(file, pieces, count, static_cast<off_t>(done)); });
            if (written <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(written);
        }
    }
    return true;
}

void StreamPart::closeFiles() {
    for (const int file : files_open_) {
        close(file);
    }
    files_open_.clear();
}

namespace {

// The largest segment the connection sends; 0 for a socket that is no TCP
// connection.
int segmentSize(int socket) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_snd_mss) + sizeof(info.tcpi_snd_mss)) {
        return 0;
    }
    return static_cast<int>(info.tcpi_snd_mss);
}

}  // namespace

Delivery::Delivery(int socket, WaitingRoom& room)
    : socket_(socket),
      room_(room),
      last_progress_(Clock::now()),
      stall_time_(stallTime(segmentSize(socket))) {
    // A socket that is no TCP connection (a test's) keeps its own bound.
    limitUnsentBytes(socket_, max_unsent_bytes);
    // sendfile() waits on a blocking socket: a worker must never wait.
    const int flags = fcntl(socket_, F_GETFL);
    if (flags != -1) {
        fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
    }
}

Delivery::Claim Delivery::claim(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
        return Claim::cancelled;
    }
    drop_deadline_ = now + send_timeout;
    if (busy_ || waiting_) {
        again_ = true;
        return Claim::handed_over;
    }
    busy_ = true;
    if (resume_queued_) {
        resume_queued_ = false;
        return Claim::resuming;
    }
    return Claim::granted;
}

std::optional<Delivery::Clock::time_point> Delivery::send(const LatestPart& latest, bool resuming,
                                                          bool stopping, std::size_t writer) {
    if (part_ && written_ == 0) {
        part_.reset();  // a frame of which nothing went out gives way to the latest
    }
    // A job that only finishes a half-written part sends no frame of its own.
    bool wants_frame = !(resuming && part_);
    for (;;) {
        if (!part_) {
            // Between parts: the place to end when unsubscribed or stopping.
            if (!wants_frame || cancelled_ || stopping) {
                return std::nullopt;
            }
            wants_frame = false;
            {
                // The jobs handed over until now are served by this frame.
                std::lock_guard<std::mutex> lock(mutex_);
                again_ = false;
            }
            part_ = latest();
            if (!part_) {
                return std::nullopt;
            }
            written_ = 0;
        }
        if (stopping) {
            return std::nullopt;  // the half-written part stays marked for cancel()
        }

        const long sent = writeRest(writer);
        const auto now = Clock::now();
        if (sent > 0) {
            written_ += static_cast<std::size_t>(sent);
            last_progress_ = now;
            if (written_ == part_->size()) {
                part_.reset();
            }
            continue;
        }
        if (sent < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {
            part_.reset();  // the connection has failed; the listener closes it
            return std::nullopt;
        }
        // The connection takes nothing now.
        if (stalled(now)) {
            cut();
            part_.reset();
            return std::nullopt;
        }
        if (written_ > 0) {
            return last_progress_ + stall_time_;
        }
        Clock::time_point drop_deadline;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drop_deadline = drop_deadline_;
        }
        if (now >= drop_deadline) {
            part_.reset();  // the viewer misses this frame
            return std::nullopt;
        }
        return drop_deadline;
    }
}

bool Delivery::release(const std::optional<Clock::time_point>& wait, bool stopping) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wait && !cancelled_ && !stopping) {
            // The room holds the viewer from here; a job that comes meanwhile
            // is handed over, as to a worker.
            waiting_ = true;
            room_.enter(socket_, shared_from_this(), *wait);
        } else if (!wait && again_ && !cancelled_ && !stopping) {
            // Checked together with clearing busy_, so that no job can be
            // handed over after the last look.
            again_ = false;
            return false;
        }
        // A half-written part left by a stop stays marked for cancel().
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

bool Delivery::leaveRoom(bool writable, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_) {
        return false;  // cancelled meanwhile
    }
    if (writable || written_ > 0) {
        waiting_ = false;
        return true;
    }
    if (now < drop_deadline_) {
        room_.enter(socket_, shared_from_this(), drop_deadline_);  // a later job's millisecond runs on
        return false;
    }
    // Nothing of the frame went out within 1 ms of the last job: dropped.
    waiting_ = false;
    again_ = false;
    part_.reset();
    return false;
}

void Delivery::markResumeQueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    resume_queued_ = true;
}

bool Delivery::cancel() {
    std::unique_lock<std::mutex> lock(mutex_);
    cancelled_ = true;
    released_.wait(lock, [this] { return !busy_; });
    if (waiting_) {
        room_.leave(socket_);
        waiting_ = false;
    }
    const bool half_written = part_ != nullptr && written_ > 0;
    part_.reset();
    return half_written;
}

bool Delivery::stalled(Clock::time_point now) {
    // The viewer's side acknowledges bytes as long as it has room for them,
    // that is as long as the viewer reads; a full socket buffer alone says
    // nothing, as the kernel reports room only once a good share is free.
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
        // The segment grows with the viewer's window.
        stall_time_ = stallTime(static_cast<int>(info.tcpi_snd_mss));
        if (info.tcpi_bytes_acked != acked_) {
            acked_ = info.tcpi_bytes_acked;
            last_progress_ = now;
        }
    }
    return now - last_progress_ > stall_time_;
}

void Delivery::cut() {
    // No linger: the close resets the connection and drops its queues, where
    // a plain close would leave them to the kernel behind a FIN the viewer
    // never takes.
    resetOnClose(socket_);
    shutdownSocket(socket_);  // the listener sees the hang-up and closes it
}

long Delivery::writeRest(std::size_t writer) {
    const int file = part_->file(writer);
    if (file != -1) {
        // The socket is non-blocking: sendfile() takes what it can at once.
        off_t offset = static_cast<off_t>(written_);
        return retryInterrupted([&] { return sendfile(socket_, file, &offset, part_->size() - written_); });
    }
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
    return sendMessage(socket_, message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace brixolt::net
