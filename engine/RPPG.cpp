// The estimator object: configuration and model loading, the end of a scan,
// and the summary of the recording.
#include "engine/RPPG.hpp"

#include <future>

#include "engine/RPPG_internal.hpp"
#include "engine/model_files.hpp"

using rppg_internal::checkNetworkRuns;
using rppg_internal::refuseIrregularFile;

namespace {

cv::dnn::Net loadNetwork(const std::string& modelDir) {
    refuseIrregularFile(modelDir + "/dnn_proto", "a face detector description");
    refuseIrregularFile(modelDir + "/dnn_model", "the face detector's weights");
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(modelDir + "/dnn_proto", modelDir + "/dnn_model");
    checkNetworkRuns(net, modelDir);
    return net;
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

    // The detector network loads on a thread of its own while the landmark
    // model loads here; where no thread can be had, here after it. A failure
    // of the landmark model is reported first, as the first file loaded.
    std::future<cv::dnn::Net> network;
    if (faceDetAlg == faceDetAlgorithm::dnn)
        network = std::async(std::launch::async | std::launch::deferred, loadNetwork, modelDir);
    facemark = cv::face::createFacemarkLBF();
    rppg_internal::loadLandmarkModel(modelDir + "/lbfmodel.yaml", *facemark);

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
        dnnClassifier = network.get();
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
