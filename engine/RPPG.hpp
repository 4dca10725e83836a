// Heart-rate estimator: finds a face, follows three skin regions on it and
// turns their mean colour over time into a pulse signal and a heart rate.
//
// One object per face scan, created and destroyed through the handle
// interface, configured once by load() and then fed one BGR frame at a time
// by processFrame(). All operations run on the caller's thread (load() checks
// the landmark model and loads the detector network on threads of their own
// while the landmark loader reads, and returns once all are done); the object
// is not safe for concurrent use.
//
// Where the operations live, one part of the engine per file:
//   RPPG.cpp             the object: load, exit, getSignalInfo
//   model_files.cpp      model files refused or loaded and checked
//   RPPG_regions.cpp     skin regions from landmarks: updateROI
//   RPPG_acquisition.cpp face acquisition and validation: detectFace,
//                        setNearestBox, detectCorners, updateMask,
//                        invalidateFace, and what empties the window:
//                        clearWindow, restartWindowAfterGap
//   RPPG_tracking.cpp    optical-flow tracking: trackFace
//   RPPG_extraction.cpp  pulse signal: resampleWindow, extractSignal_g,
//                        extractSignal_pca, extractSignal_xminay
//   RPPG_estimate.cpp    heart rate and overlay: estimateHeartrate, draw
//   RPPG_pipeline.cpp    the frame road and its status: processFrame,
//                        tickClockMs
// Helpers shared among them are in RPPG_internal.hpp; the signal toolkit
// they build on is opencv.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/face.hpp>
#include <opencv2/objdetect.hpp>

#include "engine/signal_info.hpp"

// How the pulse signal is formed from the mean colours of the skin regions.
enum class rPPGAlgorithm : int {
    g = 0,       // green channel alone
    pca = 1,     // strongest principal component within the heart-rate band
    xminay = 2,  // chrominance combination X - alpha * Y
};

// Which face detector a full detection runs.
enum class faceDetAlgorithm : int {
    haar = 0,  // cascade classifier from "<model dir>/haarcascade"
    dnn = 1,   // Caffe SSD from "<model dir>/dnn_proto" + "<model dir>/dnn_model"
};

// The engine clock: milliseconds of OpenCV's monotonic tick counter, whose
// origin lies long before any scan.
std::int64_t tickClockMs();

class RPPG {
public:
    // ms; while no face is held, full detections are at least this far
    // apart. A detection costs the CPU of several tracked frames, so searching
    // on every frame made an empty scene the dearest one to serve; a face that
    // comes into view waits at most this long (half of it on average) for the
    // search that finds it. The pipeline benchmark's BM_SearchCpu and
    // BM_FaceArrival measure both sides.
    static constexpr std::int64_t searchIntervalMs = 250;
    // ms; the longest gap between two frames that the signal window bridges.
    // The even grid fills a gap by interpolation, which stands in for a pulse
    // the camera never saw: the longer the gap, the more of the window is
    // made up rather than measured. A longer gap (a stalled camera) restarts
    // the window instead. The pipeline tests' accuracy case with stalls just
    // under this bound (30fps_with_longest_bridged_stalls) pins that the gaps
    // it bridges keep the heart rate within 2 bpm on average, 4 at worst.
    static constexpr std::int64_t kMaxBridgedGapMs = 1600;
    // Samples of the window below which its frame-rate estimate says nothing
    // yet, unless the window already spans minSignalSize. A window that starts
    // again begins with a re-detection, whose frame comes late: over a few
    // samples that one interval halves the estimate (or, over one, makes it
    // the largest double). Status 1 is judged, and getMeanFps answers, only
    // over at least this many samples: the count of recorded samples the
    // status has always waited for, now also asked of the window itself.
    static constexpr int minFpsSamples = 21;

    RPPG() = default;
    RPPG(const RPPG&) = delete;
    RPPG& operator=(const RPPG&) = delete;

    // Stores the configuration and loads the models from modelDir (the string
    // is used as given, followed by "/<file name>"): "lbfmodel.yaml" always,
    // "haarcascade" or "dnn_proto" + "dnn_model" by detector. Always returns
    // true; an unreadable landmark model or Caffe file raises cv::Exception,
    // an unreadable cascade leaves haarClassifier empty. A model path that is
    // not a regular file (a named pipe, a device, a directory) is refused
    // before it is opened, and a landmark model whose entries are missing or
    // do not fit each other (a file cut short) is refused once it is loaded:
    // cv::Exception naming the file and what is wrong with it.
    // Parameters, in order, go to rPPGAlg, faceDetAlg, estimationFrequency,
    // rescanInterval, minSignalSize, maxSignalSize, (modelDir), reservedFlag,
    // drawFlags and minFps.
    bool load(rPPGAlgorithm extraction, faceDetAlgorithm detector, double estimationHz,
              int rescanMs, int minWindowS, int maxWindowS, const std::string& modelDir,
              bool reserved, unsigned char overlayBits, unsigned char fpsFloor);

    // Empties the signal window and the recording; keeps configuration,
    // models, face geometry, the heart-rate results and the clocks.
    void exit();

    // Per-frame entry: detects or tracks the face, samples the skin colour,
    // estimates the heart rate, draws the overlay; returns the frame status
    // (0 measured, 1 frame rate too low, 2 window not full, 3 no face,
    // 4 frame too small, 5 face too small, 6..12 lighting and region checks).
    // While no face is held, a full detection runs at most once per search
    // interval; the frames in between report the last search's status.
    // The frame's time is read from OpenCV's tick counter (tickClockMs).
    int processFrame(cv::Mat& frame, int width, int height);
    // The same with the frame's time given in ms of the engine clock, for a
    // caller that knows when the frame was taken (a replayed recording, a
    // test feeding frames faster than real time). Times should not decrease.
    int processFrame(cv::Mat& frame, int width, int height, std::int64_t timeMs);

    // Full detection on frame (BGR) and its equalised gray image: picks the
    // candidate nearest the current box, fits the skin regions and validates
    // them; leaves faceValid true exactly when the face was accepted.
    void detectFace(cv::Mat& frame, cv::Mat& gray);
    // Sets box to the candidate whose top-left corner is nearest box's
    // top-left corner (first one on ties). boxes must not be empty.
    void setNearestBox(std::vector<cv::Rect> boxes);
    // Replaces corners by up to ten good features in the middle of box.
    void detectCorners(cv::Mat& gray);
    // Rebuilds mask (gray's size) as the union of the three skin polygons,
    // and maskBounds with it; touches only the old and the new bounds.
    void updateMask(cv::Mat& gray);
    // The face is lost: empties the signal window, clears faceValid, and drops
    // the recording when no sample was recorded for more than 20000 ms.
    void invalidateFace();
    // Empties the signal window and what is derived from it (s, t, re, the
    // even grid, s_f, powerSpectrum).
    void clearWindow();
    // Empties the signal window when the frame at `time` comes more than
    // kMaxBridgedGapMs after the window's newest sample (taken at lastTime: a
    // frame either adds a sample or empties the window). Call before the
    // frame's sample is added. The face, the heart-rate results and the
    // recording stay; the window fills again (status 2) from this frame on.
    void restartWindowAfterGap();
    // Fits landmarks inside box and rebuilds roi and faceMesh from them.
    void updateROI(cv::Mat& frame);
    // Moves box, roi, mask and faceMesh with the face from lastGray to gray by
    // forward-backward optical flow; invalidates the face when it is lost.
    void trackFace(cv::Mat& gray);

    // Puts the window s, re (taken at the times t) on an even time grid:
    // fills s_even, re_even and evenFps. Frames come unevenly (a re-detection
    // makes the caller skip camera frames, a busy machine delays them, webcams
    // vary their rate), while the spectrum needs evenly spaced samples.
    void resampleWindow();
    // Fill s_f from the evenly resampled window s_even, re_even (one method
    // per rPPGAlgorithm value); smoothing widths follow fps, the band evenFps.
    void extractSignal_g();
    void extractSignal_pca();
    void extractSignal_xminay();
    // Fills powerSpectrum from s_f, appends to bpms (DFT bins at evenFps),
    // renews meanBpm at estimationFrequency.
    void estimateHeartrate();
    // Paints the overlay selected by drawFlags into frame.
    void draw(cv::Mat& frame);

    // The engine's own recording, not a copy; changes with every frame.
    const RawSampleSeries& getGreenRawData() const { return greenRawData; }
    double getMeanBpm() const { return meanBpm; }
    // fps once the window tells the frame rate (fpsKnown), else -1.
    double getMeanFps() const;
    // Whether the window holds minFpsSamples samples or spans minSignalSize
    // (its extraction has run), so that fps is the camera's rate.
    bool fpsKnown() const;
    SignalInfo getSignalInfo() const;

    // Estimator state, in the order of the data model. Public so that the
    // engine's operations and their tests work on the same named state; the
    // outside world reaches the object only through the handle interface.

    // Configuration and models.
    rPPGAlgorithm rPPGAlg = rPPGAlgorithm::g;
    faceDetAlgorithm faceDetAlg = faceDetAlgorithm::haar;
    cv::CascadeClassifier haarClassifier;  // empty unless faceDetAlg is haar
    cv::dnn::Net dnnClassifier;            // empty unless faceDetAlg is dnn
    cv::Ptr<cv::face::Facemark> facemark;  // 68-point LBF landmark fitter
    cv::Size minFaceSize;                  // pixels; smallest face the cascade searches for
    int maxSignalSize = 0;                 // s; longest signal window kept
    int minSignalSize = 0;                 // s; window needed before estimating
    int rescanInterval = 0;                // ms; longest tracking before a full detection
    double estimationFrequency = 0.0;      // Hz; rate at which meanBpm is renewed
    double timeBase = 0.0;                 // s per engine clock unit (0.001 after load)
    bool reservedFlag = false;             // stored, read by no operation
    unsigned char drawFlags = 0;           // bit values: 1 face mesh, 4 bpm and fps text
    int lastWidth = 0;                     // pixels; frame size minFaceSize was computed for
    int lastHeight = 0;

    // Clocks (ms of the engine clock) and the frame-rate estimate.
    std::int64_t time = 0;                 // current frame
    std::int64_t lastTime = 0;             // previous frame
    std::int64_t recordedDuration = 0;     // sum of greenRawData's intervals
    double fps = 0.0;                      // frames per second over the window
    int high = 0;                          // DFT bin one above 240 bpm (bins at evenFps)
    std::int64_t lastEstimationTime = 0;   // last renewal of meanBpm
    std::int64_t lastScanTime = 0;         // last full detection
    // Earliest time of the next full detection while no face is held: set
    // searchIntervalMs ahead by every detection that ends without a face, so
    // that a new engine and a face lost by tracking search at once.
    std::int64_t nextSearchTime = std::numeric_limits<std::int64_t>::min();
    std::int64_t lastSampleTime = 0;       // last recorded raw sample
    int low = 0;                           // DFT bin of 42 bpm (bins at evenFps)

    // Face state.
    bool faceValid = false;                // an accepted face is being followed
    bool rescanFlag = false;               // this frame ran a periodic re-detection
    unsigned char minFps = 0;              // frames per second; floor for status 1
    int faceStatus = 0;                    // reason code of the last detection with a candidate
    cv::Mat lastGray;                      // equalised gray image of the previous frame
    // Optical-flow pyramids (levels with their derivatives) of the current
    // gray image and of lastGray over flowPart only: each frame's pyramid is
    // built once and serves the next frame's flow as well.
    std::vector<cv::Mat> pyramid, lastPyramid;
    cv::Rect flowPart;                     // pixels; the part of the frame the flow reads
    std::vector<cv::Point2f> corners;      // points followed by optical flow
    cv::Rect box;                          // pixels; current face rectangle
    cv::Mat_<unsigned char> mask;          // 255 inside any skin polygon
    cv::Rect maskBounds;                   // pixels; every set pixel of mask lies inside it
    std::array<std::vector<cv::Point>, 3> roi;  // [0] forehead, [1] cheek of 36-41, [2] cheek of 42-47
    std::vector<cv::Point> faceMesh;       // 39-point open polyline for the overlay

    // Signal window: s, t and re always have the same number of rows.
    cv::Mat_<double> s;                    // mean blue, green, red inside mask (0..255)
    cv::Mat_<double> t;                    // sample times in ms; holds one CV_32S column once filled
    cv::Mat_<unsigned char> re;            // 1 where the sample's frame re-detected
    RawSampleSeries greenRawData;          // recording of this scan, never trimmed
    // The window on an even time grid: as many rows as s, row k at
    // t(0) + k * span / (N - 1) ms, so the last row is at the newest sample's time.
    cv::Mat_<double> s_even;               // s interpolated at the grid instants
    cv::Mat_<unsigned char> re_even;       // re moved to the grid instant nearest each flag
    double evenFps = 0.0;                  // frames per second of the grid, (N - 1) / span;
                                           // fps where the grid has no span (one row)
    // Filtered pulse signal, one column, one row per grid instant: the last
    // row (SignalInfo::lastFiltered) is the pulse at the newest sample's time.
    cv::Mat_<double> s_f;
    cv::Mat_<double> bpms;                 // bpm values since the last renewal, one column
    cv::Mat_<double> powerSpectrum;        // magnitude spectrum of s_f, one row per bin
    double bpm = 0.0;                      // latest per-frame heart rate
    double meanBpm = 0.0;                  // mean of bpms at the last renewal
    double minBpm = 0.0;                   // read by no operation
    double maxBpm = 0.0;                   // read by no operation
    // Current frame, gray and histogram-equalised; a frame that neither
    // searches nor follows a face (between two searches) leaves it alone.
    cv::Mat gray;
};

