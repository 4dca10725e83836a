#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstddef>
#include <exception>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "streaming/non_copyable.hpp"
#include "streaming/runnable.hpp"
#include "streaming/topic.hpp"

namespace brixolt::net {

// Delivers published frames to the stream viewers. Publishing stores the frame
// as the path's latest frame and queues one small send job per viewer that has
// at most 5 jobs pending; a pool of workers takes the jobs and sends each
// viewer the latest frame at that moment as the next part of a
// "multipart/x-mixed-replace" stream. A viewer that cannot take data within
// 1 ms loses frames and never holds up the publisher or the other viewers.
//
// Lock order, never taken in reverse:
//   stop_mtx_ > condition_mtx_ > topics_mtx_ > path_by_client_mtx_
//     > payloads_mtx_ > Topic::clients_mtx_ > Topic::queue_size_mtx_.
// Topic::buffer_mtx_, Topic::spare_buffers_mtx_ and deliveries_mtx_ are
// innermost. No lock is held while a socket is polled, written or shut down.
class Publisher : public utils::NonCopyable, public utils::Runnable {
public:
    // Most pending jobs a viewer can still get another job with: a viewer
    // reaches at most 6.
    static constexpr int max_queue_size = 5;
    // How long a worker waits for a viewer's connection to take data.
    static constexpr long send_timeout_ms = 1;
    // A viewer that takes no byte of a half-written part for this long gets its
    // connection shut down: the rest of such a part can neither be dropped nor
    // followed by another part. A viewer that keeps taking bytes, however
    // slowly, is never cut off; it only misses frames.
    static constexpr std::chrono::milliseconds max_stall_time{1000};

    Publisher();
    ~Publisher() override;

    // Starts `workers` worker threads.
    void start(int workers);
    // Stores the frame as the path's latest frame and queues its sends. Never
    // waits on the network; does nothing while the publisher is not running.
    void enqueue(const std::string& path, const std::string& frame);
    // Subscribes the socket to the path (moving it from any other path). The
    // socket must already carry the stream's response header.
    void add(const int& socket, const std::string& path);
    // Unsubscribes the socket. When this returns no worker writes to the socket
    // any more, so its descriptor may be closed and reused, or a reply written
    // to it: a part in progress is finished first when the viewer takes it,
    // else the connection is shut down (a reply must not land inside a part).
    void removeClient(const int& socket);
    bool pathExists(const std::string& path);
    // Ends and joins the workers and drops topics, subscriptions and jobs. Safe
    // to call from two threads at once and more than once.
    void stop();
    // The exception that ended a worker (which then stops the publisher), or
    // null while healthy.
    std::exception_ptr failure() const;

private:
    using Job = std::pair<std::string, pollfd>;  // path, viewer's poll entry

    // The write state of one subscribed socket.
    struct Delivery {
        bool busy = false;  // a worker is writing to the socket; set under deliveries_mtx_
        // Unsubscribed: the busy worker takes no further frame for the socket.
        std::atomic<bool> cancelled{false};
        std::string part;   // a part written only in part so far, else empty
        std::size_t written = 0;  // bytes of `part` already sent
        std::chrono::steady_clock::time_point last_progress;  // when the socket last took bytes of `part`
        // A job was queued again only to finish `part`; the job that finishes it
        // sends no further frame. Guarded by deliveries_mtx_.
        bool resume_queued = false;
        // Jobs found the socket busy and were handed to the busy worker, which
        // sends the latest frame once more after its part, so that the newest
        // frame always reaches the viewer. Guarded by deliveries_mtx_.
        bool again = false;
    };

    void worker();
    // Marks the socket's delivery busy for this worker; null when the socket is
    // no longer subscribed, or when another worker is writing to it (the job is
    // then handed to that worker). `resuming` tells whether the job only
    // finishes a half-written part.
    Delivery* claim(int socket, bool& resuming);
    // Ends this worker's hold on the socket and returns true; returns false and
    // keeps the hold when jobs were handed over meanwhile and `unfinished` is
    // false: the worker then sends the latest frame once more.
    bool release(Delivery& delivery, bool unfinished);
    // The latest frame of `path` when `socket` is still subscribed to it, else null.
    std::shared_ptr<const std::string> latestFrame(const std::string& path, int socket);
    // Sends the job's socket the rest of its half-written part, if any, and then
    // the latest frame of the path, waiting at most 1 ms each time for the
    // socket to take data; with `resuming`, only the rest of the half-written
    // part. True when a part is left half-written.
    bool deliver(const Job& job, Delivery& delivery, bool resuming);
    // Queues the job again for a viewer left with a half-written part and no
    // job pending, so that the part is finished without waiting for the next
    // publish.
    void requeue(const Job& job);
    void wakeWorker();
    // The topic of `path`, created when `create` is set; null when there is
    // none. Needs topics_mtx_ held (exclusively when creating).
    Topic* findTopic(const std::string& path, bool create);

    std::condition_variable condition_;  // wakes the workers
    std::vector<std::thread> workers_;
    std::queue<Job> payloads_;  // guarded by payloads_mtx_
    std::unordered_map<int, std::string> path_by_client_;  // guarded by path_by_client_mtx_
    // Guarded by topics_mtx_: shared to use a topic, exclusive to create or
    // clear. Topics are never removed one by one, so a topic found under the
    // lock stays alive while the lock is held.
    std::unordered_map<std::string, Topic> topics_;
    std::mutex condition_mtx_;
    std::mutex path_by_client_mtx_;
    std::mutex payloads_mtx_;
    std::atomic<bool> end_publisher_;

    std::shared_mutex topics_mtx_;
    std::mutex stop_mtx_;  // excludes two stop() calls from each other
    // Subscribed socket -> its write state; an entry is erased only when no
    // worker is busy with it.
    std::unordered_map<int, Delivery> deliveries_;
    std::mutex deliveries_mtx_;
    std::condition_variable delivery_done_;  // signalled when a worker is no longer busy

    std::exception_ptr failure_;  // guarded by failure_mtx_
    mutable std::mutex failure_mtx_;
};

}  // namespace brixolt::net
