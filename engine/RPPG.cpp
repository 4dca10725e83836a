// The estimator object: configuration and model loading, the end of a scan,
// and the summary of the recording.
#include "engine/RPPG.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine/RPPG_internal.hpp"

using rppg_internal::checkNetworkRuns;

namespace {

// The engine's regions are built from the 68 points of this landmark layout.
constexpr int kLandmarks = 68;
// Sizes beyond any trained LBF model; they keep a damaged header from making
// the checks below run for ages.
constexpr int kMaxStages = 100;
constexpr int kMaxTrees = 1000;
constexpr int kMaxTreeDepth = 20;

[[noreturn]] void refuseModel(const std::string& path, const std::string& why) {
    CV_Error(cv::Error::StsBadArg, "model file " + path + " " + why);
}

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Refuses a model path that is not a regular file before anything opens it:
// opening a named pipe waits for a writer, forever, and a device or a
// directory is read as a damaged model at best. `expected` says what the file
// should be ("a landmark model"). A path that does not exist is left to the
// loader, which names it.
void refuseIrregularFile(const std::string& path, const std::string& expected) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    if (!S_ISREG(info.st_mode))
        refuseModel(path, std::string("is ") + fileKind(info.st_mode) + ", not " + expected);
}

// The rows and columns of a matrix entry, or (-1, -1) when it is none.
cv::Size matrixSize(const cv::FileNode& node) {
    if (!node.isMap() || node["rows"].empty() || node["cols"].empty()) return {-1, -1};
    return {static_cast<int>(node["cols"]), static_cast<int>(node["rows"])};
}

// The landmark fitter's loader takes a file cut after any whole entry without
// complaint, and the first fit then reads past the entries that are missing
// (the process dies). So the model's own sizes are checked against each other
// once it is loaded: the layout, the mean shape, a tree and its thresholds for
// every landmark of every stage, and each stage's weights.
void checkLandmarkModel(const std::string& path) {
    cv::FileStorage model;
    try {
        model.open(path, cv::FileStorage::READ);
    } catch (const cv::Exception& e) {
        refuseModel(path, "is not a landmark model: " + e.err);
    }
    if (!model.isOpened()) refuseModel(path, "is not a landmark model: it cannot be read");

    const auto count = [&](const char* key, int low, int high) {
        const cv::FileNode node = model[key];
        const int value = node.isInt() ? static_cast<int>(node) : -1;
        if (value < low || value > high)
            refuseModel(path, std::string("is not a landmark model: its \"") + key +
                                  "\" is not a whole number from " + std::to_string(low) +
                                  " to " + std::to_string(high));
        return value;
    };
    const int stages = count("stages_n", 1, kMaxStages);
    const int trees = count("tree_n", 1, kMaxTrees);
    const int depth = count("tree_depth", 1, kMaxTreeDepth);
    count("n_landmarks", kLandmarks, kLandmarks);

    const auto require = [&](const std::string& key, cv::Size size) {
        const cv::FileNode node = model[key];
        if (node.empty())
            refuseModel(path, "is not a whole landmark model: it has no \"" + key +
                                  "\" entry (a file cut short?)");
        if (size.width >= 0 && matrixSize(node) != size)
            refuseModel(path, "is not a landmark model: its \"" + key + "\" is not a " +
                                  std::to_string(size.height) + " x " +
                                  std::to_string(size.width) + " matrix");
    };
    const int nodes = 1 << depth;        // rows of a tree
    const int leaves = 1 << (depth - 1);  // leaf indicators per tree
    require("regressor_meanshape", {2, kLandmarks});
    for (int stage = 0; stage < stages; ++stage) {
        for (int landmark = 0; landmark < kLandmarks; ++landmark) {
            for (int tree = 0; tree < trees; ++tree) {
                const std::string suffix = cv::format("_%d_%d_%d", stage, landmark, tree);
                require("tree" + suffix, {4, nodes});
                require("thresholds" + suffix, {-1, -1});
            }
        }
        require(cv::format("weights_%d", stage), {kLandmarks * trees * leaves, 2 * kLandmarks});
    }
}

}  // namespace

bool RPPG::load(rPPGAlgorithm extraction, faceDetAlgorithm detector, double estimationHz,
                int rescanMs, int minWindowS, int maxWindowS, const std::string& modelDir,
                bool reserved, unsigned char overlayBits, unsigned char fpsFloor) {
    rPPGAlg = extraction;
    faceDetAlg = detector;
    drawFlags = overlayBits;
    reservedFlag = reserved;
    maxSignalSize = maxWindowS;
    minSignalSize = minWindowS;
    rescanInterval = rescanMs;
    estimationFrequency = estimationHz;
    lastEstimationTime = 0;
    lastSampleTime = 0;
    rescanFlag = false;
    timeBase = 0.001;
    time = 0;
    lastTime = 0;
    recordedDuration = 0;

    const std::string landmarkModel = modelDir + "/lbfmodel.yaml";
    refuseIrregularFile(landmarkModel, "a landmark model");
    // OpenCV's file reader fails on an empty file with a bare assertion.
    struct stat info {};
    if (::stat(landmarkModel.c_str(), &info) == 0 && info.st_size == 0)
        refuseModel(landmarkModel, "is empty, not a landmark model");
    // The loader announces the path on standard output ("loading data from : ")
    // and raises when the file cannot be read.
    facemark = cv::face::createFacemarkLBF();
    facemark->loadModel(landmarkModel);
    checkLandmarkModel(landmarkModel);

    minFps = fpsFloor;

    switch (faceDetAlg) {
    case faceDetAlgorithm::haar: {
        // A missing cascade is not an error here: the first detection raises.
        const std::string cascade = modelDir + "/haarcascade";
        refuseIrregularFile(cascade, "a face cascade");
        haarClassifier.load(cascade);
        break;
    }
    case faceDetAlgorithm::dnn:
        refuseIrregularFile(modelDir + "/dnn_proto", "a face detector description");
        refuseIrregularFile(modelDir + "/dnn_model", "the face detector's weights");
        dnnClassifier = cv::dnn::readNetFromCaffe(modelDir + "/dnn_proto", modelDir + "/dnn_model");
        checkNetworkRuns(dnnClassifier, modelDir);
        break;
    default:
        break;
    }
    return true;
}

void RPPG::exit() {
    s = cv::Mat_<double>();
    s_even = cv::Mat_<double>();
    re_even = cv::Mat_<unsigned char>();
    s_f = cv::Mat_<double>();
    t = cv::Mat_<double>();
    re = cv::Mat_<unsigned char>();
    greenRawData.clear();
    recordedDuration = 0;
    powerSpectrum = cv::Mat_<double>();
    faceValid = false;
}

SignalInfo RPPG::getSignalInfo() const {
    SignalInfo info{-1, 0, -1.0};
    if (!greenRawData.empty()) {
        info.sampleCount = static_cast<std::int32_t>(greenRawData.size());
        info.durationMs = recordedDuration;
        if (s_f.rows > 0) info.lastFiltered = s_f(s_f.rows - 1, 0);
    }
    return info;
}
