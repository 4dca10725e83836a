#include "streaming/topic.hpp"

#include <mutex>

namespace brixolt::net {

void Topic::addClient(const int& socket) {
    std::unique_lock<std::shared_mutex> clients_lock(clients_mtx_);
    clients_[socket] = pollfd{socket, POLLWRNORM, 0};
    std::unique_lock<std::shared_mutex> queue_lock(queue_size_mtx_);
    queue_size_[socket] = 0;
}

void Topic::removeClient(const int& socket) {
    std::unique_lock<std::shared_mutex> clients_lock(clients_mtx_);
    clients_.erase(socket);
    std::unique_lock<std::shared_mutex> queue_lock(queue_size_mtx_);
    queue_size_.erase(socket);
}

bool Topic::hasClient(const int& socket) const {
    std::shared_lock<std::shared_mutex> lock(clients_mtx_);
    return clients_.count(socket) != 0;
}

Topic::Topic() {
    setBuffer("");
}

Topic::~Topic() {
    buffer_.reset();  // its storage goes back to spare_buffers_ while that still exists
}

void Topic::setBuffer(const std::string& frame) {
    std::unique_ptr<std::string> storage;
    {
        std::lock_guard<std::mutex> lock(spare_buffers_mtx_);
        if (!spare_buffers_.empty()) {
            storage = std::move(spare_buffers_.back());
            spare_buffers_.pop_back();
        }
    }
    if (!storage) {
        storage = std::make_unique<std::string>();
    }
    storage->assign(frame);  // keeps the storage's capacity

    // Topics live at a fixed address until the publisher has stopped its
    // workers, so every reader lets go of a frame before its topic goes.
    std::shared_ptr<const std::string> next(storage.release(), [this](const std::string* used) {
        std::lock_guard<std::mutex> lock(spare_buffers_mtx_);
        spare_buffers_.emplace_back(const_cast<std::string*>(used));
    });
    {
        std::unique_lock<std::shared_mutex> lock(buffer_mtx_);
        buffer_.swap(next);
    }
    // `next` now holds the previous frame: released here, outside buffer_mtx_.
}

std::string Topic::getBuffer() const {
    return *getFrame();
}

std::shared_ptr<const std::string> Topic::getFrame() const {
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
    const auto it = queue_size_.find(socket);
    if (it != queue_size_.end()) {
        ++it->second;
    }
}

void Topic::decreaseQueue(const int& socket) {
    std::unique_lock<std::shared_mutex> lock(queue_size_mtx_);
    const auto it = queue_size_.find(socket);
    if (it != queue_size_.end()) {
        --it->second;
    }
}

}  // namespace brixolt::net
