// The control protocol on standard input and standard output. Every text the
// service exchanges with its parent application lives here.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

namespace protocol {

enum class Command { StartFaceScan, StopFaceScan };

// The commands of one read of standard input (everything that was waiting), in
// order. Commands carry no line end, so a read is taken apart from its end: the
// commands are the run of whole commands back to back that ends the read.
// Whatever comes before that run is left over from earlier writes (junk, or a
// command that junk followed) and is ignored; a read that does not end with a
// whole command (a command with a line end, a command cut short, another
// case) holds no command.
std::vector<Command> parseCommands(std::string_view read);

// The six fields of a "frameProcRes" line, in their order on the line.
struct FrameResult {
    int status;             // frame status of the heart-rate engine
    double bpm;             // mean heart rate; -1 while nothing is recorded
    long long durationMs;   // recorded milliseconds; -1 while nothing is recorded
    int sampleCount;        // recorded samples
    double lastFiltered;    // last value of the filtered pulse signal, or -1
    double fps;             // frame-rate estimate; -1 while nothing is recorded
};

// Raw samples of a scan, one per measured frame: milliseconds since the frame
// before it (recorded or not), mean green value (0..255) inside the skin mask.
using RawSeries = std::vector<std::pair<long long, double>>;

// Each writer emits whole lines, each ending in one line feed and flushed at
// once. Doubles use the stream's general notation at its current precision:
// 6 digits from start-up, 17 from the first raw-sample line on.
void writeStreamClosed(std::ostream& out);
void writeStarted(std::ostream& out);
void writeFaceScanStarted(std::ostream& out);
void writeFrameResult(std::ostream& out, const FrameResult& result);
// The "startRawData" line, one "rawData" line per sample, the "stopRawData" line.
void writeRawData(std::ostream& out, const RawSeries& series);
void writeFaceScanStopped(std::ostream& out);

}  // namespace protocol
