// Running statistics: empty and single-sample results, the reliability of the extremes after a
// removal, the histogram and its listing, and the moments against numpy.
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(FILE* file)
{
    std::vector<std::string> lines;
    std::rewind(file);
    char line[256];
    while (std::fgets(line, sizeof line, file))
        lines.emplace_back(line);
    return lines;
}

TEST(Statistics, EmptyAndSingleSample)
{
    TakeLogEntries();
    CStatistics<unsigned short> plain;
    CStatMinMax<int> named("dark");
    sStatResult result;
    EXPECT_FALSE(named.ComputeStat(result, true));
    EXPECT_EQ(result.fSigma, -1);
    EXPECT_EQ(result.fMinimum, 65535.0);
    EXPECT_EQ(result.fMaximum, 0);
    EXPECT_EQ(result.fNsamples, 0);
    EXPECT_FALSE(plain.ComputeStat(result, false));
    const auto entries = TakeLogEntries();
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(LogHas(entries, "UStatistics ComputeStat(): fNsamples=0"));

    named.Add(-7);
    EXPECT_TRUE(named.ComputeStat(result, true));
    EXPECT_EQ(result.fSigma, 0);
    EXPECT_EQ(result.fMean, -7);
    EXPECT_EQ(result.fMinimum, -7);
    EXPECT_EQ(result.fMaximum, -7);

    // Equal large samples: the variance may come out a hair below zero; that is a deviation of 0.
    CStatistics<unsigned short> equal;
    for (int i = 0; i < 3; ++i)
        equal.Add(65531);
    EXPECT_TRUE(equal.ComputeStat(result, false));
    EXPECT_EQ(result.fSigma, 0);
    EXPECT_EQ(result.fMinimum, 65535.0);     // the plain accumulator keeps no extremes
}

TEST(Statistics, RemovalMakesTheExtremesUnreliableUntilReset)
{
    TakeLogEntries();
    CStatMinMax<int> s("black");
    EXPECT_FALSE(s.Remove(3));                  // nothing to remove
    EXPECT_FALSE(s.fMinMaxValid);
    EXPECT_EQ(s.fNsamples, 0);

    for (int v : {4, 9, 2})
        s.Add(v);
    sStatResult result;
    EXPECT_TRUE(s.ComputeStat(result, true));
    EXPECT_EQ(result.fMinimum, 2);
    EXPECT_EQ(result.fMaximum, 9);

    EXPECT_TRUE(s.Remove(9));
    s.Add(1);                                    // not enough to trust the extremes again
    EXPECT_TRUE(s.ComputeStat(result, true));
    EXPECT_EQ(result.fNsamples, 3);
    EXPECT_DOUBLE_EQ(result.fMean, 7.0 / 3);
    EXPECT_EQ(result.fMinimum, 65535.0);
    EXPECT_EQ(result.fMaximum, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! black::ComputeStat() fMinimum=1, fMaximum=9 unreliable"));

    // A Reset and the next Add make the extremes valid again.
    s.Reset();
    s.Add(5);
    EXPECT_TRUE(s.ComputeStat(result, false));
    EXPECT_EQ(result.fMinimum, 5);
    EXPECT_EQ(result.fMaximum, 5);

    // Reset with valid extremes: no samples, sigma -1, but the extremes of before.
    s.Reset();
    EXPECT_FALSE(s.ComputeStat(result, false));
    EXPECT_EQ(result.fSigma, -1);
    EXPECT_EQ(result.fMinimum, 5);
    EXPECT_EQ(result.fMaximum, 5);
}

TEST(Statistics, HistogramKeepsItsBinsAcrossRemove)
{
    CStatHist<unsigned short> h("green1");
    for (unsigned short v : {10, 10, 65535, 65534, 65533})
        h.Add(v);
    h.Remove(10);
    EXPECT_EQ(h.fNsamples, 4);
    EXPECT_EQ(h.fHist[10], 2u);

    FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    EXPECT_TRUE(h.PrintHistogram(65000, 65535, 1, out));
    std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 536u);
    EXPECT_EQ(lines.front(), "65000 00000000\n");
    EXPECT_EQ(lines.back(), "65535 00000001\n");
    std::fclose(out);

    // Groups of four near the top stop at the last bin instead of reading past it.
    out = std::tmpfile();
    EXPECT_TRUE(h.PrintHistogram(65528, 65535, 4, out));
    lines = Lines(out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "65532 00000003\n");
    std::fclose(out);

    out = std::tmpfile();
    EXPECT_FALSE(h.PrintHistogram(-1, 3, 1, out));
    lines = Lines(out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Error! i=-1, fHistOfs=0\n");
    std::fclose(out);

    h.Reset();
    EXPECT_EQ(h.fHist[10], 0u);
    EXPECT_EQ(h.fHist[65535], 0u);
    EXPECT_EQ(h.fNsamples, 0);
}

TEST(Statistics, DoubleExtremesAndDiscard)
{
    TakeLogEntries();
    CStatMinMax<double> s("gain");
    for (double v : {3.0, 1.0, 4.0, 2.0})
        s.Add(v);
    sStatResult result;
    ASSERT_TRUE(s.ComputeStat(result, true));
    EXPECT_DOUBLE_EQ(result.fMean, 2.5);
    EXPECT_DOUBLE_EQ(result.fSigma, std::sqrt(1.25));
    EXPECT_EQ(result.fMinimum, 1.0);
    EXPECT_EQ(result.fMaximum, 4.0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(s.GetMinimum(), 1.0);                 // still valid: no warning
    EXPECT_TRUE(s.DiscardExtremes(true));
    EXPECT_EQ(s.fNsamples, 2);
    EXPECT_DOUBLE_EQ(s.fSum, 5.0);
    EXPECT_DOUBLE_EQ(s.fSumSquares, 13.0);
    EXPECT_FALSE(s.fMinMaxValid);
    EXPECT_EQ(s.GetMinimum(), 1.0);
    EXPECT_EQ(s.GetMaximum(), 4.0);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Warning! gain::GetMinimum() Minimum=1 unreliable\nWarning! gain::GetMaximum() max=4 unreliable\n");
    EXPECT_TRUE(TakeLogEntries().empty());

    // A second discard takes out values that may no longer be the extremes: said when verbose.
    EXPECT_TRUE(s.DiscardExtremes(true));           // takes out 1 and 4, which are long gone
    EXPECT_EQ(s.fNsamples, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! gain::DiscardExtremes() jeopardizes min=1, max=4"));
    CStatMinMax<double> unnamed;
    unnamed.DiscardExtremes(true);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! CStatMinMax::DiscardExtremes() jeopardizes min=0, max=0"));
    EXPECT_FALSE(unnamed.ComputeStat(result, false));
    EXPECT_EQ(result.fSigma, -1);

    CStatMinMax<double> one;
    one.Add(7.5);
    EXPECT_FALSE(one.DiscardExtremes(false));
    EXPECT_EQ(one.fNsamples, 0);
    EXPECT_EQ(one.fSum, 0);

    // Equal samples whose variance rounds below zero.
    CStatistics<double> equal;
    for (int i = 0; i < 3; ++i)
        equal.Add(0.1);
    ASSERT_TRUE(equal.ComputeStat(result, false));
    EXPECT_EQ(result.fSigma, 0);
}

TEST(Statistics, DoubleHistogramFractiles)
{
    CStatHist<double> h("ratio");
    EXPECT_EQ(h.ComputeFractile(false, 0.5), -1);   // no samples
    for (int v = 1; v <= 100; ++v)
        h.Add(v + 0.75);                             // binned by its integer part
    EXPECT_EQ(h.ComputeFractile(false, 0.5), 50);
    EXPECT_EQ(h.ComputeFractile(false, 0.0), 0);     // nothing needed: the first value
    EXPECT_EQ(h.ComputeFractile(false, 1.0), 100);
    EXPECT_EQ(h.fHist[50], 1u);

    // Samples below the first bin, or not numbers at all, are counted but never binned, so a
    // high fraction is never reached.
    CStatHist<double> shifted;
    shifted.fHistOfs = 10;
    for (double v : {3.0, 12.0, -1e300, std::nan("")})
        shifted.Add(v);
    EXPECT_EQ(shifted.fNsamples, 4);
    EXPECT_EQ(shifted.fHist[2], 1u);
    EXPECT_EQ(shifted.ComputeFractile(false, 0.25), 12);
    EXPECT_EQ(shifted.ComputeFractile(false, 0.9), -1);
    shifted.Reset();
    EXPECT_EQ(shifted.fHist[2], 0u);
    EXPECT_EQ(shifted.fNsamples, 0);
}

TEST(Statistics, MomentsMatchNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    std::mt19937 random(25);
    std::uniform_int_distribution<int> values(-30000, 30000);
    std::vector<double> data;
    CStatMinMax<int> ints;
    CStatHist<unsigned short> shorts;
    for (int i = 0; i < 5000; ++i) {
        const int v = values(random);
        data.push_back(v);
        ints.Add(v);
        shorts.Add(static_cast<unsigned short>(v + 32768));
    }
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy("out(data.mean(), data.std(), data.min(), data.max())", data, reference));
    ASSERT_EQ(reference.size(), 4u);
    sStatResult result;
    ASSERT_TRUE(ints.ComputeStat(result, false));
    EXPECT_NEAR(result.fMean, reference[0], 1e-9 * std::abs(reference[0]) + 1e-9);
    EXPECT_NEAR(result.fSigma, reference[1], 1e-9 * reference[1]);
    EXPECT_EQ(result.fMinimum, reference[2]);
    EXPECT_EQ(result.fMaximum, reference[3]);
    ASSERT_TRUE(shorts.ComputeStat(result, false));
    EXPECT_NEAR(result.fMean, reference[0] + 32768, 1e-9 * 32768);
    EXPECT_NEAR(result.fSigma, reference[1], 1e-8 * reference[1]);
}

} // namespace
