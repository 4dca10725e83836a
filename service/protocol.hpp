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

// What one turn makes of standard input: `input` is what the previous turn
// carried over followed by everything that arrived since. Commands carry no
// line end, and a parent's write may reach the service in pieces (a pipe
// splits a long write; a slow parent writes in steps), so the input is taken
// apart from its end:
// - `rest` is the longest end of the input that may still begin a command
//   (a command cut short so far); the caller carries it over to the next
//   turn, where the rest of the command completes it.
// - `commands` is the run of whole commands back to back that ends the input
//   before `rest`. Whatever comes before that run is left over from earlier
//   writes (junk, or a command that junk followed) and is ignored; input that
//   ends with anything else (a command with a line end, another case) holds
//   no command.
// A command is thereby served once, in the turn that completes it, however
// its bytes were split.
struct ParsedInput {
    std::vector<Command> commands;  // in order
    std::string_view rest;          // a view into `input`
};
ParsedInput parseCommands(std::string_view input);

// The six fields of a "frameProcRes" line, in their order on the line.
struct FrameResult {
    int status;             // frame status of the heart-rate engine
    double bpm;             // mean heart rate; -1 while nothing is recorded
    long long durationMs;   // recorded milliseconds; -1 while nothing is recorded
    int sampleCount;        // recorded samples
    double lastFiltered;    // last value of the filtered pulse signal, or -1
    double fps;             // frame-rate estimate; -1 while nothing is recorded, or
                            // while the window holds too few samples to tell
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
