/*
 * Turns the raw bytes of a connection into a parsed request and a response back into bytes.
 * RequestAssembler gathers reads until it sees an empty line, and its take() hands over the text
 * that HTTPRequest parses in one forward pass. That pass moves a single position through the
 * message and records faults in flags and counts instead of throwing, so a caller has to ask for
 * them before relying on the fields.
 */
#include "streaming/http_message.hpp"

#include <algorithm>
#include <cctype>

namespace brixolt::net {

namespace {

// Reads `text` from `pos` up to `delimiter` or the end, consuming the
// delimiter without storing it.
std::string readUntil(const std::string& text, std::size_t& pos, char delimiter) {
    // When the delimiter is missing, pos stops at text.size(), so a further call returns an empty
    // string instead of reading past the end.
    const std::size_t start = pos;
    const std::size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
        pos = text.size();
        return text.substr(start);
    }
    pos = end + 1;
    return text.substr(start, end - start);
}

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which bytes from 0x80 up become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

HTTPRequest::HTTPRequest(const std::string& message) {
    std::size_t pos = 0;
    method_ = readUntil(message, pos, ' ');
    target_ = readUntil(message, pos, ' ');
    version_ = readUntil(message, pos, '\r');
    // For "GET /a HTTP/1.1" and CR LF, pos goes 4, 7, 16: the CR is at 15 and the LF at 16. The
    // test pos > 0 keeps an empty message from indexing before its start.
    request_line_ends_with_crlf_ = pos > 0 && message[pos - 1] == '\r' && pos < message.size() &&
                                   message[pos] == '\n';
    readUntil(message, pos, '\n');  // rest of the request line

    while (pos < message.size()) {
        const std::string line = readUntil(message, pos, '\n');
        if (line == "\r") {
            body_ = message.substr(pos);
            return;
        }
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A folded line: a reader that unfolds it takes it for more of
            // the field before, which this one reads without it.
            well_formed_fields_ = false;
        }
        const std::size_t colon = line.find(':');
        // Counted in lower case while headers_ keeps the spelling received: "Host" and "host" are
        // two entries there but a count of 2 here.
        ++field_counts_[lowerCase(line.substr(0, colon))];  // a line without a colon is all name
        if (colon == std::string::npos) {
            headers_[line] = "";
            continue;
        }
        checkField(line, colon);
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

void HTTPRequest::checkField(const std::string& line, std::size_t colon) {
    // In "Host : a" the blank at 4 lies before the colon at 5. With no blank at all the search
    // gives npos, which is never below colon.
    if (line.find_first_of(" \t") < colon) {
        well_formed_fields_ = false;
    }
    // The line's own end, CR LF, is no part of the value; a CR anywhere else is.
    const std::size_t value_end = !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
    // The range cannot be inverted: a final CR lies after the colon, so an empty value gives an
    // empty range.
    const bool control = std::any_of(line.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                                     line.begin() + static_cast<std::ptrdiff_t>(value_end), [](char c) {
                                         const auto byte = static_cast<unsigned char>(c);
                                         return (byte < ' ' && byte != '\t') || byte == 0x7f;
                                     });
    if (control) {
        well_formed_fields_ = false;
    }
}

std::size_t HTTPRequest::headerCount(const std::string& name) const {
    const auto it = field_counts_.find(lowerCase(name));
    return it == field_counts_.end() ? 0 : it->second;
}

const std::string* HTTPRequest::findHeader(const std::string& name) const {
    const auto same_name = [&name](const std::string& other) {
        // The four-iterator form compares lengths too, so "Host" does not match "Hosts".
        return std::equal(name.begin(), name.end(), other.begin(), other.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    // A scan, not a lookup, because the keys keep their received case. If several spellings match,
    // the map's order decides which is returned.
    for (const auto& [field, value] : headers_) {
        if (same_name(field)) {
            return &value;
        }
    }
    return nullptr;
}

bool HTTPRequest::hasHeader(const std::string& name) const {
    return findHeader(name) != nullptr;
}

std::string HTTPRequest::getHeader(const std::string& name) const {
    const std::string* value = findHeader(name);
    if (value == nullptr) {
        return {};
    }
    const std::size_t first = value->find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    // For " a b" plus a tab, first is 1 and the last kept index 3, giving length 3.
    return value->substr(first, value->find_last_not_of(" \t\r") + 1 - first);
}

bool HTTPRequest::hasValidRequestLine() const {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto token = [](const std::string& text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7f;
        });
    };
    // The size test comes first, which makes the indexes 5 to 7 valid.
    const bool version_ok = version_.size() == 8 && version_.compare(0, 5, "HTTP/") == 0 &&
                            digit(version_[5]) && version_[6] == '.' && digit(version_[7]);
    return token(method_) && token(target_) && version_ok && request_line_ends_with_crlf_;
}

RequestAssembler::Status RequestAssembler::append(const char* data, std::size_t size) {
    bytes_.append(data, size);
    if (!complete_) {
        // The empty line is LF LF or LF CR LF; a search resumes two bytes back
        // so that one split across reads is found, and never rescans more.
        const std::size_t from = searched_ < 2 ? 0 : searched_ - 2;
        // If the first read is "A", CR, LF, CR, searched_ becomes 4; the next search starts at 2,
        // on that LF, and completes when an LF arrives.
        for (std::size_t i = bytes_.find('\n', from); i != std::string::npos; i = bytes_.find('\n', i + 1)) {
            if ((i + 1 < bytes_.size() && bytes_[i + 1] == '\n') ||
                (i + 2 < bytes_.size() && bytes_[i + 1] == '\r' && bytes_[i + 2] == '\n')) {
                complete_ = true;
                break;
            }
        }
        searched_ = bytes_.size();
    }
    return status();
}

RequestAssembler::Status RequestAssembler::status() const {
    // Tested before complete_, so a request whose empty line was found is still TooLarge once its
    // bytes, body included, exceed the limit; exactly max_size is accepted.
    if (bytes_.size() > max_size) {
        return Status::TooLarge;
    }
    return complete_ ? Status::Complete : Status::Incomplete;
}

std::string RequestAssembler::take() {
    std::string bytes;
    bytes.swap(bytes_);
    // Left at its old value, this would start the next search beyond a shorter new request and
    // miss its empty line.
    searched_ = 0;
    complete_ = false;
    return bytes;
}

std::string HTTPResponse::serialize() const {
    std::string bytes = version_ + ' ' + std::to_string(status_code_) + ' ' + status_text_ + "\r\n";
    // Only fields stored with setValue are written; none, such as a length, is added here.
    for (const auto& [name, value] : headers_) {
        bytes += name + ": " + value + "\r\n";
    }
    bytes += "\r\n";
    bytes += body_;
    return bytes;
}

}  // namespace brixolt::net
