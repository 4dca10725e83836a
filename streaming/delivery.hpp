#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brixolt::net {

// The stream's multipart boundary: the response header announces it and every
// part starts with "--" and it.
inline constexpr char stream_boundary[] = "brixoltmjpegstreamer";

// One published frame as it goes on the wire: the part's head (delimiter,
// content type, length line, empty line) and the JPEG bytes. Built once per
// publish and shared, never changed, by every viewer it is sent to. Nothing
// follows the JPEG bytes: the next part's delimiter comes right after them.
struct StreamPart {
    explicit StreamPart(std::string frame);

    std::size_t size() const { return head.size() + jpeg.size(); }

    std::string head;
    std::string jpeg;
};

// One viewer's connection as the publisher's workers write to it: the part on
// its way and how much of it went out, and which worker is writing. At most
// one worker writes at a time; parts never interleave on the wire, and a part
// that went out only in part is never followed by another one.
//
// mutex_ guards the claim fields; it is innermost in the publisher's lock
// order (publisher.hpp) and never held while the socket is polled or written.
// The write fields belong to the worker that holds the claim, and pass from
// one holder to the next through mutex_.
class Delivery {
public:
    // How long a worker waits for the connection to take data.
    static constexpr std::chrono::milliseconds send_timeout{1};
    // A viewer that has taken no byte for this long gets its connection shut
    // down, whether or not a part is half written: its buffers stay full and
    // it would hold a descriptor for good. A viewer that keeps taking bytes,
    // however slowly, is never cut; it only misses frames.
    static constexpr std::chrono::milliseconds max_stall_time{1000};

    enum class Claim {
        granted,      // the job sends the latest frame
        resuming,     // the job only finishes a half-written part
        handed_over,  // another worker is writing; it sends the latest frame once more
        cancelled,    // the viewer is unsubscribed
    };

    // The latest frame of the viewer's path, or null when it is no longer a
    // viewer of it.
    using LatestPart = std::function<std::shared_ptr<const StreamPart>()>;

    explicit Delivery(int socket);
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    Claim claim();
    // Writes the rest of a half-written part, if any, then (unless only
    // resuming) the latest frame, waiting at most send_timeout each time for
    // the connection to take data. True when a part is left half-written.
    // Throws std::runtime_error when the wait itself fails. Needs the claim.
    bool send(const LatestPart& latest, bool resuming, const std::atomic<bool>& stopping);
    // Gives the claim back and returns true; returns false, keeping it, when
    // jobs were handed over meanwhile and nothing is left half-written: the
    // worker then sends the latest frame once more.
    bool release(bool unfinished, bool stopping);
    // Gives the claim back after send() threw.
    void abandon();
    // Marks that a job was queued again only to finish the half-written part.
    void markResumeQueued();
    // Ends the viewer's delivery: waits until no worker writes to it and tells
    // whether a part was left half-written.
    bool cancel();

private:
    // Whether the viewer has taken no byte for max_stall_time; called when the
    // connection cannot take data.
    bool stalled(std::chrono::steady_clock::time_point now);
    // One write of what is left of part_; the bytes taken, or -1 with errno.
    long writeRest();

    const int socket_;

    std::mutex mutex_;
    std::condition_variable released_;
    bool busy_ = false;  // a worker holds the claim
    // Jobs found the connection busy: the newest frame may have been published
    // after the busy worker took its own, so it sends the latest once more.
    bool again_ = false;
    bool resume_queued_ = false;
    // Set under mutex_; read without it by the writing worker between parts.
    std::atomic<bool> cancelled_{false};

    // Write fields, owned by the claim's holder.
    std::shared_ptr<const StreamPart> part_;  // half-written part, else null
    std::size_t written_ = 0;                 // bytes of part_ already sent
    std::chrono::steady_clock::time_point last_progress_;  // when the viewer last took bytes
    std::uint64_t acked_ = 0;  // bytes the viewer's side had acknowledged at last look
};

}  // namespace brixolt::net
