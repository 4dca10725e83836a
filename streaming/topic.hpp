#pragma once

#include <poll.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "streaming/delivery.hpp"

namespace brixolt::net {

// One request path's latest frame and its viewers. Every operation holds the
// lock of what it touches for its whole duration; the order of these locks is
// part of the publisher's lock order (publisher.hpp).
class Topic {
public:
    // Published frames become parts that take their memory files from `files`.
    explicit Topic(std::shared_ptr<PartFiles> files);
    Topic(const Topic&) = delete;
    Topic& operator=(const Topic&) = delete;

    // Subscribes the socket with a pending count of 0 (again 0 when it was
    // subscribed already).
    void addClient(const int& socket);
    void removeClient(const int& socket);
    bool hasClient(const int& socket) const;

    void setBuffer(const std::string& frame);
    void setBuffer(std::string&& frame);
    std::string getBuffer() const;
    // The latest frame as a part ready for the wire, without copying it.
    std::shared_ptr<const StreamPart> getPart() const;

    std::vector<pollfd> getClients() const;

    // Pending count: the socket's send jobs queued and not yet taken by a
    // worker. 0 for a socket that is not subscribed; increase and decrease do
    // nothing for such a socket. There is no floor at 0.
    int getQueueSize(const int& socket) const;
    void increaseQueue(const int& socket);
    void decreaseQueue(const int& socket);

private:
    // Latest frame published on the path, never changed in place: readers take
    // the pointer under the lock and write the bytes after releasing it, so a
    // publish never waits for a viewer's write, and one frame in memory serves
    // every viewer.
    std::shared_ptr<const StreamPart> buffer_;
    mutable std::shared_mutex buffer_mtx_;
    const std::shared_ptr<PartFiles> files_;
    std::unordered_map<int, pollfd> clients_;  // socket -> (socket, POLLWRNORM, 0)
    mutable std::shared_mutex clients_mtx_;
    std::unordered_map<int, int> queue_size_;  // exactly the sockets of clients_
    mutable std::shared_mutex queue_size_mtx_;
};

}  // namespace brixolt::net
