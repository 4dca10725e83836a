/*
 * Keeps viewers whose sockets cannot take data until the socket turns writable or a deadline
 * passes, all on one thread. enter() records the guest, queues its deadline and arms its socket in
 * the epoll set; serve() sleeps until an event or the earliest deadline, collects those leaving
 * under mutex_ and reports them through on_leave_ after releasing it. Each stay has a visit
 * number, by which events and deadlines left over from an ended stay are recognised and skipped.
 * An eventfd cuts the sleep short for an earlier deadline or for stop().
 */
#include "streaming/waiting_room.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include "streaming/socket.hpp"

namespace brixolt::net {

namespace {

// The epoll data of the wake-up descriptor; a socket's is its visit and number.
constexpr std::uint64_t wake_marker = ~std::uint64_t{0};
// Limits one batch, not the number of guests: sockets beyond it stay ready for the next
// epoll_wait().
constexpr int events_per_wait = 64;

// Visit 3 of socket 7 gives 0x0000000300000007. The cast to 32 bits keeps a negative number from
// spreading its sign into the visit half.
std::uint64_t stayKey(int socket, std::uint32_t visit) {
    return (std::uint64_t{visit} << 32) | static_cast<std::uint32_t>(socket);
}

}  // namespace

WaitingRoom::WaitingRoom(OnLeave on_leave, OnFailure on_failure)
    : on_leave_(std::move(on_leave)), on_failure_(std::move(on_failure)) {}

WaitingRoom::~WaitingRoom() {
    stop();
}

void WaitingRoom::start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ == -1) {
        throw std::runtime_error("epoll_create1() failed" + errorText(errno));
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.u64 = wake_marker;
    if (wake_ == -1 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_event) == -1) {
        // Built before stop(), which resets wake_ to -1 and whose close() calls may change errno.
        const std::string message = (wake_ == -1 ? "eventfd() failed" : "epoll_ctl() failed") + errorText(errno);
        stop();
        throw std::runtime_error(message);
    }
    // With no deadline set, the first enter() counts as earlier and wakes the thread.
    wake_at_ = Clock::time_point::max();
    stopping_ = false;
    thread_ = std::thread(&WaitingRoom::run, this);
}

void WaitingRoom::stop() {
    // Set before wake(), so the thread sees it once its wait ends. on_leave_ and on_failure_ must
    // not call stop(), because they run on the thread that is joined here.
    stopping_ = true;
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    // Locked only after the join, since the thread needs mutex_ to finish its round. Guests still
    // here are dropped without a call to on_leave_.
    std::lock_guard<std::mutex> lock(mutex_);
    guests_.clear();
    deadlines_ = {};
    for (int* fd : {&wake_, &epoll_}) {
        if (*fd != -1) {
            close(*fd);
            *fd = -1;
        }
    }
}

void WaitingRoom::enter(int socket, std::shared_ptr<Delivery> delivery, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    // stop() sets the flag before it closes the descriptors under this lock, so passing this check
    // means they are still open.
    if (stopping_) {
        return;
    }
    const std::uint32_t visit = ++visits_;
    // Replaces an earlier stay of the same socket; its old deadline remains queued but no longer
    // matches the visit.
    guests_[socket] = Guest{std::move(delivery), visit};
    deadlines_.push(Deadline{deadline, socket, visit});
    // One-shot: the socket reports once, then stays in the set unarmed until
    // it enters again. When the room fails to register it (no memory), its
    // deadline still ends the stay.
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.u64 = stayKey(socket, visit);
    // A socket that left as writable is still in the set, so it is re-armed first and added only
    // when the set does not know it.
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &event) == -1 && errno == ENOENT) {
        epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event);
    }
    // If the thread sleeps until 50 ms, a deadline at 20 ms wakes it, and one at 30 ms after that
    // does not.
    if (deadline < wake_at_) {
        wake_at_ = deadline;
        wake();
    }
}

void WaitingRoom::leave(int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A guest already moved to leaving_ is not found here, and on_leave_ still runs for it after
    // this returns.
    if (guests_.erase(socket) != 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
    }
}

void WaitingRoom::run() {
    // An exception leaving a thread's function would end the process. This also catches what
    // on_leave_ throws.
    try {
        serve();
    } catch (...) {
        on_failure_(std::current_exception());
    }
}

void WaitingRoom::serve() {
    epoll_event events[events_per_wait];
    while (!stopping_) {
        int timeout = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An enter() between this unlock and epoll_wait() leaves the eventfd readable, so the
            // wait returns at once and no wake-up is lost.
            timeout = nextTimeout(Clock::now());
        }
        const int count = epoll_wait(epoll_, events, events_per_wait, timeout);
        if (count == -1) {
            if (errno == EINTR) {
                continue;  // a signal; the deadlines are looked at again
            }
            throw std::runtime_error("epoll_wait() failed" + errorText(errno));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int i = 0; i < count; ++i) {
                const std::uint64_t key = events[i].data.u64;
                if (key == wake_marker) {
                    std::uint64_t wakes = 0;
                    // Resets the eventfd's counter; otherwise it would stay readable and each
                    // later wait would return immediately.
                    retryInterrupted([&] { return read(wake_, &wakes, sizeof(wakes)); });
                    continue;
                }
                const auto it = guests_.find(static_cast<int>(key & 0xffffffffu));
                // epoll_wait() ran without the lock, so the guest may have left or entered again
                // since the event was reported.
                if (it != guests_.end() && stayKey(it->first, it->second.visit) == key) {
                    // The event's flags are not examined: a hang-up or error, which epoll reports
                    // unasked, also leaves as writable.
                    leaving_.emplace_back(std::move(it->second.delivery), true);
                    guests_.erase(it);
                }
            }
            // Runs after the events, so a guest that is both ready and expired in one round leaves
            // as writable.
            takeExpired(Clock::now());
        }
        // Called without mutex_, so the callback can use enter() or leave(), which lock it.
        for (const auto& [delivery, writable] : leaving_) {
            on_leave_(delivery, writable);
        }
        leaving_.clear();
    }
}

// Needs mutex_ held. Discards ended stays only from the top of the queue; those further down wait
// until they get there.
int WaitingRoom::nextTimeout(Clock::time_point now) {
    while (!deadlines_.empty()) {
        const Deadline& next = deadlines_.top();
        const auto it = guests_.find(next.socket);
        if (it != guests_.end() && it->second.visit == next.visit) {
            break;
        }
        deadlines_.pop();  // a stay that has ended
    }
    if (deadlines_.empty()) {
        wake_at_ = Clock::time_point::max();
        // -1 makes epoll_wait() wait without a time limit.
        return -1;
    }
    wake_at_ = deadlines_.top().at;
    if (wake_at_ <= now) {
        return 0;
    }
    // Rounded up: a wait never ends before the deadline it is for.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at_ - now).count();
    // With 0.3 ms left the result is 1; rounding down to 0 would keep the thread spinning until
    // the deadline. A wait capped at INT_MAX is simply followed by another.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void WaitingRoom::takeExpired(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.top().at <= now) {
        // Copied, because pop() destroys the top element.
        const Deadline expired = deadlines_.top();
        deadlines_.pop();
        const auto it = guests_.find(expired.socket);
        if (it == guests_.end() || it->second.visit != expired.visit) {
            continue;
        }
        // Out of the set, so that the stay that ended reports nothing later.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, expired.socket, nullptr);
        leaving_.emplace_back(std::move(it->second.delivery), false);
        guests_.erase(it);
    }
}

void WaitingRoom::wake() {
    const std::uint64_t one = 1;
    // Adds 1 to the counter, so several wake-ups before the thread reads it merge into one.
    retryInterrupted([&] { return write(wake_, &one, sizeof(one)); });
}

}  // namespace brixolt::net
