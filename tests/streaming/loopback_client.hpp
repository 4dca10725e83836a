#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace streaming_test {

// A TCP port on which nothing listens right now.
int freePort();

// One TCP connection to 127.0.0.1, closed on destruction. Reads wait at most
// the given time, so a server that never answers fails the test instead of
// hanging it.
class LoopbackClient {
public:
    // `receive_buffer` > 0 shrinks the socket's receive buffer (bytes), set
    // before connecting. `source`, when given, is the loopback address
    // (127.x.y.z) the connection comes from, so that tests can play several
    // hosts.
    explicit LoopbackClient(int port, int receive_buffer = 0, const char* source = nullptr);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void send(const std::string& bytes);
    // Ends this side's sending (a half-close); reading goes on.
    void endSending();
    // Closes the connection with a reset, as a client that crashed or gave
    // up: the server learns of it at once, not only when it next writes.
    void abort();
    // Sends without blocking until the connection takes no more; returns the
    // number of bytes sent.
    std::size_t sendUntilFull();
    // Bytes sent that the server's kernel has not acknowledged yet.
    std::size_t unacknowledged() const;
    // Bytes that have arrived and wait to be read.
    std::size_t waiting() const;
    // Returns once `count` bytes have arrived, or fewer when the server closed
    // the connection or `timeout` passed.
    std::string read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads and drops whatever has arrived, without waiting; returns the
    // number of bytes.
    std::size_t drain();
    // Everything up to the server's close (or until `timeout`).
    std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once a read has seen the end of the stream (or a reset).
    bool closedByPeer() const { return closed_; }
    // True once the server has reset the connection or its end of sending
    // has arrived, seen without reading; waits at most `timeout` for it.
    bool hungUp(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;

private:
    // Appends at most `most` bytes that arrive before `deadline` to `out`;
    // false on timeout or at the end of the stream.
    bool readSome(std::string& out, std::chrono::steady_clock::time_point deadline, std::size_t most);

    int fd_ = -1;
    bool closed_ = false;
};

// Sends `request` on a new connection and returns everything the server writes
// before it closes the connection.
std::string exchange(int port, const std::string& request);

}  // namespace streaming_test
