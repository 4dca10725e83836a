#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "streaming/non_copyable.hpp"

namespace brixolt::net {

class Delivery;

// The viewers whose connection could not take data when a worker wrote to
// them, watched together by one thread over one epoll set, so that a viewer
// that takes nothing holds no worker: its cost is a few system calls, not a
// worker's wait. A viewer leaves the room when its connection can take data
// again (or has failed) or when its deadline passes, whichever is first; the
// room then hands it to `on_leave` on the room's thread, holding no lock.
//
// mutex_ comes after every Delivery's mutex in the publisher's lock order
// (enter() and leave() are called holding one); the room's thread takes no
// other lock while it holds mutex_.
class WaitingRoom : public utils::NonCopyable {
public:
    using Clock = std::chrono::steady_clock;
    // The viewer that leaves; `writable` when its connection can take data or
    // has failed, false when its deadline passed.
    using OnLeave = std::function<void(const std::shared_ptr<Delivery>& delivery, bool writable)>;
    // Called once, on the room's thread, when watching fails; the room stops.
    using OnFailure = std::function<void(std::exception_ptr failure)>;

    WaitingRoom(OnLeave on_leave, OnFailure on_failure);
    ~WaitingRoom() override;

    // Starts the room's thread. Throws std::runtime_error when the epoll set
    // or its wake-up descriptor cannot be made (no descriptor left).
    void start();
    // Ends the room's thread and forgets every viewer in it.
    void stop();
    // Watches `socket` for room to write until `deadline`. A socket is in the
    // room at most once; entering again replaces its earlier stay.
    void enter(int socket, std::shared_ptr<Delivery> delivery, Clock::time_point deadline);
    // Forgets `socket`, before its descriptor is closed. A leave that the
    // room's thread took up before this call may still be handed on.
    void leave(int socket);

private:
    struct Guest {
        std::shared_ptr<Delivery> delivery;
        std::uint32_t visit;  // tells this stay from an earlier one of the same socket
    };
    struct Deadline {
        Clock::time_point at;
        int socket;
        std::uint32_t visit;
        bool operator>(const Deadline& other) const { return at > other.at; }
    };

    void run();
    // Watches until stopped; throws when epoll_wait fails.
    void serve();
    // How long the next wait may last, in ms (-1: until woken); needs mutex_.
    int nextTimeout(Clock::time_point now);
    // Moves the guests whose deadline has passed to leaving_; needs mutex_.
    void takeExpired(Clock::time_point now);
    void wake();

    const OnLeave on_leave_;
    const OnFailure on_failure_;

    std::mutex mutex_;
    std::unordered_map<int, Guest> guests_;  // socket -> its stay; guarded by mutex_
    // Earliest first; entries of stays that ended are skipped when they come up.
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines_;
    Clock::time_point wake_at_;  // when the room's thread wakes at the latest; guarded by mutex_
    std::uint32_t visits_ = 0;   // guarded by mutex_

    int epoll_ = -1;  // owned; watched sockets are registered one-shot
    int wake_ = -1;   // owned eventfd, in the epoll set: makes the thread look again
    std::atomic<bool> stopping_{true};
    std::thread thread_;
    // Filled and emptied by the room's thread alone.
    std::vector<std::pair<std::shared_ptr<Delivery>, bool>> leaving_;
};

}  // namespace brixolt::net
