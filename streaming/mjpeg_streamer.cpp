#include "streaming/mjpeg_streamer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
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

// The name or address that a Host field (a name or address and an optional
// port) gives, without the brackets of an IPv6 address, in lower case and
// without the trailing dot of a fully qualified name.
std::string hostName(const std::string& host) {
    std::string name;
    if (!host.empty() && host[0] == '[') {
        const std::size_t end = host.find(']');
        name = end == std::string::npos ? host : host.substr(1, end - 1);
    } else {
        name = host.substr(0, host.find(':'));
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

// True when `host` (a Host field) names this machine: a loopback name or
// address, or the address of one of its interfaces. A site name that someone
// re-pointed at this machine (DNS rebinding) does not count: the browser
// still sends that name.
bool namesThisMachine(const std::string& host) {
    const std::string name = hostName(host);
    in_addr v4{};
    return name == "localhost" || name == "::1" ||
           (inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
           net::isOwnAddress(name);
}

// A browser marks the requests that a page makes: Sec-Fetch-Site tells whose
// page asked, Origin which site a script or form came from. Such a request
// may end the service only when it comes from a page of this server itself,
// reached by a name of this machine. Requests without these marks (curl, the
// parent application, an old browser) are judged by their Host field alone.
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
    return !namesThisMachine(host);
}

// True when every field that the server reads ("/shutdown" is judged by them)
// comes at most once and no field is malformed, so that no reader of the
// request, here or in a proxy before it, can take it for another one.
bool hasUnambiguousFields(const net::HTTPRequest& request) {
    return request.hasWellFormedHeaderFields() && request.headerCount("Host") <= 1 &&
           request.headerCount("Origin") <= 1 && request.headerCount("Sec-Fetch-Site") <= 1;
}

// Only a client on this machine (the parent application) may end the server,
// which listens on every interface, and no web page in a browser there: not
// one of another site, and not one whose site name was re-pointed at this
// machine, whose browser names that site in the Host field. A request without
// a Host field (HTTP/1.0) is judged by its peer alone.
bool mayShutDown(const int& socket, const net::HTTPRequest& request) {
    if (!net::isLoopbackPeer(socket)) {
        return false;
    }
    if (request.hasHeader("Host") && !namesThisMachine(request.getHeader("Host"))) {
        return false;
    }
    return !isCrossSiteBrowserRequest(request);
}

}  // namespace

MJPEGStreamer::MJPEGStreamer(net::Publisher::WorkerStart worker_start)
    : publisher_(std::move(worker_start)),
      shutdown_target_("/shutdown"),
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
        // Read before the failure, which the listener stores before it stops.
        const bool ended = listener_.hasStopped();
        // A failed worker leaves the publisher stopped for good, so the server
        // would never run: either thread's failure ends the wait, the first
        // one seen. Both stop: stop() ends a listener that is still setting up.
        if (const std::exception_ptr failure = this->failure()) {
            stop();
            std::rethrow_exception(failure);
        }
        // A "/shutdown" that came as soon as the port opened, before this
        // loop saw the server running: the caller finds it not running.
        if (ended) return;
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
    if (!hasUnambiguousFields(request)) {
        reply(socket, response, version, 400, "Bad Request");
        result.close_conn = true;
        return result;
    }

    if (request.getTarget() == shutdown_target_) {
        if (!mayShutDown(socket, request)) {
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
