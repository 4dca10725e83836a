#include "streaming/publisher.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <csignal>

#include "streaming/socket.hpp"

namespace brixolt::net {

Publisher::Publisher(WorkerStart worker_start)
    : worker_start_(std::move(worker_start)),
      room_([this](const std::shared_ptr<Delivery>& delivery,
                   bool writable) { leftRoom(delivery, writable); },
            [this](std::exception_ptr failure) { fail(std::move(failure)); }),
      end_publisher_(true) {
    state_ = NEW;
}

Publisher::~Publisher() {
    stop();
}

void Publisher::start(int workers) {
    std::lock_guard<std::mutex> stop_lock(stop_mtx_);
    state_ = STARTING;
    try {
        room_.start();
    } catch (...) {
        state_ = STOPPED;
        throw;
    }
    const int count = std::clamp(workers, 0, max_workers);
    part_files_ = std::make_shared<PartFiles>(max_parts_with_files, std::max(count, 1));
    end_publisher_ = false;
    workers_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        workers_.emplace_back(&Publisher::worker, this, static_cast<std::size_t>(i));
    }
    state_ = RUNNING;
}

void Publisher::enqueue(const std::string& path, const std::string& frame) {
    if (end_publisher_) {
        return;
    }
    enqueue(path, std::string(frame));
}

void Publisher::enqueue(const std::string& path, std::string&& frame) {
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

        topic->setBuffer(std::move(frame));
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

void Publisher::leftRoom(const std::shared_ptr<Delivery>& delivery, bool writable) {
    if (delivery->leaveRoom(writable, Delivery::Clock::now())) {
        resume(delivery->socket());
    }
}

void Publisher::resume(int socket) {
    {
        std::shared_lock<std::shared_mutex> topics_lock(topics_mtx_);
        Topic* topic = nullptr;
        std::string path;
        {
            std::lock_guard<std::mutex> path_lock(path_by_client_mtx_);
            const auto it = path_by_client_.find(socket);
            if (it == path_by_client_.end()) {
                return;
            }
            path = it->second;
            topic = findTopic(path, false);
        }
        if (end_publisher_ || topic == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
            const auto it = deliveries_.find(socket);
            if (it == deliveries_.end()) {
                return;
            }
            it->second->markResumeQueued();
        }
        std::lock_guard<std::mutex> payloads_lock(payloads_mtx_);
        if (topic->getQueueSize(socket) > 0) {
            return;  // the pending job's claim finds the mark
        }
        payloads_.emplace(std::move(path), pollfd{socket, POLLWRNORM, 0});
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
    if (deliveries_.count(socket) == 0) {
        deliveries_.emplace(socket, std::make_shared<Delivery>(socket, room_));
    }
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
    // number may be reused at once: wait for a worker that is writing to it
    // (it takes no further frame and writes no more than the connection takes
    // at once), and take the viewer out of the waiting room.
    std::shared_ptr<Delivery> delivery;
    {
        std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
        const auto it = deliveries_.find(socket);
        if (it == deliveries_.end()) {
            return;
        }
        delivery = std::move(it->second);
        deliveries_.erase(it);
    }
    const bool half_written = delivery->cancel();
    // A viewer closed with stream still unsent (it sent more, or gave way at
    // the cap) may well be one that reads nothing: left to a plain close,
    // that stream would stay in the kernel behind an end of stream the
    // viewer never takes, for as long as its peer lives, and a never-reader
    // that sends a byte after its request would pin it on purpose. The close
    // is a reset, as at a stall cut.
    if (half_written || unsentBytes(socket) > 0) {
        resetOnClose(socket);
    }
    if (half_written) {
        shutdownSocket(socket);  // nothing may follow the cut part on this connection
    }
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
    room_.stop();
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
        deliveries_.clear();  // no worker is left, so none is writing
    }
    state_ = STOPPED;
}

std::exception_ptr Publisher::failure() const {
    std::lock_guard<std::mutex> failure_lock(failure_mtx_);
    return failure_;
}

void Publisher::worker(std::size_t index) {
    // A woken worker must not take the CPU from the thread that published:
    // batch threads never preempt on wake-up. Without the policy (refused by
    // the system) the workers still run, only the publish latency has a
    // longer tail.
    const sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    // sendfile() has no MSG_NOSIGNAL: a write to a viewer that has gone
    // raises SIGPIPE at the writing thread, which must not end the process.
    // Blocked here, the signal stays pending on the worker and the write
    // fails with EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // An exception leaving a thread would end the whole process; the service
    // learns of it through failure() instead.
    try {
        if (worker_start_) {
            worker_start_();
        }
        serve(index);
    } catch (...) {
        fail(std::current_exception());
    }
}

void Publisher::fail(std::exception_ptr failure) {
    {
        std::lock_guard<std::mutex> failure_lock(failure_mtx_);
        if (!failure_) {
            failure_ = std::move(failure);
        }
    }
    state_ = STOPPING;
    end_publisher_ = true;
    { std::lock_guard<std::mutex> condition_lock(condition_mtx_); }
    condition_.notify_all();
}

void Publisher::serve(std::size_t index) {
    Job job;
    while (takeJob(job)) {
        deliver(job, index);
    }
}

bool Publisher::takeJob(Job& job) {
    std::unique_lock<std::mutex> condition_lock(condition_mtx_);
    for (;;) {
        condition_.wait(condition_lock, [this] {
            if (end_publisher_) {
                return true;
            }
            std::lock_guard<std::mutex> payloads_lock(payloads_mtx_);
            return !payloads_.empty();
        });
        if (end_publisher_) {
            return false;  // jobs still queued are abandoned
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
        return true;
    }
}

void Publisher::deliver(const Job& job, std::size_t worker) {
    const int socket = job.second.fd;
    std::shared_ptr<Delivery> delivery;
    {
        std::lock_guard<std::mutex> deliveries_lock(deliveries_mtx_);
        const auto it = deliveries_.find(socket);
        if (it == deliveries_.end()) {
            return;  // unsubscribed
        }
        delivery = it->second;
    }
    const Delivery::Claim claim = delivery->claim(Delivery::Clock::now());
    if (claim == Delivery::Claim::cancelled || claim == Delivery::Claim::handed_over) {
        return;
    }
    const Delivery::LatestPart latest = [this, &job, socket] { return latestPart(job.first, socket); };
    bool resuming = claim == Delivery::Claim::resuming;
    try {
        std::optional<Delivery::Clock::time_point> wait;
        do {
            wait = delivery->send(latest, resuming, end_publisher_, worker);
            resuming = false;
        } while (!delivery->release(wait, end_publisher_));
    } catch (...) {
        delivery->abandon();  // removeClient() may be waiting for this worker
        throw;
    }
}

std::shared_ptr<const StreamPart> Publisher::latestPart(const std::string& path, int socket) {
    std::shared_lock<std::shared_mutex> topics_lock(topics_mtx_);
    Topic* topic = findTopic(path, false);
    // A socket unsubscribed after its job was queued may by now be the number
    // of another connection that is not a viewer of this path.
    if (topic == nullptr || !topic->hasClient(socket)) {
        return nullptr;
    }
    return topic->getPart();
}

Topic* Publisher::findTopic(const std::string& path, bool create) {
    if (create) {
        return &topics_.try_emplace(path, part_files_).first->second;
    }
    const auto it = topics_.find(path);
    return it == topics_.end() ? nullptr : &it->second;
}

}  // namespace brixolt::net
