// Signal toolkit of the heart-rate engine: free functions beside OpenCV that
// condition sample windows, move them between time and frequency domain and
// pick a principal component, plus the colour constants the engine draws with.
//
// Shapes used throughout:
//   signal matrix  CV_64F, one row per sample (row 0 the oldest), one column
//                  per signal;
//   time column    CV_32S, one column, sample times in units of a time base;
//   flag column    CV_8U, one column, 1 where a step may start in the signal.
// Every frequency here is a DFT bin position, never hertz: for N samples at
// fps frames per second, bin k stands for 60 * k * fps / N beats per minute.
//
// Outputs are written with cv::Mat::copyTo, so an output of fixed element type
// (a cv::Mat_<double>, say) receives the values converted to its type, and the
// same matrix may be passed as input and output.
//
// Precondition failures raise cv::Exception with code -215, the failed
// condition as its text (cv::Exception::err), the function's name and the
// source name "opencv"; the formatted message carries no line number.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace cv {

// Colours in blue, green, red order. Each including source holds its own copy
// (internal linkage); all are built before main and never written after.
static const Scalar BLACK(0, 0, 0, 0);
static const Scalar BLUE(255, 0, 0, 0);
static const Scalar GREEN(0, 255, 0, 0);
static const Scalar RED(0, 0, 255, 0);
static const Scalar WHITE(255, 255, 255, 0);
static const Scalar ZERO(0);
// (1, 0, 0, 0), not all ones: writes 1 into single-channel 8-bit masks.
static const Scalar ONE(1);

// --- conditioning --------------------------------------------------------

// Samples per second of a time column: rows / ((last - first) * timeBase), the
// difference taken as a wrapping 32-bit one. Empty: 1.0; one row or a zero
// span: DBL_MAX; a decreasing column gives a negative rate.
double getFps(Mat& t, double timeBase);

// Drops the first row in place, keeping the storage, so that a following
// push_back reuses the freed row. Raises on an empty matrix.
void push(Mat& m);

// Each column to zero mean and unit population deviation (type of the input).
// A column with zero deviation becomes NaN.
void normalization(InputArray a, OutputArray b);

// Removes the step between rows i-1 and i at every flagged row i >= 1 by
// shifting the whole tail from i on; flags align with the newest rows of `a`.
void denoise(InputArray a, InputArray jumps, OutputArray b);

// Puts a window sampled at uneven times on an even time grid. `t` (CV_32S,
// one row per row of `a`, non-decreasing, differences taken as wrapping 32-bit
// ones like getFps) gives each row's time; the grid has as many instants,
// from the first time to the last, so row k of `b` is `a` at
// t(0) + k * span / (N - 1), linearly interpolated between the samples around
// that instant. A flagged row i >= 1 of `jumps` (CV_8U) flags the grid instant
// nearest t(i) in `jumpsOut`, and the step it marks stays one step there:
// instants before that one are interpolated from rows before i only, the
// others from rows i on only, holding the nearest row beyond their ends.
// Evenly spaced times give `a` and `jumps` back unchanged, as do fewer than
// two rows or a zero span.
void resample(InputArray a, InputArray jumps, InputArray t, OutputArray b, OutputArray jumpsOut);

// Smoothness-priors detrending, column by column:
// (I - (I + lambda^2 D'D)^-1) a, D the (T-2) x T second-difference operator.
// Fewer than 3 rows are copied unchanged; lambda 0 gives zeros.
void detrend(InputArray a, OutputArray b, int lambda);

// n passes of an s x s box filter (centred anchor, reflect-101 border); n <= 0
// gives a copy.
void movingAverage(InputArray a, OutputArray b, int n, int s);

// --- spectra -------------------------------------------------------------

// Unscaled forward DFT of all N samples in single precision: complex spectrum
// (CV_32FC2, all N bins) or, with magnitude set, its magnitude (CV_32F).
void timeToFrequency(InputArray signal, OutputArray spectrum, bool magnitude);

// Real part of the unscaled inverse DFT of a complex spectrum, min-max scaled
// to [0, 1] (CV_32F); a flat real part gives zeros.
void frequencyToTime(InputArray spectrum, OutputArray signal);

// Replaces `filter` by a CV_32FC2 mask of its own size whose row i holds the
// gain 1 / (1 + (i / cutoff)^(2n)) in every column and both channels. Only the
// size of `filter` is read. The mask is not mirrored about N/2.
void butterworth_lowpass_filter(Mat& filter, double cutoff, int n);

// Low-pass at `cutoff` minus low-pass at `cutin`: gain 0 at bin 0.
void butterworth_bandpass_filter(Mat& filter, double cutin, double cutoff, int n);

// Butterworth band-pass (order 8) of a sample column between two bins, scaled
// to [0, 1] (CV_32F). Fewer than 3 elements are copied unchanged.
void bandpass(InputArray a, OutputArray b, double low, double high);

// --- principal-component selection ---------------------------------------

// Projects the rows of `a` (N x d, CV_64F) onto its principal components
// (uncentred) and picks the component whose magnitude spectrum within the bins
// low..high (both included, cut to the spectrum) is most concentrated on one
// bin. `component` receives that projection (N x 1), `projections` all of them
// (N x min(N, d)), both CV_64F unless the outputs fix another type.
void pcaComponent(InputArray a, OutputArray component, OutputArray projections,
                  int low, int high);

// --- diagnostics (standard output) ---------------------------------------

// "<name>: <rows>x<cols> channels=<c> depth=<d> isContinuous=<b> isSubmatrix=<b>"
void printMatInfo(const std::string& name, InputArray a);

// The information line, then one line per row "[(v0, v1)(v0, v1)...]" and an
// empty line. rows, cols, channels of -1 take the matrix's own. Instantiated
// for double; the matrix's depth must be that of T.
template <typename T>
void printMat(const std::string& name, InputArray a, int rows, int cols, int channels);

// Prints ln(1 + |X(k)|) of every bin of a two-channel complex spectrum.
void printMagnitude(std::string name, Mat& spectrum);

}  // namespace cv
