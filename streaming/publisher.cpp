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

    // The caller closes the socket next and its number may be reused at once:
    // wait for a worker that is writing to it (at most a 1 ms poll and a send).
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
    deliveries_.erase(socket);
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
            continue;  // unsubscribed, or another worker writes to it and sends the latest frame
        }
        const bool unfinished = deliver(job, *delivery, resuming);
        release(*delivery);
        if (unfinished) {
            requeue(job);  // after release, or the next worker could not claim the socket
        }
    }
}

Publisher::Delivery* Publisher::claim(int socket, bool& resuming) {
    std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
    const auto it = deliveries_.find(socket);
    if (it == deliveries_.end() || it->second.busy || it->second.cancelled) {
        return nullptr;
    }
    it->second.busy = true;
    resuming = it->second.resume_queued;
    it->second.resume_queued = false;
    return &it->second;
}

void Publisher::release(Delivery& delivery) {
    {
        std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
        delivery.busy = false;
    }
    delivery_done_.notify_all();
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
    // Whether this job has taken the path's latest frame, or must not take it
    // because it only finishes a half-written part.
    bool took_frame = resuming && !delivery.part.empty();
    for (;;) {
        if (delivery.part.empty()) {
            if (took_frame) {
                return false;
            }
            const std::shared_ptr<const std::string> frame = latestFrame(job.first, socket);
            if (frame == nullptr) {
                return false;
            }
            took_frame = true;
            delivery.part = makePart(*frame);
            delivery.written = 0;
        }
        if (delivery.cancelled || end_publisher_) {
            break;
        }

        pollfd entry{socket, POLLWRNORM, 0};
        const int ready = pollSockets(&entry, 1, send_timeout_ms);
        if (ready == -1) {
            throw std::runtime_error("pollSockets() failed\n");
        }
        if (ready == 0 || entry.revents != POLLWRNORM) {
            break;  // cannot take data now, or has failed: the listener will close it
        }
        const long sent = sendViaSocket(socket, delivery.part.data() + delivery.written,
                                        delivery.part.size() - delivery.written, 0);
        if (sent < 0) {
            if (errno == EWOULDBLOCK) {
                break;
            }
            delivery.part.clear();  // the connection has failed; the listener closes it
            return false;
        }
        if (delivery.written == 0) {
            delivery.started = std::chrono::steady_clock::now();
        }
        delivery.written += static_cast<std::size_t>(sent);
        if (delivery.written == delivery.part.size()) {
            delivery.part.clear();
        }
    }

    if (delivery.written == 0) {
        delivery.part.clear();  // nothing of it went out: the viewer misses this frame
        return false;
    }
    if (std::chrono::steady_clock::now() - delivery.started > max_part_time) {
        shutdownSocket(socket);
        delivery.part.clear();
        return false;
    }
    return !delivery.cancelled && !end_publisher_;
}

Topic* Publisher::findTopic(const std::string& path, bool create) {
    if (create) {
        return &topics_.try_emplace(path).first->second;
    }
    const auto it = topics_.find(path);
    return it == topics_.end() ? nullptr : &it->second;
}

}  // namespace brixolt::net
