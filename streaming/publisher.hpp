#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "streaming/delivery.hpp"
#include "streaming/non_copyable.hpp"
#include "streaming/runnable.hpp"
#include "streaming/topic.hpp"
#include "streaming/waiting_room.hpp"

namespace brixolt::net {

// Delivers published frames to the stream viewers. Publishing stores the frame
// as the path's latest frame and queues one small send job per viewer that has
// at most 5 jobs pending; a pool of workers takes the jobs and sends each
// viewer the latest frame at that moment as the next part of a
// "multipart/x-mixed-replace" stream (one viewer's write: delivery.hpp). A
// worker writes without waiting; a viewer whose connection cannot take data
// waits in the waiting room (waiting_room.hpp), one thread watching all such
// viewers, and loses the frames of which nothing went out within 1 ms. It
// never holds up the publisher, a worker or the other viewers.
//
// Lock order, never taken in reverse:
//   stop_mtx_ > condition_mtx_ > topics_mtx_ > path_by_client_mtx_
//     > deliveries_mtx_ > payloads_mtx_ > Topic::clients_mtx_ > Topic::queue_size_mtx_;
//   deliveries_mtx_ > Delivery::mutex_ > WaitingRoom::mutex_: resume()
//   marks the viewer holding topics_mtx_ (shared) and deliveries_mtx_; every
//   other call into a Delivery holds none of the publisher's locks.
// Topic::buffer_mtx_ and failure_mtx_ are innermost.
// No lock is held while a socket is written or shut down; the waiting room
// registers sockets in its epoll set under its own.
class Publisher : public utils::NonCopyable, public utils::Runnable {
public:
    // Most pending jobs a viewer can still get another job with: a viewer
    // reaches at most 6 (a job that carries on after a wait is queued only
    // when none is pending).
    static constexpr int max_queue_size = 5;
    // Most workers started, whatever start() is asked for. A worker never
    // waits on a viewer, so workers only add sending power, and each further
    // one adds wake-ups, contention and a file per part: one worker falls
    // behind a thousand reading viewers at 30 fps on a busy machine, two keep
    // up. streaming_fanout_bench --workers N measures a count up to this cap.
    static constexpr int max_workers = 2;
    // Most parts with memory files at once (delivery.hpp), a file per
    // worker each: the latest and those still on their way to viewers a
    // frame or two behind. A part beyond them, held up by slow viewers, is
    // written from memory.
    static constexpr int max_parts_with_files = 8;

    // Runs on each worker before it takes a job, `worker_start` (a test's)
    // when given: an exception from it fails the worker.
    using WorkerStart = std::function<void()>;

    explicit Publisher(WorkerStart worker_start = {});
    ~Publisher() override;

    // Starts `workers` worker threads, at most max_workers.
    void start(int workers);
    // Stores the frame as the path's latest frame and queues its sends. Never
    // waits on the network; does nothing while the publisher is not running.
    void enqueue(const std::string& path, const std::string& frame);
    // The same, taking over the frame's bytes without copying them.
    void enqueue(const std::string& path, std::string&& frame);
    // Subscribes the socket to the path (moving it from any other path). The
    // socket must already carry the stream's response header.
    void add(const int& socket, const std::string& path);
    // Unsubscribes the socket. When this returns no worker writes to the socket
    // any more, so its descriptor may be closed and reused, or a reply written
    // to it: a part in progress is finished first when the viewer takes it,
    // else the connection is shut down (a reply must not land inside a part).
    // A connection that still has stream unsent is reset when it is closed.
    void removeClient(const int& socket);
    bool pathExists(const std::string& path);
    // Ends and joins the workers and drops topics, subscriptions and jobs. Safe
    // to call from two threads at once and more than once.
    void stop();
    // What ended a worker, or null while none failed. A failing worker stops
    // the publisher (isRunning() turns false); stop() still joins the rest.
    std::exception_ptr failure() const;

private:
    using Job = std::pair<std::string, pollfd>;  // path, viewer's poll entry

    // Worker number `index` (from 0), which sends from the parts' files for
    // that number.
    void worker(std::size_t index);
    // The worker's loop; returns when the publisher stops, throws when a wait
    // on a viewer fails.
    void serve(std::size_t index);
    // Takes the next job, or returns false when the publisher stops.
    bool takeJob(Job& job);
    // Sends one job's frame through the viewer's delivery.
    void deliver(const Job& job, std::size_t worker);
    // Keeps the first failure and stops taking jobs.
    void fail(std::exception_ptr failure);
    // The latest frame of `path` when `socket` is still subscribed to it, else null.
    std::shared_ptr<const StreamPart> latestPart(const std::string& path, int socket);
    // The waiting room's hand-back of a viewer (on the room's thread).
    void leftRoom(const std::shared_ptr<Delivery>& delivery, bool writable);
    // Has a job carry on with the viewer after its wait: the next one
    // pending for it, or one queued now when none is.
    void resume(int socket);
    void wakeWorker();
    // The topic of `path`, created when `create` is set; null when there is
    // none. Needs topics_mtx_ held (exclusively when creating).
    Topic* findTopic(const std::string& path, bool create);

    std::mutex stop_mtx_;  // excludes two stop() calls from each other

    std::condition_variable condition_;  // wakes the workers
    std::mutex condition_mtx_;           // the workers wait with it
    std::vector<std::thread> workers_;   // started and joined under stop_mtx_
    const WorkerStart worker_start_;

    // Shared to use a topic, exclusive to create or clear. Topics are never
    // removed one by one, so a topic found under the lock stays alive while
    // the lock is held.
    std::shared_mutex topics_mtx_;
    std::unordered_map<std::string, Topic> topics_;
    // Set by start(), before any topic is made.
    std::shared_ptr<PartFiles> part_files_;

    std::mutex path_by_client_mtx_;
    std::unordered_map<int, std::string> path_by_client_;

    // Subscribed socket -> its delivery. Held by shared pointer so that a
    // worker writing to a viewer keeps its record while removeClient() erases
    // it and waits for the worker.
    std::mutex deliveries_mtx_;
    std::unordered_map<int, std::shared_ptr<Delivery>> deliveries_;

    std::mutex payloads_mtx_;
    std::queue<Job> payloads_;

    mutable std::mutex failure_mtx_;
    std::exception_ptr failure_;

    // Viewers whose connection could not take data; started and stopped with
    // the workers.
    WaitingRoom room_;

    std::atomic<bool> end_publisher_;
};

}  // namespace brixolt::net
