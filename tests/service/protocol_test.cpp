// Command recognition and the exact text and number forms of the protocol lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "protocol.hpp"

namespace {

using protocol::Command;

struct CommandCase {
    std::string read;  // the whole content of one read of standard input
    Command expected;
};

class CommandRecognition : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandRecognition, OnlyTheExactWholeReadCounts) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(protocol::parseCommand(c.read.data(), c.read.size()), c.expected) << '"' << c.read << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Reads, CommandRecognition,
    ::testing::Values(CommandCase{"ZEMQORD startFaceScan", Command::StartFaceScan},
                      CommandCase{"ZEMQORD stopFaceScan", Command::StopFaceScan},
                      CommandCase{"ZEMQORD startFaceScan\n", Command::None},
                      CommandCase{" ZEMQORD startFaceScan", Command::None},
                      CommandCase{"zemqord startfacescan", Command::None},
                      CommandCase{"ZEMQORD startFaceScanZEMQORD stopFaceScan", Command::None},
                      CommandCase{"ZEMQORD start", Command::None},
                      CommandCase{std::string("ZEMQORD stopFaceScan\0", 21), Command::None},
                      CommandCase{"", Command::None}));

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
