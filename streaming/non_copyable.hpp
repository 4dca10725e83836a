#pragma once

namespace brixolt::utils {

// Base of every class that owns threads or sockets: such an object has one
// owner and is never copied.
class NonCopyable {
public:
    NonCopyable() = default;
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
    virtual ~NonCopyable() = default;
};

}  // namespace brixolt::utils
