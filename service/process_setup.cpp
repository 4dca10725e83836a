#include "service/process_setup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

void openStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// glibc hands blocks above its mmap threshold (at most 32 MB) back to the
// system when they are freed, and trims the heap's top; the engine makes and
// drops several frame-sized matrices per frame, so each frame would fault its
// pages in afresh. Kept instead.
void keepFreedFrameMemory() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);   // bytes; served from the heap below this
    mallopt(M_TRIM_THRESHOLD, 256 << 20);  // bytes of free heap top kept
}

ParentWatch::ParentWatch() : parent_(getppid()) {}

bool ParentWatch::parentEnded() const { return getppid() != parent_; }
