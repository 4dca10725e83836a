#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brixolt::net {

// The stream's multipart boundary: the response header announces it and every
// part starts with "--" and it.
inline constexpr char stream_boundary[] = "brixoltmjpegstreamer";

// The memory files of a publisher's parts (StreamPart): how many parts may
// hold files at once, so that parts that viewers are slow to take cannot use
// up the descriptors the server keeps for connections, and how many copies
// of its bytes each such part holds, one per writing thread. Shared by the
// parts, which give their files back when they are freed.
class PartFiles {
public:
    PartFiles(int parts, int copies) : left_(parts), copies_(copies) {}
    PartFiles(const PartFiles&) = delete;
    PartFiles& operator=(const PartFiles&) = delete;

    int copies() const { return copies_; }
    // True when a part may open its files; they are to be given back.
    bool take();
    void giveBack() { left_.fetch_add(1); }

private:
    std::atomic<int> left_;
    const int copies_;
};

// One published frame as it goes on the wire: the part's head (delimiter,
// content type, length line, empty line) and the JPEG bytes. Built once per
// publish and shared, never changed, by every viewer it is sent to. Nothing
// follows the JPEG bytes: the next part's delimiter comes right after them.
//
// With `files`, the part's bytes also go into memory files, written once per
// publish, which every viewer's write sends with sendfile(): the kernel hands
// the files' pages to each connection instead of copying the bytes for each
// viewer. Threads that send the same pages at once contend for them (each
// page is locked as it is looked up), so each writing thread has a copy of
// its own. A file is never written again, so pages still on their way to a
// viewer stay as they were after the part is freed. Without files (none
// lent, or none could be made) the part is written from memory.
class StreamPart {
public:
    explicit StreamPart(std::string frame, std::shared_ptr<PartFiles> files = nullptr);
    ~StreamPart();
    StreamPart(const StreamPart&) = delete;
    StreamPart& operator=(const StreamPart&) = delete;

    std::size_t size() const { return head.size() + jpeg.size(); }
    // The memory file holding head and JPEG bytes from offset 0 for the
    // writing thread `writer` (any number), or -1 when the part has none.
    int file(std::size_t writer) const { return files_open_.empty() ? -1 : files_open_[writer % files_open_.size()]; }

    const std::string head;
    const std::string jpeg;

private:
    // One file per copy, or none.
    bool openFiles(int copies);
    void closeFiles();

    std::shared_ptr<PartFiles> files_;  // null unless files_open_ is filled
    std::vector<int> files_open_;
};

class WaitingRoom;

// One viewer's connection as the publisher's workers write to it: the part on
// its way and how much of it went out, and who holds the connection. At most
// one worker writes at a time; parts never interleave on the wire, and a part
// that went out only in part is never followed by another one.
//
// A worker writes without waiting. When the connection takes nothing (or not
// the whole part), the viewer goes to the waiting room, which hands it back
// to a worker once the connection can take data again, or at its deadline:
// 1 ms after the last job that found it so for a frame of which nothing went
// out (the viewer then misses the frame), and the stall bound for a part
// written in part.
//
// mutex_ guards the claim fields; in the publisher's lock order
// (publisher.hpp) it comes before the waiting room's mutex and after every
// other lock, and is never held while the socket is written. The write fields
// belong to the worker that holds the claim, and to no one while the viewer
// waits; they pass from one holder to the next through mutex_.
class Delivery : public std::enable_shared_from_this<Delivery> {
public:
    using Clock = std::chrono::steady_clock;

    // How long a job waits for the connection to take data before its frame
    // is dropped.
    static constexpr std::chrono::milliseconds send_timeout{1};
    // A viewer that has taken no byte for this long gets its connection cut,
    // whether or not a part is half written: its buffers stay full and it
    // would hold a descriptor for good. The cut is abortive: the connection
    // is reset when the listener closes it, so the stream queued for the
    // viewer is freed at once instead of staying in the kernel for as long
    // as the peer keeps its connection open.
    //
    // What a viewer takes is seen only as the bytes its side acknowledges,
    // and a reader's side announces the room it frees only in steps of about
    // one segment (64 KB on loopback): a segment of more than
    // stall_step_bytes lengthens the bound in proportion, so that a viewer
    // that keeps taking stall_step_bytes per max_stall_time, however it
    // spreads its reads, is never cut; it only misses frames.
    static constexpr std::chrono::milliseconds max_stall_time{1000};
    static constexpr int stall_step_bytes = 16 * 1024;
    // Bytes a viewer's connection may queue that the kernel has not sent yet
    // (TCP_NOTSENT_LOWAT). Bytes in flight are not counted, so a viewer on a
    // long or fast link still gets every frame; a viewer that reads nothing
    // ties up at most this and a little more (one segment batch, its receive
    // window) of kernel memory instead of an autotuned send buffer of up to
    // 4 MB. A part of up to about this size goes out in one write.
    static constexpr int max_unsent_bytes = 256 * 1024;

    enum class Claim {
        granted,      // the job sends the latest frame
        resuming,     // the job carries on where the viewer's wait ended
        handed_over,  // another worker or the waiting room holds the viewer; the latest frame follows
        cancelled,    // the viewer is unsubscribed
    };

    // The latest frame of the viewer's path, or null when it is no longer a
    // viewer of it.
    using LatestPart = std::function<std::shared_ptr<const StreamPart>()>;

    Delivery(int socket, WaitingRoom& room);
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    Claim claim(Clock::time_point now);
    // Writes the rest of a half-written part, if any, then (unless only
    // resuming) the latest frame, without waiting, from the part's file for
    // the writing thread `writer`. Returns the deadline of a wait when the
    // connection took nothing more: the viewer is to wait in the room. Needs
    // the claim.
    std::optional<Clock::time_point> send(const LatestPart& latest, bool resuming, bool stopping, std::size_t writer);
    // Gives the claim back, sending the viewer to the room until `wait` when
    // there is one, and returns true; returns false, keeping the claim, when
    // jobs were handed over meanwhile and nothing is left to wait for: the
    // worker then sends the latest frame once more.
    bool release(const std::optional<Clock::time_point>& wait, bool stopping);
    // Gives the claim back after send() threw.
    void abandon();
    // The room's hand-back: true when a worker is to carry on with the viewer
    // (its connection can take data, or a part is half written); false when
    // the viewer waited for a frame of which nothing went out and the frame
    // is dropped, or waits on for a later job.
    bool leaveRoom(bool writable, Clock::time_point now);
    // Marks that a job was queued to carry on after the viewer's wait.
    void markResumeQueued();
    // Ends the viewer's delivery: waits until no worker writes to it, takes it
    // out of the room, and tells whether a part was left half-written.
    bool cancel();

    int socket() const { return socket_; }

    // How long a viewer whose connection sends segments of `segment_bytes`
    // may take nothing before it is cut.
    static constexpr Clock::duration stallTime(int segment_bytes) {
        return segment_bytes > stall_step_bytes
                   ? std::chrono::duration_cast<Clock::duration>(max_stall_time) * segment_bytes / stall_step_bytes
                   : std::chrono::duration_cast<Clock::duration>(max_stall_time);
    }

private:
    // Whether the viewer has taken no byte for its stall time; called when
    // the connection cannot take data.
    bool stalled(Clock::time_point now);
    // Cuts the connection without sending what is still queued for it.
    void cut();
    // One write of what is left of part_, without waiting; the bytes taken,
    // or -1 with errno.
    long writeRest(std::size_t writer);

    const int socket_;
    WaitingRoom& room_;

    std::mutex mutex_;
    std::condition_variable released_;
    bool busy_ = false;     // a worker holds the claim
    bool waiting_ = false;  // the viewer is in the waiting room
    // Jobs found the viewer held: the newest frame may have been published
    // after the holder took its own, so the latest is sent once more.
    bool again_ = false;
    bool resume_queued_ = false;
    // 1 ms after the latest job for the viewer: a frame of which nothing went
    // out by then is dropped.
    Clock::time_point drop_deadline_;
    // Set under mutex_; read without it by the writing worker between parts.
    std::atomic<bool> cancelled_{false};

    // Write fields, owned by the claim's holder.
    std::shared_ptr<const StreamPart> part_;  // part on its way, else null
    std::size_t written_ = 0;                 // bytes of part_ already sent
    Clock::time_point last_progress_;         // when the viewer last took bytes
    Clock::duration stall_time_;              // stallTime() of the segment size at last look
    std::uint64_t acked_ = 0;  // bytes the viewer's side had acknowledged at last look
};

}  // namespace brixolt::net
