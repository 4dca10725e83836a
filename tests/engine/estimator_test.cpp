// Estimator object, skin regions, face acquisition and optical-flow tracking.
//
// Exact vertex tables and validation codes are pinned with a stand-in
// landmark fitter and a stand-in detector network (both return chosen
// values); the real cascade, Caffe network and landmark model run on frames
// composed from the shared face photos.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/RPPG.hpp"
#include "engine/model_files.hpp"
#include "tests/fixtures/face_scene.hpp"
#include "tests/fixtures/model_dir.hpp"

namespace {

namespace fs = std::filesystem;

// --- helpers -------------------------------------------------------------------

// Landmark fitter returning chosen points; remembers the face box it was given.
class StubFacemark : public cv::face::Facemark {
public:
    // When false, fit reports failure and leaves the output untouched, which is how a fit that
    // finds no landmarks looks to the engine.
    bool succeed = true;
    bool yieldsSet = true;  // false: reports success without any landmark set
    std::vector<cv::Point2f> points;
    // Recorded before the success check, so a test can tell which box the engine passed on even
    // when the fit is told to fail.
    cv::Rect lastFace;

    void loadModel(cv::String) override {}
    bool fit(cv::InputArray, cv::InputArray faces, cv::OutputArrayOfArrays landmarks) override {
        lastFace = faces.getMat().at<cv::Rect>(0);
        if (!succeed) return false;
        if (!yieldsSet) return true;
        // The output is a vector of point vectors. The call without an index sizes the outer
        // vector to one face; the next one, with index 0, sizes that face's own vector. Element 0
        // does not exist until the outer size is set, so the order matters.
        landmarks.create(1, 1, CV_32FC2);
        landmarks.create(static_cast<int>(points.size()), 1, CV_32FC2, 0);
        cv::Mat set = landmarks.getMat(0);  // a header on the output's storage
        std::copy(points.begin(), points.end(), set.ptr<cv::Point2f>());
        return true;
    }
};

cv::Ptr<StubFacemark> stubFacemark(std::vector<cv::Point2f> points, bool succeed = true) {
    auto stub = cv::makePtr<StubFacemark>();
    stub->points = std::move(points);
    stub->succeed = succeed;
    return stub;
}

// A detection row of the SSD network: image, label, confidence, x1, y1, x2, y2.
using DetectionRow = std::array<float, 7>;

// Image number 0 and label 1 are the same in each row, so the tests vary just the confidence and
// the two corners, given as fractions of the frame's width and height.
DetectionRow detection(float confidence, float x1, float y1, float x2, float y2) {
    return {0.f, 1.f, confidence, x1, y1, x2, y2};
}

// A network that ignores its input and answers with the given rows, shaped
// 1 x 1 x rows x 7 like the SSD face detector: global pooling, then a fully
// connected layer whose weights are zero and whose bias holds the rows.
cv::dnn::Net fakeDetector(const std::vector<DetectionRow>& rows) {
    // The rows are laid end to end, so two rows give 14 values. They become the bias, and the
    // reshape at the end cuts them back into rows of seven.
    std::vector<float> values;
    for (const DetectionRow& row : rows) values.insert(values.end(), row.begin(), row.end());
    const int count = static_cast<int>(values.size());

    cv::dnn::Net net;
    cv::dnn::LayerParams pool;
    pool.set("global_pooling", true);
    pool.set("pool", "ave");
    // Global pooling leaves one number per channel whatever the input size. The next layer
    // therefore has a fixed input length, and the network accepts any three-channel blob the
    // engine feeds it.
    net.addLayerToPrev("pool", "Pooling", pool);
    cv::dnn::LayerParams constant;
    constant.set("num_output", count);
    constant.set("bias_term", true);
    // One weight row per output value and three columns for the three pooled channels. Zero
    // weights cancel the input, so the layer's output is its bias. A blob with another number of
    // channels would not fit this shape.
    constant.blobs.push_back(cv::Mat::zeros(count, 3, CV_32F));
    // The cv::Mat header merely points at the local vector. The clone gives the layer its own
    // storage; without it the bias would refer to freed memory once this function returns.
    constant.blobs.push_back(cv::Mat(1, count, CV_32F, values.data()).clone());
    net.addLayerToPrev("rows", "InnerProduct", constant);
    cv::dnn::LayerParams shape;
    const int dims[] = {1, 1, static_cast<int>(rows.size()), 7};
    shape.set("dim", cv::dnn::DictValue::arrayInt(dims, 4));
    net.addLayerToPrev("detections", "Reshape", shape);
    return net;
}

// The fake network's frame: 1024 pixels a side, so that k / 1024 maps to the
// pixel k exactly in single precision.
constexpr int kSide = 1024;
float norm(int pixel) { return static_cast<float>(pixel) / kSide; }

// The second corner is the exclusive edge, x + width and y + height. The box {200, 100, 400, 400}
// becomes 0.1953125, 0.09765625, 0.5859375, 0.48828125, and multiplying by 1024 gives back 200,
// 100, 600 and 500 without rounding.
DetectionRow detectionOf(const cv::Rect& r, float confidence = 0.9f) {
    return detection(confidence, norm(r.x), norm(r.y), norm(r.x + r.width), norm(r.y + r.height));
}

// A four-vertex polygon whose filled area is exactly r's pixels.
std::vector<cv::Point> rectPolygon(const cv::Rect& r) {
    // OpenCV fills a polygon including its outline, hence the - 1 on the far edges: {10, 10, 20,
    // 5} gives corners (10, 10) and (29, 14), 20 x 5 = 100 pixels. An empty rectangle has to give
    // no vertices, because the same arithmetic would place its far edge before its near one.
    if (r.empty()) return {};
    return {{r.x, r.y}, {r.x, r.y + r.height - 1}, {r.x + r.width - 1, r.y + r.height - 1},
            {r.x + r.width - 1, r.y}};
}

// Engine set up for a stand-in detection: network detector answering rows,
// landmark fitter answering points.
std::unique_ptr<RPPG> stubEngine(const std::vector<DetectionRow>& rows,
                                 std::vector<cv::Point2f> points) {
    // The engine is set up field by field without calling load, so no model files are needed and
    // everything else keeps the value the constructor gave it.
    auto engine = std::make_unique<RPPG>();
    engine->faceDetAlg = faceDetAlgorithm::dnn;
    engine->dnnClassifier = fakeDetector(rows);
    engine->facemark = stubFacemark(std::move(points));
    return engine;
}

// Five points: not the 68-point markup, so the forehead becomes the fixed
// rectangle of the box and the cheeks keep what the test put there.
std::vector<cv::Point2f> fivePoints() { return std::vector<cv::Point2f>(5, {1.f, 1.f}); }

// The model directory of the tests (small landmark model), made once.
const fixtures::ModelDir& models() {
    // Built on first use and shared by all tests in the process. Tests that need missing or
    // damaged files copy from it into a TempDir of their own, so the shared directory must stay
    // unmodified.
    static const fixtures::ModelDir dir(fixtures::LandmarkModel::small);
    return dir;
}

// A fresh empty directory under the temp folder, removed on destruction.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the string has to be a writable
        // buffer and holds the real name afterwards. The member is set after that succeeds.
        std::string pattern = (fs::temp_directory_path() / "estimator-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        // The overload taking an error_code reports a failure instead of throwing. An exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // The object owns the directory: a copy would hold the same path, and the first of the two to
    // be destroyed would remove the files under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // copy_file throws when the source is missing or the target already exists, so a wrong name or
    // a double copy stops the test rather than passing unnoticed.
    void copyFrom(const std::string& dir, const std::string& name) const {
        fs::copy_file(dir + "/" + name, path_ + "/" + name);
    }

private:
    std::string path_;
};

// Whatever load throws passes through to the caller, and the unique_ptr releases the half-loaded
// engine on the way. The tests of load failures rely on this.
std::unique_ptr<RPPG> loadedEngine(faceDetAlgorithm detector, const std::string& dir) {
    auto engine = std::make_unique<RPPG>();
    engine->load(rPPGAlgorithm::g, detector, 1.0, 2000, 10, 10, dir, false, 3, 10);
    return engine;
}

// Smooth random texture: strong gradients everywhere, trackable by optical flow.
cv::Mat texture(cv::Size size, int seed) {
    // The fixed seed makes each texture repeatable. The blur turns single-pixel noise into blobs a
    // few pixels wide, which optical flow can follow, but flattens the contrast; equalising the
    // histogram spreads the levels out again.
    cv::Mat noise(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(), 2.0);
    cv::equalizeHist(noise, noise);
    return noise;
}

cv::Mat shifted(const cv::Mat& image, double dx, double dy) {
    cv::Mat moved;
    // warpAffine takes this as the map from source to destination, so the content moves by (+dx,
    // +dy): with (3.6, -2.6) what was at (150, 100) appears at (153.6, 97.4). The strip uncovered
    // at the border is filled by reflection, so it is textured too.
    const cv::Matx23d shift(1, 0, dx, 0, 1, dy);
    cv::warpAffine(image, moved, shift, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return moved;
}

cv::Mat equalisedGray(const cv::Mat& frame) {
    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(gray, gray);
    return gray;
}

// --- estimator object ----------------------------------------------------------

TEST(EstimatorLoad, StoresConfigurationAndReportsNothingRecorded) {
    RPPG engine;
    // The landmark loader prints a line on standard output. Googletest allows one capture at a
    // time, so each capture has to be closed with GetCapturedStdout before another begins.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(engine.load(rPPGAlgorithm::pca, faceDetAlgorithm::dnn, 1.5, 2000, 8, 12,
                            models().path(), true, 5, 10));
    const std::string printed = testing::internal::GetCapturedStdout();

    // Comparing the whole text, not a part of it, also shows that loading prints nothing besides
    // this one line.
    EXPECT_EQ(printed, "loading data from : " + models().path() + "/lbfmodel.yaml\n");
    EXPECT_EQ(engine.rPPGAlg, rPPGAlgorithm::pca);
    EXPECT_EQ(engine.estimationFrequency, 1.5);
    EXPECT_EQ(engine.rescanInterval, 2000);
    EXPECT_EQ(engine.minSignalSize, 8);  // comes before the maximum
    EXPECT_EQ(engine.maxSignalSize, 12);
    EXPECT_TRUE(engine.reservedFlag);
    EXPECT_EQ(engine.drawFlags, 5);
    EXPECT_EQ(engine.minFps, 10);
    // Not an argument of load, unlike the values checked before it: a load has to leave this at
    // 0.001 whatever is passed.
    EXPECT_EQ(engine.timeBase, 0.001);
    EXPECT_FALSE(engine.facemark.empty());
    EXPECT_FALSE(engine.dnnClassifier.empty());
    // With the network detector chosen the cascade is left alone, even though a load for the other
    // detector would look for it in the same directory.
    EXPECT_TRUE(engine.haarClassifier.empty());

    const SignalInfo info = engine.getSignalInfo();
    // An engine with nothing recorded answers -1 for the duration and the last filtered value but
    // 0 for the sample count, so callers can tell "no recording" from a recording of zero length.
    EXPECT_EQ(info.durationMs, -1);
    EXPECT_EQ(info.sampleCount, 0);
    EXPECT_EQ(info.lastFiltered, -1.0);
    EXPECT_EQ(engine.getMeanBpm(), 0.0);
    EXPECT_EQ(engine.getMeanFps(), -1.0);  // no window yet
    EXPECT_TRUE(engine.getGreenRawData().empty());
}

TEST(EstimatorLoad, MissingLandmarkModelRaisesAfterTheLoaderLine) {
    const TempDir dir;
    RPPG engine;
    testing::internal::CaptureStdout();
    EXPECT_THROW(engine.load(rPPGAlgorithm::g, faceDetAlgorithm::dnn, 1.0, 2000, 10, 10,
                             dir.path(), false, 3, 10),
                 cv::Exception);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "loading data from : " + dir.path() + "/lbfmodel.yaml\n");
    EXPECT_EQ(engine.minFps, 0);  // the steps after the landmark model did not run
}

TEST(EstimatorLoad, MissingCaffeFileRaises) {
    // The loop variable names the file that is there; the other one is missing. The two passes
    // thus cover a lost model and a lost network description.
    for (const char* present : {"dnn_proto", "dnn_model"}) {
        SCOPED_TRACE(present);
        const TempDir dir;
        // The landmark model is read before the network files. Without this copy load would
        // already fail there, and the test would pass for the wrong reason.
        dir.copyFrom(models().path(), "lbfmodel.yaml");
        dir.copyFrom(models().path(), present);
        EXPECT_THROW(loadedEngine(faceDetAlgorithm::dnn, dir.path()), cv::Exception);
    }
}

TEST(EstimatorLoad, EmptyOrCutCaffeFileRaises) {
    for (const char* damaged : {"dnn_proto", "dnn_model"}) {
        // 0.0 leaves an empty file and 0.5 its first half, rounded down to whole bytes: 1001 bytes
        // would become 500.
        for (const double kept : {0.0, 0.5}) {
            SCOPED_TRACE(std::string(damaged) + " cut to " + std::to_string(kept));
            const TempDir dir;
            for (const char* name : {"lbfmodel.yaml", "dnn_proto", "dnn_model"})
                dir.copyFrom(models().path(), name);
            const std::string path = dir.path() + "/" + damaged;
            std::filesystem::resize_file(
                path, static_cast<std::uintmax_t>(kept * std::filesystem::file_size(path)));
            EXPECT_THROW(loadedEngine(faceDetAlgorithm::dnn, dir.path()), cv::Exception);
        }
    }
}

// The message of the cv::Exception that loading the models of dir raises, or
// "" when they load.
std::string loadFailure(const std::string& dir, faceDetAlgorithm detector = faceDetAlgorithm::dnn) {
    // The cv::Exception is caught before the capture is closed below, so a refused model does not
    // leave the capture open for the next call. The captured text itself is dropped.
    testing::internal::CaptureStdout();  // the landmark loader's line
    std::string message;
    try {
        loadedEngine(detector, dir);
    } catch (const cv::Exception& e) {
        message = e.what();
    }
    testing::internal::GetCapturedStdout();
    return message;
}

// Copies the landmark model text from -> to, keeping its first `entries`
// top-level entries whole (an entry starts at a line without indent), with
// `edit` applied to each line.
void copyLandmarkModel(const std::string& from, const std::string& to, int entries,
                       std::string (*edit)(std::string) = nullptr) {
    std::ifstream in(from);
    std::ofstream out(to);
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
        // The counter moves on lines that begin an entry, since && skips the increment for the
        // rest. With entries = 5 the sixth such line ends the copy before it is written. The YAML
        // header lines start with other characters and are copied uncounted. The cast matters
        // because isalpha is undefined for negative char values.
        if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0])) && ++seen > entries)
            break;
        out << (edit ? edit(line) : line) << '\n';
    }
}

// A model directory whose landmark model is a cut or edited copy.
struct DamagedLandmarkModel {
    const char* name;
    int entries;  // top-level entries kept (the model has 1097)
    // Applied to each copied line; null copies the text unchanged.
    std::string (*edit)(std::string);
};

// Comparing the whole line changes this one header entry and nothing else, so the header promises
// deeper trees than the ones stored after it.
std::string deeperTrees(std::string line) { return line == "tree_depth: 4" ? "tree_depth: 5" : line; }
std::string fewerLandmarks(std::string line) { return line == "n_landmarks: 68" ? "n_landmarks: 5" : line; }

TEST(EstimatorLoad, LandmarkModelCutAfterAWholeEntryOrInconsistentRaisesNamingTheFile) {
    // The loader takes each of these without complaint; the first fit would
    // then read past the model's end.
    const DamagedLandmarkModel cases[] = {
        {"header only", 5, nullptr},
        {"first trees", 54, nullptr},
        {"cut inside stage 0", 548, nullptr},
        {"before the first weights", 548 + 1, nullptr},
        {"stage 2 whole, stage 3 trees", 1042, nullptr},
        {"all but the last weights", 1096, nullptr},
        {"trees of another depth", 1097, deeperTrees},
        {"another landmark count", 1097, fewerLandmarks},
    };
    for (const DamagedLandmarkModel& damage : cases) {
        SCOPED_TRACE(damage.name);
        const TempDir dir;
        // With both network files intact, a refusal can come from nothing but the landmark model.
        for (const char* name : {"dnn_proto", "dnn_model"}) dir.copyFrom(models().path(), name);
        const std::string path = dir.path() + "/lbfmodel.yaml";
        copyLandmarkModel(models().path() + "/lbfmodel.yaml", path, damage.entries, damage.edit);
        // The message is empty when the model loads, and then the search below finds nothing. A
        // damaged model that is accepted therefore fails the test just as a wrong message does.
        const std::string message = loadFailure(dir.path());
        EXPECT_NE(message.find("model file " + path + " is not"), std::string::npos) << message;
    }
    // The whole copy loads.
    const TempDir dir;
    for (const char* name : {"dnn_proto", "dnn_model"}) dir.copyFrom(models().path(), name);
    // The counterpart to the cases above: asking for all 1097 entries means the copy is not cut
    // short, which shows that copying line by line is not itself what gets a model refused.
    copyLandmarkModel(models().path() + "/lbfmodel.yaml", dir.path() + "/lbfmodel.yaml", 1097);
    EXPECT_EQ(loadFailure(dir.path()), "");
}

// The landmark model's text with the top-level entry `key` replaced by
// `value`, written the way OpenCV writes it.
template <typename Value>
std::string withEntry(const std::string& key, const Value& value) {
    // Written to memory, a FileStorage yields a complete YAML document. Everything up to and
    // including the "---" line is erased below, leaving just the entry, ready to be placed in the
    // middle of another document.
    cv::FileStorage entry(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    entry << key << value;
    std::string replacement = entry.releaseAndGetString();
    replacement.erase(0, replacement.find("---\n") + 4);

    std::ifstream in(models().path() + "/lbfmodel.yaml");
    std::string text;
    bool skipping = false;
    for (std::string line; std::getline(in, line);) {
        // An entry spans its first line and the indented lines after it. The flag changes on first
        // lines alone, so the old entry's data is dropped along with its key, and copying resumes
        // at the next key. The replacement goes in at the same place, which keeps the order of the
        // entries.
        if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0]))) {
            // rfind with position 0 tests for a prefix. The colon is part of it so that a key does
            // not also match a longer key that starts with the same characters.
            skipping = line.rfind(key + ":", 0) == 0;
            if (skipping) text += replacement;
        }
        if (!skipping) text += line + '\n';
    }
    return text;
}

// The landmark model's text cut `lines` lines into the entry `key`.
std::string cutInside(const std::string& key, int lines) {
    std::ifstream in(models().path() + "/lbfmodel.yaml");
    std::string text;
    // Negative means the key has not been seen yet; counting down from there keeps it negative. At
    // the key line it becomes `lines`, and that line counts as the first: with 1000 the text ends
    // after the key line and the 999 lines that follow it. The line read just before the loop
    // stops is dropped.
    int left = -1;
    for (std::string line; std::getline(in, line) && left != 0; --left) {
        if (left < 0 && line.rfind(key + ":", 0) == 0) left = lines;
        text += line + '\n';
    }
    return text;
}

// The intact model's matrix `key` with one number replaced.
cv::Mat matrixWith(const std::string& key, double number) {
    cv::Mat values;
    // The temporary FileStorage lives until the end of this statement, so the matrix is read
    // completely before the file is closed.
    cv::FileStorage(models().path() + "/lbfmodel.yaml", cv::FileStorage::READ)[key] >> values;
    // The element in the middle is changed, (34, 1) in a 68 x 2 matrix, so a check that looked at
    // just the first or last numbers would miss it. Reading it as double requires a matrix of
    // doubles.
    values.at<double>(values.rows / 2, values.cols / 2) = number;
    return values;
}

TEST(EstimatorLoad, LandmarkModelWithDamagedNumbersIsRefusedNamingTheEntry) {
    // The loader takes each of these; the fitted points then come out NaN or
    // far off the face (every frame judged too dark), or the fitter reads its
    // doubles from a matrix of floats or thresholds past their end.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    cv::Mat floats;
    // Zero is a harmless value for a weight; it is the element type alone that makes this entry
    // unacceptable.
    matrixWith("weights_1", 0.0).convertTo(floats, CV_32F);
    const std::vector<int> split{0, 10, -8, 22, 1, 0, -24, 12, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<int> tooLarge = split, tooFew = split;
    // A threshold is compared with the difference of two 8-bit pixels, which lies between -255 and
    // 255, so 100000 cannot be a real one. The other copy loses its last element and holds 15
    // values instead of 16.
    tooLarge[3] = 100000;
    tooFew.pop_back();
    struct Case {
        const char* name;
        std::string key;
        std::string text;
        const char* words;
    };
    const std::string damaged = "is damaged: its \"";
    const Case cases[] = {
        {"NaN in the mean shape", "regressor_meanshape",
         withEntry("regressor_meanshape", matrixWith("regressor_meanshape", nan)), "is damaged"},
        {"1e300 in the mean shape", "regressor_meanshape",
         withEntry("regressor_meanshape", matrixWith("regressor_meanshape", 1e300)), "is damaged"},
        {"NaN in weights", "weights_2", withEntry("weights_2", matrixWith("weights_2", nan)),
         "is damaged"},
        {"1e300 in weights", "weights_0", withEntry("weights_0", matrixWith("weights_0", 1e300)),
         "is damaged"},
        {"-inf in a tree", "tree_3_67_1", withEntry("tree_3_67_1", matrixWith("tree_3_67_1", -inf)),
         "is damaged"},
        {"weights as floats", "weights_1", withEntry("weights_1", floats), "matrix of doubles"},
        {"threshold beyond a pixel difference", "thresholds_1_5_0",
         withEntry("thresholds_1_5_0", tooLarge), "is damaged"},
        {"one threshold short", "thresholds_2_0_1", withEntry("thresholds_2_0_1", tooFew),
         "does not hold 16 thresholds"},
        {"weights cut inside their data", "weights_1", cutInside("weights_1", 1000),
         "cannot be read"},
    };
    for (const Case& damage : cases) {
        SCOPED_TRACE(damage.name);
        const TempDir dir;
        const std::string path = dir.path() + "/lbfmodel.yaml";
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // text is on disk before the load reads it.
        std::ofstream(path) << damage.text;
        // The cascade detector is chosen because load accepts a missing cascade. The landmark
        // model can then be the single file in the directory.
        const std::string message = loadFailure(dir.path(), faceDetAlgorithm::haar);
        // The path, the entry and the reason are searched for separately, so the test ties down
        // what the message must mention without fixing the words in between.
        EXPECT_NE(message.find("model file " + path + " "), std::string::npos) << message;
        EXPECT_NE(message.find("\"" + damage.key + "\""), std::string::npos) << message;
        EXPECT_NE(message.find(damage.words), std::string::npos) << message;
    }
    // The intact entries written the same way load.
    const TempDir dir;
    // One finite weight is replaced through the same helpers. That this model loads shows the
    // cases above are refused for their values, not for having been rewritten.
    std::ofstream(dir.path() + "/lbfmodel.yaml")
        << withEntry("weights_1", matrixWith("weights_1", 0.01));
    EXPECT_EQ(loadFailure(dir.path(), faceDetAlgorithm::haar), "");
}

// A landmark loader that changes the model file as it starts reading it, then
// reads it with the face module's loader.
class ChangingLoader : public cv::face::Facemark {
public:
    explicit ChangingLoader(void (*change)(const std::string& path)) : change_(change) {}
    // The change comes first, so the real loader reads the altered file and accepts it. The
    // refusal then has to come from the code that called this loader noticing that the file is no
    // longer the one it saw.
    void loadModel(cv::String path) override {
        change_(path);
        real_->loadModel(path);
    }
    bool fit(cv::InputArray, cv::InputArray, cv::OutputArrayOfArrays) override { return false; }

private:
    // A plain function pointer is enough, as the lambdas passed in capture nothing.
    void (*change_)(const std::string&);
    cv::Ptr<cv::face::Facemark> real_ = cv::face::createFacemarkLBF();
};

TEST(EstimatorLoad, LandmarkModelChangedWhileItIsLoadedIsRefused) {
    // Each leaves a model cut after its header, which a check of the file as
    // it was before the change would pass; the first fit would then crash.
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
    };
    // The two changes differ in what stays the same: cutting in place keeps the file and alters
    // its size, while the rename puts a different file under the old name.
    const Case cases[] = {
        {"cut in place",
         [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 100); }},
        {"replaced",
         [](const std::string& path) {
             // The copy goes to a second name because opening the output truncates it; with one
             // path for both, the source would be empty before its first line was read.
             copyLandmarkModel(path, path + ".new", 5);
             fs::rename(path + ".new", path);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string path = dir.path() + "/lbfmodel.yaml";
        dir.copyFrom(models().path(), "lbfmodel.yaml");
        ChangingLoader loader(c.change);
        testing::internal::CaptureStdout();
        std::string message;
        try {
            // Called directly rather than through load, since this function takes the loader as an
            // argument and so lets the test supply one that interferes.
            rppg_internal::loadLandmarkModel(path, loader);
        } catch (const cv::Exception& e) {
            message = e.what();
        }
        testing::internal::GetCapturedStdout();
        EXPECT_NE(message.find("model file " + path + " changed while it was read"),
                  std::string::npos)
            << message;
    }
}

TEST(EstimatorLoad, ModelPathThatIsNotARegularFileIsRefusedBeforeItIsOpened) {
    // A named pipe would block the open for good.
    struct Case {
        const char* kind;
        void (*make)(const std::string& path);
        const char* words;
    };
    // Each maker returns void, as ASSERT_EQ requires; a failed assertion leaves the lambda, not
    // the test. The device case is a symbolic link, and the expected words describe its target, so
    // the check has to follow links.
    const Case kinds[] = {
        {"named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "is a named pipe (FIFO), not "},
        {"directory", [](const std::string& p) { fs::create_directory(p); }, "is a directory, not "},
        {"device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         "is a character device, not "},
    };
    for (const char* file : {"lbfmodel.yaml", "dnn_proto", "dnn_model"}) {
        for (const Case& kind : kinds) {
            SCOPED_TRACE(std::string(file) + " as a " + kind.kind);
            const TempDir dir;
            // The two other files are intact, so each of the nine combinations has exactly one
            // wrong path, whichever point of the load reaches it.
            for (const char* name : {"lbfmodel.yaml", "dnn_proto", "dnn_model"})
                if (std::string(name) != file) dir.copyFrom(models().path(), name);
            const std::string path = dir.path() + "/" + file;
            kind.make(path);
            const std::string message = loadFailure(dir.path());
            // The expected words stop at "not ", which leaves open what the message says the file
            // should have been.
            EXPECT_NE(message.find("model file " + path + " " + kind.words), std::string::npos)
                << message;
        }
    }
}

TEST(EstimatorLoad, EmptyLandmarkModelIsNotALandmarkModel) {
    const TempDir dir;
    for (const char* name : {"dnn_proto", "dnn_model"}) dir.copyFrom(models().path(), name);
    // Opening the stream creates the file and closing it at once leaves it with zero bytes. The
    // message for this differs from the one for a model that is merely cut short.
    std::ofstream(dir.path() + "/lbfmodel.yaml").close();
    const std::string message = loadFailure(dir.path());
    EXPECT_NE(message.find("model file " + dir.path() + "/lbfmodel.yaml is empty, not a landmark model"),
              std::string::npos)
        << message;
}

TEST(EstimatorLoad, MissingCascadeLoadsAndTheFirstDetectionRaises) {
    const TempDir dir;
    dir.copyFrom(models().path(), "lbfmodel.yaml");
    RPPG engine;
    // Unlike the network files, a missing cascade does not stop the load: it returns true with an
    // empty classifier, and the error surfaces in detectFace.
    EXPECT_TRUE(engine.load(rPPGAlgorithm::g, faceDetAlgorithm::haar, 1.0, 2000, 10, 10,
                            dir.path(), false, 3, 10));
    EXPECT_TRUE(engine.haarClassifier.empty());

    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(90));
    cv::Mat gray = equalisedGray(frame);
    EXPECT_THROW(engine.detectFace(frame, gray), cv::Exception);
}

TEST(EstimatorState, SignalInfoFollowsTheRecording) {
    RPPG engine;
    // Pairs of elapsed milliseconds and green value. The duration set next agrees with them, 33 +
    // 34 + 33 = 100, because the test fills both fields by hand.
    engine.greenRawData = {{33, 101.5}, {34, 102.0}, {33, 100.5}};
    engine.recordedDuration = 100;
    SignalInfo info = engine.getSignalInfo();
    EXPECT_EQ(info.durationMs, 100);
    EXPECT_EQ(info.sampleCount, 3);
    EXPECT_EQ(info.lastFiltered, -1.0);  // no filtered signal yet

    // A column of three filtered values. The reported one is the bottom row, 0.75, the newest.
    engine.s_f = (cv::Mat_<double>(3, 1) << 0.25, -0.5, 0.75);
    EXPECT_EQ(engine.getSignalInfo().lastFiltered, 0.75);

    engine.meanBpm = 72.0;
    engine.box = cv::Rect(1, 2, 3, 4);
    engine.exit();
    info = engine.getSignalInfo();
    EXPECT_EQ(info.durationMs, -1);
    EXPECT_EQ(info.sampleCount, 0);
    EXPECT_EQ(info.lastFiltered, -1.0);
    EXPECT_TRUE(engine.s_f.empty());
    EXPECT_EQ(engine.getMeanBpm(), 72.0);  // results and geometry survive
    EXPECT_EQ(engine.box, cv::Rect(1, 2, 3, 4));
}

// --- skin regions ----------------------------------------------------------------

TEST(SkinRegions, FitWithoutLandmarksChangesNothing) {
    // A failed fit, and one that reports success but yields no landmark set.
    for (const bool reportsSuccess : {false, true}) {
        SCOPED_TRACE(reportsSuccess);
        RPPG engine;
        auto stub = stubFacemark({}, reportsSuccess);
        // Matters in the second pass; in the first the stub returns false before it looks at this
        // flag.
        stub->yieldsSet = false;
        engine.facemark = stub;
        engine.box = cv::Rect(10, 20, 330, 340);
        const std::vector<cv::Point> kept{{1, 2}, {3, 4}, {5, 6}};
        // Recognisable polygons go into two regions and the mesh, while the third region stays
        // empty. The test can thus see both an overwritten polygon and one created from nothing.
        engine.roi[0] = engine.roi[1] = engine.faceMesh = kept;
        cv::Mat frame(400, 400, CV_8UC3, cv::Scalar::all(0));

        engine.updateROI(frame);

        EXPECT_EQ(engine.roi[0], kept);
        EXPECT_EQ(engine.roi[1], kept);
        EXPECT_TRUE(engine.roi[2].empty());
        EXPECT_EQ(engine.faceMesh, kept);
    }
}

TEST(SkinRegions, OtherPointCountGivesTheForeheadRectangleOnly) {
    struct Case {
        cv::Rect box;
        std::vector<cv::Point> rectangle;
    };
    // The rectangle spans 0.3 to 0.7 of the box's width and 0.1 to 0.25 of its height. In the
    // first case 10 + 0.3 x 330 = 109, 20 + 0.1 x 340 = 54 and 20 + 0.25 x 340 = 105; the right
    // edge comes out as 240, not 241, as the note below explains.
    const Case cases[] = {
        // 10 + 0.7 * 330 lies just below 241 in double precision.
        {{10, 20, 330, 340}, {{109, 54}, {109, 105}, {240, 105}, {240, 54}}},
        // Negative coordinates truncate toward zero: -9.4 gives -9, -4.5 gives -4.
        {{-13, -7, 12, 10}, {{-9, -6}, {-9, -4}, {-4, -4}, {-4, -6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        RPPG engine;
        auto stub = stubFacemark(fivePoints());
        engine.facemark = stub;
        engine.box = c.box;
        const std::vector<cv::Point> kept{{1, 2}, {3, 4}, {5, 6}};
        engine.roi[1] = engine.roi[2] = engine.faceMesh = kept;
        cv::Mat frame(100, 100, CV_8UC3, cv::Scalar::all(0));

        engine.updateROI(frame);

        // Shows that the fitter was given the engine's box as it stands, including one with
        // negative coordinates.
        EXPECT_EQ(stub->lastFace, c.box);
        EXPECT_EQ(engine.roi[0], c.rectangle);
        EXPECT_EQ(engine.roi[1], kept);
        EXPECT_EQ(engine.roi[2], kept);
        EXPECT_EQ(engine.faceMesh, kept);
    }
}

TEST(SkinRegions, SixtyEightLandmarksGiveEveryVertexTruncated) {
    // Landmarks with fractional and negative coordinates; box 210 x 410, so
    // dx = 10.5, dy = 20.5, fy = 12.3 and the forehead's upper edge is at 21.
    std::vector<cv::Point2f> L;
    // The points lie on a straight line, not on a face, so that each landmark has its own
    // coordinates and a vertex built from the wrong one shows up. Landmark 18, for example, is at
    // (80.8, 65.0).
    for (int k = 0; k < 68; ++k) {
        L.emplace_back(static_cast<float>(-50.6 + 7.3 * k), static_cast<float>(-30.4 + 5.3 * k));
    }
    RPPG engine;
    engine.facemark = stubFacemark(L);
    engine.box = cv::Rect(-40, -20, 210, 410);
    engine.roi[0] = engine.roi[1] = engine.roi[2] = {{7, 7}};
    cv::Mat frame(100, 100, CV_8UC3, cv::Scalar::all(0));

    engine.updateROI(frame);

    // Landmark 18 gives the second vertex: 65.0 - 12.3 = 52.7, hence (80, 52). The last one takes
    // landmark 26 moved inwards, 139.2 - 10.5 = 128.7, hence x = 128, and the upper edge at 21.
    const std::vector<cv::Point> forehead{{84, 21}, {80, 52},  {88, 58},  {95, 63},  {102, 68},
                                          {110, 73}, {117, 79}, {124, 84}, {131, 89}, {128, 21}};
    // The first vertex is landmark 36 at (212.2, 160.4) lowered by dy: 160.4 + 20.5 = 180.9, cut
    // to 180. Landmark 3 at (-28.7, -14.5) moved by dx gives -18.2, hence (-18, -14).
    const std::vector<cv::Point> cheek1{{212, 180}, {248, 207}, {241, 202}, {234, 196},
                                        {234, 128}, {-18, -14}, {-25, -19}, {-40, 207}};
    const std::vector<cv::Point> cheek2{{277, 228}, {285, 233}, {292, 239}, {256, 212},
                                        {256, 128}, {33, 38},   {41, 43},   {48, 239}};
    // Mesh vertices are landmarks without an offset, and some appear more than once. Landmark 5 at
    // (-14.1, -3.9) becomes (-14, -3): truncation goes toward zero, where rounding down would give
    // (-15, -4).
    const std::vector<cv::Point> mesh{
        {0, 6},     {-14, -3},  {-28, -14}, {-36, -19}, {-43, -25}, {73, 59},   {73, -1},
        {88, -11},  {124, 14},  {139, 45},  {139, 107}, {58, 49},   {51, 43},   {44, 38},
        {29, 27},   {15, 17},   {7, 12},    {0, 6},     {299, 224}, {165, 133}, {102, 80},
        {88, -11},  {73, 59},   {165, 133}, {-28, -14}, {299, 224}, {-14, -3},  {0, 6},
        {7, 12},    {15, 17},   {343, 255}, {215, 155}, {110, 86},  {124, 14},  {139, 107},
        {215, 155}, {44, 38},   {343, 255}, {29, 27}};
    EXPECT_EQ(engine.roi[0], forehead);
    EXPECT_EQ(engine.roi[1], cheek1);
    EXPECT_EQ(engine.roi[2], cheek2);
    EXPECT_EQ(engine.faceMesh, mesh);
}

// --- face acquisition --------------------------------------------------------------

TEST(FaceAcquisition, NearestBoxComparesTopLeftCorners) {
    struct Case {
        const char* name;
        cv::Rect current;
        std::vector<cv::Rect> candidates;
        size_t chosen;
    };
    // In the third case the candidates are 10, 9 and 8 pixels away, so the best one has to be
    // replaced twice before the last wins. In the first, an engine without a face has its box at
    // the origin, and (50, 60) is nearer to it than (300, 300).
    const Case cases[] = {
        {"new engine: nearest the picture's corner, whatever its size",
         {0, 0, 0, 0}, {{300, 300, 500, 500}, {50, 60, 20, 20}}, 1},
        {"equal distances: the earlier one", {100, 100, 50, 50}, {{103, 104, 9, 9}, {96, 96, 400, 400}}, 0},
        {"strictly nearer later one wins", {100, 100, 50, 50}, {{110, 100, 9, 9}, {91, 100, 9, 9}, {100, 108, 9, 9}}, 2},
        {"size and centre do not count", {100, 100, 300, 300}, {{101, 101, 2, 2}, {100, 110, 300, 300}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RPPG engine;
        engine.box = c.current;
        engine.setNearestBox(c.candidates);
        EXPECT_EQ(engine.box, c.candidates[c.chosen]);
    }
    RPPG engine;
    // An empty list has no nearest box, so callers must have at least one candidate before calling
    // this.
    EXPECT_THROW(engine.setNearestBox({}), cv::Exception);
}

TEST(FaceAcquisition, MaskIsTheUnionOfTheRegionsClippedToThePicture) {
    RPPG engine;
    engine.roi[0] = rectPolygon({10, 10, 20, 5});    // 100 pixels
    engine.roi[1] = {};                               // adds nothing
    engine.roi[2] = rectPolygon({-10, 50, 20, 10});  // 10 of 20 columns inside
    cv::Mat gray(80, 60, CV_8UC1, cv::Scalar(7));

    engine.updateMask(gray);

    EXPECT_EQ(engine.mask.size(), gray.size());
    EXPECT_EQ(cv::countNonZero(engine.mask), 100 + 100);
    // Indices are row, then column: this is the pixel x = 15, y = 12 in the first region, and the
    // next one is x = 5, y = 55 in the part of the third that lies inside the picture.
    EXPECT_EQ(engine.mask(12, 15), 255);
    EXPECT_EQ(engine.mask(55, 5), 255);
}

TEST(FaceAcquisition, CornersLieInTheCentralTrapezoidOfTheBox) {
    cv::Mat gray = texture({640, 480}, 1);
    RPPG engine;
    engine.box = cv::Rect(100, 80, 300, 300);

    engine.detectCorners(gray);

    ASSERT_FALSE(engine.corners.empty());
    // For this box the corner points of the trapezoid are 100 + 0.22 x 300 = 166, 80 + 0.21 x 300
    // = 143 and so on. At most ten corners are kept.
    EXPECT_LE(engine.corners.size(), 10u);
    // (x + 0.22 w, y + 0.21 h), (x + 0.78 w, ...), (x + 0.70 w, y + 0.65 h), (x + 0.30 w, ...)
    const std::vector<cv::Point2f> trapezoid{{166, 143}, {334, 143}, {310, 275}, {190, 275}};
    for (size_t i = 0; i < engine.corners.size(); ++i) {
        // With its last argument true, pointPolygonTest returns the signed distance to the
        // outline, negative outside. The limit of -1 allows a corner to lie up to a pixel beyond
        // the edge, for the rounding of the filled area.
        EXPECT_GE(cv::pointPolygonTest(trapezoid, engine.corners[i], true), -1.0) << engine.corners[i];
        for (size_t j = 0; j < i; ++j) EXPECT_GE(cv::norm(engine.corners[i] - engine.corners[j]), 25.0);
    }

    // The picture is 640 pixels wide, so nothing of this box is in it. The corners of the earlier
    // call have to be cleared, not left behind.
    engine.box = cv::Rect(700, 100, 300, 300);  // wholly beyond the right edge
    engine.detectCorners(gray);
    EXPECT_TRUE(engine.corners.empty());
}

TEST(FaceAcquisition, LostFaceKeepsTheRecordingForTwentySeconds) {
    struct Case {
        std::int64_t sinceLastSample;
        bool recordingKept;
    };
    // The limit itself still counts as recent: at exactly 20000 ms the raw samples stay, one
    // millisecond later they go. The matrices derived from them are emptied in both cases.
    for (const Case c : {Case{20000, true}, Case{20001, false}}) {
        SCOPED_TRACE(c.sinceLastSample);
        RPPG engine;
        engine.lastSampleTime = 5'000'000;
        engine.time = engine.lastSampleTime + c.sinceLastSample;
        engine.greenRawData = {{40, 100.0}, {35, 101.0}};
        engine.recordedDuration = 75;
        engine.faceValid = true;
        engine.faceStatus = 6;
        engine.box = cv::Rect(1, 2, 3, 4);
        engine.s = cv::Mat_<double>(2, 3, 1.0);
        engine.t = cv::Mat_<double>(2, 1, 1.0);
        engine.re = cv::Mat_<unsigned char>(2, 1, static_cast<unsigned char>(0));
        engine.s_f = cv::Mat_<double>(2, 1, 0.5);
        engine.powerSpectrum = cv::Mat_<double>(2, 1, 0.5);

        engine.invalidateFace();

        EXPECT_FALSE(engine.faceValid);
        EXPECT_TRUE(engine.s.empty() && engine.t.empty() && engine.re.empty());
        EXPECT_TRUE(engine.s_f.empty() && engine.powerSpectrum.empty());
        EXPECT_EQ(engine.greenRawData.size(), c.recordingKept ? 2u : 0u);
        EXPECT_EQ(engine.recordedDuration, c.recordingKept ? 75 : 0);
        EXPECT_EQ(engine.faceStatus, 6);
        EXPECT_EQ(engine.box, cv::Rect(1, 2, 3, 4));
    }
}

// Validation with a stand-in network box, the forehead rectangle of a
// five-point fit, chosen cheek rectangles and a gray image painted with
// chosen levels per region.
TEST(FaceAcquisition, ValidationRefusesInItsOrder) {
    const cv::Rect face(100, 50, 400, 400);  // forehead rectangle about 160 x 61 pixels
    const cv::Rect cheek(150, 500, 100, 100);
    // Moving the cheek 300 pixels to the right keeps the two apart, columns 150 to 249 and 450 to
    // 549, so painting one does not touch the other.
    const auto beside = [](const cv::Rect& r) { return r + cv::Point(300, 0); };
    const auto sized = [](cv::Rect r, int w, int h) { return cv::Rect(r.x, r.y, w, h); };
    struct Case {
        const char* name;
        cv::Rect box;
        cv::Rect cheek1, cheek2;
        int forehead, level1, level2;  // gray levels painted into the regions
        int code;
    };
    // Checks run from face area (3, 5) to cheek balance (11, 12), forehead size (10) and
    // brightness (6 to 9). With the 400-pixel face the forehead has about 9800 pixels: above 0.9 x
    // 10000 = 9000, but below 0.9 x 12000 = 10800, which gives 10. The 98000-pixel face has a
    // smaller forehead and needs smaller cheeks to pass. For brightness, 0.6 x 200 = 120, so 119
    // is dark and 120 is not.
    const Case cases[] = {
        {"face area 90", {100, 50, 10, 9}, cheek, beside(cheek), 200, 200, 200, 3},
        {"face area exactly 100", {100, 50, 10, 10}, cheek, beside(cheek), 200, 200, 200, 5},
        {"face area exactly 98000", {100, 50, 350, 280}, sized(cheek, 60, 100), beside(sized(cheek, 60, 100)), 200, 200, 200, 0},
        {"accepted", face, cheek, beside(cheek), 200, 200, 200, 0},
        {"second cheek under 0.6 of the first", face, cheek, beside(sized(cheek, 100, 59)), 200, 200, 200, 12},
        {"second cheek exactly 0.6 of the first", face, cheek, beside(sized(cheek, 100, 60)), 200, 200, 200, 0},
        {"first cheek under 0.6 of the second", face, sized(cheek, 100, 59), beside(cheek), 200, 200, 200, 11},
        {"forehead under 0.9 of the first cheek", face, sized(cheek, 120, 100), beside(sized(cheek, 120, 100)), 200, 200, 200, 10},
        {"brightest region under 120", face, cheek, beside(cheek), 119, 119, 119, 6},
        {"brightest region exactly 120", face, cheek, beside(cheek), 120, 120, 120, 0},
        {"forehead dark", face, cheek, beside(cheek), 119, 200, 200, 7},
        {"forehead exactly 0.6 of the brightest", face, cheek, beside(cheek), 120, 200, 200, 0},
        {"first cheek dark", face, cheek, beside(cheek), 200, 100, 200, 8},
        {"second cheek dark", face, cheek, beside(cheek), 200, 200, 100, 9},
        {"no cheeks, bright forehead", face, {}, {}, 200, 0, 0, 8},
        {"no cheeks, dark forehead", face, {}, {}, 110, 0, 0, 6},
        {"small face before dark skin", {100, 50, 300, 300}, cheek, beside(cheek), 50, 50, 50, 5},
        {"turned face before dark skin", face, cheek, beside(sized(cheek, 50, 100)), 50, 50, 50, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = stubEngine({detectionOf(c.box)}, fivePoints());
        // The five-point fit replaces the forehead and leaves the cheeks alone, so these polygons
        // are still in place when the face is validated.
        engine->roi[1] = rectPolygon(c.cheek1);
        engine->roi[2] = rectPolygon(c.cheek2);
        // One row of signal is planted so that the checks below can tell an accepted face, which
        // keeps it, from a refused one, which clears it.
        engine->s = cv::Mat_<double>(1, 3, 100.0);
        engine->t = cv::Mat_<double>(1, 1, 1.0);
        engine->re = cv::Mat_<unsigned char>(1, 1, static_cast<unsigned char>(0));
        cv::Mat frame(kSide, kSide, CV_8UC3, cv::Scalar::all(0));
        cv::Mat gray(kSide, kSide, CV_8UC1, cv::Scalar(0));
        // The forehead rectangle of the five-point fit: 0.3..0.7 w, 0.1..0.25 h.
        const std::vector<cv::Point> forehead{
            {c.box.x + c.box.width * 3 / 10, c.box.y + c.box.height / 10},
            {c.box.x + c.box.width * 7 / 10, c.box.y + c.box.height / 4}};
        // Both corner points are part of the filled rectangle. For the 400-pixel face it runs from
        // (220, 90) to (380, 150), 161 x 61 pixels. Everything not painted stays 0, so a region
        // that strays outside its painted area has a lower mean.
        cv::rectangle(gray, forehead[0], forehead[1], cv::Scalar(c.forehead), cv::FILLED);
        if (!c.cheek1.empty()) cv::rectangle(gray, c.cheek1, cv::Scalar(c.level1), cv::FILLED);
        if (!c.cheek2.empty()) cv::rectangle(gray, c.cheek2, cv::Scalar(c.level2), cv::FILLED);

        engine->detectFace(frame, gray);

        EXPECT_EQ(engine->faceStatus, c.code);
        EXPECT_EQ(engine->faceValid, c.code == 0);
        EXPECT_EQ(engine->box, c.box);  // replaced, accepted or not
        EXPECT_EQ(engine->s.rows, c.code == 0 ? 1 : 0);
        EXPECT_FALSE(engine->roi[0].empty());
        EXPECT_GT(cv::countNonZero(engine->mask), 0);
    }
}

TEST(FaceAcquisition, NetworkRowsBecomeCandidateBoxes) {
    const cv::Rect face(200, 100, 400, 400);
    struct Case {
        const char* name;
        std::vector<DetectionRow> rows;
        bool candidate;
        cv::Rect box;  // when there is a candidate
    };
    // The confidence has to exceed 0.5; equality is not enough. For the box beyond the picture,
    // -0.05 x 1024 = -51.2 is cut to -51, and the height 0.7 x 1024 = 716.8 to 716. The row
    // without area has its right edge, 0.4, left of its left edge, 0.5.
    const Case cases[] = {
        {"confidence exactly 0.5", {detectionOf(face, 0.5f)}, false, {}},
        {"confidence 0.5001", {detectionOf(face, 0.5001f)}, true, face},
        {"only confident rows count", {detectionOf({0, 0, 300, 300}, 0.4f), detectionOf(face, 0.9f)}, true, face},
        {"box beyond the picture, not clipped",
         {detection(0.9f, -0.05f, 0.5f, 0.5f, 1.2f)}, true, {-51, 512, 563, 716}},
        {"box wholly beyond an edge", {detection(0.9f, 1.1f, 0.2f, 1.5f, 0.6f)}, false, {}},
        {"box without area", {detection(0.9f, 0.5f, 0.2f, 0.4f, 0.6f)}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = stubEngine(c.rows, fivePoints());
        const cv::Rect previous(7, 7, 7, 7);
        engine->box = previous;
        // A value that validation does not produce. If it is still there afterwards, no candidate
        // reached validation.
        engine->faceStatus = -1;  // untouched without a candidate
        engine->faceValid = true;
        cv::Mat frame(kSide, kSide, CV_8UC3, cv::Scalar::all(0));
        cv::Mat gray(kSide, kSide, CV_8UC1, cv::Scalar(0));

        engine->detectFace(frame, gray);

        EXPECT_FALSE(engine->faceValid);  // the regions are black: refused or none
        EXPECT_EQ(engine->faceStatus != -1, c.candidate);
        EXPECT_EQ(engine->box, c.candidate ? c.box : previous);
    }
}

TEST(FaceAcquisition, OtherDetectorValueFindsNothing) {
    auto engine = stubEngine({detectionOf({200, 100, 400, 400})}, fivePoints());
    engine->faceDetAlg = static_cast<faceDetAlgorithm>(2);
    cv::Mat frame(kSide, kSide, CV_8UC3, cv::Scalar::all(0));
    cv::Mat gray(kSide, kSide, CV_8UC1, cv::Scalar(0));
    engine->detectFace(frame, gray);
    EXPECT_FALSE(engine->faceValid);
    EXPECT_EQ(engine->faceStatus, 0);
    EXPECT_EQ(engine->box, cv::Rect());
}

// The real detectors, landmark model and validation on composed face frames.
struct FaceCase {
    faceDetAlgorithm detector;
    const char* photo;
    int code;
};

// Googletest finds this function by argument type, in the namespace of FaceCase, and uses it to
// describe the parameter in its output.
void PrintTo(const FaceCase& c, std::ostream* os) {
    *os << c.photo << " code " << c.code;
}

// The detector is part of the name because test names within a suite must be unique and each photo
// runs with both detectors. Such names may hold only letters, digits and underscores.
std::string faceCaseName(const testing::TestParamInfo<FaceCase>& info) {
    return std::string(info.param.detector == faceDetAlgorithm::haar ? "haar_" : "dnn_") + info.param.photo;
}

class RealDetection : public testing::TestWithParam<FaceCase> {};

TEST_P(RealDetection, FindsAndValidatesTheFace) {
    const FaceCase& c = GetParam();
    // Load accepts a missing cascade, so without this check an absent system file would appear
    // later as an error inside the detection. The assertion stops the case with a message that
    // says what to install.
    if (c.detector == faceDetAlgorithm::haar) {
        ASSERT_TRUE(fs::is_regular_file(models().path() + "/haarcascade"))
            << "missing /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml "
               "(Debian package opencv-data)";
    }
    auto engine = loadedEngine(c.detector, models().path());
    // The test calls detectFace directly, so it has to set the smallest face size itself.
    engine->minFaceSize = cv::Size(288, 288);  // what a 1280 x 720 frame gives
    fixtures::FaceScene scene = fixtures::makeFaceScene(c.photo);
    cv::Mat gray = equalisedGray(scene.frame);

    engine->detectFace(scene.frame, gray);

    EXPECT_EQ(engine->faceStatus, c.code);
    EXPECT_EQ(engine->faceValid, c.code == 0);
    // Accepted or refused, the geometry describes this face.
    const cv::Rect landmarks = fixtures::landmarkBox(scene.landmarks);
    // Landmark 30 of the 68-point markup is the tip of the nose, a point that a box around this
    // face has to contain.
    const cv::Point2f nose = scene.landmarks[30];
    EXPECT_TRUE(engine->box.contains(nose)) << engine->box;
    EXPECT_GT((engine->box & landmarks).area(), landmarks.area() / 2) << engine->box;
    // These are the vertex counts of the exact tables in the 68-landmark test. A fit with another
    // number of points would leave the cheeks and the mesh empty here.
    EXPECT_EQ(engine->roi[0].size(), 10u);
    EXPECT_EQ(engine->roi[1].size(), 8u);
    EXPECT_EQ(engine->roi[2].size(), 8u);
    EXPECT_EQ(engine->faceMesh.size(), 39u);
    EXPECT_FALSE(engine->corners.empty());
    EXPECT_GT(cv::countNonZero(engine->mask), 0);
    // The first cheek lies below the eye on the image's left (landmarks 36-41).
    const cv::Rect cheek1 = cv::boundingRect(engine->roi[1]);
    EXPECT_LT(cheek1.x + cheek1.width / 2, nose.x);
    EXPECT_GT(cheek1.y + cheek1.height / 2, scene.landmarks[41].y);
}

// Both detectors must reach the same code on each of the three photos, so the verdict does not
// depend on which one supplied the box.
INSTANTIATE_TEST_SUITE_P(
    FacePhotos, RealDetection,
    testing::Values(FaceCase{faceDetAlgorithm::haar, "face03", 0}, FaceCase{faceDetAlgorithm::haar, "face06", 0},
                    FaceCase{faceDetAlgorithm::dnn, "face03", 0}, FaceCase{faceDetAlgorithm::dnn, "face06", 0},
                    // Dim light, one side darker: the first cheek is too dark.
                    FaceCase{faceDetAlgorithm::haar, "face05", 8}, FaceCase{faceDetAlgorithm::dnn, "face05", 8}),
    faceCaseName);

// --- tracking ---------------------------------------------------------------------

// An engine following a face from `previous` to the current image.
std::unique_ptr<RPPG> trackingEngine(const cv::Mat& previous) {
    // No detector or landmark fitter is set: following a face needs just the previous image, the
    // current one and the geometry found earlier.
    auto engine = std::make_unique<RPPG>();
    engine->lastGray = previous;
    engine->faceValid = true;
    engine->box = cv::Rect(100, 50, 200, 300);
    return engine;
}

TEST(Tracking, TranslationMovesBoxRegionsMaskAndMeshRounded) {
    const cv::Mat previous = texture({640, 480}, 2);
    cv::Mat current = shifted(previous, 3.6, -2.6);
    auto engine = trackingEngine(previous);
    engine->roi[0] = {{150, 100}, {250, 100}, {250, 150}, {150, 150}};
    engine->roi[1] = {};
    engine->roi[2] = {{120, 250}, {140, 250}, {130, 270}};
    engine->faceMesh = {{10, 10}, {-20, 5}};

    engine->trackFace(current);  // no corners yet: it finds fresh ones first

    ASSERT_TRUE(engine->faceValid);
    EXPECT_GE(engine->corners.size(), 3u);
    // Corners (103.6, 47.4) and (303.6, 347.4) round to (104, 47) and (304, 347).
    EXPECT_EQ(engine->box, cv::Rect(104, 47, 200, 300));
    // Vertices are rounded to the nearest pixel, unlike those built from landmarks, which are
    // truncated: 150 + 3.6 = 153.6 gives 154 and 100 - 2.6 = 97.4 gives 97. Negative ones follow
    // the same rule, -20 + 3.6 = -16.4 giving -16.
    EXPECT_EQ(engine->roi[0], (std::vector<cv::Point>{{154, 97}, {254, 97}, {254, 147}, {154, 147}}));
    EXPECT_TRUE(engine->roi[1].empty());
    EXPECT_EQ(engine->roi[2], (std::vector<cv::Point>{{124, 247}, {144, 247}, {134, 267}}));
    EXPECT_EQ(engine->faceMesh, (std::vector<cv::Point>{{14, 7}, {-16, 2}}));
    // The mask follows the moved forehead: its old top-left corner is outside now.
    EXPECT_EQ(engine->mask(97, 154), 255);
    // Row 96 is just above the moved region and column 153 just left of it, so a mask shifted by a
    // single pixel would fail here.
    EXPECT_EQ(engine->mask(96, 154), 0);
    EXPECT_EQ(engine->mask(100, 153), 0);
}

TEST(Tracking, RefreshesCornersOnlyBelowFive) {
    const cv::Mat previous = texture({640, 480}, 3);
    const cv::Mat current = shifted(previous, 2.0, 1.0);
    // Textured points well away from the box's central trapezoid.
    const std::vector<cv::Point2f> given{{500, 400}, {560, 400}, {500, 440}, {560, 440}, {530, 420}};
    // Four corners are too few and are replaced by fresh ones from inside the box; five are
    // followed as they are. The given points start at x = 500, right of the box, so where the
    // corners end up shows which of the two happened.
    for (size_t count : {4u, 5u}) {
        SCOPED_TRACE(count);
        auto engine = trackingEngine(previous);
        engine->corners.assign(given.begin(), given.begin() + count);
        // Each pass gets its own copy, so nothing trackFace does to the image can carry over into
        // the next pass.
        cv::Mat gray = current.clone();

        engine->trackFace(gray);

        ASSERT_TRUE(engine->faceValid);
        const bool refreshed = count < 5;
        for (const cv::Point2f& p : engine->corners) {
            EXPECT_EQ(engine->box.contains(p), refreshed) << p;
        }
        if (!refreshed) {
            EXPECT_EQ(engine->corners.size(), 5u);
        }
    }
}

TEST(Tracking, NeedsThreeConsistentPoints) {
    // Texture on the left only: points on the flat right side have no flow.
    cv::Mat previous(480, 640, CV_8UC1, cv::Scalar(128));
    texture({260, 480}, 4).copyTo(previous(cv::Rect(0, 0, 260, 480)));
    const cv::Mat current = shifted(previous, 3.0, 2.0);
    const std::vector<cv::Point2f> textured{{60, 100}, {120, 200}, {180, 300}};
    const std::vector<cv::Point2f> flat{{520, 100}, {560, 250}, {600, 400}};
    struct Case {
        size_t texturedCount, flatCount;
        bool kept;
    };
    // Both cases hold five points, the number at which corners are not refreshed. The outcome thus
    // depends on how many of the given points can be followed: three are enough, two lose the
    // face.
    for (const Case c : {Case{3, 2, true}, Case{2, 3, false}}) {
        SCOPED_TRACE(c.texturedCount);
        auto engine = trackingEngine(previous);
        engine->corners.assign(textured.begin(), textured.begin() + c.texturedCount);
        engine->corners.insert(engine->corners.end(), flat.begin(), flat.begin() + c.flatCount);
        const std::vector<cv::Point2f> entry = engine->corners;
        engine->s = cv::Mat_<double>(1, 3, 100.0);
        cv::Mat gray = current.clone();

        engine->trackFace(gray);

        EXPECT_EQ(engine->faceValid, c.kept);
        if (c.kept) {
            // The two points on the flat side are dropped, and the three others are kept at their
            // new positions, moved by (3, 2).
            ASSERT_EQ(engine->corners.size(), 3u);  // the consistent ones, moved
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_LT(cv::norm(engine->corners[i] - (textured[i] + cv::Point2f(3, 2))), 0.1);
            }
            EXPECT_EQ(engine->box, cv::Rect(103, 52, 200, 300));
        } else {
            EXPECT_EQ(engine->corners, entry);  // a loss changes nothing else
            EXPECT_EQ(engine->box, cv::Rect(100, 50, 200, 300));
            EXPECT_TRUE(engine->s.empty());
        }
    }
}

TEST(Tracking, WithoutATransformOnlyTheCornersMove) {
    // Five copies of one point: consistent, but no transform fits them.
    const cv::Mat previous = texture({640, 480}, 7);
    cv::Mat gray = shifted(previous, 3.0, 2.0);
    auto engine = trackingEngine(previous);
    // Five points are enough to avoid a refresh, and all of them can be followed. But points in
    // one place say nothing about rotation or scale, so the transform cannot be estimated from
    // them.
    engine->corners.assign(5, cv::Point2f(200, 150));
    engine->roi[0] = rectPolygon({150, 100, 50, 20});
    engine->updateMask(gray);
    // The clone is a separate copy. A plain cv::Mat assignment would share the pixels, and a mask
    // rewritten in place would then be compared with itself.
    const cv::Mat maskBefore = engine->mask.clone();

    engine->trackFace(gray);

    EXPECT_TRUE(engine->faceValid);
    ASSERT_EQ(engine->corners.size(), 5u);
    EXPECT_LT(cv::norm(engine->corners[0] - cv::Point2f(203, 152)), 0.1);
    EXPECT_EQ(engine->box, cv::Rect(100, 50, 200, 300));
    EXPECT_EQ(engine->roi[0], rectPolygon({150, 100, 50, 20}));
    EXPECT_EQ(cv::countNonZero(engine->mask != maskBefore), 0);
}

TEST(Tracking, NothingToFollowLosesTheFace) {
    const cv::Mat image = texture({640, 480}, 5);
    struct Case {
        const char* name;
        cv::Mat previous;
        cv::Rect box;
    };
    // Each case removes one thing that tracking needs: an earlier image, one of the same size, or
    // corners to start from. In the last the images are identical, but the box begins at x = 700
    // in a picture 640 pixels wide.
    const Case cases[] = {
        {"no previous image", cv::Mat(), {100, 50, 200, 300}},
        {"previous image of another size", texture({320, 240}, 6), {100, 50, 200, 300}},
        {"no corners in the box", image, {700, 50, 200, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = trackingEngine(c.previous);
        engine->box = c.box;
        cv::Mat gray = image.clone();

        engine->trackFace(gray);

        EXPECT_FALSE(engine->faceValid);
        EXPECT_EQ(engine->box, c.box);
    }
}

}  // namespace
