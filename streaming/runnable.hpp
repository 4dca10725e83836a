#pragma once

#include <atomic>

namespace brixolt::utils {

// The lifecycle state word shared by the listener and the publisher. The
// derived class writes `state_` directly; other threads read it through
// isRunning(), so it is atomic.
class Runnable {
public:
    enum : int {
        NEW = 1,       // constructed
        STARTING = 2,  // start has begun
        RUNNING = 3,   // serving
        STOPPING = 4,  // stop has begun
        STOPPED = 5,   // stop is done
    };

    Runnable() : state_(NEW) {}

    bool isRunning() const { return state_ == RUNNING; }
    // Stop is done: ended by a request, a failure or stop().
    bool hasStopped() const { return state_ == STOPPED; }

protected:
    std::atomic<int> state_;
};

}  // namespace brixolt::utils
