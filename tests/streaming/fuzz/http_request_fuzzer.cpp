// libFuzzer target: any bytes a client sends must parse without a fault, and
// the request line fields keep the delimiters that end them out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/http_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);
    const brixolt::net::HTTPRequest request(message);

    if (request.getMethod().find(' ') != std::string::npos ||
        request.getTarget().find(' ') != std::string::npos ||
        request.getVersion().find('\r') != std::string::npos ||
        request.getMethod().size() + request.getTarget().size() + request.getVersion().size() > size) {
        std::abort();
    }

    // The handler copies the version into every reply.
    brixolt::net::HTTPResponse response;
    response.setVersion(request.getVersion());
    response.setStatusCode(404);
    response.setStatusText("Not Found");
    const std::string bytes = response.serialize();
    if (bytes.compare(0, request.getVersion().size(), request.getVersion()) != 0) {
        std::abort();
    }
    return 0;
}
