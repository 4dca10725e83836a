#pragma once

#include <string>
#include <unordered_map>

namespace brixolt::net {

// A request parsed from one message (the bytes of one read burst). Parsing
// never fails: whatever the bytes hold becomes method, target and version.
// Header fields and body are kept but nothing in the server reads them.
class HTTPRequest {
public:
    explicit HTTPRequest(const std::string& message);

    const std::string& getMethod() const { return method_; }
    const std::string& getTarget() const { return target_; }
    const std::string& getVersion() const { return version_; }

private:
    friend struct HTTPRequestProbe;  // read access for the parser's tests

    std::string method_;   // request line up to the first blank
    std::string target_;   // between the first and the second blank
    std::string version_;  // after the second blank, up to the first CR
    std::unordered_map<std::string, std::string> headers_;  // a repeated name keeps its last value
    std::string body_;     // everything after the line that ended the header block
};

// A response built field by field and serialised in one place.
class HTTPResponse {
public:
    HTTPResponse() = default;

    void setVersion(const std::string& version) { version_ = version; }
    void setStatusCode(const int& status_code) { status_code_ = status_code; }
    void setStatusText(const std::string& status_text) { status_text_ = status_text; }
    void setValue(const std::string& name, const std::string& value) { headers_[name] = value; }

    // Status line, one line per header field (in the map's order), the empty
    // line, then the body.
    std::string serialize() const;

private:
    std::string version_;
    int status_code_ = 0;  // every response sets it before it is serialised
    std::string status_text_;
    std::unordered_map<std::string, std::string> headers_;
    std::string body_;     // never set: every response ends with the empty line
};

// What the message callback asks of the listener after it has returned.
struct OnMessageCallbackResponse {
    OnMessageCallbackResponse() : close_conn(false), end_listener(false) {}

    bool close_conn;    // close this connection
    bool end_listener;  // end the listener's loop after the current pass
};

}  // namespace brixolt::net
