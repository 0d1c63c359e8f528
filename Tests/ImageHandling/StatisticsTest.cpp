// Running statistics: empty and single-sample results, the reliability of the extremes after a
// removal, the histogram and its listing, and the moments against numpy.
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UStatistics.h"

#include <gtest/gtest.h>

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
