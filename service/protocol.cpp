#include "service/protocol.hpp"

#include <string_view>

namespace protocol {
namespace {

constexpr std::string_view kStartFaceScan = "ZEMQORD startFaceScan";
constexpr std::string_view kStopFaceScan = "ZEMQORD stopFaceScan";

// Digits of the green value from the first raw-sample line on.
constexpr int kRawPrecision = 17;

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::vector<Command> parseCommands(std::string_view read) {
    // Neither command's text ends with the other's, so the run is found from
    // the end without ambiguity.
    std::vector<Command> commands;
    for (;;) {
        Command command;
        std::size_t length;
        if (endsWith(read, kStartFaceScan)) {
            command = Command::StartFaceScan;
            length = kStartFaceScan.size();
        } else if (endsWith(read, kStopFaceScan)) {
            command = Command::StopFaceScan;
            length = kStopFaceScan.size();
        } else {
            break;
        }
        commands.push_back(command);
        read.remove_suffix(length);
    }
    return {commands.rbegin(), commands.rend()};
}

void writeStreamClosed(std::ostream& out) { out << "Stream is closed" << std::endl; }

void writeStarted(std::ostream& out) { out << "ZEMQORD started" << std::endl; }

void writeFaceScanStarted(std::ostream& out) { out << "ZEMQORD faceScanStarted" << std::endl; }

void writeFrameResult(std::ostream& out, const FrameResult& r) {
    out << "ZEMQORD frameProcRes " << r.status << ';' << r.bpm << ';' << r.durationMs << ';'
        << r.sampleCount << ';' << r.lastFiltered << ';' << r.fps << std::endl;
}

void writeRawData(std::ostream& out, const RawSeries& series) {
    out << "ZEMQORD startRawData " << series.size() << std::endl;
    for (std::size_t i = 0; i < series.size(); ++i) {
        // The precision stays raised for every double written afterwards.
        out << "ZEMQORD rawData " << static_cast<int>(i) << ';' << series[i].first << ';';
        out.precision(kRawPrecision);
        out << series[i].second << std::endl;
    }
    out << "ZEMQORD stopRawData " << series.size() << std::endl;
}

void writeFaceScanStopped(std::ostream& out) { out << "ZEMQORD faceScanStopped" << std::endl; }

}  // namespace protocol
