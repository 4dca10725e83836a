// The reader of the parent's commands: standard input, in non-blocking mode
// while the service runs, taken whole once per frame.
#pragma once

#include <string>
#include <vector>

#include "service/protocol.hpp"

class CommandInput {
public:
    // Its file status flags belong to an open file shared with whoever started
    // the service (a terminal, for one), so they are given back at the end.
    CommandInput();
    ~CommandInput();
    CommandInput(const CommandInput&) = delete;
    CommandInput& operator=(const CommandInput&) = delete;

    // The commands among everything waiting on standard input, in order.
    // Taking all of it each turn keeps a parent's writes from queueing up
    // behind junk, and commands written moments apart arrive together. The
    // end of it that may still begin a command waits for the next turn.
    std::vector<protocol::Command> read();

private:
    const int flags_;      // as found at start-up; -1 when standard input is closed
    std::string waiting_;  // this turn's input; kept to reuse its memory
    std::string carried_;  // the start of a command, carried from the last turn
};
