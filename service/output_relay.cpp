#include "service/output_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// The whole lines at the start of `text` that fit into one pipe write of at
// most PIPE_BUF bytes, which the kernel makes whole or not at all: a process
// that ends while its write waits for room leaves no half line behind. A
// longer line is handed on alone, as it is.
std::string_view wholeLinesForOneWrite(std::string_view text) {
    if (text.size() <= PIPE_BUF) return text;
    std::size_t end = text.rfind('\n', PIPE_BUF - 1);
    if (end == std::string_view::npos) end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

// Lines in `text`; an unfinished last line counts too.
std::size_t countLines(std::string_view text) {
    const auto ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return ends + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

struct OutputRelay::Shared {
    explicit Shared(int parentFd) : parent(parentFd) {}

    const int parent;  // the parent's descriptor, as found at start-up

    // Lock order: mutex is the only lock.
    std::mutex mutex;
    std::condition_variable changed;  // text arrived, the input ended, or the writer is done
    std::string waiting;              // guarded: whole lines not yet handed to the writer
    std::string unfinished;           // guarded: the start of a line still being written
    std::size_t inFlightLines = 0;    // guarded: lines the writer holds and has not written
    std::size_t dropped = 0;          // guarded: lines over kMaxWaitingBytes
    std::size_t refused = 0;          // guarded: lines the parent's descriptor did not take
    bool inputEnded = false;          // guarded: nothing more will arrive
    bool writerDone = false;          // guarded: everything that arrived was handed on

    // Called with the lock held.
    void keep(std::string_view line) {
        if (waiting.size() + line.size() > kMaxWaitingBytes)
            ++dropped;
        else
            waiting.append(line);
    }

    // Called with the lock held. Only whole lines are kept or dropped, so
    // the parent never gets half a line.
    void arrive(std::string_view text) {
        unfinished.append(text);
        std::size_t start = 0;
        for (std::size_t end; (end = unfinished.find('\n', start)) != std::string::npos;
             start = end + 1)
            keep(std::string_view(unfinished).substr(start, end + 1 - start));
        unfinished.erase(0, start);
        if (unfinished.size() > kMaxWaitingBytes) {  // a "line" that never ends
            keep(unfinished);
            unfinished.clear();
        }
    }
};

void OutputRelay::readLoop(std::shared_ptr<Shared> shared, int pipe) {
    char bytes[65536];
    for (;;) {
        const ssize_t count = ::read(pipe, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // every writing end is closed
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->arrive(std::string_view(bytes, static_cast<std::size_t>(count)));
        shared->changed.notify_all();
    }
    ::close(pipe);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->unfinished.empty()) shared->keep(shared->unfinished);
    shared->unfinished.clear();
    shared->inputEnded = true;
    shared->changed.notify_all();
}

void OutputRelay::writeLoop(std::shared_ptr<Shared> shared) {
    // A parent that closed its end makes write() fail with EPIPE instead of
    // ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    bool parentClosed = false;
    std::string chunk;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->changed.wait(lock,
                                 [&] { return !shared->waiting.empty() || shared->inputEnded; });
            if (shared->waiting.empty()) {
                shared->writerDone = true;
                shared->changed.notify_all();
                return;
            }
            chunk.clear();
            chunk.swap(shared->waiting);
            shared->inFlightLines = countLines(chunk);
        }
        std::string_view rest(chunk);
        while (!rest.empty() && !parentClosed) {
            const std::string_view piece = wholeLinesForOneWrite(rest);
            const ssize_t count = ::write(shared->parent, piece.data(), piece.size());
            if (count > 0) {
                rest.remove_prefix(static_cast<std::size_t>(count));
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->inFlightLines = countLines(rest);
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The parent made its end non-blocking: wait as a blocking write would.
                pollfd ready{shared->parent, POLLOUT, 0};
                ::poll(&ready, 1, -1);
            } else {
                parentClosed = true;
            }
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->refused += countLines(rest);
        shared->inFlightLines = 0;
        shared->changed.notify_all();
    }
}

bool OutputRelay::sameFile(int a, int b) {
    struct stat first {}, second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

OutputRelay::OutputRelay(int fd, int joinedFd) : fd_(fd), joinedFd_(joinedFd) {
    if (fd < 0) return;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    const int parent = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (parent < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return;
    }
    auto shared = std::make_shared<Shared>(parent);
    try {
        reader_ = std::thread(readLoop, shared, pipe[0]);
        writer_ = std::thread(writeLoop, shared);
    } catch (const std::system_error&) {
        ::close(pipe[1]);  // ends the reader, which closes its end
        if (reader_.joinable())
            reader_.join();
        else
            ::close(pipe[0]);
        ::close(parent);
        return;
    }
    ::dup2(pipe[1], fd);
    if (joinedFd >= 0 && sameFile(joinedFd, parent)) {
        joinedParent_ = ::fcntl(joinedFd, F_DUPFD_CLOEXEC, 3);
        if (joinedParent_ >= 0) ::dup2(pipe[1], joinedFd);
    }
    ::close(pipe[1]);
    shared_ = std::move(shared);
}

OutputRelay::~OutputRelay() {
    if (active()) finish(std::chrono::milliseconds(0));
}

std::size_t OutputRelay::finish(std::chrono::milliseconds limit) {
    if (!active()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Closes the pipe's writing ends; the reader only waits for the end of the pipe.
    ::dup2(shared_->parent, fd_);
    if (joined()) {
        ::dup2(joinedParent_, joinedFd_);
        ::close(joinedParent_);
        joinedParent_ = -1;
    }
    reader_.join();

    std::unique_lock<std::mutex> lock(shared_->mutex);
    const bool done =
        shared_->changed.wait_until(lock, deadline, [&] { return shared_->writerDone; });
    const std::size_t notTaken = shared_->dropped + shared_->refused + shared_->inFlightLines +
                                 countLines(shared_->waiting);
    lock.unlock();
    if (done) {
        writer_.join();
        ::close(shared_->parent);
    } else {
        writer_.detach();  // blocked on a parent that does not read; keeps `shared` alive
    }
    shared_.reset();
    return notTaken;
}
