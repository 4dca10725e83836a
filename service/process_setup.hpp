// What the process arranges for itself before the service starts.
#pragma once

#include <sys/types.h>

// A parent may start the service with descriptor 0, 1 or 2 closed. The next
// file opened would take its number: a video read as commands, a socket
// written with result lines. /dev/null takes each closed one first.
void openStandardDescriptors();

// Keeps freed frame-sized blocks in the process instead of handing them back
// to the system, so that a frame does not fault its pages in afresh.
void keepFreedFrameMemory();

// The parent application that started the service. A parent that dies (even
// by kill -9) leaves the service to init, scanning and holding port 7777, so
// that the parent's restart could not listen. The service watches for it by
// its parent process id, which changes only when the parent process itself
// has ended: a parent-death signal would instead come when the parent thread
// that started the service ends, which a threaded parent may do at any time.
// A service started by init, or whose parent ended before it was watched,
// sees no change.
class ParentWatch {
public:
    ParentWatch();
    bool parentEnded() const;

private:
    const pid_t parent_;
};
