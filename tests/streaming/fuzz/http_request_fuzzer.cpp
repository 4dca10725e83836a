// libFuzzer target: any bytes a client sends, in any split into reads, must
// gather and parse without a fault. The gathering finds the empty line exactly
// when the bytes so far hold one, gives back every byte, and never rescans
// into a different answer; the request line fields keep the delimiters that end
// them out, a reply repeats a version only when it is well formed, and the
// field checks agree with what the lookups find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/http_message.hpp"

namespace {

using brixolt::net::RequestAssembler;

// Where the first empty line (LF LF or LF CR LF) ends, or npos.
std::size_t emptyLineEnd(const std::string& bytes) {
    const std::size_t lf_lf = bytes.find("\n\n");
    const std::size_t lf_cr_lf = bytes.find("\n\r\n");
    return std::min(lf_lf == std::string::npos ? lf_lf : lf_lf + 2,
                    lf_cr_lf == std::string::npos ? lf_cr_lf : lf_cr_lf + 3);
}

void checkGathering(const std::string& message, unsigned split_seed) {
    const std::size_t end = emptyLineEnd(message);
    RequestAssembler assembler;
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < message.size(); ++i) {
        const std::size_t piece = std::min<std::size_t>(1 + (split_seed + i * 31) % 64, message.size() - fed);
        const RequestAssembler::Status status = assembler.append(message.data() + fed, piece);
        fed += piece;
        const RequestAssembler::Status expected =
            fed > RequestAssembler::max_size ? RequestAssembler::Status::TooLarge
            : end <= fed                     ? RequestAssembler::Status::Complete
                                             : RequestAssembler::Status::Incomplete;
        if (status != expected) {
            std::abort();
        }
    }
    if (assembler.take() != message || assembler.status() != RequestAssembler::Status::Incomplete) {
        std::abort();
    }
}

void checkParsing(const std::string& message) {
    const brixolt::net::HTTPRequest request(message);
    if (request.getMethod().find(' ') != std::string::npos ||
        request.getTarget().find(' ') != std::string::npos ||
        request.getVersion().find('\r') != std::string::npos ||
        request.getMethod().size() + request.getTarget().size() + request.getVersion().size() > message.size()) {
        std::abort();
    }
    // The handler repeats the version only from a valid request line.
    if (request.hasValidRequestLine() &&
        (request.getVersion().size() != 8 ||
         request.getVersion().find_first_not_of("HTP/.0123456789") != std::string::npos)) {
        std::abort();
    }
    request.getHeader("Origin");
    request.getHeader("Sec-Fetch-Site");
    // A field with a value is a field that is there, and a field that is
    // there is counted.
    if ((!request.getHeader("Host").empty() && !request.hasHeader("Host")) ||
        request.hasHeader("Host") != (request.headerCount("Host") > 0)) {
        std::abort();
    }
    // What the handler takes for the one Host field holds no control byte.
    const std::string host = request.getHeader("Host");
    if (request.hasWellFormedHeaderFields() && request.headerCount("Host") == 1 &&
        std::any_of(host.begin(), host.end(), [](char c) {
            return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f;
        })) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest is split into reads.
    const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
    checkGathering(message, data[0]);
    checkParsing(message);
    return 0;
}
