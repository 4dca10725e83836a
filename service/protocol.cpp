#include "service/protocol.hpp"

#include <algorithm>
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

// Whether `start` is how `text` begins, short of the whole of it.
bool beginsShortOf(std::string_view start, std::string_view text) {
    return start.size() < text.size() && text.substr(0, start.size()) == start;
}

}  // namespace

ParsedInput parseCommands(std::string_view input) {
    ParsedInput parsed;
    // The longest end of the input that a command begins with, short of the
    // whole command.
    const std::size_t longest = std::max(kStartFaceScan.size(), kStopFaceScan.size()) - 1;
    for (std::size_t length = std::min(longest, input.size()); length > 0; --length) {
        const std::string_view end = input.substr(input.size() - length);
        if (beginsShortOf(end, kStartFaceScan) || beginsShortOf(end, kStopFaceScan)) {
            parsed.rest = end;
            input.remove_suffix(length);
            break;
        }
    }
    // Neither command's text ends with the other's, so the run is found from
    // the end without ambiguity.
    for (;;) {
        if (endsWith(input, kStartFaceScan)) {
            parsed.commands.push_back(Command::StartFaceScan);
            input.remove_suffix(kStartFaceScan.size());
        } else if (endsWith(input, kStopFaceScan)) {
            parsed.commands.push_back(Command::StopFaceScan);
            input.remove_suffix(kStopFaceScan.size());
        } else {
            break;
        }
    }
    std::reverse(parsed.commands.begin(), parsed.commands.end());
    return parsed;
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
