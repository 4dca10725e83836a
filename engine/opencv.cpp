#include "engine/opencv.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace {

// Raises the toolkit's precondition failure: code -215, the failed condition
// as its text, the function's name and the source name "opencv". OpenCV's own
// formatting would put a line number into the message; the toolkit names only
// its source, so the message is formatted here in OpenCV's layout without it.
[[noreturn]] void failPrecondition(const char* condition, const char* function)
{
    cv::Exception failure(cv::Error::StsAssert, condition, function, "opencv", 0);
    failure.msg = cv::format("OpenCV(%s) %s: error: (%d:Assertion failed) %s in function '%s'\n",
                             CV_VERSION, failure.file.c_str(), failure.code,
                             failure.err.c_str(), failure.func.c_str());
    cv::error(failure);
}

}  // namespace

// One condition per check, so the failure names exactly what was wrong.
#define TOOLKIT_ASSERT(condition) \
    do { if (!(condition)) failPrecondition(#condition, __func__); } while (false)

namespace cv {

namespace {

// Largest lambda whose square still fits the 32-bit product detrend forms.
constexpr int kMaxDetrendLambda = 46340;

// The trend x that solves (I + lambda2 * D'D) x = a for every column of `a`,
// D being the (T-2) x T second-difference operator. The matrix is symmetric,
// positive definite and pentadiagonal, so an LDL' factorisation restricted to
// its band costs O(T) where a dense inverse would cost O(T^3). OpenCV has no
// banded solver, hence the loops.
Mat_<double> smoothTrend(const Mat_<double>& a, double lambda2)
{
    const int T = a.rows;

    // Band of D'D: row k of D applies the stencil (1, -2, 1) to samples k..k+2
    // and contributes stencil[p] * stencil[q] at (k+p, k+q).
    const double stencil[3] = {1.0, -2.0, 1.0};
    std::vector<double> diag(T, 0.0), upper1(T, 0.0), upper2(T, 0.0);  // A(i,i), A(i,i+1), A(i,i+2)
    for (int k = 0; k + 2 < T; ++k) {
        for (int p = 0; p < 3; ++p) {
            diag[k + p] += stencil[p] * stencil[p];
            if (p < 2) upper1[k + p] += stencil[p] * stencil[p + 1];
        }
        upper2[k] += stencil[0] * stencil[2];
    }
    for (int i = 0; i < T; ++i) {
        diag[i] = 1.0 + lambda2 * diag[i];
        upper1[i] *= lambda2;
        upper2[i] *= lambda2;
    }

    // A = L * diag(d) * L', L unit lower triangular with sub-diagonals l1, l2:
    // l1[i] = L(i, i-1), l2[i] = L(i, i-2).
    std::vector<double> d(T), l1(T, 0.0), l2(T, 0.0);
    for (int i = 0; i < T; ++i) {
        if (i >= 2) l2[i] = upper2[i - 2] / d[i - 2];
        if (i >= 1) l1[i] = (upper1[i - 1] - (i >= 2 ? l2[i] * d[i - 2] * l1[i - 1] : 0.0)) / d[i - 1];
        d[i] = diag[i] - (i >= 1 ? l1[i] * l1[i] * d[i - 1] : 0.0)
                       - (i >= 2 ? l2[i] * l2[i] * d[i - 2] : 0.0);
    }

    Mat_<double> x = a.clone();
    for (int j = 0; j < x.cols; ++j) {
        for (int i = 1; i < T; ++i)  // L y = a
            x(i, j) -= l1[i] * x(i - 1, j) + (i >= 2 ? l2[i] * x(i - 2, j) : 0.0);
        for (int i = 0; i < T; ++i)
            x(i, j) /= d[i];
        for (int i = T - 2; i >= 0; --i)  // L' x = y / d
            x(i, j) -= l1[i + 1] * x(i + 1, j) + (i + 2 < T ? l2[i + 2] * x(i + 2, j) : 0.0);
    }
    return x;
}

}  // namespace

double getFps(Mat& t, double timeBase)
{
    if (t.empty())
        return 1.0;
    TOOLKIT_ASSERT(t.type() == CV_32S);
    const int rows = t.rows;
    if (rows == 1)
        return DBL_MAX;
    // Millisecond times cut to 32 bits wrap around; the difference of two
    // wrapped values is still the true span as long as it fits in 32 bits.
    const auto first = static_cast<std::uint32_t>(t.at<int>(0, 0));
    const auto last = static_cast<std::uint32_t>(t.at<int>(rows - 1, 0));
    const double span = static_cast<std::int32_t>(last - first) * timeBase;
    // N samples over the span, not N - 1 intervals.
    return span == 0.0 ? DBL_MAX : rows / span;
}

void push(Mat& m)
{
    if (m.rows > 1) {
        // The window drops a row on every frame: one overlapping move of the
        // whole block instead of a copy per row. A matrix with gaps between
        // its rows (a view of some columns) moves row by row.
        const size_t rowBytes = m.cols * m.elemSize();
        if (m.isContinuous())
            std::memmove(m.data, m.ptr(1), (m.rows - 1) * rowBytes);
        else
            for (int i = 1; i < m.rows; ++i)
                std::memcpy(m.ptr(i - 1), m.ptr(i), rowBytes);
    }
    m.pop_back();  // keeps the storage for the next push_back; raises on an empty matrix
}

void normalization(InputArray a, OutputArray b)
{
    a.copyTo(b);
    Mat out = b.getMat();
    for (int j = 0; j < out.cols; ++j) {
        Mat column = out.col(j);
        Scalar mean, deviation;
        meanStdDev(column, mean, deviation);
        subtract(column, mean, column);
        // A true division (a MatExpr "/=" would multiply by the reciprocal and
        // round differently); no guard: a flat column becomes NaN.
        divide(column, deviation[0], column);
    }
}

void denoise(InputArray _a, InputArray _jumps, OutputArray b)
{
    Mat a = _a.getMat().clone();  // an empty input clones to 8-bit and fails below
    Mat jumps = _jumps.getMat();
    TOOLKIT_ASSERT(a.type() == CV_64F && jumps.type() == CV_8U);

    const int T = a.rows;
    // Flags and data align at the newest end; fewer flags than rows is refused
    // by the row range.
    jumps = jumps.rowRange(jumps.rows - T, jumps.rows);
    Mat steps;  // steps(k) = row k+1 - row k of the data as it came in
    subtract(a.rowRange(1, T), a.rowRange(0, T - 1), steps);

    // Row 0 has no earlier sample to continue from, so its flag is not read.
    for (int i = 1; i < T; ++i) {
        if (!jumps.at<uchar>(i, 0))
            continue;
        Mat tail = a.rowRange(i, T);
        for (int j = 0; j < a.cols; ++j) {
            Mat column = tail.col(j);
            subtract(column, Scalar(steps.at<double>(i - 1, j)), column);
        }
    }
    a.copyTo(b);
}

void resample(InputArray _a, InputArray _jumps, InputArray _t, OutputArray b, OutputArray jumpsOut)
{
    const Mat a = _a.getMat(), jumps = _jumps.getMat(), t = _t.getMat();
    TOOLKIT_ASSERT(a.type() == CV_64F);
    TOOLKIT_ASSERT(jumps.type() == CV_8U);
    TOOLKIT_ASSERT(t.type() == CV_32S);
    TOOLKIT_ASSERT(jumps.rows == a.rows && t.rows == a.rows);
    TOOLKIT_ASSERT(jumps.cols == 1 && t.cols == 1);

    const int T = a.rows;
    // Times relative to the first sample, wrap-safe like getFps.
    std::vector<double> at(T);
    for (int i = 0; i < T; ++i)
        at[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.at<int>(i, 0)) -
                                          static_cast<std::uint32_t>(t.at<int>(0, 0)));
    const double span = T > 0 ? at[T - 1] : 0.0;
    if (T < 2 || !(span > 0.0)) {
        a.copyTo(b);
        jumps.copyTo(jumpsOut);
        return;
    }
    // k * span / (N - 1) rather than k * step, so that integer times spaced
    // evenly land exactly on their instants.
    const auto instant = [span, T](int k) { return k * span / (T - 1); };

    // The window splits into runs of rows between re-detections; run r holds
    // rows first[r] .. first[r + 1] - 1 and owns the grid instants from
    // start[r] on, start being the instant nearest its first row's time.
    std::vector<int> first{0}, start{0};
    Mat_<uchar> flags = Mat_<uchar>::zeros(T, 1);
    for (int i = 1; i < T; ++i) {
        if (!jumps.at<uchar>(i, 0))
            continue;
        const int k = std::clamp(cvRound(at[i] * (T - 1) / span), 0, T - 1);
        flags(k) = 1;
        first.push_back(i);
        start.push_back(std::max(k, start.back()));  // decreasing times must not reorder runs
    }
    first.push_back(T);
    start.push_back(T);

    Mat_<double> out(T, a.cols);
    for (std::size_t r = 0; r + 1 < first.size(); ++r) {
        const int lastRow = first[r + 1] - 1;
        int p = first[r];
        for (int k = start[r]; k < start[r + 1]; ++k) {
            const double g = instant(k);
            while (p < lastRow && at[p + 1] <= g)
                ++p;
            const double* lo = a.ptr<double>(p);
            double* o = out[k];
            if (p == lastRow || g <= at[p]) {
                std::copy(lo, lo + a.cols, o);
                continue;
            }
            const double* hi = a.ptr<double>(p + 1);
            const double w = (g - at[p]) / (at[p + 1] - at[p]);
            for (int j = 0; j < a.cols; ++j)
                o[j] = lo[j] + w * (hi[j] - lo[j]);
        }
    }
    if (jumps.at<uchar>(0, 0))
        flags(0) = 1;  // not read by denoise, kept so nothing is lost
    out.copyTo(b);
    flags.copyTo(jumpsOut);
}

void detrend(InputArray _a, OutputArray b, int lambda)
{
    const Mat a = _a.getMat();
    TOOLKIT_ASSERT(a.type() == CV_64F);
    TOOLKIT_ASSERT(lambda >= -kMaxDetrendLambda && lambda <= kMaxDetrendLambda);
    if (a.rows < 3) {
        a.copyTo(b);
        return;
    }
    const double lambda2 = lambda * lambda;
    Mat detrended;
    subtract(a, smoothTrend(a, lambda2), detrended);
    detrended.copyTo(b);
}

void movingAverage(InputArray a, OutputArray b, int n, int s)
{
    TOOLKIT_ASSERT(s > 0);
    a.copyTo(b);  // a negative pass count leaves this plain copy
    Mat out = b.getMat();
    for (int pass = 0; pass < n; ++pass)
        blur(out, out, Size(s, s), Point(-1, -1), BORDER_DEFAULT);
}

void timeToFrequency(InputArray signal, OutputArray spectrum, bool magnitude)
{
    const Mat input = signal.getMat();
    if (input.empty()) {
        spectrum.release();
        return;
    }
    const Mat_<float> real = input;  // refuses several channels unless 32-bit float
    Mat planes[] = {real, Mat::zeros(real.size(), CV_32F)};
    Mat complex;
    merge(planes, 2, complex);
    dft(complex, complex, DFT_COMPLEX_OUTPUT, 0);  // all N bins, unscaled
    if (!magnitude) {
        complex.copyTo(spectrum);
        return;
    }
    // Fresh planes: planes[0] may share the caller's 32-bit samples.
    Mat parts[2];
    split(complex, parts);
    cv::magnitude(parts[0], parts[1], parts[0]);
    parts[0].copyTo(spectrum);
}

void frequencyToTime(InputArray spectrum, OutputArray signal)
{
    const Mat input = spectrum.getMat();
    if (input.empty()) {
        signal.release();
        return;
    }
    Mat inverse;
    idft(input, inverse, 0, 0);  // no 1/N: the min-max scaling removes any scale
    std::vector<Mat> planes;
    split(inverse, planes);
    Mat real = planes[0];
    normalize(real, real, 0.0, 1.0, NORM_MINMAX, -1);
    real.copyTo(signal);
}

void butterworth_lowpass_filter(Mat& filter, double cutoff, int n)
{
    // The gain depends on the row (the bin) alone.
    Mat_<float> gain(filter.rows, filter.cols);
    for (int i = 0; i < gain.rows; ++i)
        gain.row(i).setTo(1.0 / (1.0 + std::pow(i / cutoff, 2.0 * n)));
    const Mat planes[] = {gain, gain};
    merge(planes, 2, filter);
}

void butterworth_bandpass_filter(Mat& filter, double cutin, double cutoff, int n)
{
    // The low-pass builder reads only the size of the matrix it is given.
    Mat upper(filter.rows, filter.cols, CV_32FC2);
    Mat lower(filter.rows, filter.cols, CV_32FC2);
    butterworth_lowpass_filter(upper, cutoff, n);
    butterworth_lowpass_filter(lower, cutin, n);
    subtract(upper, lower, filter);
}

void bandpass(InputArray a, OutputArray b, double low, double high)
{
    const Mat input = a.getMat();
    if (input.total() < 3) {
        input.copyTo(b);
        return;
    }
    Mat spectrum;
    timeToFrequency(input, spectrum, false);
    Mat gain(spectrum.size(), CV_32FC2);
    butterworth_bandpass_filter(gain, low, high, 8);
    multiply(spectrum, gain, spectrum, 1.0);
    frequencyToTime(spectrum, b);
}

void pcaComponent(InputArray _a, OutputArray component, OutputArray projections, int low, int high)
{
    const Mat a = _a.getMat();
    TOOLKIT_ASSERT(a.type() == CV_64F);  // OpenCV itself refuses an empty one

    const PCA pca(a, noArray(), PCA::DATA_AS_ROW, 0);
    // Uncentred projections: the offset against the centred ones only touches
    // bin 0, which lies outside any heart-rate band.
    const Mat projected = a * pca.eigenvectors.t();

    // The band: the bins low..high that the spectrum has.
    const int rows = a.rows;
    const int firstBin = std::max(low, 0);
    const int lastBin = std::min(high, rows - 1);
    const bool bandHasBins = firstBin <= lastBin;
    Mat band = Mat::zeros(rows, 1, CV_8U);
    if (bandHasBins)
        band.rowRange(firstBin, lastBin + 1).setTo(ONE);

    // A component scores the share of its in-band magnitude that falls on its
    // strongest in-band bin.
    std::vector<double> peaks;
    for (int i = 0; i < projected.cols; ++i) {
        Mat spectrum;
        timeToFrequency(projected.col(i), spectrum, true);
        normalize(spectrum, spectrum, 1.0, 0.0, NORM_L1, -1, band);
        double peak = 0.0;
        if (bandHasBins)
            minMaxLoc(spectrum, nullptr, &peak, nullptr, nullptr, band);
        peaks.push_back(peak);
    }
    Point best;  // the first maximum: ties go to the larger eigenvalue
    minMaxLoc(peaks, nullptr, nullptr, nullptr, &best);

    projected.col(best.x).copyTo(component);
    projected.copyTo(projections);
}

void printMatInfo(const std::string& name, InputArray a)
{
    const Mat m = a.getMat();
    std::cout << name << ": " << m.rows << "x" << m.cols << " channels=" << m.channels()
              << " depth=" << m.depth()
              << " isContinuous=" << (m.isContinuous() ? "true" : "false")
              << " isSubmatrix=" << (m.isSubmatrix() ? "true" : "false") << std::endl;
}

template <typename T>
void printMat(const std::string& name, InputArray a, int rows, int cols, int channels)
{
    const Mat m = a.getMat();
    if (rows == -1) rows = m.rows;
    if (cols == -1) cols = m.cols;
    if (channels == -1) channels = m.channels();
    // Every element is read as a T, inside the matrix's own bounds.
    TOOLKIT_ASSERT(m.empty() || m.depth() == traits::Depth<T>::value);
    TOOLKIT_ASSERT(rows <= m.rows);
    TOOLKIT_ASSERT(cols <= m.cols);
    TOOLKIT_ASSERT(channels <= m.channels());

    printMatInfo(name, a);
    const int stride = m.channels();
    for (int i = 0; i < rows; ++i) {
        const T* row = m.ptr<T>(i);
        std::cout << "[";
        for (int j = 0; j < cols; ++j) {
            std::cout << "(" << row[j * stride];
            for (int k = 1; k < channels; ++k)
                std::cout << ", " << row[j * stride + k];
            std::cout << ")";
        }
        std::cout << "]" << std::endl;
    }
    std::cout << std::endl;
}

template void printMat<double>(const std::string&, InputArray, int, int, int);

void printMagnitude(std::string name, Mat& spectrum)
{
    TOOLKIT_ASSERT(!spectrum.empty());
    TOOLKIT_ASSERT(spectrum.channels() == 2);
    // Spectra from timeToFrequency are 32-bit; widen them for the printer.
    Mat complex;
    spectrum.convertTo(complex, CV_64F);
    std::vector<Mat> planes;
    split(complex, planes);
    cv::magnitude(planes[0], planes[1], planes[0]);
    Mat logMagnitude = planes[0] + Scalar::all(1);
    cv::log(logMagnitude, logMagnitude);
    printMat<double>(name, logMagnitude, -1, -1, -1);
}

}  // namespace cv
