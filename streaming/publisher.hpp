#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstddef>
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
// Topic::buffer_mtx_ and deliveries_mtx_ are innermost. No lock is held while
// a socket is polled or written.
class Publisher : public utils::NonCopyable, public utils::Runnable {
public:
    // Most pending jobs a viewer can still get another job with: a viewer
    // reaches at most 6.
    static constexpr int max_queue_size = 5;
    // How long a worker waits for a viewer's connection to take data.
    static constexpr long send_timeout_ms = 1;
    // A part that a viewer has not taken whole within this time after its first
    // byte was written gets the viewer's connection shut down: the rest of a
    // half-written part can neither be dropped nor followed by another part.
    static constexpr std::chrono::milliseconds max_part_time{1000};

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
    // any more, so its descriptor may be closed and reused.
    void removeClient(const int& socket);
    bool pathExists(const std::string& path);
    // Ends and joins the workers and drops topics, subscriptions and jobs. Safe
    // to call from two threads at once and more than once.
    void stop();

private:
    using Job = std::pair<std::string, pollfd>;  // path, viewer's poll entry

    // The write state of one subscribed socket.
    struct Delivery {
        bool busy = false;  // a worker is writing to the socket; set under deliveries_mtx_
        std::atomic<bool> cancelled{false};  // unsubscribed: the busy worker ends its job
        std::string part;   // a part written only in part so far, else empty
        std::size_t written = 0;  // bytes of `part` already sent
        std::chrono::steady_clock::time_point started;  // when `part`'s first byte was sent
        // A job was queued again only to finish `part`; the job that finishes it
        // sends no further frame. Guarded by deliveries_mtx_.
        bool resume_queued = false;
    };

    void worker();
    // Marks the socket's delivery busy for this worker; null when the socket is
    // no longer subscribed or another worker is writing to it. `resuming` tells
    // whether the job only finishes a half-written part.
    Delivery* claim(int socket, bool& resuming);
    void release(Delivery& delivery);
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
};

}  // namespace brixolt::net
