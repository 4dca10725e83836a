#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

// Thin wrappers over single POSIX socket calls. A failed set-up call throws
// std::runtime_error naming the call, followed by errorText(errno); the socket
// it was given is closed first. A call that a signal interrupts (EINTR) is
// made again, never reported.
namespace brixolt::net {

// Makes `call` (a system call returning -1 with errno on failure) again while
// a signal interrupts it: a signal handler anywhere in the process (a
// profiler, a library, a debugger) must not end a wait or an I/O call as a
// failure.
template <typename Call>
auto retryInterrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// Ignores SIGPIPE for the whole process, so a write to a connection whose peer
// has gone fails with an error instead of ending the process.
void initSocket();
int createSocket(int domain, int type, int protocol);
void setSocketReuseAddress(int socket);
void setSocketNonblock(int socket);
// `address` is a dotted IPv4 address; `port` in host byte order.
void bindSocket(int socket, const char* address, int port);
void listenOnSocket(int socket, int backlog);
// Bounds the bytes a TCP connection queues that the kernel has not sent yet
// (TCP_NOTSENT_LOWAT); a write takes no more once they reach `bytes`. A
// socket that is no TCP connection is left as it is.
void limitUnsentBytes(int socket, int bytes);
void closeSocket(int socket);
// Ends both directions of a connection without releasing its descriptor: the
// listener, which owns every connection, sees the hang-up and closes it.
void shutdownSocket(int socket);
// Makes the connection's close a reset (SO_LINGER 0): what is still queued for
// the peer is dropped at the close instead of staying in the kernel.
void resetOnClose(int socket);
// Bytes the connection has queued that the kernel has not sent yet; 0 for a
// socket that is no connected TCP socket.
long unsentBytes(int socket);
// The new connection, or -1 with errno set.
int acceptNewSocket(int socket);
// The IPv4 address of the connection's peer in host byte order; 0 when it
// has none.
std::uint32_t peerAddress(int socket);
// True when the connection's peer has an IPv4 loopback address (127.0.0.0/8).
bool isLoopbackPeer(int socket);
// True when `literal` (an IPv4 or IPv6 address in text) is an address of one
// of this machine's network interfaces.
bool isOwnAddress(const std::string& literal);
long readFromSocket(int socket, char* buffer, unsigned long length, int flags);
long sendViaSocket(int socket, const char* data, unsigned long length, int flags);
// sendmsg(): the bytes written, or -1 with errno set.
long sendMessage(int socket, const msghdr& message, int flags);
// `timeout` in ms.
int pollSockets(pollfd* entries, unsigned long count, long timeout);
// The soft limit on open descriptors (RLIMIT_NOFILE); a very large number
// when there is none.
long descriptorLimit();
// Raises the soft limit on open descriptors to the hard limit, so that the
// process can hold as many connections as the system allows it; returns the
// soft limit then in force.
long raiseDescriptorLimit();
// Counterpart of initSocket(); there is nothing to undo.
void destroySocket();
// " - Error Code: ", the error number and the system's words for it in
// brackets, as failure messages end: " - Error Code: 98 (Address already in use)".
std::string errorText(int error);
// When `condition` holds: closes `socket` unless it is -1 and throws
// std::runtime_error with `message` + errorText(errno).
void panicIfUnexpected(bool condition, const std::string& message, const int& socket);

}  // namespace brixolt::net
