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

// True when `host` (a Host field: a name or address and an optional port)
// names this machine's loopback interface.
bool isLoopbackHost(const std::string& host) {
    std::string name = host;
    if (name.rfind("[::1]", 0) == 0) {
        return name.size() == 5 || name[5] == ':';
    }
    name = name.substr(0, name.find(':'));
    if (name == "localhost") {
        return true;
    }
    return name.rfind("127.", 0) == 0 &&
           name.find_first_not_of("0123456789.") == std::string::npos;
}

// A browser marks the requests that a page makes: Sec-Fetch-Site tells whose
// page asked, Origin which site a script or form came from. Such a request
// may end the service only when it comes from a page of this server itself,
// reached by a loopback name (a page whose name was rebound to this machine
// does not count). Requests without these marks (curl, the parent
// application) are not from a browser page.
bool isCrossSiteBrowserRequest(const net::HTTPRequest& request) {
    const std::string fetch_site = request.getHeader("Sec-Fetch-Site");
    const std::string origin = request.getHeader("Origin");
    if (fetch_site.empty() && origin.empty()) {
        return false;
    }
    if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
        return true;
    }
    const std::string host = request.getHeader("Host");
    if (!origin.empty() && origin != "http://" + host) {
        return true;
    }
    return !isLoopbackHost(host);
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
        if (const std::exception_ptr failure = listener_.failure()) {
            stop();
            std::rethrow_exception(failure);
        }
        std::this_thread::sleep_for(start_poll_interval);
    }
}

std::exception_ptr MJPEGStreamer::failure() const {
    if (const std::exception_ptr listener_failure = listener_.failure()) {
        return listener_failure;
    }
    return publisher_.failure();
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

    // A reply repeats no client bytes but a well-formed version: HTTP/1.0
    // clients get their own, everyone else this server's.
    if (!request.hasValidRequestLine()) {
        reply(socket, response, "HTTP/1.1", 400, "Bad Request");
        result.close_conn = true;
        return result;
    }
    const std::string version = request.getVersion() == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1";

    if (request.getTarget() == shutdown_target_) {
        // The server listens on every interface; only a client on this machine
        // (the parent application) may end it, and no web page in a browser
        // there.
        if (!net::isLoopbackPeer(socket) || isCrossSiteBrowserRequest(request)) {
            reply(socket, response, version, 403, "Forbidden");
            result.close_conn = true;
            return result;
        }
        reply(socket, response, version, 200, "OK");
        publisher_.stop();
        result.end_listener = true;
        return result;
    }
    if (request.getMethod() != "GET") {
        reply(socket, response, version, 405, "Method Not Allowed");
        result.close_conn = true;
        return result;
    }
    if (!publisher_.pathExists(request.getTarget())) {
        reply(socket, response, version, 404, "Not Found");
        result.close_conn = true;
        return result;
    }

    response.setValue("Connection", "close");
    response.setValue("Cache-Control",
                      "no-cache, no-store, must-revalidate, pre-check=0, post-check=0, max-age=0");
    response.setValue("Pragma", "no-cache");
    response.setValue("Content-Type", std::string("multipart/x-mixed-replace; boundary=") + net::stream_boundary);
    reply(socket, response, version, 200, "OK");
    // Subscribed only now, so no part can come before the header.
    publisher_.add(socket, request.getTarget());
    return result;
}

}  // namespace brixolt
