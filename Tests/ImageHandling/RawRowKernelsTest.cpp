// The row fetch, gain and saturation kernels on hand-made rows and masks, and the lens term of
// the diffusion weights. Expected values are worked out by hand from the integer arithmetic.
#include "UMorvaneCFCalibration.h"
#include "URawRowKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using Row = std::vector<uint16_t>;
using Mask = std::vector<uint32_t>;

constexpr int32_t kUnity14[2] = {16384, 16384};     // 1.0 with 14 fraction bits
constexpr int32_t kDouble14[2] = {32768, 32768};
constexpr int32_t kDouble13[2] = {16384, 16384};    // 2.0 with 13 fraction bits

// Mask words with the given samples' bits set.
Mask Marks(size_t words, std::initializer_list<int32_t> samples)
{
    Mask mask(words, 0);
    for (int32_t i : samples)
        mask[size_t(i / 32)] |= 0x80000000u >> (i % 32);
    return mask;
}

struct sRowCase {
    const char* fWhat;
    Row fRow;
    Mask fMask;                                     // the mask before the kernel runs
    std::function<void(Row&, Mask&)> fRun;          // in place on the row
    Row fExpectedRow;
    Mask fExpectedMask;
};

TEST(RawRowKernels, FetchGainAndMarkerCases)
{
    const Row forty = [] {
        Row row(40, 1000);
        row[0] = row[31] = row[35] = 0xFFFF;
        row[3] = 0xFFFE;
        return row;
    }();
    const sRowCase cases[] = {
        {"signed rows: flags, and offsets doubled around black",
         {0x8000, 0xA000, 100, uint16_t(-100), 0x3FFF, 0xC000},
         Mask(1, 0xFFFFFFFF),
         [](Row& r, Mask& m) { DecodeSignedRow(r.data(), r.data(), 512, m.data(), 6, 0, kDouble13); },
         {0xFFFF, 0, 712, 312, 33278, 0},
         Marks(1, {0})},
        {"gain 1.0 keeps samples; the two leading 0xFFFF pass unmarked, later ones are marked",
         {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE, 600, 400, 0},
         Mask(1, 0xFFFFFFFF),
         [](Row& r, Mask& m) { GainRowAroundBlack(r.data(), r.data(), m.data(), 7, 0, 512, kUnity14); },
         {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE, 600, 400, 0},
         Marks(1, {2, 3})},
        {"gain 2.0 moves samples away from black and stops at 0 and 65535",
         {0, 0, 400, 100, 0xFFFE, 40000},
         Mask(1, 0),
         [](Row& r, Mask& m) { GainRowAroundBlack(r.data(), r.data(), m.data(), 6, 0, 512, kDouble14); },
         {0, 0, 288, 0, 0xFFFF, 65535},
         Marks(1, {4})},
        {"a range from 3 gains position 3 on; nothing before it is touched",
         {7, 7, 7, 1000, 1000},
         Marks(1, {0}),
         [](Row& r, Mask& m) {
             const int32_t gains[2] = {16384, 32768};
             GainRowAroundBlack(r.data(), r.data(), m.data(), 2, 3, 0, gains);
         },
         {7, 7, 7, 2000, 1000},
         Marks(1, {0})},
        {"scaling by 1.0 turns 0xFFFF into 0xFFFE; the markers restore it where marked",
         {0xFFFF, 0xFFFF, 0xFFFE, 100, 0},
         Marks(1, {0}),
         [](Row& r, Mask& m) {
             ScaleRow(r.data(), 5, 1.0);
             MarkSaturatedPixels(r.data(), m.data(), 5);
         },
         {0xFFFF, 0xFFFE, 0xFFFE, 100, 0},
         Marks(1, {0})},
        {"scaling truncates and tops out at 65534",
         {3, 30000, 65535, 0},
         Mask(1, 0),
         [](Row& r, Mask&) { ScaleRow(r.data(), 4, 2.5); },
         {7, 65534, 65534, 0},
         Mask(1, 0)},
        {"a negative gain gives 0",
         {3, 30000},
         Mask(1, 0),
         [](Row& r, Mask&) { ScaleRow(r.data(), 2, -1.0); },
         {0, 0},
         Mask(1, 0)},
        {"a gain that is not a number gives 0",
         {3, 30000},
         Mask(1, 0),
         [](Row& r, Mask&) { ScaleRow(r.data(), 2, std::nan("")); },
         {0, 0},
         Mask(1, 0)},
        {"markers on 40 samples: one block and 8 samples of the next word; sample 40 is not touched",
         [] {
             Row row(41, 0xFFFF);
             row[5] = 12;
             return row;
         }(),
         Marks(2, {0, 31, 33, 40}),
         [](Row& r, Mask& m) { MarkSaturatedPixels(r.data(), m.data(), 40); },
         [] {
             Row row(41, 0xFFFE);
             row[5] = 12;
             row[0] = row[31] = row[33] = row[40] = 0xFFFF;
             return row;
         }(),
         Marks(2, {0, 31, 33, 40})},
        {"marking samples 0 and 31 gives the word 0x80000001; 0xFFFD is not saturated",
         [] {
             Row row(32, 0xFFFD);
             row[0] = 0xFFFE;
             row[31] = 0xFFFF;
             return row;
         }(),
         Mask(1, 0x12345678),
         [](Row& r, Mask& m) { CopyRowMarkSaturated(r.data(), r.data(), m.data(), 32, 0); },
         [] {
             Row row(32, 0xFFFD);
             row[0] = 0xFFFE;
             row[31] = 0xFFFF;
             return row;
         }(),
         Mask(1, 0x80000001)},
        {"a row fetched as 0-39 then 40-59 keeps the first marks and clears the rest of the last word",
         [&forty] {
             Row row = forty;
             row.resize(96, 1000);
             row[45] = 0xFFFF;
             return row;
         }(),
         Mask(3, 0xFFFFFFFF),
         [](Row& r, Mask& m) {
             MarkSaturatedInRow(r.data(), m.data(), 40, 0);
             m[1] |= 0x80000000u >> (62 - 32);       // a stale bit after the second range
             MarkSaturatedInRow(r.data(), m.data(), 20, 40);
         },
         [&forty] {
             Row row = forty;
             row.resize(96, 1000);
             row[45] = 0xFFFF;
             return row;
         }(),
         [] {
             Mask mask = Marks(3, {0, 3, 31, 35, 45});
             mask[2] = 0xFFFFFFFF;                  // past the fetched range
             return mask;
         }()},
    };
    for (const sRowCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        Row row = c.fRow;
        Mask mask = c.fMask;
        c.fRun(row, mask);
        EXPECT_EQ(row, c.fExpectedRow);
        EXPECT_EQ(mask, c.fExpectedMask);
    }
}

// The markers handle whole mask words at once where they can; on any row they must agree with
// the sample-by-sample rule, including the tail after the last whole word.
TEST(RawRowKernels, MarkersMatchTheSampleRuleOnRandomRows)
{
    std::mt19937 random(26);
    for (int32_t count : {1, 31, 32, 33, 95, 96, 200}) {
        SCOPED_TRACE(count);
        Row row(static_cast<size_t>(count));
        Mask mask(static_cast<size_t>((count + 31) / 32));
        for (uint16_t& s : row)
            s = (random() & 1) ? 0xFFFF : uint16_t(random() % 3 == 0 ? 0xFFFE : random());
        for (size_t w = 0; w < mask.size(); ++w)
            mask[w] = w % 3 == 0 ? 0 : w % 3 == 1 ? 0xFFFFFFFF : uint32_t(random());
        Row expected = row;
        for (int32_t i = 0; i < count; ++i) {
            const bool marked = mask[size_t(i / 32)] & (0x80000000u >> (i % 32));
            if (marked)
                expected[size_t(i)] = 0xFFFF;
            else if (expected[size_t(i)] == 0xFFFF)
                expected[size_t(i)] = 0xFFFE;
        }
        MarkSaturatedPixels(row.data(), mask.data(), count);
        EXPECT_EQ(row, expected);
    }
}

TEST(RawRowKernels, LinearityCorrectionWalksFromEachEnd)
{
    // Left half: limit 200, exponent 2, k = (4096 / 4096) / 2^2 = 0.25. Right half: limit 100,
    // exponent 0.5, k = (8192 / 4096) / 2 = 1. Correction m * b^e - k * b of the previous
    // corrected sample b, truncated toward zero.
    const int16_t shapes[4] = {100, 8192, 50, 2048};
    const int16_t amplitudes[2] = {4096, 8192};
    const Row in = {612, 612, 712, 812, 512, 400, 700, 612, 612, 0, 600, 600, 0, 512, 562, 562};
    const Row out = {
        612,    // first of the walk: unchanged
        624,    // b 100: 12.5 - 25 = -12.5 -> -12 (not -13)
        724,    // b 112: 15.68 - 28 = -12.32 -> -12
        812,    // b 212 is past the limit
        512, 400, 700,  // b 300, 0, -112: outside (0, limit)
        614,    // b 188: 44.18 - 47 = -2.82 -> -2
        612,    // right walk, last: b -520 is negative
        0,      // b 83: 91.10 - 83 = 8.10 -> 8, then -520 limited to 0
        595,    // b 88: 93.81 - 88 = 5.81 -> 5
        600,    // b -512
        0,      // b -24
        488,    // b 30: 54.77 - 30 = 24.77 -> 24
        542,    // b 50: 70.71 - 50 = 20.71 -> 20
        562,    // first of the right walk: unchanged
    };
    Row row = in;
    CorrectRowLinearity(row.data(), shapes, amplitudes, 2, 16);
    // The power is shared by both halves; the right half's k above assumed 2^1, so run it alone.
    Row right = in;
    const int16_t rightOnly[4] = {0, 8192, 50, 2048};
    CorrectRowLinearity(right.data(), rightOnly, amplitudes, 1, 16);
    EXPECT_EQ(Row(row.begin(), row.begin() + 8), Row(out.begin(), out.begin() + 8));
    EXPECT_EQ(Row(right.begin(), right.begin() + 8), Row(in.begin(), in.begin() + 8));
    EXPECT_EQ(Row(right.begin() + 8, right.end()), Row(out.begin() + 8, out.end()));

    const struct {
        const char* fWhat;
        int16_t fShapes[4];
        int32_t fLength;
    } untouched[] = {
        {"c 0 on both halves", {0, 8192, 0, 2048}, 16},
        {"e 0 on both halves", {100, 0, 50, 0}, 16},
        {"negative c and e", {-100, 8192, 50, -2048}, 16},
        {"a row of one sample", {100, 8192, 50, 2048}, 1},
    };
    for (const auto& c : untouched) {
        SCOPED_TRACE(c.fWhat);
        Row same = in;
        CorrectRowLinearity(same.data(), c.fShapes, amplitudes, 1, c.fLength);
        EXPECT_EQ(same, in);
    }

    // A power of -32768 makes the amplitude infinite and every term undefined: the correction is
    // left out instead of turning into an arbitrary integer.
    Row hostile = in;
    CorrectRowLinearity(hostile.data(), shapes, amplitudes, -32768, 16);
    EXPECT_EQ(hostile, in);
}

TEST(RawRowKernels, QuadraticProfileThroughThreeValues)
{
    // Triples: A at profile 0-2, B at 3-5 (negative words), C at 6-8 (flat).
    const int16_t profile[9] = {10, 40, 20, -6, -30, 4, 100, 100, 100};
    const struct {
        int32_t fX;
        Row fExpected;
    } cases[] = {
        {0, {1000, 1006, 1000, 900}},       // even: B(0) = -6, C = 100
        {50, {1000, 1030, 1000, 900}},      // the middle: B = -30
        {100, {1000, 996, 1000, 900}},      // the end: B = 4
        {33, {1000, 964, 1000, 1028}},      // odd: A(33) = 10 + 36 - 10 = 36, B(33) = -6 - 34 + 12 = -28
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fX);
        Row quad = {1000, 1000, 1000, 1000};
        SubtractQuadraticProfile(quad.data(), 100, c.fX, profile);
        EXPECT_EQ(quad, c.fExpected);
    }
    Row quad = {1, 2, 3, 4};
    SubtractQuadraticProfile(quad.data(), 0, 5, profile);
    EXPECT_EQ(quad, (Row{1, 2, 3, 4})) << "no span: nothing to subtract";
}

TEST(RawRowKernels, LensDiffusionLowersTheNextRowWeights)
{
    // Over 100 rows: Q(40, 20, 60) is 40, 19, 20, 20, 60 at rows 0, 33, 50, 51, 100 and
    // Q(20, 10, 30) is 20, 10, 10, 10, 30. Negated words give exactly the negated values, as
    // every division truncates toward zero.
    const int16_t lens[9] = {40, 20, 60, 20, 10, 30, 0, 0, 0};
    const int16_t negated[9] = {-40, -20, -60, -20, -10, -30, 0, 0, 0};
    const struct {
        const int16_t* fLens;
        int32_t fRow;
        int16_t fDownEven, fDownOdd;
    } cases[] = {
        {lens, 0, 980, 500},        // even rows: half-strength triple, then the zero triple
        {lens, 50, 990, 500},
        {lens, 100, 970, 500},
        {lens, 33, 981, 490},       // odd rows: full triple, then the half-strength one
        {lens, 51, 980, 490},
        {negated, 33, 1019, 510},
        {negated, 50, 1010, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fRow);
        sDiffusionParams params;
        params.fUpEven = 7;
        params.fUpOdd = 8;
        params.fDownEven = 1000;
        params.fDownOdd = 500;
        ApplyLensDiffusion(params, 14, 100, c.fRow, c.fLens);
        EXPECT_EQ(params.fDownEven, c.fDownEven);
        EXPECT_EQ(params.fDownOdd, c.fDownOdd);
        EXPECT_EQ(params.fUpEven, 7);
        EXPECT_EQ(params.fUpOdd, 8);
    }

    sDiffusionParams params;
    params.fDownEven = 1000;
    ApplyLensDiffusion(params, 14, 0, 3, lens);
    EXPECT_EQ(params.fDownEven, 1000) << "a frame without rows has no lens term";
}

} // namespace
