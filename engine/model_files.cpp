#include "engine/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <tuple>
#include <unordered_map>

namespace rppg_internal {
namespace {

// The engine's regions are built from the 68 points of this landmark layout.
constexpr int kLandmarks = 68;
// Sizes beyond any trained LBF model; they keep a damaged header from making
// the checks below run for ages.
constexpr int kMaxStages = 100;
constexpr int kMaxTrees = 1000;
constexpr int kMaxTreeDepth = 20;
// The mean shape, the trees' feature offsets and the weights are positions and
// steps in units of the face box; trained models keep them within a few boxes.
// The bound sits far above that: it refuses overflowed or garbage numbers,
// not a model's quality.
constexpr double kMaxBoxUnits = 100.0;
// A split threshold compares the difference of two 8-bit pixels.
constexpr int kMaxThreshold = 255;

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// What tells one state of a file from another: a file replaced on the path
// has another inode, one written in place another size or change time.
struct FileState {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    explicit FileState(const struct stat& s)
        : device(s.st_dev), inode(s.st_ino), size(s.st_size), modified(s.st_mtim),
          changed(s.st_ctim) {}

    bool operator==(const FileState& o) const {
        return std::tie(device, inode, size, modified.tv_sec, modified.tv_nsec, changed.tv_sec,
                        changed.tv_nsec) == std::tie(o.device, o.inode, o.size, o.modified.tv_sec,
                                                     o.modified.tv_nsec, o.changed.tv_sec,
                                                     o.changed.tv_nsec);
    }
    bool operator!=(const FileState& o) const { return !(*this == o); }
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

struct stat statOf(const Descriptor& file, const std::string& path) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        refuseModel(path, std::string("cannot be examined (") + std::strerror(errno) + ")");
    return info;
}

// The whole content of the regular file open on `file`, `size` bytes as its
// state said; a file that ends sooner or goes on changed while it was read.
std::string readAll(const Descriptor& file, const std::string& path, off_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    for (;;) {
        // One byte past the stated size shows a file that grew.
        char extra = 0;
        const bool atEnd = done == bytes.size();
        const ssize_t n = atEnd ? ::read(file.get(), &extra, 1)
                                : ::read(file.get(), &bytes[done], bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuseModel(path, std::string("cannot be read (") + std::strerror(errno) + ")");
        if (n == 0 && atEnd) return bytes;
        if (n == 0 || atEnd) refuseModel(path, "changed while it was read");
        done += static_cast<std::size_t>(n);
    }
}

// The rows and columns of a matrix entry, or (-1, -1) when it is none.
cv::Size matrixSize(const cv::FileNode& node) {
    if (!node.isMap() || node["rows"].empty() || node["cols"].empty()) return {-1, -1};
    return {static_cast<int>(node["cols"]), static_cast<int>(node["rows"])};
}

// Checks the model text as the loader reads it: the layout, the mean shape, a
// tree and its thresholds for every landmark of every stage, and each stage's
// weights, with their sizes and their numbers.
void checkLandmarkModel(const std::string& path, const std::string& text) {
    cv::FileStorage model;
    try {
        model.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    } catch (const cv::Exception& e) {
        refuseModel(path, "is not a landmark model: " + e.err);
    }
    if (!model.isOpened()) refuseModel(path, "is not a landmark model: it cannot be read");
    // The entries by name, gathered in one pass: looking a name up in the
    // file's map walks its entries, and the check looks up every one of them.
    std::unordered_map<std::string, cv::FileNode> entries;
    const cv::FileNode root = model.root();
    for (auto it = root.begin(); it != root.end(); ++it) entries.emplace((*it).name(), *it);
    const auto find = [&](const std::string& key) {
        const auto found = entries.find(key);
        return found == entries.end() ? cv::FileNode() : found->second;
    };

    const auto count = [&](const char* key, int low, int high) {
        const cv::FileNode node = find(key);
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

    const auto entry = [&](const std::string& key) {
        const cv::FileNode node = find(key);
        if (node.empty())
            refuseModel(path, "is not a whole landmark model: it has no \"" + key +
                                  "\" entry (a file cut short?)");
        return node;
    };
    const auto badNumbers = [&](const std::string& key) {
        refuseModel(path, "is damaged: its \"" + key +
                              "\" holds a number that is not finite or is beyond any trained "
                              "landmark model");
    };
    // Reads an entry's values; data that does not match its header (a matrix
    // cut short, say) raises.
    const auto read = [&](const std::string& key, const cv::FileNode& node, auto& values) {
        try {
            node >> values;
        } catch (const cv::Exception& e) {
            refuseModel(path, "is not a landmark model: its \"" + key + "\" cannot be read: " + e.err);
        }
    };
    // A matrix of doubles (the fitter reads them as such) of the given size,
    // every number finite and within the bound.
    const auto requireMatrix = [&](const std::string& key, cv::Size size) {
        const cv::FileNode node = entry(key);
        cv::Mat values;
        if (matrixSize(node) == size) read(key, node, values);
        if (values.type() != CV_64FC1 || values.size() != size)
            refuseModel(path, "is not a landmark model: its \"" + key + "\" is not a " +
                                  std::to_string(size.height) + " x " +
                                  std::to_string(size.width) + " matrix of doubles");
        if (!cv::checkRange(values, true, nullptr, -kMaxBoxUnits, kMaxBoxUnits)) badNumbers(key);
    };
    const int nodes = 1 << depth;        // rows of a tree, thresholds per tree
    const int leaves = 1 << (depth - 1);  // leaf indicators per tree
    const long long features = static_cast<long long>(kLandmarks) * trees * leaves;
    if (features > std::numeric_limits<int>::max())
        refuseModel(path, "is not a landmark model: its \"tree_n\" and \"tree_depth\" give "
                          "more leaves than a matrix holds");
    requireMatrix("regressor_meanshape", {2, kLandmarks});
    std::vector<int> thresholds;
    for (int stage = 0; stage < stages; ++stage) {
        for (int landmark = 0; landmark < kLandmarks; ++landmark) {
            for (int tree = 0; tree < trees; ++tree) {
                const std::string suffix = cv::format("_%d_%d_%d", stage, landmark, tree);
                requireMatrix("tree" + suffix, {4, nodes});
                const std::string key = "thresholds" + suffix;
                read(key, entry(key), thresholds);
                if (static_cast<int>(thresholds.size()) != nodes)
                    refuseModel(path, "is not a landmark model: its \"" + key + "\" does not hold " +
                                          std::to_string(nodes) + " thresholds");
                for (const int threshold : thresholds)
                    if (threshold < -kMaxThreshold || threshold > kMaxThreshold) badNumbers(key);
            }
        }
        requireMatrix(cv::format("weights_%d", stage), {static_cast<int>(features), 2 * kLandmarks});
    }
}

}  // namespace

void refuseModel(const std::string& path, const std::string& why) {
    CV_Error(cv::Error::StsBadArg, "model file " + path + " " + why);
}

void refuseIrregularFile(const std::string& path, const std::string& expected) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    if (!S_ISREG(info.st_mode))
        refuseModel(path, std::string("is ") + fileKind(info.st_mode) + ", not " + expected);
}

void loadLandmarkModel(const std::string& path, cv::face::Facemark& loader) {
    // Non-blocking, so that a named pipe is refused rather than waited on.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        const std::string reason = std::strerror(errno);
        loader.loadModel(path);  // names a file it cannot read
        refuseModel(path, "cannot be opened (" + reason + ")");
    }
    const struct stat info = statOf(file, path);
    if (!S_ISREG(info.st_mode))
        refuseModel(path, std::string("is ") + fileKind(info.st_mode) + ", not a landmark model");
    // OpenCV's file reader fails on an empty file with a bare assertion.
    if (info.st_size == 0) refuseModel(path, "is empty, not a landmark model");
    const FileState before(info);
    const std::string text = readAll(file, path, info.st_size);

    // The check runs on a thread of its own while the loader parses; where no
    // thread can be had, on this one once the loader is done.
    std::future<void> checked = std::async(std::launch::async | std::launch::deferred,
                                           [&path, &text] { checkLandmarkModel(path, text); });
    std::exception_ptr loadFailure;
    try {
        loader.loadModel(path);
    } catch (...) {
        loadFailure = std::current_exception();
    }
    checked.wait();

    struct stat onPath {};
    const bool pathGone = ::stat(path.c_str(), &onPath) != 0;
    if (FileState(statOf(file, path)) != before || pathGone || FileState(onPath) != before)
        refuseModel(path, "changed while it was read");
    // The check's refusal names the file and what is wrong with it; the
    // loader's failures on the same text are OpenCV's bare assertions.
    checked.get();
    if (loadFailure) std::rethrow_exception(loadFailure);
}

}  // namespace rppg_internal
