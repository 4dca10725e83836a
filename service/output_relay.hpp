// Standard output and standard error belong to the parent application, which
// may stop reading them at any time. A descriptor is relayed through a pipe of
// the process's own: whatever is written to it (protocol lines, the model
// loader's line, library diagnostics) lands in that pipe, a reader thread moves
// it into memory at once, and a writer thread hands it on to the parent. A
// parent that does not read therefore holds up the writer thread only, never
// the frame loop or the end of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

class OutputRelay {
public:
    // Text waiting for the parent is kept up to this size; a line that would
    // pass it is dropped whole and counted as not handed on.
    static constexpr std::size_t kMaxWaitingBytes = 16u << 20;

    // Starts relaying `fd`; -1 relays nothing. When the pipe or a thread cannot
    // be made, `fd` is left as it is and written directly (active() is false).
    // `joinedFd` (-1: none) is relayed through the same pipe when it leads to
    // the same file as `fd` (standard error sent after standard output with
    // 2>&1): one pipe keeps their lines in the order they were written, where
    // two relays would race each other to the file.
    explicit OutputRelay(int fd, int joinedFd = -1);
    ~OutputRelay();  // finish() with no time to wait, unless already finished
    OutputRelay(const OutputRelay&) = delete;
    OutputRelay& operator=(const OutputRelay&) = delete;

    bool active() const { return shared_ != nullptr; }
    // Whether `joinedFd` is relayed here.
    bool joined() const { return joinedParent_ >= 0; }

    // Whether two descriptors lead to the same file, pipe or terminal.
    static bool sameFile(int a, int b);

    // Gives `fd` (and a joined descriptor) back its own descriptor and waits
    // at most `limit` for the parent to take what is still waiting. Returns
    // the number of lines it did not take: still waiting when the time was
    // up, dropped at the size limit, or refused by a descriptor the parent
    // closed. The writer thread is left
    // behind, blocked, when the time is up: the process is about to end.
    std::size_t finish(std::chrono::milliseconds limit);

private:
    struct Shared;
    static void readLoop(std::shared_ptr<Shared> shared, int pipe);
    static void writeLoop(std::shared_ptr<Shared> shared);

    const int fd_;
    const int joinedFd_;
    int joinedParent_ = -1;  // joinedFd's own descriptor while it is relayed here
    std::shared_ptr<Shared> shared_;  // also held by the threads
    std::thread reader_;
    std::thread writer_;
};
