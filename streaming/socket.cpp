/*
 * Wraps the socket, address and descriptor-limit calls behind plain functions that keep no state
 * of their own. Set-up calls pass their outcome to panicIfUnexpected(), which closes the
 * descriptor before it throws, so a caller that catches the exception must not close it again.
 * Calls that move data or wait return the system call's own result and leave errno for the caller
 * to read. The tuning calls limitUnsentBytes() and resetOnClose() ignore failure, so a connection
 * goes on without the setting.
 */
#include "streaming/socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace brixolt::net {

void initSocket() {
    // The -1 tells panicIfUnexpected() that there is no socket to close.
    panicIfUnexpected(signal(SIGPIPE, SIG_IGN) == SIG_ERR, "initSocket() failed", -1);
}

int createSocket(int domain, int type, int protocol) {
    const int sd = socket(domain, type, protocol);
    panicIfUnexpected(sd == -1, "createSocket() failed", -1);
    return sd;
}

void setSocketReuseAddress(int socket) {
    const int on = 1;
    // This has to come before bindSocket(), because the kernel looks at the option when it binds
    // the address.
    panicIfUnexpected(setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1,
                      "setSocketReuseAddress() failed", socket);
}

void setSocketNonblock(int socket) {
    int on = 1;
    panicIfUnexpected(ioctl(socket, FIONBIO, &on) == -1, "setSocketNonblock() failed", socket);
}

void bindSocket(int socket, const char* address, int port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton() returns 0 for text that is not a dotted IPv4 address and -1 for an unsupported
    // family, so the test covers both.
    panicIfUnexpected(inet_pton(AF_INET, address, &addr.sin_addr) <= 0, "inet_pton() failed", socket);
    panicIfUnexpected(bind(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == -1,
                      "bindSocket() failed", socket);
}

void listenOnSocket(int socket, int backlog) {
    panicIfUnexpected(listen(socket, backlog) == -1, "listenOnSocket() failed", socket);
}

void limitUnsentBytes(int socket, int bytes) {
    setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes));
}

void closeSocket(int socket) {
    close(socket);
}

void shutdownSocket(int socket) {
    shutdown(socket, SHUT_RDWR);
}

void resetOnClose(int socket) {
    // The fields are l_onoff = 1 and l_linger = 0. Setting them sends nothing: the connection
    // works as before until its descriptor is closed.
    const linger abortive{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
}

long unsentBytes(int socket) {
    int bytes = 0;
    // A result of 0 can mean an empty queue or a refused ioctl; the two are not told apart.
    return ioctl(socket, SIOCOUTQNSD, &bytes) == 0 ? bytes : 0;
}

int acceptNewSocket(int socket) {
    // On Linux the new socket does not inherit the listener's non-blocking mode, so a caller that
    // needs it sets it on the result.
    return retryInterrupted([socket] { return accept(socket, nullptr, nullptr); });
}

std::uint32_t peerAddress(int socket) {
    sockaddr_in peer;
    socklen_t length = sizeof(peer);
    // An IPv6 peer's address is cut to the size of sockaddr_in, but the family field still
    // arrives, so the check after the call rejects it.
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == -1 ||
        peer.sin_family != AF_INET) {
        return 0;
    }
    return ntohl(peer.sin_addr.s_addr);
}

bool isLoopbackPeer(int socket) {
    return (peerAddress(socket) >> 24) == 127;
}

bool isOwnAddress(const std::string& literal) {
    in_addr v4{};
    in6_addr v6{};
    // The family found here decides which interface addresses are compared below.
    const bool is_v4 = inet_pton(AF_INET, literal.c_str(), &v4) == 1;
    if (!is_v4 && inet_pton(AF_INET6, literal.c_str(), &v6) != 1) {
        return false;
    }
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1) {
        return false;
    }
    bool own = false;
    for (const ifaddrs* it = interfaces; it != nullptr && !own; it = it->ifa_next) {
        // getifaddrs() also lists interfaces that have no address, with a null pointer.
        if (it->ifa_addr == nullptr) {
            continue;
        }
        if (is_v4 && it->ifa_addr->sa_family == AF_INET) {
            // Both sides are in network byte order, so they compare without conversion.
            own = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        } else if (!is_v4 && it->ifa_addr->sa_family == AF_INET6) {
            // Only the 16 address bytes are compared; the scope of a link-local address plays no
            // part.
            own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, &v6, sizeof(v6)) == 0;
        }
    }
    freeifaddrs(interfaces);
    return own;
}

long readFromSocket(int socket, char* buffer, unsigned long length, int flags) {
    // A result of 0 for a non-zero length on a stream socket means the peer has ended its side,
    // not that the call failed.
    return retryInterrupted([=] { return recv(socket, buffer, length, flags); });
}

long sendViaSocket(int socket, const char* data, unsigned long length, int flags) {
    // The result may be less than `length`; the caller has to send the rest from there.
    return retryInterrupted([=] { return send(socket, data, length, flags); });
}

long sendMessage(int socket, const msghdr& message, int flags) {
    return retryInterrupted([&] { return sendmsg(socket, &message, flags); });
}

int pollSockets(pollfd* entries, unsigned long count, long timeout) {
    // An interrupted wait starts again with the whole timeout: every caller
    // waits in a loop that tolerates a longer wait.
    return retryInterrupted([=] { return poll(entries, count, static_cast<int>(timeout)); });
}

std::string errorText(int error) {
    return " - Error Code: " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

namespace {

long asLong(rlim_t limit) {
    // Caps the limit at INT_MAX, so that "no limit" and very large limits both become a number
    // that fits an int.
    return limit == RLIM_INFINITY || limit > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<long>(limit);
}

}  // namespace

long descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        return INT_MAX;
    }
    return asLong(limit.rlim_cur);
}

long raiseDescriptorLimit() {
    rlimit limit{};
    // Nothing is set when the soft limit already equals the hard one. The value returned is read
    // again below, so it is the real limit even when setrlimit() fails.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);  // on failure the soft limit stays as it was
    }
    return descriptorLimit();
}

void destroySocket() {}

// `condition` is true on failure, the reverse of an assert. Call this directly after the failed
// call, since anything in between may overwrite errno.
void panicIfUnexpected(bool condition, const std::string& message, const int& socket) {
    if (!condition) {
        return;
    }
    const int error = errno;  // close() below may change it
    if (socket != -1) {
        closeSocket(socket);
    }
    throw std::runtime_error(message + errorText(error));
}

}  // namespace brixolt::net
