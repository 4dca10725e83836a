/*
 * Drives a TCP server on the loopback interface from the client's side, so that tests can control
 * and observe a connection. Each client connects in its constructor and owns one descriptor until
 * its destructor or abort() closes it. Reading goes through readSome(), which read() and
 * readToEnd() repeat against one deadline, while drain() takes only what has already arrived.
 * These paths share closed_, which is set when a receive finds the end of the stream. A failed
 * connect, send or queue query throws with the text of errno.
 */
#include "tests/streaming/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace streaming_test {

namespace {

// Port 0 leaves the choice to the kernel when the address is bound, as freePort() and the source
// address rely on.
sockaddr_in loopback(int port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Binds to port 0 and reads back the port the kernel chose. The socket is closed before returning,
// so another process can take the port meanwhile; a caller has to be ready to try again.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        fail("socket");
    }
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == -1 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == -1) {
        close(fd);
        fail("bind");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

LoopbackClient::LoopbackClient(int port, int receive_buffer, const char* source) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ == -1) {
        fail("socket");
    }
    // Set before connect(), because the TCP window scale is settled during the handshake.
    if (receive_buffer > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    if (source != nullptr) {
        sockaddr_in from = loopback(0);
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) == -1) {
            // The destructor does not run for a constructor that throws, so each failure from here
            // on closes the descriptor itself.
            close(fd_);
            fail(std::string("bind to ") + source);
        }
    }
    const sockaddr_in addr = loopback(port);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == -1) {
        close(fd_);
        fail("connect to port " + std::to_string(port));
    }
}

LoopbackClient::~LoopbackClient() {
    if (fd_ != -1) {
        close(fd_);
    }
}

void LoopbackClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        const long n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            fail("send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

// The count includes bytes still in this side's send buffer; subtract unacknowledged() to get what
// the peer's kernel has taken.
std::size_t LoopbackClient::sendUntilFull() {
    const std::string chunk(65536, 'a');
    std::size_t sent = 0;
    for (;;) {
        const long n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return sent;
            }
            fail("send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

void LoopbackClient::endSending() {
    if (::shutdown(fd_, SHUT_WR) == -1) {
        fail("shutdown(SHUT_WR)");
    }
}

void LoopbackClient::abort() {
    // Lingering for zero seconds makes close() send a reset and drop unsent data, instead of the
    // usual orderly end.
    const linger reset{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd_);
    // Keeps the destructor from closing the number again, which by then may belong to another
    // socket.
    fd_ = -1;
}

std::size_t LoopbackClient::unacknowledged() const {
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) == -1) {
        fail("ioctl(SIOCOUTQ)");
    }
    return static_cast<std::size_t>(queued);
}

std::size_t LoopbackClient::waiting() const {
    int arrived = 0;
    if (ioctl(fd_, SIOCINQ, &arrived) == -1) {
        fail("ioctl(SIOCINQ)");
    }
    return static_cast<std::size_t>(arrived);
}

bool LoopbackClient::hungUp(std::chrono::milliseconds timeout) const {
    // POLLHUP and POLLERR are reported without being asked for. No data is consumed, so a hang-up
    // shows even with unread bytes queued.
    pollfd entry{fd_, POLLRDHUP, 0};
    return poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
           (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// False means either that the time ran out or that the stream ended; only the second sets closed_.
// `most` must not be 0, since recv() would then return 0 and look like the end.
bool LoopbackClient::readSome(std::string& out, std::chrono::steady_clock::time_point deadline,
                              std::size_t most) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll(), which would wait forever. Less than a whole
    // millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) {
        return false;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char buffer[65536];
    const long n = recv(fd_, buffer, std::min(most, sizeof(buffer)), 0);
    if (n <= 0) {
        closed_ = true;  // end of stream, or reset by the server
        return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string LoopbackClient::read(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    // Asks only for what is missing, so later bytes stay in the socket: with "okmore" queued,
    // read(2) returns "ok" and the next read(4) "more".
    while (out.size() < count && readSome(out, deadline, count - out.size())) {
    }
    return out;
}

std::size_t LoopbackClient::drain() {
    char buffer[65536];
    std::size_t drained = 0;
    for (;;) {
        const long n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) {
            // An empty queue gives -1 here, so only 0, the orderly end, marks the connection
            // closed.
            closed_ = closed_ || n == 0;
            return drained;
        }
        drained += static_cast<std::size_t>(n);
    }
}

// Returns what it has when the deadline passes too, so the text alone does not prove that the
// server closed.
std::string LoopbackClient::readToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (readSome(out, deadline, 65536)) {
    }
    return out;
}

// Suits a server that closes after its reply; with a connection kept open, it returns only at the
// timeout.
std::string exchange(int port, const std::string& request) {
    LoopbackClient client(port);
    client.send(request);
    return client.readToEnd();
}

}  // namespace streaming_test
