#include "service/command_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace {

// Standard input taken in one turn at most; a parent that writes faster than
// this is read on the following turns.
constexpr std::size_t kMaxInputPerTurn = 1u << 20;

}  // namespace

CommandInput::CommandInput() : flags_(fcntl(STDIN_FILENO, F_GETFL)) {
    if (flags_ != -1) fcntl(STDIN_FILENO, F_SETFL, flags_ | O_NONBLOCK);
}

CommandInput::~CommandInput() {
    if (flags_ != -1) fcntl(STDIN_FILENO, F_SETFL, flags_);
}

std::vector<protocol::Command> CommandInput::read() {
    waiting_.assign(carried_);
    char bytes[65536];
    while (waiting_.size() < kMaxInputPerTurn) {
        const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // nothing more waiting, end of input, error
        waiting_.append(bytes, static_cast<std::size_t>(count));
    }
    protocol::ParsedInput parsed = protocol::parseCommands(waiting_);
    carried_.assign(parsed.rest);
    return std::move(parsed.commands);
}
