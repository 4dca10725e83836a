#include "streaming/publisher.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <stdexcept>

#include "streaming/socket.hpp"

namespace brixolt::net {

namespace {

// A part's bytes: delimiter, content type, length, empty line, then the frame.
// Nothing follows the frame: the next part's delimiter comes directly after it.
std::string makePart(const std::string& frame) {
    static const std::string head =
        "--brixoltmjpegstreamer\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    const std::string length = std::to_string(frame.size());
    std::string part;
    part.reserve(head.size() + length.size() + 4 + frame.size());
    part += head;
    part += length;
    part += "\r\n\r\n";
    part += frame;
    return part;
}

}  // namespace

Publisher::Publisher() : end_publisher_(true) {
    state_ = NEW;
}

Publisher::~Publisher() {
    stop();
}

void Publisher::start(int workers) {
    std::lock_guard<std::mutex> stop_lock(stop_mtx_);
    state_ = STARTING;
    end_publisher_ = false;
    workers_.reserve(static_cast<std::size_t>(workers > 0 ? workers : 0));
    for (int i = 0; i < workers; ++i) {
        workers_.emplace_back(&Publisher::worker, this);
    }
    state_ = RUNNING;
}

void Publisher::enqueue(const std::string& path, const std::string& frame) {
    if (end_publisher_) {
        return;
    }
    int queued = 0;
    {
        std::shared_lock<std::shared_mutex> topics_lock(topics_mtx_);
        Topic* topic = findTopic(path, false);
        if (topic == nullptr) {
            topics_lock.unlock();
            {
                std::unique_lock<std::shared_mutex> create_lock(topics_mtx_);
                if (end_publisher_) {
                    return;
                }
                findTopic(path, true);
            }
            topics_lock.lock();
            topic = findTopic(path, false);
        }
        // Rechecked under the lock: once stop() has cleared the topics, nothing
        // may be created or queued again.
        if (topic == nullptr || end_publisher_) {
            return;
        }

        topic->setBuffer(frame);
        for (const pollfd& client : topic->getClients()) {
            if (topic->getQueueSize(client.fd) > max_queue_size) {
                continue;
            }
            std::lock_guard<std::mutex> payloads_lock(payloads_mtx_);
            payloads_.emplace(path, client);
            topic->increaseQueue(client.fd);
            ++queued;
        }
    }
    if (queued > 0) {
        wakeWorker();
    }
}

void Publisher::wakeWorker() {
    // Taken after the push so that a worker about to block still sees the job.
    { std::lock_guard<std::mutex> condition_lock(condition_mtx_); }
    // One worker only: each worker that takes a job wakes the next while jobs
    // remain, so a publish to many viewers costs the caller a single wake-up.
    condition_.notify_one();
}

void Publisher::requeue(const Job& job) {
    const int socket = job.second.fd;
    {
        std::shared_lock<std::shared_mutex> topics_lock(topics_mtx_);
        Topic* topic = findTopic(job.first, false);
        if (end_publisher_ || topic == nullptr || !topic->hasClient(socket) ||
            topic->getQueueSize(socket) > 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
            const auto it = deliveries_.find(socket);
            if (it == deliveries_.end()) {
                return;
            }
            it->second.resume_queued = true;
        }
        std::lock_guard<std::mutex> payloads_lock(payloads_mtx_);
        payloads_.push(job);
        topic->increaseQueue(socket);
    }
    wakeWorker();
}

void Publisher::add(const int& socket, const std::string& path) {
    std::unique_lock<std::shared_mutex> topics_lock(topics_mtx_);
    if (end_publisher_) {
        return;
    }
    findTopic(path, true)->addClient(socket);
    {
        std::lock_guard<std::mutex> path_lock(path_by_client_mtx_);
        const auto it = path_by_client_.find(socket);
        if (it != path_by_client_.end() && it->second != path) {
            if (Topic* old_topic = findTopic(it->second, false)) {
                old_topic->removeClient(socket);
            }
        }
        path_by_client_[socket] = path;
    }
    std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
    deliveries_.try_emplace(socket);
}

void Publisher::removeClient(const int& socket) {
    {
        std::shared_lock<std::shared_mutex> topics_lock(topics_mtx_);
        std::lock_guard<std::mutex> path_lock(path_by_client_mtx_);
        const auto it = path_by_client_.find(socket);
        if (it != path_by_client_.end()) {
            if (Topic* topic = findTopic(it->second, false)) {
                topic->removeClient(socket);
            }
            path_by_client_.erase(it);
        }
    }

    // The caller closes the socket or writes a reply to it next, and a closed
    // number may be reused at once: wait for a worker that is writing to it. It
    // takes no further frame, finishes its part while the viewer takes data
    // within 1 ms, and leaves it cut otherwise.
    std::unique_lock<std::mutex> deliveries_lock(deliveries_mtx_);
    const auto it = deliveries_.find(socket);
    if (it == deliveries_.end()) {
        return;
    }
    it->second.cancelled = true;
    delivery_done_.wait(deliveries_lock, [this, socket] {
        const auto found = deliveries_.find(socket);  // stop() may have cleared the map meanwhile
        return found == deliveries_.end() || !found->second.busy;
    });
    const auto done = deliveries_.find(socket);
    if (done == deliveries_.end()) {
        return;
    }
    const bool half_written = !done->second.part.empty();
    deliveries_.erase(done);
    deliveries_lock.unlock();
    if (half_written) {
        shutdownSocket(socket);  // nothing may follow the cut part on this connection
    }
}

std::exception_ptr Publisher::failure() const {
    std::lock_guard<std::mutex> lock(failure_mtx_);
    return failure_;
}

bool Publisher::pathExists(const std::string& path) {
    std::shared_lock<std::shared_mutex> topics_lock(topics_mtx_);
    return topics_.count(path) != 0;
}

void Publisher::stop() {
    std::lock_guard<std::mutex> stop_lock(stop_mtx_);
    state_ = STOPPING;
    end_publisher_ = true;
    { std::lock_guard<std::mutex> condition_lock(condition_mtx_); }
    condition_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();  // each returns after the job in hand
        }
    }
    workers_.clear();
    {
        std::unique_lock<std::shared_mutex> topics_lock(topics_mtx_);
        std::lock_guard<std::mutex> path_lock(path_by_client_mtx_);
        topics_.clear();
        path_by_client_.clear();
    }
    {
        std::lock_guard<std::mutex> payloads_lock(payloads_mtx_);
        payloads_ = {};
    }
    {
        std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
        deliveries_.clear();  // no worker is left, so none is busy
    }
    delivery_done_.notify_all();
    state_ = STOPPED;
}

void Publisher::worker() {
    // A woken worker must not take the CPU from the thread that published:
    // batch threads never preempt on wake-up. Without the policy (refused by
    // the system) the workers still run, only the publish latency has a
    // longer tail.
    const sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);

    for (;;) {
        if (end_publisher_) {
            return;
        }
        Job job;
        {
            std::unique_lock<std::mutex> condition_lock(condition_mtx_);
            condition_.wait(condition_lock, [this] {
                if (end_publisher_) {
                    return true;
                }
                std::lock_guard<std::mutex> payloads_lock(payloads_mtx_);
                return !payloads_.empty();
            });
            if (end_publisher_) {
                return;  // jobs still queued are abandoned
            }
            std::shared_lock<std::shared_mutex> topics_lock(topics_mtx_);
            std::lock_guard<std::mutex> payloads_lock(payloads_mtx_);
            if (payloads_.empty()) {
                continue;
            }
            job = payloads_.front();
            payloads_.pop();
            if (!payloads_.empty()) {
                condition_.notify_one();  // hands the rest of the jobs on
            }
            if (Topic* topic = findTopic(job.first, false)) {
                topic->decreaseQueue(job.second.fd);
            }
        }

        bool resuming = false;
        Delivery* delivery = claim(job.second.fd, resuming);
        if (delivery == nullptr) {
            continue;  // unsubscribed, or handed to the worker that writes to it
        }
        bool unfinished = false;
        do {
            unfinished = deliver(job, *delivery, resuming);
            resuming = false;
        } while (!release(*delivery, unfinished));
        if (unfinished) {
            requeue(job);  // after release, or the next worker could not claim the socket
        }
    }
}

Publisher::Delivery* Publisher::claim(int socket, bool& resuming) {
    std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
    const auto it = deliveries_.find(socket);
    if (it == deliveries_.end() || it->second.cancelled) {
        return nullptr;
    }
    Delivery& delivery = it->second;
    if (delivery.busy) {
        // Dropping the job could lose the newest frame for good: the busy
        // worker may have taken its frame before this one was published.
        delivery.again = true;
        return nullptr;
    }
    delivery.busy = true;
    resuming = delivery.resume_queued;
    delivery.resume_queued = false;
    if (!resuming) {
        delivery.again = false;  // this job sends the latest frame itself
    }
    return &delivery;
}

bool Publisher::release(Delivery& delivery, bool unfinished) {
    {
        std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
        // Checked together with clearing `busy`, so that no job can be handed
        // over after the last look. A half-written part keeps the mark for the
        // job that finishes it.
        if (delivery.again && !unfinished && !delivery.cancelled && !end_publisher_) {
            delivery.again = false;
            return false;
        }
        delivery.busy = false;
    }
    delivery_done_.notify_all();
    return true;
}

std::shared_ptr<const std::string> Publisher::latestFrame(const std::string& path, int socket) {
    std::shared_lock<std::shared_mutex> topics_lock(topics_mtx_);
    Topic* topic = findTopic(path, false);
    // A socket unsubscribed after its job was queued may by now be the number
    // of another connection that is not a viewer of this path.
    if (topic == nullptr || !topic->hasClient(socket)) {
        return nullptr;
    }
    return topic->getFrame();
}

bool Publisher::deliver(const Job& job, Delivery& delivery, bool resuming) {
    const int socket = job.second.fd;
    // Whether this job still has to send the path's latest frame; a job that
    // only finishes a half-written part sends none of its own.
    bool wants_frame = !(resuming && !delivery.part.empty());
    for (;;) {
        if (delivery.part.empty()) {
            // Between parts: the place to end when unsubscribed or stopping.
            if (!wants_frame || delivery.cancelled || end_publisher_) {
                return false;
            }
            wants_frame = false;
            const std::shared_ptr<const std::string> frame = latestFrame(job.first, socket);
            if (frame == nullptr) {
                return false;
            }
            delivery.part = makePart(*frame);
            delivery.written = 0;
        }
        if (end_publisher_) {
            break;
        }

        pollfd entry{socket, POLLWRNORM, 0};
        const int ready = pollSockets(&entry, 1, send_timeout_ms);
        if (ready == -1) {
            throw std::runtime_error("pollSockets() failed\n");
        }
        long sent = -1;  // stays -1 while the socket cannot take data
        if (ready != 0) {
            if (entry.revents == POLLWRNORM) {
                sent = sendViaSocket(socket, delivery.part.data() + delivery.written,
                                     delivery.part.size() - delivery.written, 0);
            }
            if (entry.revents != POLLWRNORM || (sent < 0 && errno != EWOULDBLOCK)) {
                delivery.part.clear();  // the connection has failed; the listener closes it
                return false;
            }
        }
        if (sent < 0) {
            // The socket cannot take data within 1 ms.
            if (delivery.written == 0) {
                delivery.part.clear();  // nothing of it went out: the viewer misses this frame
                return false;
            }
            break;
        }
        delivery.written += static_cast<std::size_t>(sent);
        delivery.last_progress = std::chrono::steady_clock::now();
        if (delivery.written == delivery.part.size()) {
            delivery.part.clear();
        }
    }

    // A part is left half-written.
    if (end_publisher_) {
        return false;
    }
    if (std::chrono::steady_clock::now() - delivery.last_progress > max_stall_time) {
        shutdownSocket(socket);
        delivery.part.clear();
        return false;
    }
    return true;
}

Topic* Publisher::findTopic(const std::string& path, bool create) {
    if (create) {
        return &topics_.try_emplace(path).first->second;
    }
    const auto it = topics_.find(path);
    return it == topics_.end() ? nullptr : &it->second;
}

}  // namespace brixolt::net
