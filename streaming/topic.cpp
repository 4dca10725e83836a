/*
 * Holds one path's latest frame, its viewers and their pending counts, with a separate shared
 * mutex for each. Subscribing and unsubscribing change the viewers and the counts under both
 * locks, while a new frame touches neither. Readers get a snapshot, either a shared pointer or a
 * copied list, which may be out of date as soon as it is returned.
 */
#include "streaming/topic.hpp"

#include <mutex>
#include <utility>

namespace brixolt::net {

// Starts with an empty part, so getPart() returns a valid pointer even before the first frame.
Topic::Topic(std::shared_ptr<PartFiles> files)
    : buffer_(std::make_shared<const StreamPart>(std::string())), files_(std::move(files)) {}

void Topic::addClient(const int& socket) {
    std::unique_lock<std::shared_mutex> clients_lock(clients_mtx_);
    clients_[socket] = pollfd{socket, POLLWRNORM, 0};
    // Taken with clients_mtx_ still held, so getClients() cannot list a socket whose count is not
    // there yet.
    std::unique_lock<std::shared_mutex> queue_lock(queue_size_mtx_);
    queue_size_[socket] = 0;
}

void Topic::removeClient(const int& socket) {
    std::unique_lock<std::shared_mutex> clients_lock(clients_mtx_);
    clients_.erase(socket);
    std::unique_lock<std::shared_mutex> queue_lock(queue_size_mtx_);
    // A decreaseQueue() that comes after this finds no entry and changes nothing.
    queue_size_.erase(socket);
}

bool Topic::hasClient(const int& socket) const {
    std::shared_lock<std::shared_mutex> lock(clients_mtx_);
    return clients_.count(socket) != 0;
}

void Topic::setBuffer(const std::string& frame) {
    setBuffer(std::string(frame));
}

void Topic::setBuffer(std::string&& frame) {
    // The part is built before the lock is taken, so readers wait for no more than a pointer swap.
    std::shared_ptr<const StreamPart> next = std::make_shared<const StreamPart>(std::move(frame), files_);
    {
        std::unique_lock<std::shared_mutex> lock(buffer_mtx_);
        buffer_.swap(next);
    }
    // `next` now holds the previous frame: freed here, outside buffer_mtx_,
    // unless a worker is still writing it.
}

std::string Topic::getBuffer() const {
    // The temporary pointer keeps the part alive until its bytes are copied, even if a new frame
    // replaces it meanwhile.
    return getPart()->jpeg;
}

std::shared_ptr<const StreamPart> Topic::getPart() const {
    std::shared_lock<std::shared_mutex> lock(buffer_mtx_);
    return buffer_;
}

std::vector<pollfd> Topic::getClients() const {
    std::shared_lock<std::shared_mutex> lock(clients_mtx_);
    std::vector<pollfd> clients;
    clients.reserve(clients_.size());
    for (const auto& [socket, entry] : clients_) {
        clients.push_back(entry);
    }
    return clients;
}

int Topic::getQueueSize(const int& socket) const {
    std::shared_lock<std::shared_mutex> lock(queue_size_mtx_);
    const auto it = queue_size_.find(socket);
    return it == queue_size_.end() ? 0 : it->second;
}

void Topic::increaseQueue(const int& socket) {
    std::unique_lock<std::shared_mutex> lock(queue_size_mtx_);
    // Uses find() because operator[] would create a count for a socket that is not subscribed.
    const auto it = queue_size_.find(socket);
    if (it != queue_size_.end()) {
        ++it->second;
    }
}

void Topic::decreaseQueue(const int& socket) {
    std::unique_lock<std::shared_mutex> lock(queue_size_mtx_);
    const auto it = queue_size_.find(socket);
    if (it != queue_size_.end()) {
        // Counts restart at 0 on subscribing, so decreases for two jobs queued before that would
        // take the count to -2.
        --it->second;
    }
}

}  // namespace brixolt::net
