#include "streaming/mjpeg_streamer.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "streaming/socket.hpp"

namespace brixolt {

namespace {

constexpr auto start_poll_interval = std::chrono::milliseconds(10);

// Writes the response with one call. Its result is not examined: when the peer
// has gone the reply is lost and the listener closes the connection.
void reply(const int& socket, net::HTTPResponse& response, const std::string& version,
           int status_code, const std::string& status_text) {
    response.setVersion(version);
    response.setStatusCode(status_code);
    response.setStatusText(status_text);
    const std::string bytes = response.serialize();
    net::sendViaSocket(socket, bytes.data(), bytes.size(), 0);
}

}  // namespace

MJPEGStreamer::MJPEGStreamer()
    : shutdown_target_("/shutdown"),
      on_message_cb_([this](const int& socket, const std::string& message) {
          return onMessage(socket, message);
      }),
      on_before_close_cb_([this](const int& socket) { publisher_.removeClient(socket); }) {}

MJPEGStreamer::~MJPEGStreamer() {
    stop();
}

void MJPEGStreamer::start(int port, int workers) {
    publisher_.start(workers);
    listener_.withOnMessageCallback(on_message_cb_)
        .withOnBeforeCloseCallback(on_before_close_cb_)
        .runAsync(port);
    while (!isRunning()) {
        if (const std::exception_ptr failure = listener_.setUpFailure()) {
            stop();
            std::rethrow_exception(failure);
        }
        std::this_thread::sleep_for(start_poll_interval);
    }
}

bool MJPEGStreamer::isRunning() const {
    return publisher_.isRunning() && listener_.isRunning();
}

void MJPEGStreamer::publish(const std::string& path, const std::string& buffer) {
    publisher_.enqueue(path, buffer);
}

void MJPEGStreamer::publish(const std::string& path, std::string&& buffer) {
    publisher_.enqueue(path, std::move(buffer));
}

void MJPEGStreamer::stop() {
    publisher_.stop();
    listener_.stop();
}

net::OnMessageCallbackResponse MJPEGStreamer::onMessage(const int& socket, const std::string& message) {
    const net::HTTPRequest request(message);
    net::OnMessageCallbackResponse result;
    net::HTTPResponse response;
    // A request on a connection that is streaming already ends its stream
    // first, so that the reply cannot land inside a part that a worker writes.
    publisher_.removeClient(socket);

    if (request.getTarget() == shutdown_target_) {
        // The server listens on every interface; only a client on this machine
        // (the parent application) may end it.
        if (!net::isLoopbackPeer(socket)) {
            reply(socket, response, request.getVersion(), 403, "Forbidden");
            result.close_conn = true;
            return result;
        }
        reply(socket, response, request.getVersion(), 200, "OK");
        publisher_.stop();
        result.end_listener = true;
        return result;
    }
    if (request.getMethod() != "GET") {
        reply(socket, response, request.getVersion(), 405, "Method Not Allowed");
        result.close_conn = true;
        return result;
    }
    if (!publisher_.pathExists(request.getTarget())) {
        reply(socket, response, request.getVersion(), 404, "Not Found");
        result.close_conn = true;
        return result;
    }

    response.setValue("Connection", "close");
    response.setValue("Cache-Control",
                      "no-cache, no-store, must-revalidate, pre-check=0, post-check=0, max-age=0");
    response.setValue("Pragma", "no-cache");
    response.setValue("Content-Type", std::string("multipart/x-mixed-replace; boundary=") + net::stream_boundary);
    reply(socket, response, request.getVersion(), 200, "OK");
    // Subscribed only now, so no part can come before the header.
    publisher_.add(socket, request.getTarget());
    return result;
}

}  // namespace brixolt
