// How the service names what went wrong: one line on standard error.
#pragma once

#include <stdexcept>
#include <string>

// A failure that ends the service with status 1; the message says what failed.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes "face-scan-service: <what>" as one line on standard error (OpenCV's
// messages carry line ends of their own).
void reportFailure(const std::string& what);
