// Command recognition and the exact text and number forms of the protocol lines.
#include <gtest/gtest.h>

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
    std::string read;  // everything one turn took from standard input
    Commands expected;
};

class CommandRecognition : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandRecognition, TheRunOfWholeCommandsThatEndsTheRead) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(protocol::parseCommands(c.read), c.expected) << '"' << c.read << '"';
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
        CommandCase{"zemqord startfacescan", {}}, CommandCase{"ZEMQORD start", {}},
        CommandCase{"FaceScan", {}}, CommandCase{"", {}}));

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
