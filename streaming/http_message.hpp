#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace brixolt::net {

// A request parsed from one message: the bytes that a connection sent until
// the empty line that ends its header block, gathered across as many reads as
// they took (RequestAssembler); what the last read brought after that line
// comes along as the body. Parsing never fails: whatever the bytes hold
// becomes method, target, version, header fields and body, and the handler
// judges the result (hasValidRequestLine, hasWellFormedHeaderFields,
// headerCount). The server reads the fields Host, Origin and Sec-Fetch-Site
// to decide on "/shutdown"; nothing reads the body.
class HTTPRequest {
public:
    explicit HTTPRequest(const std::string& message);

    const std::string& getMethod() const { return method_; }
    const std::string& getTarget() const { return target_; }
    const std::string& getVersion() const { return version_; }
    // The value of the header field `name`, compared without regard to case as
    // HTTP names are, with surrounding blanks and CR removed; empty when the
    // request has no such field.
    std::string getHeader(const std::string& name) const;
    // True when the request has a header field `name` (compared as above),
    // even an empty one.
    bool hasHeader(const std::string& name) const;
    // True when the request line holds a method, a target and a version of the
    // form HTTP/<digit>.<digit> ended by CR LF: the only version bytes a reply
    // may repeat.
    bool hasValidRequestLine() const;
    // False when a field's name holds a blank (as in "Host :", which a reader
    // that trims it would take for Host and this one does not), a line starts
    // with a blank (a value folded onto it, which a reader that unfolds it
    // adds to the field before), or a value holds a control character other
    // than a tab (NUL, or a CR or LF that does not end the line): fields a
    // server must refuse, as readers disagree on them.
    bool hasWellFormedHeaderFields() const { return well_formed_fields_; }
    // How many fields named `name` (compared without regard to case) the
    // request has; the map keeps only one value per name.
    std::size_t headerCount(const std::string& name) const;

private:
    friend struct HTTPRequestProbe;  // read access for the parser's tests

    // The stored value of the field `name`, or null.
    const std::string* findHeader(const std::string& name) const;
    // Notes whether the field of the header `line`, whose name ends at
    // `colon`, is well formed.
    void checkField(const std::string& line, std::size_t colon);

    std::string method_;   // request line up to the first blank
    std::string target_;   // between the first and the second blank
    std::string version_;  // after the second blank, up to the first CR
    bool request_line_ends_with_crlf_ = false;  // the CR that ended version_ is followed by LF
    std::unordered_map<std::string, std::string> headers_;  // a repeated name keeps its last value
    std::string body_;     // everything after the line that ended the header block
    std::unordered_map<std::string, std::size_t> field_counts_;  // lower-case name -> fields with it
    bool well_formed_fields_ = true;  // see hasWellFormedHeaderFields
};

// Gathers a request from the bursts of bytes a connection delivers until its
// header block has ended (an empty line, CR LF or bare LF), so that a request
// split across TCP segments is parsed whole. A request that arrives complete in
// one burst is the whole burst, bytes after its empty line included.
class RequestAssembler {
public:
    // Most bytes a request may take before its header block ends; a client
    // cannot grow the server's memory past it.
    static constexpr std::size_t max_size = 64 * 1024;  // bytes

    enum class Status { Incomplete, Complete, TooLarge };

    // Adds the bytes of one read and returns what the request is now.
    Status append(const char* data, std::size_t size);
    Status status() const;
    // The gathered bytes; the assembler starts empty again.
    std::string take();

private:
    std::string bytes_;
    std::size_t searched_ = 0;  // bytes before this hold no empty line
    bool complete_ = false;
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
