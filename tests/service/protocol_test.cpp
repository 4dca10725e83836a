// Command recognition and the exact text and number forms of the protocol lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "service/protocol.hpp"

namespace {

using protocol::Command;
using Commands = std::vector<Command>;

constexpr Command kStart = Command::StartFaceScan;
constexpr Command kStop = Command::StopFaceScan;

struct CommandCase {
    std::string input;  // what the last turn carried over and this turn took
    Commands expected;
    std::string rest = "";  // carried over to the next turn
};

// The input with its control characters escaped, as the case's name.
void PrintTo(const CommandCase& c, std::ostream* os) {
    for (const char ch : c.input) {
        if (ch == '\n') {
            *os << "\\n";
        } else if (static_cast<unsigned char>(ch) < 0x20) {
            *os << "\\x" << std::hex << static_cast<int>(ch) << std::dec;
        } else {
            *os << ch;
        }
    }
}

class CommandRecognition : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandRecognition, TheRunOfWholeCommandsThatEndsTheInputAndACommandBegunAfterIt) {
    const CommandCase& c = GetParam();
    const protocol::ParsedInput parsed = protocol::parseCommands(c.input);
    EXPECT_EQ(parsed.commands, c.expected) << '"' << c.input << '"';
    EXPECT_EQ(parsed.rest, c.rest) << '"' << c.input << '"';
}

const std::string kStartText = "ZEMQORD startFaceScan";
const std::string kStopText = "ZEMQORD stopFaceScan";

INSTANTIATE_TEST_SUITE_P(
    Reads, CommandRecognition,
    ::testing::Values(
        CommandCase{kStartText, {kStart}}, CommandCase{kStopText, {kStop}},
        // Written moments apart, taken in one read: all of them, in order.
        CommandCase{kStartText + kStopText, {kStart, kStop}},
        CommandCase{kStopText + kStartText + kStartText, {kStop, kStart, kStart}},
        // Junk written before a command shares its read and is dropped.
        CommandCase{"\x01garbage" + kStartText, {kStart}},
        CommandCase{" " + kStopText, {kStop}},
        CommandCase{std::string(1, '\0') + kStartText, {kStart}},
        CommandCase{"ZEMQORD start" + kStartText, {kStart}},
        // A command that junk follows is junk itself, as with a line end.
        CommandCase{kStartText + "\n", {}}, CommandCase{kStopText + "\r\n", {}},
        CommandCase{kStartText + "x" + kStopText, {kStop}},
        CommandCase{std::string(kStopText + '\0'), {}},
        CommandCase{"zemqord startfacescan", {}}, CommandCase{"FaceScan", {}},
        CommandCase{"", {}},
        // A command begun so far waits for its rest; what comes before it
        // counts as if the input ended there.
        CommandCase{"ZEMQORD start", {}, "ZEMQORD start"}, CommandCase{"Z", {}, "Z"},
        CommandCase{"junk ZEMQORD sto", {}, "ZEMQORD sto"},
        CommandCase{kStartText + "ZEMQ", {kStart}, "ZEMQ"},
        CommandCase{kStartText + "\nZEMQORD ", {}, "ZEMQORD "},
        CommandCase{"ZEMQORD startFaceScaX", {}}, CommandCase{"ZEMQORD stop", {}, "ZEMQORD stop"}));

// Turns of the reader: each parses what the last one carried over followed
// by what it took, as CommandInput does.
Commands overTurns(const std::vector<std::string>& reads) {
    Commands served;
    std::string carried;
    for (const std::string& read : reads) {
        const std::string input = carried + read;
        const protocol::ParsedInput parsed = protocol::parseCommands(input);
        served.insert(served.end(), parsed.commands.begin(), parsed.commands.end());
        carried = std::string(parsed.rest);
    }
    return served;
}

TEST(CommandRecognition, ACommandSplitAnywhereOverTurnsIsServedOnce) {
    for (const auto& [text, command] : {std::pair{kStartText, kStart}, std::pair{kStopText, kStop}}) {
        // Junk before it; a command that junk follows is junk too, unless a
        // turn ends right after it: then nothing followed it yet, and it counts.
        const std::string withJunk = kStopText + "x";
        for (const std::string& before : {std::string(), std::string("junk\n"), withJunk}) {
            const std::string written = before + text;
            const auto expected = [&](std::initializer_list<std::size_t> cuts) {
                const bool stopServed = before == withJunk &&
                                        std::find(cuts.begin(), cuts.end(), kStopText.size()) != cuts.end();
                return stopServed ? Commands{kStop, command} : Commands{command};
            };
            for (std::size_t cut = 1; cut < written.size(); ++cut) {
                SCOPED_TRACE('"' + written + "\" cut at " + std::to_string(cut));
                EXPECT_EQ(overTurns({written.substr(0, cut), written.substr(cut)}), expected({cut}));
                // In three pieces, with a turn that took nothing between them.
                for (std::size_t second = cut + 1; second < written.size(); second += 5)
                    EXPECT_EQ(overTurns({written.substr(0, cut), "", written.substr(cut, second - cut),
                                         written.substr(second)}),
                              expected({cut, second}));
            }
        }
    }
    // Two commands written back to back and split between them or inside the second.
    const std::string both = kStartText + kStopText;
    for (std::size_t cut = 1; cut < both.size(); ++cut)
        EXPECT_EQ(overTurns({both.substr(0, cut), both.substr(cut)}), (Commands{kStart, kStop}))
            << "cut at " << cut;
}

TEST(ProtocolLines, FrameResultHasSixFieldsAtSixDigitsUntilTheFirstRawSample) {
    std::ostringstream out;
    const protocol::FrameResult result{0, 72.34567891, 10033, 301, -0.000012345, 29.9700012};
    protocol::writeFrameResult(out, result);
    protocol::writeRawData(out, {});  // an empty dump keeps the precision
    protocol::writeFrameResult(out, result);
    protocol::writeRawData(out, {{33, 101.5}, {34, 99.25}});
    protocol::writeFrameResult(out, result);
    protocol::writeFrameResult(out, {3, -1.0, -1, 0, -1.0, -1.0});
    EXPECT_EQ(out.str(),
              "ZEMQORD frameProcRes 0;72.3457;10033;301;-1.2345e-05;29.97\n"
              "ZEMQORD startRawData 0\n"
              "ZEMQORD stopRawData 0\n"
              "ZEMQORD frameProcRes 0;72.3457;10033;301;-1.2345e-05;29.97\n"
              "ZEMQORD startRawData 2\n"
              "ZEMQORD rawData 0;33;101.5\n"
              "ZEMQORD rawData 1;34;99.25\n"
              "ZEMQORD stopRawData 2\n"
              "ZEMQORD frameProcRes 0;72.345678910000004;10033;301;-1.2345e-05;"
              "29.970001199999999\n"
              "ZEMQORD frameProcRes 3;-1;-1;0;-1;-1\n");
}

TEST(ProtocolLines, FixedLines) {
    std::ostringstream out;
    protocol::writeStreamClosed(out);
    protocol::writeFaceScanStarted(out);
    protocol::writeFaceScanStopped(out);
    protocol::writeStarted(out);
    EXPECT_EQ(out.str(),
              "Stream is closed\n"
              "ZEMQORD faceScanStarted\n"
              "ZEMQORD faceScanStopped\n"
              "ZEMQORD started\n");
}

}  // namespace
