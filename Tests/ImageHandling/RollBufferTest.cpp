// Roll buffers: the ring's size, every window of a whole pass down Bayer and RGB images against
// the rows and columns it must show (edges repeated by pairs or by the edge row and pixel), each
// source row copied once, odd margins, and the older fixed window with its pointer sets.
#include "URollBuffer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// Sample x of row y is 100 x y + x: every sample says where it came from.
std::vector<uint16_t> Source(int32_t width, int32_t height, int32_t channels)
{
    std::vector<uint16_t> samples(size_t(width) * height * channels);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width * channels; ++x)
            samples[size_t(y) * width * channels + x] = uint16_t(100 * y + x);
    return samples;
}

// The row or column a Bayer window shows for position v of a line of n: before the start the
// first pair, past the end the last pair, alternating with the parity of v.
int32_t BayerEdge(int32_t v, int32_t n)
{
    if (v < 0)
        return v & 1;
    if (v >= n)
        return n - 2 + ((v - n) & 1);
    return v;
}

int32_t Clamp(int32_t v, int32_t n)
{
    return v < 0 ? 0 : v >= n ? n - 1 : v;
}

class CCountingBayer : public CRollBufferBeyer {
public:
    CCountingBayer(const uint16_t* source, int32_t width, int32_t height, int32_t margin, int32_t kernel)
        : CRollBufferBeyer(source, width, height, margin, kernel, false)
    {
        Fill();
    }
    void LoadLine(int32_t row, int32_t line) override
    {
        ++fLoads[row];
        CRollBufferBeyer::LoadLine(row, line);
    }
    std::map<int32_t, int32_t> fLoads;
};

TEST(RollBuffer, RingSizeFollowsTheKernel)
{
    const std::vector<uint16_t> source = Source(8, 8, 1);
    const struct {
        int32_t kernel, lines, half;
    } cases[] = {{8, 10, 4}, {5, 6, 2}, {4, 6, 2}, {3, 2, 0}, {12, 14, 6}};
    for (const auto& c : cases) {
        CRollBufferBeyer ring(source.data(), 8, 8, 4, c.kernel);
        EXPECT_EQ(ring.fNbLines, c.lines) << c.kernel;
        EXPECT_EQ(ring.fHalf, c.half) << c.kernel;
        EXPECT_EQ(ring.fWriteIndex, c.lines - 1) << c.kernel;
        EXPECT_EQ(ring.fRows, ring.fRowPointers.get() + c.half) << c.kernel;
    }
}

TEST(RollBuffer, BayerWindowsOfAWholePass)
{
    for (int32_t kernel : {8, 5}) {
        const int32_t width = 12, height = 10, margin = 4;
        const std::vector<uint16_t> source = Source(width, height, 1);
        CCountingBayer ring(source.data(), width, height, margin, kernel);
        ASSERT_NE(ring.fRows, nullptr);
        EXPECT_EQ(ring.fLineSamples, width + 2 * margin);
        for (int32_t centre = 0; centre < height; ++centre) {
            for (int32_t d = -ring.fHalf; d <= ring.fHalf + 1; ++d)
                for (int32_t x = -margin; x < width + margin; ++x)
                    ASSERT_EQ(ring.fRows[d][x], 100 * BayerEdge(centre + d, height) + BayerEdge(x, width))
                        << "kernel " << kernel << " centre " << centre << " d " << d << " x " << x;
            if (centre + 1 < height) {
                ASSERT_EQ(ring.AdvanceLine(), ring.fRows);
            }
        }
        for (int32_t row = 0; row < height; ++row)
            EXPECT_EQ(ring.fLoads[row], 1) << "row " << row << " kernel " << kernel;
    }
    // The cases spelled out: row 0 with kernel 8 shows 0, 1, 0, 1 above and 1 .. 5 below;
    // sample -1 is sample 1 and -2 is sample 0.
    const std::vector<uint16_t> source = Source(12, 10, 1);
    CRollBufferBeyer ring(source.data(), 12, 10, 4, 8);
    EXPECT_EQ(ring.fRows[-1][0], 100);
    EXPECT_EQ(ring.fRows[-4][0], 0);
    EXPECT_EQ(ring.fRows[5][3], 503);
    EXPECT_EQ(ring.fRows[0][-1], 1);
    EXPECT_EQ(ring.fRows[0][-2], 0);
    for (int32_t i = 0; i < 9; ++i)
        ring.AdvanceLine();
    EXPECT_EQ(ring.fRows[1][0], 800);
    EXPECT_EQ(ring.fRows[2][0], 900);
    EXPECT_EQ(ring.fRows[3][0], 800);
}

TEST(RollBuffer, RgbWindowsOfAWholePass)
{
    const int32_t width = 5, height = 10, margin = 3;
    const std::vector<uint16_t> source = Source(width, height, 3);
    CRollBufferRGB ring(source.data(), width, height, margin, 8);
    ASSERT_NE(ring.fRows, nullptr);
    EXPECT_EQ(ring.fPadSamples, 9);
    for (int32_t centre = 0; centre < height; ++centre) {
        for (int32_t d = -ring.fHalf; d <= ring.fHalf + 1; ++d)
            for (int32_t x = -margin; x < width + margin; ++x)
                for (int32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(ring.fRows[d][3 * x + c], 100 * Clamp(centre + d, height) + 3 * Clamp(x, width) + c)
                        << "centre " << centre << " d " << d << " x " << x << " c " << c;
        ring.AdvanceLine();
    }
    // Advancing past the image keeps repeating the last row.
    ring.AdvanceLine();
    EXPECT_EQ(ring.fRows[0][0], 900);
}

TEST(RollBuffer, OddMarginsAndUnusableSources)
{
    // An odd margin's outermost sample continues the alternation of the pair, so no sample of
    // the line is left unset: -3 is sample 1, and width + 2 is sample width - 2.
    const std::vector<uint16_t> source = Source(6, 4, 1);
    CRollBufferBeyer ring(source.data(), 6, 4, 3, 4);
    EXPECT_EQ(ring.fRows[0][-3], 1);
    EXPECT_EQ(ring.fRows[0][-2], 0);
    EXPECT_EQ(ring.fRows[0][-1], 1);
    EXPECT_EQ(ring.fRows[0][8], 4);
    EXPECT_EQ(ring.fRows[1][6], 104);
    EXPECT_EQ(ring.fRows[1][7], 105);

    CRollBufferBeyer oneRow(source.data(), 6, 1, 4, 8);
    CRollBufferBeyer noSource(nullptr, 6, 4, 4, 8);
    CRollBufferRGB negativeMargin(source.data(), 2, 4, -1, 8);
    CRollBufferRGB hugeKernel(source.data(), 2, 4, 4, 1 << 30);
    for (CRollBuffer2* unusable :
         std::initializer_list<CRollBuffer2*>{&oneRow, &noSource, &negativeMargin, &hugeKernel}) {
        EXPECT_EQ(unusable->fRows, nullptr);
        EXPECT_EQ(unusable->AdvanceLine(), nullptr);
    }
}

TEST(RollBuffer, OlderFixedWindowAndPointerSets)
{
    const int32_t width = 10, height = 8;
    const std::vector<uint16_t> source = Source(width, height, 1);
    CRollBuffer window(source.data(), width, height);
    ASSERT_NE(window.fRows, nullptr);
    for (int32_t centre = 0; centre < height; ++centre) {
        for (int32_t d = -4; d <= 5; ++d)
            for (int32_t x = -4; x <= width + 5; ++x)
                ASSERT_EQ(window.fRows[d][x], 100 * BayerEdge(centre + d, height) + BayerEdge(x, width))
                    << "centre " << centre << " d " << d << " x " << x;
        // The sets around the last sample of the row stay inside the lines.
        window.SetSample(width - 1, 5);
        for (int32_t j = 0; j < 5; ++j)
            for (int32_t i = 0; i < 5; ++i) {
                EXPECT_EQ(*window.fSameColour[j * 5 + i],
                          100 * BayerEdge(centre + 2 * j - 4, height) + BayerEdge(width - 1 + 2 * i - 4, width));
                EXPECT_EQ(*window.fOtherColour[j * 5 + i],
                          100 * BayerEdge(centre + 2 * j - 3, height) + BayerEdge(width - 1 + 2 * i - 3, width));
            }
        window.AdvanceLine();
    }
    CRollBuffer start(source.data(), width, height);
    start.SetSample(3, 5);
    start.MoveRight();
    EXPECT_EQ(start.fX, 4);
    EXPECT_EQ(*start.fSameColour[12], 4);         // the current sample itself
    EXPECT_EQ(*start.fOtherColour[12], 105);      // one line down, one sample right
    const uint16_t* kept = start.fSameColour[0];
    start.SetSample(6, 4);                         // type 4 leaves the sets alone
    EXPECT_EQ(start.fSameColour[0], kept);
}

} // namespace
