// What the process arranges for itself before the service starts.
#pragma once

// A parent may start the service with descriptor 0, 1 or 2 closed. The next
// file opened would take its number: a video read as commands, a socket
// written with result lines. /dev/null takes each closed one first.
void openStandardDescriptors();

// Keeps freed frame-sized blocks in the process instead of handing them back
// to the system, so that a frame does not fault its pages in afresh.
void keepFreedFrameMemory();
