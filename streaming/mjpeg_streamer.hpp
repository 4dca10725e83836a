#pragma once

#include <exception>
#include <functional>
#include <string>

#include "streaming/http_message.hpp"
#include "streaming/listener.hpp"
#include "streaming/non_copyable.hpp"
#include "streaming/publisher.hpp"

namespace brixolt {

// A small HTTP server that streams JPEG frames as "multipart/x-mixed-replace"
// to every viewer of a path. "GET" of a published path subscribes the
// connection; a request for "/shutdown" from this machine (not from a web page
// of another site) stops the server. Malformed requests get 400.
class MJPEGStreamer : public utils::NonCopyable {
public:
    // `worker_start` runs on each sending thread before it sends (a test's,
    // to make a worker fail): see net::Publisher.
    explicit MJPEGStreamer(net::Publisher::WorkerStart worker_start = {});
    ~MJPEGStreamer() override;

    // Starts `workers` sending threads (at most net::Publisher::max_workers)
    // and the listener on every IPv4 interface at `port`, and returns once
    // both are running, or once a "/shutdown" has already ended them (then
    // isRunning() is false). When either thread fails first, both are
    // stopped again and its exception is thrown: the listener's set-up message
    // (for example "bindSocket() failed - Error Code: 98" for a port in use)
    // or a worker's.
    void start(int port, int workers);
    // True only while both the publisher and the listener run.
    bool isRunning() const;
    // Why the server stopped by itself: the exception that ended the listener
    // thread or a publisher worker; null while healthy and after a stop or
    // "/shutdown". Once isRunning() turns false, a caller checks this to tell
    // a failure from a requested end.
    std::exception_ptr failure() const;
    // Stores `buffer` (JPEG bytes) as the latest frame of `path` and queues its
    // sends; never waits on the network. Does nothing while not running.
    void publish(const std::string& path, const std::string& buffer);
    // The same, taking over the bytes without copying them.
    void publish(const std::string& path, std::string&& buffer);
    // Stops the publisher, then the listener; returns when their threads have ended.
    void stop();

private:
    net::OnMessageCallbackResponse onMessage(const int& socket, const std::string& message);

    net::Listener listener_;
    net::Publisher publisher_;
    std::string shutdown_target_;
    std::function<net::OnMessageCallbackResponse(const int&, const std::string&)> on_message_cb_;
    std::function<void(const int&)> on_before_close_cb_;
};

}  // namespace brixolt
