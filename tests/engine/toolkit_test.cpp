// Tests of the engine's signal toolkit: conditioning, spectra, component
// selection, printers, and the shape of its precondition failures.
#include "engine/opencv.hpp"

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A one-column matrix of element type T holding the values in order.
template <typename T, typename V>
cv::Mat_<T> columnOf(std::initializer_list<V> values)
{
    // The matrix is sized from the list before filling, one row per value, so the single index
    // m(i) walks down the column in list order.
    cv::Mat_<T> m(static_cast<int>(values.size()), 1);
    int i = 0;
    // saturate_cast clamps to the range of T instead of wrapping: for uchar, 300 would be stored
    // as 255 and -1 as 0, so an oversized flag stays non-zero.
    for (V v : values) m(i++) = cv::saturate_cast<T>(v);
    return m;
}

// These three wrappers fix the element types that the toolkit's preconditions ask for: 64-bit
// floats for signals, bytes for jump flags and 32-bit integers for times.
cv::Mat_<double> column(std::initializer_list<double> values) { return columnOf<double>(values); }
cv::Mat_<uchar> flags(std::initializer_list<int> values) { return columnOf<uchar>(values); }
cv::Mat_<int> times(std::initializer_list<int> values) { return columnOf<int>(values); }

// A column of n samples holding sum of amplitude * sin(2 pi bin n / N).
cv::Mat_<double> sinusoids(int n, std::initializer_list<std::pair<double, double>> binAndAmplitude,
                           double offset = 0.0)
{
    // The constructor fills the column with the offset, and the loops then add each sinusoid on
    // top. A whole-number bin completes that many periods in n rows, so its energy falls in that
    // bin and its mirror n - bin, without leaking into others.
    cv::Mat_<double> m(n, 1, offset);
    for (const auto& [bin, amplitude] : binAndAmplitude)
        for (int i = 0; i < n; ++i) m(i) += amplitude * std::sin(2.0 * CV_PI * bin * i / n);
    return m;
}

double maxAbsDifference(const cv::Mat& a, const cv::Mat& b)
{
    // This is the largest absolute difference over the elements. cv::norm throws when sizes or
    // types differ, so comparing the result with 0.0 also checks that both matrices have the same
    // shape and type.
    return cv::norm(a, b, cv::NORM_INF);
}

cv::Mat scaledToUnitRange(const cv::Mat& m)
{
    cv::Mat scaled;
    // The smallest element maps to 0 and the largest to 1, in 64 bits. Two signals that differ by
    // a positive factor, an offset or their depth become comparable, while a flipped sign still
    // shows.
    cv::normalize(m, scaled, 0.0, 1.0, cv::NORM_MINMAX, CV_64F);
    return scaled;
}

// Redirects std::cout into a string for the lifetime of the object.
class StdoutCapture {
public:
    // rdbuf(new) installs the string's buffer and returns the previous one, which is kept for the
    // destructor. buffer_ must stay declared before saved_: members are built in declaration
    // order, and this initializer already uses buffer_.
    StdoutCapture() : saved_(std::cout.rdbuf(buffer_.rdbuf())) {}
    // The destructor body runs before buffer_ is destroyed, so std::cout is not left pointing at a
    // dead buffer. It also runs when an assertion returns early or an exception passes through.
    ~StdoutCapture() { std::cout.rdbuf(saved_); }
    // Copying is ruled out because two objects would each try to restore the same saved buffer,
    // the later one possibly after other code had redirected the stream again.
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    // This buffer belongs to std::cout or to an enclosing capture. It is borrowed here, so it is
    // put back and not deleted.
    std::streambuf* saved_;
};

// Runs `call` on a sentinel output and checks that it raises the toolkit's
// precondition failure with the given condition and function, leaving the
// output as it was.
void expectPreconditionFailure(const std::function<void(cv::Mat&)>& call,
                               const std::string& condition, const std::string& function)
{
    const cv::Mat_<double> sentinel = column({7, 8, 9});
    // A plain copy of a cv::Mat shares its data, so a write to the output would change the
    // sentinel too and go unnoticed. The clone keeps them apart.
    cv::Mat output = sentinel.clone();
    // The address is remembered because a reallocation that happened to hold equal values would
    // pass the value check alone.
    const uchar* storage = output.data;
    try {
        call(output);
        // ADD_FAILURE records the failure without returning, so the checks on the output below
        // still run. An exception of another type is not caught here and fails the test through
        // the framework.
        ADD_FAILURE() << "no exception for " << condition;
    } catch (const cv::Exception& e) {
        // -215 is OpenCV's code for a failed assertion, the same number that appears in the
        // message text checked below.
        EXPECT_EQ(e.code, -215);
        EXPECT_EQ(e.err, condition);
        EXPECT_EQ(e.func, function);
        EXPECT_EQ(e.file, "opencv");
        EXPECT_EQ(e.line, 0);
        // CV_VERSION is spliced in at compile time, so the expected text follows the OpenCV
        // headers in use. The location part is the bare name "opencv", without a line number.
        EXPECT_EQ(std::string(e.what()), "OpenCV(" CV_VERSION ") opencv: error: (-215:Assertion failed) " +
                                             condition + " in function '" + function + "'\n");
    }
    // Reached after the exception has been handled: the output must still use the same storage and
    // hold 7, 8, 9, which means the condition was tested before anything was created or written.
    EXPECT_EQ(output.data, storage);
    EXPECT_EQ(maxAbsDifference(output, sentinel), 0.0);
}

// --- constants -------------------------------------------------------------

TEST(ToolkitConstants, HoldTheirValuesInBlueGreenRedOrder)
{
    EXPECT_EQ(cv::BLACK, cv::Scalar(0, 0, 0, 0));
    EXPECT_EQ(cv::BLUE, cv::Scalar(255, 0, 0, 0));
    EXPECT_EQ(cv::GREEN, cv::Scalar(0, 255, 0, 0));
    EXPECT_EQ(cv::RED, cv::Scalar(0, 0, 255, 0));
    EXPECT_EQ(cv::WHITE, cv::Scalar(255, 255, 255, 0));
    EXPECT_EQ(cv::ZERO, cv::Scalar(0, 0, 0, 0));
    // A Scalar built from a single 1 sets channel 0 alone, so adding ONE to a multi-channel matrix
    // changes just its first channel.
    EXPECT_EQ(cv::ONE, cv::Scalar(1, 0, 0, 0));  // not all ones
}

// --- failures ----------------------------------------------------------------

TEST(ToolkitPreconditions, RaiseAssertionWithConditionFunctionAndSourceName)
{
    const cv::Mat_<float> floats(5, 1, 1.0f);
    const cv::Mat_<double> doubles(5, 1, 1.0);
    const cv::Mat_<uchar> jumps(5, 1, uchar(0));
    const cv::Mat_<int> samples(5, 1, 1);
    // A matrix with no rows but the right element type. It lets the denoise case below pin which
    // message empty data gets, apart from a plain type mismatch.
    const cv::Mat emptyData(0, 1, CV_64F);
    // One channel instead of the two of a complex spectrum, so printMagnitude must refuse it.
    cv::Mat_<double> spectrum(4, 1);
    cv::Mat discard;

    expectPreconditionFailure([&](cv::Mat& out) { cv::detrend(floats, out, 10); },
                              "a.type() == CV_64F", "detrend");
    // 46341 is the first positive lambda whose square, 2147488281, exceeds the 32-bit maximum
    // 2147483647. 46340, with the square 2147395600, is still accepted in the detrend edge cases.
    expectPreconditionFailure([&](cv::Mat& out) { cv::detrend(doubles, out, 46341); },
                              "lambda >= -kMaxDetrendLambda && lambda <= kMaxDetrendLambda", "detrend");
    expectPreconditionFailure([&](cv::Mat& out) { cv::denoise(floats, jumps, out); },
                              "a.type() == CV_64F && jumps.type() == CV_8U", "denoise");
    expectPreconditionFailure([&](cv::Mat& out) { cv::denoise(doubles, samples, out); },
                              "a.type() == CV_64F && jumps.type() == CV_8U", "denoise");
    // Both element types match the condition in the text here; the case pins that data with no
    // rows is reported with this same message.
    expectPreconditionFailure([&](cv::Mat& out) { cv::denoise(emptyData, jumps, out); },
                              "a.type() == CV_64F && jumps.type() == CV_8U", "denoise");
    expectPreconditionFailure([&](cv::Mat& out) { cv::movingAverage(doubles, out, 0, 0); },
                              "s > 0", "movingAverage");
    // The sentinel stands in for both outputs, so a write to either the chosen component or the
    // full set would be noticed.
    expectPreconditionFailure([&](cv::Mat& out) { cv::pcaComponent(floats, out, out, 1, 2); },
                              "a.type() == CV_64F", "pcaComponent");
    // From here on the calls have no output matrix, so the parameter is unnamed and the sentinel
    // checks hold by themselves. What is tested is the exception.
    expectPreconditionFailure([&](cv::Mat&) { cv::Mat t = doubles; cv::getFps(t, 0.001); },
                              "t.type() == CV_32S", "getFps");
    expectPreconditionFailure([&](cv::Mat&) { cv::printMat<double>("x", floats, -1, -1, -1); },
                              "m.empty() || m.depth() == traits::Depth<T>::value", "printMat");
    // doubles is 5x1 with one channel, so this limit of 6 rows and the limits of 2 columns and 2
    // channels below each exceed the matrix by one. The arguments left at -1 set no limit.
    expectPreconditionFailure([&](cv::Mat&) { cv::printMat<double>("x", doubles, 6, -1, -1); },
                              "rows <= m.rows", "printMat");
    expectPreconditionFailure([&](cv::Mat&) { cv::printMat<double>("x", doubles, -1, 2, -1); },
                              "cols <= m.cols", "printMat");
    expectPreconditionFailure([&](cv::Mat&) { cv::printMat<double>("x", doubles, -1, -1, 2); },
                              "channels <= m.channels()", "printMat");
    expectPreconditionFailure([&](cv::Mat&) { cv::printMagnitude("x", spectrum); },
                              "spectrum.channels() == 2", "printMagnitude");
    // An empty cv::Mat reports one channel, so it would fail the channel check as well. Expecting
    // the emptiness message fixes the order: emptiness is tested first.
    expectPreconditionFailure([&](cv::Mat&) { cv::printMagnitude("x", discard); },
                              "!spectrum.empty()", "printMagnitude");
}

// --- getFps ----------------------------------------------------------------

TEST(GetFps, CountsSamplesOverTheWrappedSpan)
{
    struct Case {
        const char* name;
        cv::Mat_<int> t;
        double expected;
    };
    // The 299 rows in between all hold 5, which is no plausible clock. The expected rate still
    // comes out because only the row count and the first and last times matter: 301 / (10000 *
    // 0.001) = 30.1.
    cv::Mat_<int> tenSeconds(301, 1, 5);  // 301 samples over 10 s: 30.1, not 30.0
    tenSeconds(0) = 0;
    tenSeconds(300) = 10000;
    // The rate is rows / ((last - first) * unit): for 0, 50, 100 that is 3 / 0.1 = 30. Across the
    // wrap, INT_MAX - 50 to INT_MIN + 49 is a span of 100 in 32-bit modular arithmetic, so 2 / 0.1
    // = 20. A zero span gives DBL_MAX instead of dividing, and a decreasing pair keeps its
    // negative sign.
    const Case cases[] = {
        {"empty", cv::Mat_<int>(), 1.0},
        {"one row", times({100}), DBL_MAX},
        {"zero span", times({100, 100}), DBL_MAX},
        {"three over 0.1 s", times({0, 50, 100}), 30.0},
        {"ten seconds", tenSeconds, 30.1},
        {"wrapped past INT_MAX", times({INT_MAX - 50, INT_MIN + 49}), 20.0},
        {"decreasing", times({100, 0}), -20.0},
    };
    for (const Case& c : cases) {
        cv::Mat t = c.t;
        // The factor 0.001 turns millisecond times into seconds.
        EXPECT_DOUBLE_EQ(cv::getFps(t, 0.001), c.expected) << c.name;
    }
}

// --- push ------------------------------------------------------------------

TEST(Push, DropsTheFirstRowAndReusesItsStorage)
{
    cv::Mat m = cv::Mat(times({10, 20, 30})).clone();
    // Taken before push, so the later comparison can tell a shift within the buffer from a move to
    // a new one.
    const uchar* storage = m.data;
    cv::push(m);
    ASSERT_EQ(m.rows, 2);
    EXPECT_EQ(m.at<int>(0), 20);
    EXPECT_EQ(m.at<int>(1), 30);

    // push followed by push_back is a sliding window. The buffer was allocated for three rows and
    // push leaves two, so the append fits without a new allocation. Had push merely advanced the
    // start of the matrix past row 0, the data pointer would differ from storage.
    m.push_back(40);
    EXPECT_EQ(m.data, storage);  // the appended row landed in the freed one
    EXPECT_EQ(maxAbsDifference(m, times({20, 30, 40})), 0.0);
}

TEST(Push, KeepsShapeOfWideAndSingleRowMatrices)
{
    cv::Mat_<double> wide = (cv::Mat_<double>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9);
    // Cloned so that wide keeps its original rows to compare against after the shift.
    cv::Mat m = wide.clone();
    cv::push(m);
    EXPECT_EQ(maxAbsDifference(m, wide.rowRange(1, 3)), 0.0);

    // Dropping the last remaining row must leave a 0x3 byte matrix, not a fully released one, so
    // that its column count and type are still there for the next appended row.
    cv::Mat single(1, 3, CV_8U, cv::Scalar(1));
    cv::push(single);
    EXPECT_EQ(single.rows, 0);
    EXPECT_EQ(single.cols, 3);
    EXPECT_EQ(single.type(), CV_8U);

    // With no row left to drop, push throws, and the column count is still 3 afterwards.
    EXPECT_THROW(cv::push(single), cv::Exception);
    EXPECT_EQ(single.cols, 3);
}

TEST(Push, ColumnViewMovesOnlyItsOwnColumns)
{
    cv::Mat_<double> whole = (cv::Mat_<double>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9);
    // The view shares storage with whole: its rows are two doubles wide but lie three doubles
    // apart.
    cv::Mat view = whole.colRange(1, 3);
    cv::push(view);
    EXPECT_EQ(maxAbsDifference(view, (cv::Mat_<double>(2, 2) << 5, 6, 8, 9)), 0.0);
    // Shifting the rows as one contiguous block, or by the full row step, would drag column 0
    // along. It must still read 1, 4, 7.
    EXPECT_EQ(maxAbsDifference(whole.col(0), (cv::Mat_<double>(3, 1) << 1, 4, 7)), 0.0);
}

// --- normalization ---------------------------------------------------------

TEST(Normalization, StandardisesEachColumnByPopulationDeviation)
{
    // Column 0 has mean 2 and population variance 2/3, so 1 becomes -1 / sqrt(2/3), about -1.2247;
    // the sample deviation would give -1. Column 1 has mean 20 and variance 200, so 10 becomes
    // about -0.7071 and 40 about 1.4142.
    cv::Mat_<double> a = (cv::Mat_<double>(3, 2) << 1, 10, 2, 10, 3, 40);
    cv::Mat out;
    cv::normalization(a, out);
    ASSERT_EQ(out.type(), CV_64F);
    const double r = std::sqrt(1.5);  // 1 / sqrt(2/3)
    EXPECT_LT(maxAbsDifference(out.col(0), column({-r, 0, r})), 1e-12);
    const double s = 1.0 / std::sqrt(2.0);  // column 1: (-1, -1, 2) / sqrt(2)
    EXPECT_LT(maxAbsDifference(out.col(1), column({-s, -s, 2 * s})), 1e-12);

    // This overwrites the input, so it has to come after the separate-output call whose result it
    // is compared with, bit for bit.
    cv::normalization(a, a);  // in place
    EXPECT_EQ(maxAbsDifference(a, out), 0.0);
}

TEST(Normalization, DividesByTheDeviation)
{
    // (x - mean) / deviation, rounded as a division: multiplying by the
    // reciprocal differs in the last bit for about one value in five.
    cv::Mat_<double> a(200, 1);
    // The fixed seed gives the same 200 values on each run, which keeps the bit-exact comparison
    // below repeatable.
    cv::RNG(11).fill(a, cv::RNG::UNIFORM, -50.0, 200.0);
    cv::Scalar mean, deviation;
    // meanStdDev divides by the number of rows, so this is the same population deviation that the
    // previous test checks by hand.
    cv::meanStdDev(a, mean, deviation);
    cv::Mat_<double> out;
    cv::normalization(a, out);
    for (int i = 0; i < a.rows; ++i)
        ASSERT_EQ(out(i), (a(i) - mean[0]) / deviation[0]) << "row " << i;
}

TEST(Normalization, FlatColumnsBecomeNaN)
{
    // A constant column and a single row both have deviation 0 and x - mean equal to 0, so the
    // division is 0 / 0, which is NaN in IEEE arithmetic.
    for (const cv::Mat_<double>& flat : {column({5, 5, 5}), column({4})}) {
        cv::Mat_<double> out;
        cv::normalization(flat, out);
        // isnan is needed because NaN compares unequal even to itself, so an equality check could
        // not pass.
        for (double v : out) EXPECT_TRUE(std::isnan(v));
    }
}

// --- denoise ---------------------------------------------------------------

TEST(Denoise, RemovesTheStepAtEveryFlaggedRow)
{
    struct Case {
        const char* name;
        cv::Mat_<double> data;
        cv::Mat_<uchar> jumps;
        cv::Mat_<double> expected;
    };
    // At a flagged row the difference to the row before is subtracted from that row and the ones
    // after it. In the first case the step is 10 - 2 = 8, so 10, 11, 12 become 2, 3, 4. Row 0 has
    // no row before it, hence its flag has no effect. With seven flags for five rows the first two
    // flags are skipped, leaving 1, 0, 1, 0, 0.
    const Case cases[] = {
        {"two steps", column({1, 2, 10, 11, 12}), flags({1, 0, 1, 0, 0}), column({1, 2, 2, 3, 4})},
        {"row 0 flag is not read", column({1, 2, 10}), flags({1, 0, 0}), column({1, 2, 10})},
        {"every row flagged", column({3, 7, -1, 20}), flags({0, 1, 1, 1}), column({3, 3, 3, 3})},
        {"flags aligned at the newest end", column({1, 2, 10, 11, 12}), flags({0, 0, 1, 0, 1, 0, 0}),
         column({1, 2, 2, 3, 4})},
        {"any non-zero byte is a flag", column({0, 5, 5}), flags({0, 255, 0}), column({0, 0, 0})},
        {"single row", column({4}), flags({1}), column({4})},
    };
    for (const Case& c : cases) {
        cv::Mat out;
        cv::denoise(c.data, c.jumps, out);
        ASSERT_EQ(out.type(), CV_64F) << c.name;
        // An exact comparison is possible because the values are small whole numbers, which
        // doubles add and subtract without rounding.
        EXPECT_EQ(maxAbsDifference(out, c.expected), 0.0) << c.name;
    }
}

TEST(Denoise, CorrectsEachColumnByItsOwnStepInPlace)
{
    // The steps at row 2 are 9 - 2 = 7, 5 - 20 = -15 and 0 - 200 = -200. Row 2 therefore repeats
    // row 1, and row 3 becomes 10 - 7 = 3, 6 + 15 = 21 and 1 + 200 = 201.
    cv::Mat_<double> a = (cv::Mat_<double>(4, 3) << 1, 10, 100, 2, 20, 200, 9, 5, 0, 10, 6, 1);
    const cv::Mat_<double> expected = (cv::Mat_<double>(4, 3) << 1, 10, 100, 2, 20, 200, 2, 20, 200, 3, 21, 201);
    cv::denoise(a, flags({0, 0, 1, 0}), a);
    EXPECT_EQ(maxAbsDifference(a, expected), 0.0);
}

TEST(Denoise, RefusesFewerFlagsThanRowsWithoutWriting)
{
    cv::Mat out = column({7});
    // Surplus flags are dropped from the old end, but two flags for three rows leave a row without
    // one, so the call must throw and keep the 7 in the output.
    EXPECT_THROW(cv::denoise(column({1, 2, 3}), flags({0, 1}), out), cv::Exception);
    EXPECT_EQ(maxAbsDifference(out, column({7})), 0.0);
}

// --- resample --------------------------------------------------------------

TEST(Resample, EvenTimesAndWindowsWithoutASpanComeBackUnchanged)
{
    const cv::Mat_<double> data = (cv::Mat_<double>(4, 2) << 1, -1, 4, 3.5, 2, 0.25, 8, 7);
    // The wrapped times are built from both ends of the int range so that no signed addition
    // overflows. From INT_MAX - 10 to INT_MIN + 29 is again 40 ms in modular arithmetic, the same
    // spacing as between the other rows.
    const int beforeWrap = std::numeric_limits<int>::max() - 50;
    struct Case {
        const char* name;
        cv::Mat_<int> t;
    };
    const Case cases[] = {
        {"40 ms apart", times({1000, 1040, 1080, 1120})},
        {"across the 32-bit wrap", times({beforeWrap, beforeWrap + 40, std::numeric_limits<int>::min() + 29,
                                          std::numeric_limits<int>::min() + 69})},
        {"zero span", times({500, 500, 500, 500})},
    };
    // Row 0 is flagged as well, so the test also shows that flags come back in place, including
    // one on the first row.
    const cv::Mat_<uchar> jumps = flags({1, 0, 1, 0});
    for (const Case& c : cases) {
        cv::Mat out, outJumps;
        cv::resample(data, jumps, c.t, out, outJumps);
        // The difference must be exactly zero: on already even times the samples may not pick up
        // even a rounding error.
        EXPECT_EQ(maxAbsDifference(out, data), 0.0) << c.name;
        EXPECT_EQ(cv::norm(outJumps, jumps, cv::NORM_INF), 0.0) << c.name;
    }
    cv::Mat out, outJumps;
    // One row has no interval to divide, so the sample must be passed through as it is.
    cv::resample(column({5}), flags({0}), times({7}), out, outJumps);
    EXPECT_EQ(maxAbsDifference(out, column({5})), 0.0);
}

TEST(Resample, InterpolatesLinearlyAtEvenInstantsFromFirstToLastTime)
{
    // Five samples over 0..120 ms: instants 0, 30, 60, 90, 120. A signal that
    // is linear in time comes out linear in the row; a gap is bridged.
    cv::Mat out, outJumps;
    // Each value equals its own time, so the resampled column must read the instants themselves.
    // The span of 120 ms divided into 4 intervals gives a spacing of 30.
    cv::resample(column({0, 10, 12, 100, 120}), flags({0, 0, 0, 0, 0}), times({0, 10, 12, 100, 120}), out,
                 outJumps);
    EXPECT_LT(maxAbsDifference(out, column({0, 30, 60, 90, 120})), 1e-12);

    cv::resample(column({0, 2, 4}), flags({0, 0, 0}), times({0, 50, 60}), out, outJumps);
    // Instant 30 lies between the samples at 0 and 50, so the value is 0 + 2 * 30 / 50 = 1.2, not
    // the middle sample's 2.
    EXPECT_LT(maxAbsDifference(out, column({0, 1.2, 4})), 1e-12);  // instant 30 lies in 0..50

    // Every column alike, times relative to the first.
    const cv::Mat_<double> wide = (cv::Mat_<double>(3, 2) << 0, 10, 3, 13, 4, 14);
    // Relative to the first time the samples lie at 0, 30 and 40, and the instants at 0, 20 and
    // 40. Row 1 is therefore 3 * 20 / 30 = 2 in column 0 and 10 + 2 = 12 in column 1.
    cv::resample(wide, flags({0, 0, 0}), times({-1000, -970, -960}), out, outJumps);
    const cv::Mat_<double> expected = (cv::Mat_<double>(3, 2) << 0, 10, 2, 12, 4, 14);
    EXPECT_LT(maxAbsDifference(out, expected), 1e-12);
}

TEST(Resample, AReDetectionFlagMovesToTheNearestInstantWithItsStepWhole)
{
    // A level that steps from 0 to 10 at the flagged row; the pulse-free
    // levels must come out as one step at the flagged instant, so that
    // denoise removes it completely.
    struct Case {
        const char* name;
        cv::Mat_<int> t;
        cv::Mat_<uchar> jumps;
        cv::Mat_<uchar> expectedJumps;
    };
    // Plain interpolation would smear the step. In the first case instant 50 lies between the rows
    // at 10 and 60 and would get 10 * 40 / 50 = 8, so 2 units of the step would survive denoise.
    // It has to take the level after the step, 10, in full.
    const Case cases[] = {
        // instants 0, 25, 50, 75, 100; the flagged row at 60 is nearest 50
        {"late flagged row", times({0, 10, 60, 70, 100}), flags({0, 0, 1, 0, 0}), flags({0, 0, 1, 0, 0})},
        // the flagged row at 95 is nearest 100, and 50, 75 lie before it
        {"long gap before the flagged row", times({0, 5, 10, 95, 100}), flags({0, 0, 0, 1, 0}),
         flags({0, 0, 0, 0, 1})},
        // the row before the flag lies after the instant nearest the flag (25)
        {"flag nearer an earlier instant", times({0, 20, 22, 24, 100}), flags({0, 0, 0, 1, 0}),
         flags({0, 1, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        cv::Mat_<double> levels(c.t.rows, 1, 0.0);
        bool stepped = false;
        // stepped latches at the first flagged row: the level is 0 before it and 10 from it on.
        for (int i = 0; i < levels.rows; ++i) levels(i) = (stepped = stepped || c.jumps(i)) ? 10.0 : 0.0;
        cv::Mat out, outJumps, denoised;
        cv::resample(levels, c.jumps, c.t, out, outJumps);
        EXPECT_EQ(cv::norm(outJumps, c.expectedJumps, cv::NORM_INF), 0.0) << c.name;
        // The moved flag and the resampled step must agree. A flag one instant off, or an
        // intermediate level, would leave a non-zero remainder here.
        cv::denoise(out, outJumps, denoised);
        EXPECT_EQ(cv::norm(denoised, cv::NORM_INF), 0.0) << c.name;
    }
}

TEST(Resample, RefusesMismatchedInputsWithoutWriting)
{
    const cv::Mat_<double> doubles(3, 1, 1.0);
    const cv::Mat_<float> floats(3, 1, 1.0f);
    const cv::Mat_<uchar> jumps(3, 1, uchar(0));
    const cv::Mat_<int> t = times({0, 1, 2});
    cv::Mat discard;
    const auto call = [&](cv::InputArray a, cv::InputArray j, cv::InputArray tt) {
        // InputArray is a proxy that owns nothing, so the callback captures the cv::Mat headers
        // from getMat(). Each holds a reference on the data, which keeps a temporary such as
        // times({0, 1}) valid for as long as the callback exists.
        return [&, a = a.getMat(), j = j.getMat(), tt = tt.getMat()](cv::Mat& out) {
            cv::resample(a, j, tt, out, discard);
        };
    };
    expectPreconditionFailure(call(floats, jumps, t), "a.type() == CV_64F", "resample");
    expectPreconditionFailure(call(doubles, doubles, t), "jumps.type() == CV_8U", "resample");
    expectPreconditionFailure(call(doubles, jumps, doubles), "t.type() == CV_32S", "resample");
    // Two times for three rows: the types are right, so the row count check is what must refuse
    // the call.
    expectPreconditionFailure(call(doubles, jumps, times({0, 1})), "jumps.rows == a.rows && t.rows == a.rows",
                              "resample");
}

// --- detrend ---------------------------------------------------------------

// The defining formula, evaluated densely: (I - (I + lambda^2 D'D)^-1) a.
cv::Mat denseDetrend(const cv::Mat& a, int lambda)
{
    // T must be at least 3, since D has T - 2 rows.
    const int T = a.rows;
    const cv::Mat I = cv::Mat::eye(T, T, CV_64F);
    cv::Mat D = cv::Mat::zeros(T - 2, T, CV_64F);
    // A column of T - 2 ones times the row (1, -2, 1) gives a (T - 2) x 3 matrix whose columns are
    // constant, one for each diagonal of D.
    const cv::Mat stencil = cv::Mat::ones(T - 2, 1, CV_64F) * (cv::Mat_<double>(1, 3) << 1, -2, 1);
    // diag(k) is a view into D with T - 2 elements for k = 0, 1, 2, so copyTo writes through to D.
    // Row i ends up with 1, -2, 1 in columns i to i + 2, the second difference of the signal at
    // that place.
    for (int k = 0; k < 3; ++k) stencil.col(k).copyTo(D.diag(k));
    // The product is taken in int before the conversion, which holds for |lambda| up to 46340; the
    // test below goes no higher than 60.
    const cv::Mat A = I + double(lambda * lambda) * D.t() * D;
    // A dense inverse costs on the order of T cubed operations, acceptable for a reference at T up
    // to 301.
    return (I - A.inv(cv::DECOMP_LU)) * a;
}

TEST(Detrend, MatchesTheDenseFormula)
{
    cv::RNG rng(20261217);
    // I + lambda^2 D'D has five diagonals, with special coefficients in the first two and last two
    // rows. At T = 3 those end rows overlap, and at T = 4 they meet with nothing in between, so
    // short columns need cases of their own.
    for (int T : {3, 4, 5, 6, 11, 64, 150, 301}) {
        cv::Mat_<double> a(T, 3);
        rng.fill(a, cv::RNG::UNIFORM, -50.0, 200.0);
        // Give the columns a drift, as a colour signal under changing light has.
        for (int i = 0; i < T; ++i) a(i, 1) += 0.3 * i + 1e-3 * i * i;
        // The tolerance is relative to the largest input value, since rounding errors grow with
        // the magnitude of the samples.
        const double scale = cv::norm(a, cv::NORM_INF);
        for (int lambda : {0, 1, 10, 30, 60}) {
            cv::Mat out;
            cv::detrend(a, out, lambda);
            ASSERT_EQ(out.type(), CV_64F);
            ASSERT_EQ(out.size(), a.size());
            EXPECT_LT(maxAbsDifference(out, denseDetrend(a, lambda)), 1e-9 * scale)
                << "T=" << T << " lambda=" << lambda;
        }
    }
}

TEST(Detrend, EdgeCases)
{
    // Fewer than 3 rows are copied unchanged.
    for (const cv::Mat_<double>& shortInput : {column({4}), column({4, 9})}) {
        cv::Mat out;
        cv::detrend(shortInput, out, 30);
        EXPECT_EQ(maxAbsDifference(out, shortInput), 0.0);
    }
    // A straight line is all trend.
    for (int T : {3, 4, 17, 300}) {
        cv::Mat_<double> ramp(T, 1);
        // The second differences of a straight line are zero, so the trend estimate equals the
        // input and nothing should be left.
        for (int i = 0; i < T; ++i) ramp(i) = 100.0 - 2.5 * i;
        cv::Mat out;
        cv::detrend(ramp, out, 30);
        EXPECT_LT(cv::norm(out, cv::NORM_INF), 1e-9) << "T=" << T;
    }
    // lambda 0 removes everything, exactly; lambda enters squared.
    cv::Mat_<double> a = sinusoids(40, {{3, 1.0}}, 5.0);
    cv::Mat out;
    // With lambda 0 the formula becomes (I - I) a, which is zero whatever the input, here
    // including the offset of 5.
    cv::detrend(a, out, 0);
    EXPECT_EQ(cv::norm(out, cv::NORM_INF), 0.0);
    cv::Mat negative, positive;
    // Both signs square to 100, so the two results must agree exactly. The positive one is also
    // the reference for the in-place and float checks further down.
    cv::detrend(a, negative, -10);
    cv::detrend(a, positive, 10);
    EXPECT_EQ(maxAbsDifference(negative, positive), 0.0);
    // The largest lambda whose square fits 32 bits. With T = 3, D'D = v v' for
    // v = (1, -2, 1), so the result is lambda^2 / (1 + 6 lambda^2) v (v . a);
    // the system's condition number, about 6 lambda^2, bounds the agreement.
    const int largest = 46340;
    const cv::Mat_<double> three = column({120.5, -31.25, 77});
    // The 6 is v . v = 1 + 4 + 1, from inverting the identity plus a multiple of v v'. For such a
    // large lambda the factor is practically 1/6.
    const double factor = double(largest) * largest / (1.0 + 6.0 * double(largest) * largest);
    const cv::Mat_<double> v = column({1, -2, 1});
    cv::Mat large;
    cv::detrend(three, large, largest);
    // v . a is 120.5 + 62.5 + 77 = 260, so the expected column is about 43.33, -86.67, 43.33.
    EXPECT_LT(maxAbsDifference(large, factor * v.dot(three) * v), 1e-6 * 120.5);
    // In place, and into a fixed-type output.
    cv::Mat_<float> asFloat;
    // A Mat_<float> has a fixed type, so the result is converted to 32 bits instead of the output
    // becoming 64-bit. This has to run before the next call, which overwrites a.
    cv::detrend(a, asFloat, 10);
    cv::detrend(a, a, 10);
    EXPECT_EQ(maxAbsDifference(a, positive), 0.0);
    // The result is widened again because cv::norm needs equal types. The looser tolerance leaves
    // room for the rounding to float.
    EXPECT_LT(maxAbsDifference(cv::Mat_<double>(asFloat), positive), 1e-5);
}

// --- movingAverage ---------------------------------------------------------

TEST(MovingAverage, RepeatedBoxWithReflectedEnds)
{
    struct Case {
        const char* name;
        cv::Mat_<double> input;
        int n, s;
        cv::Mat_<double> expected;
    };
    // The ends are mirrored without repeating the edge row. In the second pass over 0, 1, 1, 1, 0,
    // row 0 averages 1, 0, 1 to 2/3; repeating the edge would give 1/3. A kernel of 2 averages a
    // row with the one before it, so row 0 of 0, 2, 4 takes the mirrored 2 and becomes (2 + 0) / 2
    // = 1.
    const Case cases[] = {
        {"one pass of 3", column({0, 0, 3, 0, 0}), 1, 3, column({0, 1, 1, 1, 0})},
        {"two passes of 3", column({0, 0, 3, 0, 0}), 2, 3, column({2. / 3, 2. / 3, 1, 2. / 3, 2. / 3})},
        {"even kernel reaches back", column({0, 2, 4}), 1, 2, column({1, 1, 3})},
        {"no pass copies", column({0, 2, 4}), 0, 5, column({0, 2, 4})},
        {"kernel 1 keeps values", column({0, 2, 4}), 3, 1, column({0, 2, 4})},
        {"negative pass count copies", column({0, 2, 4}), -2, 3, column({0, 2, 4})},
    };
    for (const Case& c : cases) {
        cv::Mat out;
        cv::movingAverage(c.input, out, c.n, c.s);
        ASSERT_EQ(out.type(), CV_64F) << c.name;
        EXPECT_LT(maxAbsDifference(out, c.expected), 1e-12) << c.name;
    }
}

// --- spectra ---------------------------------------------------------------

TEST(TimeToFrequency, GivesAllBinsOfTheUnscaledTransform)
{
    const int N = 64;
    const cv::Mat_<double> x = sinusoids(N, {{5, 2.0}}, 0.25);

    cv::Mat complex;
    cv::timeToFrequency(x, complex, false);
    // The spectrum is 32-bit complex even though the input is 64-bit.
    ASSERT_EQ(complex.type(), CV_32FC2);
    ASSERT_EQ(complex.size(), cv::Size(1, N));  // all N bins, not N/2 + 1

    cv::Mat magnitude;
    cv::timeToFrequency(x, magnitude, true);
    ASSERT_EQ(magnitude.type(), CV_32F);
    ASSERT_EQ(magnitude.size(), cv::Size(1, N));
    EXPECT_NEAR(magnitude.at<float>(0), N * 0.25, 1e-4);  // |sum of samples|
    EXPECT_NEAR(magnitude.at<float>(5), N, 1e-4);         // amplitude 2 * N / 2
    for (int k = 1; k < N; ++k) {
        // The spectrum of a real signal is symmetric in magnitude, so bin 59 carries the same 64
        // as bin 5. That is why the zero check below skips both.
        EXPECT_NEAR(magnitude.at<float>(k), magnitude.at<float>(N - k), 1e-4) << k;
        if (k != 5 && k != N - 5) {
            EXPECT_NEAR(magnitude.at<float>(k), 0.0, 1e-4) << k;
        }
    }

    cv::Mat_<double> fixedType;
    // A fixed-type output keeps its 64-bit type and receives converted values; the default 32-bit
    // type applies to a plain cv::Mat.
    cv::timeToFrequency(x, fixedType, true);
    EXPECT_EQ(fixedType.type(), CV_64F);

    cv::Mat empty;
    cv::timeToFrequency(cv::Mat(), empty, true);
    EXPECT_TRUE(empty.empty());

    // 32-bit samples are transformed as they are, and left as they were.
    const cv::Mat_<float> samples = x;
    // Cloned, because a plain copy would share its data with samples and change along with it.
    const cv::Mat_<float> kept = samples.clone();
    cv::Mat fromFloat;
    cv::timeToFrequency(samples, fromFloat, true);
    EXPECT_EQ(maxAbsDifference(samples, kept), 0.0);
    EXPECT_LT(maxAbsDifference(fromFloat, magnitude), 1e-4);
}

TEST(FrequencyToTime, InvertsAndScalesToUnitRange)
{
    const cv::Mat_<double> x = sinusoids(50, {{3, 1.0}, {7, 0.5}}, 10.0);
    cv::Mat spectrum, back;
    cv::timeToFrequency(x, spectrum, false);
    cv::frequencyToTime(spectrum, back);
    ASSERT_EQ(back.type(), CV_32F);
    // Both sides are stretched to 0..1 first, so the check is on the waveform and does not depend
    // on the scale and offset that the inverse applies.
    EXPECT_LT(maxAbsDifference(scaledToUnitRange(back), scaledToUnitRange(x)), 1e-5);

    cv::Mat flat;
    cv::frequencyToTime(cv::Mat::zeros(8, 1, CV_32FC2), flat);
    EXPECT_EQ(cv::norm(flat, cv::NORM_INF), 0.0);  // no division by zero
}

TEST(ButterworthFilters, LowPassGainsPerRow)
{
    cv::Mat filter(40, 1, CV_64F);
    // The gain is 1 / (1 + (row / cutoff)^(2 * order)). At the cutoff row the ratio is 1, giving
    // 0.5 for any order; at row 20 it is 2^16 = 65536.
    cv::butterworth_lowpass_filter(filter, 10, 8);
    ASSERT_EQ(filter.type(), CV_32FC2);
    ASSERT_EQ(filter.size(), cv::Size(1, 40));
    EXPECT_EQ(filter.at<cv::Vec2f>(0)[0], 1.0f);
    EXPECT_EQ(filter.at<cv::Vec2f>(10)[0], 0.5f);
    EXPECT_FLOAT_EQ(filter.at<cv::Vec2f>(20)[0], float(1.0 / (1.0 + 65536.0)));

    // Only the size is read; every column and both channels hold the row's gain.
    cv::Mat wide(6, 4, CV_8UC3, cv::Scalar(9, 9, 9));
    cv::butterworth_lowpass_filter(wide, 2.5, 2);
    ASSERT_EQ(wide.type(), CV_32FC2);
    for (int i = 0; i < wide.rows; ++i) {
        // Computed in double and rounded to float once, which is what allows the exact comparison
        // below.
        const float gain = float(1.0 / (1.0 + std::pow(i / 2.5, 4.0)));
        for (int j = 0; j < wide.cols; ++j)
            EXPECT_EQ(wide.at<cv::Vec2f>(i, j), cv::Vec2f(gain, gain)) << i << "," << j;
    }
}

TEST(ButterworthFilters, BandPassGainsOverThreeHundredRows)
{
    cv::Mat filter(300, 1, CV_32FC2);
    cv::butterworth_bandpass_filter(filter, 7, 41, 8);
    ASSERT_EQ(filter.type(), CV_32FC2);
    const auto gain = [&](int row) { return filter.at<cv::Vec2f>(row)[0]; };
    EXPECT_EQ(gain(0), 0.0f);
    // Row 7 is the lower cutoff and row 41 the upper, so each sits at half gain. The edges are far
    // enough apart that the other one changes the value by less than the tolerance.
    EXPECT_NEAR(gain(7), 0.5, 1e-6);
    EXPECT_NEAR(gain(41), 0.5, 1e-6);
    for (int i = 10; i <= 30; ++i) EXPECT_GT(gain(i), 0.99f) << i;
    // With order 8 the upper edge falls off with the 16th power: (60 / 41)^16 is about 443, which
    // leaves a gain near 0.0023 at row 60.
    for (int i = 60; i < 300; ++i) EXPECT_LT(gain(i), 0.003f) << i;
    // Rows 259 to 293 are 300 - 41 to 300 - 7, the negative-frequency counterparts of the band.
    for (int i = 259; i <= 293; ++i) EXPECT_LT(gain(i), 1e-12f) << i;  // mirror rows: not mirrored
    for (int i = 0; i < 300; ++i) EXPECT_EQ(filter.at<cv::Vec2f>(i)[1], gain(i)) << i;
}

TEST(Bandpass, ShortInputsAreCopiedUnscaled)
{
    // Zero, one and two rows. The 64-bit columns must stay 64-bit with their values unscaled,
    // whereas longer inputs come back as 32-bit values in 0..1.
    for (const cv::Mat& input : {cv::Mat(), cv::Mat(column({42})), cv::Mat(column({-3, 8}))}) {
        cv::Mat out;
        cv::bandpass(input, out, 7, 41);
        EXPECT_EQ(out.type(), input.type());
        EXPECT_EQ(out.size(), input.size());
        if (!input.empty()) {
            EXPECT_EQ(maxAbsDifference(out, input), 0.0);
        }
    }
}

TEST(Bandpass, KeepsTheBandScaledToUnitRange)
{
    // Bin 20 lies inside the band of rows 7 to 41, and bin 120 well above it.
    const cv::Mat_<double> mixture = sinusoids(300, {{20, 1.0}, {120, 1.0}});
    cv::Mat out;
    cv::bandpass(mixture, out, 7, 41);
    ASSERT_EQ(out.type(), CV_32F);
    ASSERT_EQ(out.size(), mixture.size());
    double lowest = 0, highest = 0;
    cv::minMaxLoc(out, &lowest, &highest);
    EXPECT_NEAR(lowest, 0.0, 1e-6);
    EXPECT_NEAR(highest, 1.0, 1e-6);
    // Bin 120 is gone: what is left is the bin-20 sinusoid.
    EXPECT_LT(maxAbsDifference(scaledToUnitRange(out), scaledToUnitRange(sinusoids(300, {{20, 1.0}}))), 1e-4);

    // The mean never reaches the output.
    cv::Mat shifted;
    // The added 500 lands entirely in bin 0, where the gain is 0. The comparison has a tolerance
    // because the large offset costs precision in 32-bit arithmetic.
    cv::bandpass(mixture + 500.0, shifted, 7, 41);
    EXPECT_LT(maxAbsDifference(shifted, out), 1e-4);

    // A single row gets the gain of row 0 in every bin, which is 0.
    cv::Mat row;
    cv::bandpass(mixture.t(), row, 7, 41);
    EXPECT_EQ(cv::norm(row, cv::NORM_INF), 0.0);

    // In place.
    cv::Mat inPlace = mixture.clone();
    // Run on a clone, so that out, computed from the untouched mixture, remains a fair reference.
    cv::bandpass(inPlace, inPlace, 7, 41);
    EXPECT_EQ(maxAbsDifference(inPlace, out), 0.0);
}

// --- pcaComponent ------------------------------------------------------------

// Column 0: two equal lines in the band (bins 12 and 25); column 1: one line
// (bin 20) on an offset of 5. Uncorrelated, so the components are the columns.
cv::Mat_<double> twoSignals()
{
    cv::Mat_<double> a(300, 2);
    // a.col(0) is a view of the right size and type, so copyTo fills column 0 of a and does not
    // allocate a new matrix.
    sinusoids(300, {{12, 3.0}, {25, 3.0}}).copyTo(a.col(0));
    sinusoids(300, {{20, 1.0}}, 5.0).copyTo(a.col(1));
    return a;
}

TEST(PcaComponent, ChoosesTheComponentWithTheSharpestBandPeak)
{
    const cv::Mat_<double> a = twoSignals();
    cv::Mat chosen, all;
    // Component 0 has the larger variance, 9 against 0.5, and the taller lines, but its energy is
    // split evenly over two bins. Component 1 has its energy in one bin and must win, so neither
    // variance nor raw peak height can decide the choice.
    cv::pcaComponent(a, chosen, all, 7, 41);
    ASSERT_EQ(chosen.type(), CV_64F);
    ASSERT_EQ(chosen.size(), cv::Size(1, 300));
    ASSERT_EQ(all.type(), CV_64F);
    ASSERT_EQ(all.size(), cv::Size(2, 300));
    // Component 0 (larger variance) is column 0 and component 1 is column 1,
    // each up to the sign of its eigenvector; the projection keeps the offset.
    EXPECT_LT(std::min(maxAbsDifference(all.col(0), a.col(0)), maxAbsDifference(all.col(0), -a.col(0))), 1e-9);
    EXPECT_LT(std::min(maxAbsDifference(chosen, a.col(1)), maxAbsDifference(chosen, -a.col(1))), 1e-9);
    // The chosen component must be identical to its column in the full set, sign included, not
    // merely equal up to a sign.
    EXPECT_EQ(maxAbsDifference(chosen, all.col(1)), 0.0);
}

TEST(PcaComponent, BandCutToTheSpectrum)
{
    const cv::Mat_<double> a = twoSignals();
    cv::Mat chosen, all;
    // Upper limit beyond the spectrum: the band runs to the last bin.
    cv::pcaComponent(a, chosen, all, 7, 1000);
    EXPECT_EQ(all.cols, 2);
    // Lower limit beyond the spectrum: no band, every peak 0, the first
    // component (largest eigenvalue) wins the tie.
    cv::pcaComponent(a, chosen, all, 300, 400);
    EXPECT_EQ(maxAbsDifference(chosen, all.col(0)), 0.0);
    // Limits in reverse order also leave no band.
    cv::pcaComponent(a, chosen, all, 41, 7);
    EXPECT_EQ(maxAbsDifference(chosen, all.col(0)), 0.0);
    // Three signals of few rows give min(N, d) components.
    cv::Mat_<double> threeRows = (cv::Mat_<double>(2, 3) << 1, 2, 3, 4, 6, 5);
    // Two rows of three signals: min(2, 3) = 2 components, each with two rows, which makes the
    // full set 2x2.
    cv::pcaComponent(threeRows, chosen, all, 0, 1);
    EXPECT_EQ(all.size(), cv::Size(2, 2));
}

TEST(PcaComponent, EmptyInputIsRefusedByOpenCVWithoutWriting)
{
    // One matrix lacks rows and the other lacks columns; both have the accepted element type, so
    // the toolkit's own type check does not stop them.
    for (const cv::Mat& empty : {cv::Mat(0, 3, CV_64F), cv::Mat(5, 0, CV_64F)}) {
        // Different markers for the two outputs, so that a write to either one, or a swap between
        // them, would show.
        cv::Mat chosen = column({7}), all = column({8});
        EXPECT_THROW(cv::pcaComponent(empty, chosen, all, 1, 2), cv::Exception);
        EXPECT_EQ(chosen.at<double>(0), 7.0);
        EXPECT_EQ(all.at<double>(0), 8.0);
    }
}

// --- printers ----------------------------------------------------------------

TEST(Printers, WriteTheExactText)
{
    const cv::Mat twoByOne = column({1.5, 2});
    // Two elements of two channels each in one row, so columns and channels can be told apart in
    // the printed text.
    cv::Mat pairs(1, 2, CV_64FC2);
    pairs.at<cv::Vec2d>(0, 0) = cv::Vec2d(1, 2);
    pairs.at<cv::Vec2d>(0, 1) = cv::Vec2d(3, 4);
    const cv::Mat_<double> grid = (cv::Mat_<double>(2, 3) << 1.0 / 3, 2, 3, 4, 5, 6);
    const std::string pairsInfo = "p: 1x2 channels=2 depth=6 isContinuous=true isSubmatrix=false\n";

    struct Case {
        const char* name;
        // The printing is wrapped in a function so that it happens inside the capture and not
        // while the table is built. The lambdas refer to locals of this test, which outlive the
        // table.
        std::function<void()> print;
        std::string expected;
    };
    // The expected text is an information line, one bracketed line per row with the channels of
    // each element in parentheses, and a blank line. The information line gives the full size even
    // when limits cut the output. Depth 6 is CV_64F and 5 is CV_32F, and 1/3 appears with the
    // stream's default six digits. One column of a three-column grid has gaps between its rows,
    // hence isContinuous=false.
    const Case cases[] = {
        {"column", [&] { cv::printMat<double>("x", twoByOne, -1, -1, -1); },
         "x: 2x1 channels=1 depth=6 isContinuous=true isSubmatrix=false\n[(1.5)]\n[(2)]\n\n"},
        {"two channels", [&] { cv::printMat<double>("p", pairs, -1, -1, -1); },
         pairsInfo + "[(1, 2)(3, 4)]\n\n"},
        {"channel 0 only", [&] { cv::printMat<double>("p", pairs, -1, -1, 1); }, pairsInfo + "[(1)(3)]\n\n"},
        {"top-left only", [&] { cv::printMat<double>("g", grid, 1, 1, -1); },
         "g: 2x3 channels=1 depth=6 isContinuous=true isSubmatrix=false\n[(0.333333)]\n\n"},
        {"no rows", [&] { cv::printMat<double>("e", cv::Mat(0, 3, CV_64F), -1, -1, -1); },
         "e: 0x3 channels=1 depth=6 isContinuous=true isSubmatrix=false\n\n"},
        {"column view", [&] { cv::printMatInfo("c", grid.col(1)); },
         "c: 2x1 channels=1 depth=6 isContinuous=false isSubmatrix=true\n"},
        {"32-bit info", [&] { cv::printMatInfo("f", cv::Mat(3, 2, CV_32FC3)); },
         "f: 3x2 channels=3 depth=5 isContinuous=true isSubmatrix=false\n"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case starts with empty text and gives std::cout back before the
        // next one.
        StdoutCapture capture;
        c.print();
        EXPECT_EQ(capture.text(), c.expected) << c.name;
    }
}

TEST(Printers, MagnitudeIsLogOfOnePlusAbs)
{
    // Bins: zero, magnitude e - 1 (split over real and imaginary), magnitude 3.
    const double side = (std::exp(1.0) - 1.0) / std::sqrt(2.0);
    cv::Mat spectrum(3, 1, CV_64FC2);
    spectrum.at<cv::Vec2d>(0) = cv::Vec2d(0, 0);
    // Real and imaginary parts of equal size give the magnitude side * sqrt(2) = e - 1, so the
    // printed value is ln(1 + e - 1) = 1. The negative part shows that the magnitude is used and
    // not the sum of the parts.
    spectrum.at<cv::Vec2d>(1) = cv::Vec2d(side, -side);
    spectrum.at<cv::Vec2d>(2) = cv::Vec2d(0, 3);
    const std::string expected =
        "s: 3x1 channels=1 depth=6 isContinuous=true isSubmatrix=false\n[(0)]\n[(1)]\n[(1.38629)]\n\n";
    {
        // The inner block ends this capture before the second one below begins, so each holds the
        // text of a single call.
        StdoutCapture capture;
        cv::printMagnitude("s", spectrum);
        EXPECT_EQ(capture.text(), expected);
    }
    // The 32-bit spectra of timeToFrequency are widened and print the same.
    cv::Mat single;
    // convertTo changes the depth and keeps both channels. The expected text is the same and still
    // says depth=6, which shows that the widening happens before printing.
    spectrum.convertTo(single, CV_32F);
    StdoutCapture capture;
    cv::printMagnitude("s", single);
    EXPECT_EQ(capture.text(), expected);
}

}  // namespace
