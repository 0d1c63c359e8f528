/*
 * Compares a plain implementation of pixel-line kernels with an SSE2 one, chiefly for a colour
 * correction that goes from RGB to luminance and chroma, through a chroma grid, grey and dark
 * desaturation, back to RGB and through a tone table. MakeRecord supplies the parameters,
 * VariedLine the pixels, and FloatPixel recomputes a pixel in single precision as the exact
 * reference for the vector path. Vector steps handle whole groups of pixels and the plain code
 * finishes the line, so line lengths are chosen to leave remainders. The other kernels are checked
 * on short inputs with results worked out by hand.
 */
#include "UColorCorrection.h"
#include "UVectorMethods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {
// A plausible record: a luminance / colour-difference matrix, a 6 x 5 chroma grid that moves
// chroma a little, a tone curve that is not the identity, and an active desaturation.
CColorCorrection MakeRecord(bool allowVector)
{
    // The grid ends are inclusive: -3 to 2 is 6 columns and -2 to 2 is 5 rows. Columns run fastest
    // and a node is two doubles, so the grid holds 60 numbers. The node for cb = 1, cr = 1 is (1.1
    // + 0.05, 0.9 - 0.03) = (1.15, 0.87).
    CColorCorrection cc;
    cc.fToYCbCr = Matrix3x3(0.299, 0.587, 0.114, -0.169, -0.331, 0.5, 0.5, -0.419, -0.081);
    cc.fFromYCbCr = Matrix3x3(1, 0, 1.402, 1, -0.344, -0.714, 1, 1.772, 0);
    cc.fCbStart = -3, cc.fCbEnd = 2, cc.fCrStart = -2, cc.fCrEnd = 2, cc.fDivFactor = 8;
    for (int32_t cr = cc.fCrStart; cr <= cc.fCrEnd; ++cr)
        for (int32_t cb = cc.fCbStart; cb <= cc.fCbEnd; ++cb) {
            cc.fChromaGrid.push_back(cb * 1.1 + 0.05 * cr);
            cc.fChromaGrid.push_back(cr * 0.9 - 0.03 * cb);
        }
    // A square-root curve is steep at the bottom: entry 0 is 0 but entry 1 is already 256, so
    // small differences in dark results grow after the table.
    for (int32_t i = 0; i < CColorCorrection::kToneEntries; ++i)
        cc.fToneTable[i] = uint16_t(std::lround(65535 * std::sqrt(i / 65535.0)));
    cc.fDesatFull = 2000, cc.fDesatKnee = 400, cc.fDesatSlope = 1.0 / 800;
    cc.fDesatA = -1.0 / 2.56e6, cc.fDesatB = 1.0 / 640, cc.fDesatC = 0.0;
    cc.fAllowVector = allowVector;
    return cc;
}

std::vector<uint16_t> VariedLine(int32_t pixels, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 65535), small(0, 3000);
    std::vector<uint16_t> line(3 * size_t(pixels));
    // 7 and 3 share no factor, so the small value moves through the three channels from one pixel
    // to the next instead of staying in one.
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = uint16_t(i % 7 == 0 ? small(random) : value(random));   // dark pixels too
    return line;
}

// The four-pixel arithmetic written out for one pixel in float, as the reference of the SSE2
// path: it must agree bit for bit.
void FloatPixel(const CColorCorrection& cc, const uint16_t* in, uint16_t* out, bool noDesaturation)
{
    // The matrix is narrowed to float first, and the parentheses below fix the order of the
    // additions. Float addition is not associative, so regrouping a sum could change the last bit
    // and break the exact comparison.
    float fwd[9];
    cc.fToYCbCr.ToFloats(fwd);
    const float invS = 1.0f / float(cc.fDivFactor), s = float(cc.fDivFactor);
    const float r = in[0], g = in[1], b = in[2];
    // The mean is a multiplication by a rounded third, not a division by 3, which can round
    // differently.
    const float m = ((r + g) + b) * 0.33333334f;
    const float D = std::max(std::max(std::fabs(r - m), std::fabs(g - m)), std::fabs(b - m));
    // The floor of 1 keeps s / l finite for black or negative luminance.
    const float l = std::max((fwd[0] * r + fwd[1] * g) + fwd[2] * b, 1.0f);
    const float T0 = float(cc.fGreyLow), T1 = float(cc.fGreyHigh);
    // The factor ramps with the relative deviation D / m from T0 to T1 and is 1 above that. For
    // black, D and m are both 0, the comparison 0 < 0 fails and the division is never reached. A
    // neutral pixel has D = 0, which makes the ramp negative when T0 is positive; that is clamped
    // further down.
    float f = D < T1 * m ? (D / m - T0) * float(1.0 / (cc.fGreyHigh - cc.fGreyLow)) : 1.0f;
    const float toGrid = s / l;
    // Chroma is divided by luminance, scaled to grid units and shifted so that the first column is
    // 0. The upper clamp is one less than the last column: with -3 to 2 it is 4, so the neighbour
    // at ix + 1 is column 5 and still exists.
    const float x = std::max(std::min(((fwd[3] * r + fwd[4] * g) + fwd[5] * b) * toGrid - float(cc.fCbStart),
                                      float(cc.fCbEnd - cc.fCbStart - 1)), 0.0f);
    const float y = std::max(std::min(((fwd[6] * r + fwd[7] * g) + fwd[8] * b) * toGrid - float(cc.fCrStart),
                                      float(cc.fCrEnd - cc.fCrStart - 1)), 0.0f);
    // Truncation equals rounding down here because x and y are already at least 0.
    const int32_t ix = int32_t(x), iy = int32_t(y), w = cc.fCbEnd - cc.fCbStart + 1;
    const float fx = x - float(ix), fy = y - float(iy);
    // Neighbours are 2 doubles apart in a row and 2 x w apart between rows, so with w = 6 the node
    // below starts 12 doubles further on.
    const double* e = cc.fChromaGrid.data() + 2 * (ix + iy * w);
    float mixed[2];
    for (int c = 0; c < 2; ++c) {
        const float upper = float(e[c]) * (1.0f - fx) + float(e[2 + c]) * fx;
        const float lower = float(e[2 * w + c]) * (1.0f - fx) + float(e[2 * w + 2 + c]) * fx;
        mixed[c] = upper * (1.0f - fy) + lower * fy;
    }
    // The division by the grid scale, left out of mixed until now, is folded into the coefficients
    // of the way back.
    const auto back = [&](int row, int column) { return float(cc.fFromYCbCr(row, column)) * invS; };
    if (!noDesaturation) {
        // Judged by the brightest channel with the chroma whole.
        const float most = std::max(std::max(back(0, 1) * mixed[0] + back(0, 2) * mixed[1],
                                             back(1, 1) * mixed[0] + back(1, 2) * mixed[1]),
                                    back(2, 1) * mixed[0] + back(2, 2) * mixed[1]);
        const float level = l * (1.0f + std::max(most, 0.0f));
        // Three ranges: full chroma from 2000 up, a quadratic from 400, and a straight line below.
        // In MakeRecord's numbers the quadratic gives 0.625 - 0.0625 = 0.5625 at level 400, while
        // the line reaches 0.5 there, so the choice of range at the knee is visible in the result.
        const float c = level >= float(cc.fDesatFull) ? 1.0f
                        : level >= float(cc.fDesatKnee)
                            ? (float(cc.fDesatB) * level + float(cc.fDesatA) * level * level) + float(cc.fDesatC)
                            : float(cc.fDesatSlope) * level;
        // The stronger of the two reductions wins; they are not multiplied.
        f = std::min(c, f);
    }
    // Comes after the minimum so that a negative ramp ends as no chroma instead of inverted
    // chroma.
    f = std::max(f, 0.0f);
    float chroma[2];
    // Multiplying by l undoes the division by luminance made for the grid lookup.
    for (int c = 0; c < 2; ++c)
        chroma[c] = (mixed[c] * f) * l;
    for (int c = 0; c < 3; ++c) {
        const float v = (l + back(c, 1) * chroma[0]) + back(c, 2) * chroma[1];
        // nearbyint follows the current rounding mode, by default ties to even, so 2.5 becomes 2.
        // The clamp comes first, which keeps the table index within 0 to 65535.
        out[c] = cc.fToneTable[uint16_t(std::nearbyint(std::max(std::min(v, 65535.0f), 0.0f)))];
    }
}

const CVectorMethods kPlain{};
// Passing false holds this instance to the four-pixel step; kFastest takes the default and may use
// the eight-pixel one.
const CVectorMethodsSSE2 kSSE2{false};
const CVectorMethodsSSE2 kFastest{};

TEST(ColorCorrectLine, FourPixelPathIsSinglePrecisionWithTiesToEven)
{
    for (const CVectorMethodsSSE2* methods : {&kSSE2, &kFastest}) {
        for (bool noDesaturation : {false, true}) {
            SCOPED_TRACE(noDesaturation);
            const CColorCorrection cc = MakeRecord(true);
            // 4001 is one more than a multiple of both 4 and 8, so the vector steps cover 4000
            // pixels and exactly one is left over.
            const std::vector<uint16_t> in = VariedLine(4001, 3);
            std::vector<uint16_t> out(in.size()), plain(in.size());
            methods->ColorCorrectLine(cc, out.data(), in.data(), 4001, noDesaturation);
            kPlain.ColorCorrectLine(cc, plain.data(), in.data(), 4001, noDesaturation);
            int differing = 0;
            for (int32_t p = 0; p < 4000; ++p) {
                uint16_t expected[3];
                FloatPixel(cc, &in[3 * p], expected, noDesaturation);
                for (int c = 0; c < 3; ++c) {
                    ASSERT_EQ(out[3 * p + c], expected[c]) << "pixel " << p << " channel " << c;
                    // Counts samples where the vector result departs from the plain one. Were
                    // there none, the exact match with FloatPixel would not show which path had
                    // run.
                    differing += out[3 * p + c] != plain[3 * p + c];
                }
            }
            // The two paths round differently, and the plain one zeroes non-positive luminance.
            EXPECT_GT(differing, 0);
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(out[3 * 4000 + c], plain[3 * 4000 + c]);   // the remainder is plain
        }
    }
}

// The eight-pixel step (where the processor has it) gives every pixel of a run as the four-pixel
// step does, over lines of every length around the steps' multiples and records with and
// without desaturation, including pixels past the grid's edges and dark ones.
TEST(ColorCorrectLine, EightPixelStepEqualsTheFourPixelStep)
{
    const CColorCorrection cc = MakeRecord(true);
    // The lengths reach different mixtures of steps: 7 is 4 + 3, 12 is 8 + 4, and 15 is 8 + 4 + 3
    // where the wide step exists. Both methods must give the same line whatever the split.
    for (bool noDesaturation : {false, true})
        for (int32_t count : {1, 7, 8, 9, 12, 15, 16, 4003}) {
            const std::vector<uint16_t> in = VariedLine(count, unsigned(count));
            std::vector<uint16_t> fastest(in.size()), four(in.size());
            kFastest.ColorCorrectLine(cc, fastest.data(), in.data(), count, noDesaturation);
            kSSE2.ColorCorrectLine(cc, four.data(), in.data(), count, noDesaturation);
            ASSERT_EQ(fastest, four) << "count " << count << " noDesaturation " << noDesaturation;
        }
}

TEST(ColorCorrectLine, RemainderAndDisallowedRunsTakeThePlainPath)
{
    const std::vector<uint16_t> in = VariedLine(7, 5);
    // Seven pixels are one group of four and three left over, so the plain code starts at pixel 4;
    // when the record disallows vectors it starts at 0. The comparison begins at three samples
    // times that index.
    const struct {
        bool fAllow;
        int32_t fFirstPlain;
    } cases[] = {{true, 4}, {false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fAllow);
        const CColorCorrection cc = MakeRecord(c.fAllow);
        std::vector<uint16_t> out(in.size()), plain(in.size());
        kSSE2.ColorCorrectLine(cc, out.data(), in.data(), 7, false);
        kPlain.ColorCorrectLine(cc, plain.data(), in.data(), 7, false);
        EXPECT_TRUE(std::equal(out.begin() + 3 * c.fFirstPlain, out.end(), plain.begin() + 3 * c.fFirstPlain));
    }
}

TEST(ColorCorrectLine, PlainPathFollowsTheDoubleModel)
{
    CColorCorrection cc = MakeRecord(false);
    // An identity tone table lets the expected values be read as the linear result.
    std::iota(cc.fToneTable.begin(), cc.fToneTable.end(), uint16_t(0));
    const struct {
        const char* fWhat;
        uint16_t fIn[3];
        uint16_t fOut[3];
    } cases[] = {
        {"black stays black", {0, 0, 0}, {0, 0, 0}},
        // Neutral: no deviation, so the ramp is negative and clamps to 0: exactly (l, l, l).
        {"neutral keeps no chroma", {1000, 1000, 1000}, {1000, 1000, 1000}},
        {"bright neutral", {40000, 40000, 40000}, {40000, 40000, 40000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        uint16_t out[3];
        kPlain.ColorCorrectLine(cc, out, c.fIn, 1, false);
        EXPECT_EQ(std::vector<uint16_t>(out, out + 3), std::vector<uint16_t>(c.fIn, c.fIn + 3));
    }
    // Negative luminance: black on the plain path, processed with luminance 1 on the four-pixel path.
    cc.fToYCbCr = Matrix3x3(-1, 0, 0, 0, 1, 0, 0, 0, 1);
    cc.fAllowVector = true;
    // Four equal pixels fill a whole group; fewer would go to the plain remainder and the two
    // paths could not differ.
    const uint16_t in[12] = {500, 10, 10, 500, 10, 10, 500, 10, 10, 500, 10, 10};
    uint16_t plain[12], vector[12];
    kPlain.ColorCorrectLine(cc, plain, in, 4, false);
    kSSE2.ColorCorrectLine(cc, vector, in, 4, false);
    EXPECT_EQ(plain[0] + plain[1] + plain[2], 0);
    EXPECT_GT(vector[0] + vector[1] + vector[2], 0);
}

TEST(ColorCorrectLine, ChromaOutsideTheGridClampsToItsEdgeCells)
{
    // Saturated primaries land far outside the 6 x 5 grid; the lookup must stay on its nodes
    // (the address sanitizer watches the grid's exact allocation).
    const CColorCorrection cc = MakeRecord(true);
    // For pure red, Cb over luminance is -0.169 / 0.299, or about -4.5 in grid units; shifted by 3
    // it is negative and clamps to 0. Cr comes to about 13.4, shifted to 15.4 and clamped to 3.
    const uint16_t in[12] = {65535, 0, 0, 0, 65535, 0, 0, 0, 65535, 65535, 65535, 0};
    uint16_t a[12], b[12];
    kSSE2.ColorCorrectLine(cc, a, in, 4, false);
    kPlain.ColorCorrectLine(cc, b, in, 4, false);
    // The tolerance has to be wide because the tone table magnifies rounding: a difference of one
    // between entries 0 and 1 becomes 256 after it.
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a[i], b[i], 600) << i;   // float against double, both on the edge cells
}

TEST(ColorCorrectLine, WithoutAGridChromaPassesThroughTheMatrices)
{
    CColorCorrection cc;   // no grid, identity tone table
    // The luminance row sums to 1 and the chroma rows to 0. With the inverse as the way back and
    // no grid between them, the pixel should return to itself within rounding.
    cc.fToYCbCr = Matrix3x3(0.25, 0.5, 0.25, -0.25, -0.5, 0.75, 0.75, -0.5, -0.25);
    cc.fFromYCbCr = cc.fToYCbCr.Inverse();
    cc.fGreyHigh = cc.fGreyLow = -1;   // grey protection off: factor 1
    const uint16_t in[3] = {30000, 20000, 10000};
    uint16_t out[3];
    kSSE2.ColorCorrectLine(cc, out, in, 1, true);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(out[c], in[c], 1);
}

TEST(VectorKernels, ApplyColorMatrixTruncatesPlainAndRoundsVector)
{
    // The matrix halves the first two channels and negates the third. -3 kept in 16 bits is 0xFFFD
    // on both paths.
    const float m[9] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, -1};
    // 5 -> 2.5: truncated to 2, rounded to even 2; 7 -> 3.5: 3 and 4; -1 x 3 -> low 16 bits.
    const uint16_t in[15] = {5, 7, 3, 5, 7, 3, 5, 7, 3, 5, 7, 3, 5, 7, 3};
    uint16_t plain[15], vector[15];
    kPlain.ApplyColorMatrix(plain, in, 5, m);
    kSSE2.ApplyColorMatrix(vector, in, 5, m);
    for (int p = 0; p < 5; ++p) {
        EXPECT_EQ(plain[3 * p], 2);
        EXPECT_EQ(plain[3 * p + 1], 3);
        EXPECT_EQ(plain[3 * p + 2], 0xFFFD);
        EXPECT_EQ(vector[3 * p], 2);
        EXPECT_EQ(vector[3 * p + 1], p < 4 ? 4 : 3);   // the fifth pixel is the plain remainder
        EXPECT_EQ(vector[3 * p + 2], 0xFFFD);
    }

    // A result no integer holds (here 3e38 x 65535, and NaN) gives 0 on both paths.
    const float huge[9] = {3e38f, 0, 0, std::nanf(""), 0, 0, 0, 0, 1};
    const uint16_t bright[15] = {65535, 1, 9, 65535, 1, 9, 65535, 1, 9, 65535, 1, 9, 65535, 1, 9};
    kPlain.ApplyColorMatrix(plain, bright, 5, huge);
    kSSE2.ApplyColorMatrix(vector, bright, 5, huge);
    for (int p = 0; p < 5; ++p)
        for (const uint16_t* out : {plain, vector}) {
            EXPECT_EQ(out[3 * p], 0);
            EXPECT_EQ(out[3 * p + 1], 0);
            EXPECT_EQ(out[3 * p + 2], 9);
        }
}

TEST(VectorKernels, SubtractDarkLineCallsBackOnNearSaturationAndStepsTheDark)
{
    std::vector<int32_t> called;
    // The lambda captures nothing, so it can serve as a plain function pointer; the vector that
    // collects the indices travels through the context argument.
    const auto callback = [](void* context, int32_t index, const int16_t*, uint16_t) {
        static_cast<std::vector<int32_t>*>(context)->push_back(index);
    };
    // The first two samples sit on either side of the callback limit: 64999 stays silent and 65000
    // is reported.
    uint16_t raw[4] = {64999, 65000, 1100, 100};
    uint16_t dark[4] = {100, 100, 100, 200};
    // Just sample 2 has a correction, and it costs that sample 512.
    const int16_t correction[4] = {0, 0, 4096, 0};
    const uint16_t gain[4] = {32768, 32768, 32768, 32768};
    // Even and odd samples take separate multipliers. With equal gains, the odd one being twice as
    // large is what doubles sample 1.
    const uint32_t multipliers[2] = {8192, 16384};
    int32_t sums[2];
    kPlain.SubtractDarkLine(raw, correction, gain, 4, dark, 5, 512, sums, multipliers, callback, &called);
    EXPECT_EQ(called, std::vector<int32_t>{1});
    // 64999 - 100 = 64899; 64900 x 2 clips at 0xFFFF; 1100 - 100 - 512 = 488; 100 - 200 < 0.
    EXPECT_EQ(std::vector<uint16_t>(raw, raw + 4), (std::vector<uint16_t>{64899, 0xFFFF, 488, 0}));
    // Even samples add up in sums[0] and odd ones in sums[1], after clipping: the odd sum is
    // 0xFFFF + 0.
    EXPECT_EQ(sums[0], 64899 + 488);
    EXPECT_EQ(sums[1], 0xFFFF);
    // The dark values rise by the step of 5 after use, since the differences above were taken with
    // 100 and 200.
    EXPECT_EQ(std::vector<uint16_t>(dark, dark + 4), (std::vector<uint16_t>{105, 105, 105, 205}));
}

TEST(VectorKernels, Filter5PointPassesMarkersAndClips)
{
    const uint16_t above[6] = {0, 10, 10, 10, 10, 0};
    const uint16_t centre[8] = {0, 100, 0xFFFF, 100, 60000, 100, 100, 0};   // one sample beyond each end
    const uint16_t below[6] = {0, 10, 10, 10, 10, 0};
    // Entry 1 weighs the left neighbour and entry 2 the centre: 60000 - 4 x 100 = 59600. Output
    // positions alternate between the even and odd sets.
    const int16_t even[5] = {1, 1, 2, 1, 1}, odd[5] = {0, -4, 1, 0, 0};
    const struct {
        int32_t fShift;
        std::vector<uint16_t> fOut;
    } cases[] = {
        // 200 + 0xFFFF; marker; 10 + 0xFFFF + 200 + 60000 + 10; 60000 - 400; 10 + 60000 + 200 + 100 + 10; 100 - 400
        {0, {0xFFFF, 0xFFFF, 0xFFFF, 59600, 60320, 0}},
        {1, {32867, 0xFFFF, 62877, 29800, 30160, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fShift);
        std::vector<uint16_t> out(6);
        // Passing centre + 1 makes the samples before the first and after the last output
        // readable.
        kPlain.Filter5Point(out.data(), above, centre + 1, below, even, odd, c.fShift, 6);
        EXPECT_EQ(out, c.fOut);
    }
}

TEST(VectorKernels, ScaleHighlights4)
{
    // The scaled value is value x base / reference. A blend weight k out of 256 mixes it with
    // base: in lane 1 it is (192 x 450 + 64 x 500) >> 8 = 462. In lane 2 k would be 345, past 256,
    // and the scaled value 810 is taken whole.
    const uint32_t reference[4] = {100, 1000, 1000, 1000};
    const uint32_t value[4] = {5000, 900, 900, 60000};
    const uint32_t base[4] = {7, 500, 900, 900};
    uint32_t out[4];
    kPlain.ScaleHighlights4(out, reference, value, base);
    EXPECT_EQ(out[0], 5000u);                                  // reference below 128
    EXPECT_EQ(out[1], ((192u * 450u) + (64u * 500u)) >> 8);    // k = 500 x 384 / 1000 = 192
    EXPECT_EQ(out[2], 810u);                                   // 900 x 900 / 1000
    EXPECT_EQ(out[3], 54000u);
}

TEST(VectorKernels, RealFFT2DKeepsItsWorkspacePerSize)
{
    // A local, non-const object, unlike the shared constants above, because the transform keeps a
    // workspace that is released at the end.
    CVectorMethods methods;
    std::vector<double> data(16 * 8, 1.0);
    std::vector<double*> rows(16);
    for (int r = 0; r < 16; ++r)
        rows[r] = data.data() + 8 * r;
    ASSERT_TRUE(methods.RealFFT2D(16, 8, false, rows.data()));
    // The transform works in place through the row pointers. For all ones the first element is the
    // sum of the samples, 16 x 8 = 128.
    EXPECT_DOUBLE_EQ(data[0], 128.0);
    ASSERT_TRUE(methods.RealFFT2D(16, 8, true, rows.data()));
    // The inverse is not normalised: the caller multiplies by 2 / (rows x columns), so the raw
    // value here is 64.
    EXPECT_DOUBLE_EQ(data[5] * 2 / 128, 1.0);
    methods.ReleaseFFT2D();
}
}   // namespace
