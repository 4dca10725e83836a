// The engine's model files: refusing a path that is no model file before
// anything opens it, and loading the landmark model checked as it was read.
// Failures raise cv::Exception whose message starts "model file <path> ".
#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/face.hpp>

namespace rppg_internal {

[[noreturn]] void refuseModel(const std::string& path, const std::string& why);

// Refuses a model path that is not a regular file: opening a named pipe waits
// for a writer, forever, and a device or a directory is read as a damaged
// model at best. `expected` says what the file should be ("a landmark
// model"). A path that does not exist is left to the loader, which names it.
void refuseIrregularFile(const std::string& path, const std::string& expected);

// Loads the 68-point landmark model at `path` into `loader` (the face
// module's LBF fitter in the engine; its loadModel announces the path on
// standard output) and checks the model it read: the sizes of its entries
// against each other, and every number finite and within what a trained model
// holds. The loader takes a file cut after any whole entry, or holding NaN,
// without complaint, and the first fit then reads past the model or yields
// no face.
//
// The loader parses the file itself and shows nothing of what it read, so the
// check parses the same bytes, read once through a descriptor held open for
// the whole load, while the loader runs; the file the path names must be the
// same, unwritten, from before the loader opens it until both are done, else
// the model is refused as changed while it was read.
void loadLandmarkModel(const std::string& path, cv::face::Facemark& loader);

}  // namespace rppg_internal
