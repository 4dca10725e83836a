// The estimator object: configuration and model loading, the end of a scan,
// and the summary of the recording.
#include "engine/RPPG.hpp"

#include "engine/RPPG_internal.hpp"

using rppg_internal::checkNetworkRuns;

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

    // The loader announces the path on standard output ("loading data from : ")
    // and raises when the file cannot be read.
    facemark = cv::face::createFacemarkLBF();
    facemark->loadModel(modelDir + "/lbfmodel.yaml");

    minFps = fpsFloor;

    switch (faceDetAlg) {
    case faceDetAlgorithm::haar:
        // A missing cascade is not an error here: the first detection raises.
        haarClassifier.load(modelDir + "/haarcascade");
        break;
    case faceDetAlgorithm::dnn:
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
