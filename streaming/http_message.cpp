#include "streaming/http_message.hpp"

namespace brixolt::net {

namespace {

// Reads `text` from `pos` up to `delimiter` or the end, consuming the
// delimiter without storing it.
std::string readUntil(const std::string& text, std::size_t& pos, char delimiter) {
    const std::size_t start = pos;
    const std::size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
        pos = text.size();
        return text.substr(start);
    }
    pos = end + 1;
    return text.substr(start, end - start);
}

}  // namespace

HTTPRequest::HTTPRequest(const std::string& message) {
    std::size_t pos = 0;
    method_ = readUntil(message, pos, ' ');
    target_ = readUntil(message, pos, ' ');
    version_ = readUntil(message, pos, '\r');
    readUntil(message, pos, '\n');  // rest of the request line

    while (pos < message.size()) {
        const std::string line = readUntil(message, pos, '\n');
        if (line == "\r") {
            body_ = message.substr(pos);
            return;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            headers_[line] = "";
            continue;
        }
        const std::size_t blank = line.find(' ', colon + 1);
        if (blank == std::string::npos) {
            // Without a blank the value keeps everything, a trailing CR included.
            headers_[line.substr(0, colon)] = line.substr(colon + 1);
        } else {
            std::size_t value_pos = blank + 1;
            headers_[line.substr(0, colon)] = readUntil(line, value_pos, '\r');
        }
    }
}

std::string HTTPResponse::serialize() const {
    std::string bytes = version_ + ' ' + std::to_string(status_code_) + ' ' + status_text_ + "\r\n";
    for (const auto& [name, value] : headers_) {
        bytes += name + ": " + value + "\r\n";
    }
    bytes += "\r\n";
    bytes += body_;
    return bytes;
}

}  // namespace brixolt::net
