#pragma once

#include <sys/resource.h>

#include <stdexcept>

namespace streaming_test {

// Sets this process's soft limit on open descriptors (lower, or up to the hard
// limit) for the life of the object, then puts the old limit back.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        if (setrlimit(RLIMIT_NOFILE, &lowered) == -1) {
            throw std::runtime_error("setrlimit(RLIMIT_NOFILE) failed");
        }
    }
    ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

}  // namespace streaming_test
