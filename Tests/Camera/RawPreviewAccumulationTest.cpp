// Feeding raw frames into the preview builder: block sums, filters, emission, rotation, the
// sink, encoding, and runs cut anywhere.
#include "InstalledDebugManager.h"
#include "URawPreviewAccumulation.h"
#include "URawPreviewBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds a debug key set for the lifetime of the object. Both the constructor and the destructor go
// through gDebugManager, so an instance must be destroyed while the manager is still installed.
// The tests get this by declaring the CInstalledDebugManager first, since locals are destroyed in
// reverse order.
class CScopedDebugKey {
public:
    explicit CScopedDebugKey(const char* name) : fName(name) { gDebugManager->SetKey(fName, false, 1); }
    ~CScopedDebugKey() { gDebugManager->RemoveKey(fName, false); }

private:
    std::string fName;
};

// Records each call instead of converting anything, and expects the builder to ask for an in-place
// conversion, with source and destination the same pointer.
class CRecordingSink : public CRawPreviewLineConverter {
public:
    void ConvertLine(const uint16_t* source, uint16_t* destination, int32_t pixels) override
    {
        EXPECT_EQ(source, destination);
        fCalls.push_back({destination, pixels});
    }
    // Destination address and length in pixels, not samples, in call order. Only the address is
    // kept, so it can be compared with a position in the output buffer.
    std::vector<std::pair<uint16_t*, int32_t>> fCalls;
};

std::vector<uint16_t> RandomFrame(int32_t width, int32_t height, uint32_t seed)
{
    // A fixed seed makes mt19937 give the same numbers with every standard library. The modulo is
    // used because the results of the standard distributions are left to the implementation.
    std::mt19937 random(seed);
    std::vector<uint16_t> frame(size_t(width) * height);
    for (uint16_t& s : frame)
        s = uint16_t(random() % 50000);
    // Random samples stay below 50000, so this is the only 0xFFFF in the frame, and the zero below
    // is at the other end of the range. The frame must hold at least 8 samples.
    frame[7] = 0xFFFF;
    frame[frame.size() / 2] = 0;
    return frame;
}

struct sGeometry {
    int32_t fWidth, fHeight, fLeft, fTop, fBlock, fRotation = 0;
    int32_t fBlack = 0;
};

// The preview of a frame fed in runs of `run` samples (0: one run).
std::vector<uint16_t> Preview(const sGeometry& g, const std::vector<uint16_t>& frame, size_t run, bool general = false)
{
    CRawPreviewBuilder b;
    // Only whole blocks count: 75 columns with 3 skipped and blocks of 7 give 72 / 7 = 10, and the
    // last 2 columns fall outside the preview. A quarter turn swaps the two sizes.
    int32_t ow = (g.fWidth - g.fLeft) / g.fBlock, oh = (g.fHeight - g.fTop) / g.fBlock;
    if (g.fRotation % 180 != 0)
        std::swap(ow, oh);
    // Three samples a pixel, prefilled with a marker so that callers can tell whether the ends of
    // the buffer were written.
    std::vector<uint16_t> out(3 * size_t(ow) * oh, 0x5555);
    b.Init(g.fWidth, g.fHeight, g.fLeft, g.fTop, ow, oh, g.fBlock, out.data(), g.fRotation, g.fBlack, false);
    b.SetReduction(1.0);
    b.SetChannelGains(1.5, 1.0, 2.0);
    // Besides meaning one run, this keeps the step of the loop below above zero; with a step of 0
    // it would never end.
    if (run == 0)
        run = frame.size();
    for (size_t at = 0; at < frame.size(); at += run) {
        // The last run is cut to what remains: 5250 samples in runs of 78 end with a run of 24.
        const int64_t n = int64_t(std::min(run, frame.size() - at));
        // The general entry point takes the choice between plain and dual as a flag; otherwise a
        // black offset of either sign selects the dual function.
        if (general)
            AccumulateRawPreviewGeneral(b, frame.data() + at, n, g.fBlack != 0);
        else if (g.fBlack != 0)
            AccumulateRawPreviewDual(b, frame.data() + at, n);
        else
            AccumulateRawPreview(b, frame.data() + at, n);
    }
    return out;
}

}  // namespace

TEST(RawPreviewAccumulation, RunsCutAnywhereAndTheFastPathGiveTheSameBytes)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> frame = RandomFrame(75, 70, 1);
    // Filters 0: none; 1: the largest and the smallest sample dropped; 2: the largest only.
    for (int32_t filters = 0; filters < 3; ++filters) {
        // With no key set both filters stay on. The pointer belongs to one pass of the loop, so a
        // key is removed before the next filter setting begins.
        std::unique_ptr<CScopedDebugKey> off(filters == 0   ? new CScopedDebugKey("Nomaxpreviewfilter")
                                             : filters == 2 ? new CScopedDebugKey("NoMinPreviewFilter")
                                                            : nullptr);
        // Odd blocks (7 is a 61-megapixel capture's import preview) have no fast path: fed one
        // sample a run, their blocks are updated sample by sample, fed whole, a block at a time.
        for (int32_t block : {2, 3, 4, 5, 7, 8, 9, 10, 12, 16})
            for (const sGeometry& g : {sGeometry{75, 70, 0, 0, block}, sGeometry{75, 70, 3, 5, block},
                                       sGeometry{75, 70, 2, 1, block, 90, 300}, sGeometry{75, 70, 1, 2, block, 0, 300},
                                       sGeometry{75, 70, 0, 3, block, 0, -200}}) {
                SCOPED_TRACE(testing::Message() << "block " << block << " filters " << filters << " left " << g.fLeft);
                // The frame fed in one call is the reference for all the other ways of feeding it.
                const std::vector<uint16_t> whole = Preview(g, frame, 0);
                EXPECT_EQ(whole, Preview(g, frame, 0, true));
                // Runs of 1 cut after every sample. Runs of 7 do not divide the row of 75, so the
                // cuts shift from row to row. Runs of 78 are longer than a row, so each full one
                // crosses a row end.
                for (size_t run : {size_t(1), size_t(7), size_t(g.fWidth + 3)})
                    EXPECT_EQ(whole, Preview(g, frame, run)) << run;
                // Equal buffers prove nothing if neither was written, so the first and last
                // samples must have lost the marker.
                EXPECT_NE(whole[0], 0x5555);
                EXPECT_NE(whole.back(), 0x5555);
            }
    }
}

// Upright rows of blocks are written eight blocks at a time where the processor allows; turned
// by 180 degrees the same blocks are written one by one from the other end. Both must hold the
// same pixels, whatever the filters, black offset, gains (up to the overflow) and row length.
TEST(RawPreviewAccumulation, UprightRowsEqualTheHalfTurnReadBackwards)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t fWidth, fLeft, fTop, fBlock, fBlack;
        double fGain;
        const char* fKey;       // a filter switched off, or none
    };
    // Wide enough to leave blocks over after groups of eight: 141 / 4 = 35 blocks is four groups
    // and 3 more. The case 37 wide has 9 blocks, one group and 1 more.
    const std::vector<uint16_t> frame = RandomFrame(141, 40, 3);
    for (const sCase& c : {sCase{141, 0, 0, 4, 0, 1.5, nullptr}, sCase{141, 1, 2, 4, 300, 1.5, nullptr},
                           sCase{141, 3, 1, 4, -200, 0.7, "NoMinPreviewFilter"}, sCase{141, 2, 0, 6, 0, 1.0, nullptr},
                           sCase{141, 1, 0, 8, 120, 1.0, "NoMinPreviewFilter"}, sCase{141, 0, 3, 16, 0, 1.0, nullptr},
                           sCase{141, 0, 0, 4, 0, 20000.0, nullptr}, sCase{141, 1, 1, 4, 50, 20000.0, nullptr},
                           sCase{37, 0, 0, 4, 0, 1.0, nullptr}}) {
        SCOPED_TRACE(testing::Message() << "block " << c.fBlock << " left " << c.fLeft << " black " << c.fBlack
                                        << " gain " << c.fGain << (c.fKey ? c.fKey : ""));
        std::unique_ptr<CScopedDebugKey> off(c.fKey ? new CScopedDebugKey(c.fKey) : nullptr);
        // For the full width this is the whole frame. For a narrower one it only sets the size,
        // and the loop below packs the left part of each row without gaps, because the builder is
        // fed contiguous rows.
        std::vector<uint16_t> rows(frame.begin(), frame.begin() + ptrdiff_t(size_t(c.fWidth) * 40));
        if (c.fWidth != 141)
            for (int32_t y = 0; y < 40; ++y)
                std::copy_n(frame.begin() + ptrdiff_t(y) * 141, c.fWidth, rows.begin() + ptrdiff_t(y) * c.fWidth);
        std::vector<uint16_t> outputs[2];
        for (int32_t turn = 0; turn < 2; ++turn) {
            CRawPreviewBuilder b;
            // A half turn keeps width and height, so both passes use the same output size.
            const int32_t ow = (c.fWidth - c.fLeft) / c.fBlock, oh = (40 - c.fTop) / c.fBlock;
            outputs[turn].assign(3 * size_t(ow) * oh, 0x5555);
            b.Init(c.fWidth, 40, c.fLeft, c.fTop, ow, oh, c.fBlock, outputs[turn].data(), 180 * turn, c.fBlack, false);
            b.SetReduction(1.0);
            b.SetChannelGains(c.fGain, 1.0, 2.0);
            if (c.fBlack != 0)
                AccumulateRawPreviewDual(b, rows.data(), int64_t(rows.size()));
            else
                AccumulateRawPreview(b, rows.data(), int64_t(rows.size()));
        }
        const size_t pixels = outputs[0].size() / 3;
        std::vector<uint16_t> backwards(outputs[1].size());
        // Pixels are reversed but the three samples inside each keep their order; reversing the
        // whole buffer would swap red and blue.
        for (size_t p = 0; p < pixels; ++p)
            std::copy_n(outputs[1].begin() + ptrdiff_t(3 * (pixels - 1 - p)), 3, backwards.begin() + ptrdiff_t(3 * p));
        EXPECT_EQ(outputs[0], backwards);
        EXPECT_NE(outputs[0][0], 0x5555);
        // With a gain of 20000 a red value of 4 already passes 65535 (4 * 20000 = 80000), so these
        // cases must contain clipped samples, or the overflow was not exercised.
        if (c.fGain > 1000)
            EXPECT_NE(std::count(outputs[0].begin(), outputs[0].end(), uint16_t(0xFFFF)), 0);
    }
}

TEST(RawPreviewAccumulation, HotSamplesAreDroppedAndColoursFollowTheSensorPosition)
{
    CInstalledDebugManager<> debug;
    // Red 1000, greens 2000, blue 3000 by absolute position.
    const auto colourFrame = [](int32_t width, int32_t height) {
        // The colour follows from the parity of column and row: both even gives 1000, one odd
        // 2000, both odd 3000.
        std::vector<uint16_t> frame(size_t(width) * height);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                frame[size_t(y) * width + x] = uint16_t(1000 * (1 + (x & 1) + (y & 1)));
        return frame;
    };
    {
        // One 4 x 4 block with one hot and one dead sample at each Bayer position.
        std::vector<uint16_t> frame = colourFrame(4, 4);
        // In a frame 4 wide these indices are the top left 2 x 2 tile, one sample of each Bayer
        // position. The indices halved below are the bottom right tile.
        for (int32_t pos : {0, 1, 4, 5})
            frame[size_t(pos)] = 60000;
        for (int32_t pos : {10, 11, 14, 15})
            frame[size_t(pos)] /= 2;
        std::vector<uint16_t> out(3, 0);
        CRawPreviewBuilder b;
        b.Init(4, 4, 0, 0, 1, 1, 4, out.data(), 0, 0, false);
        b.SetReduction(1.0);
        AccumulateRawPreview(b, frame.data(), int64_t(frame.size()));
        // Red has the samples 60000, 1000, 1000 and 500. Dropping the largest and the smallest
        // leaves 1000, where a plain mean would give 15625. No key is set, so both filters are on.
        EXPECT_EQ(out, (std::vector<uint16_t>{1000, 2000, 3000}));
    }
    // Odd skips: the first sample summed (row 1, column 1) is blue.
    for (const sGeometry& g : {sGeometry{9, 9, 1, 1, 2}, sGeometry{9, 9, 1, 0, 2}, sGeometry{9, 9, 0, 1, 4}}) {
        const std::vector<uint16_t> frame = colourFrame(9, 9);
        CRawPreviewBuilder b;
        // Room for the largest of the three cases: (9 - 1) / 2 = 4 blocks each way makes 16
        // pixels.
        std::vector<uint16_t> out(3 * 16, 0);
        // The output size is passed as 0 x 0, and the loop below takes its bound from the size the
        // builder then holds.
        b.Init(9, 9, g.fLeft, g.fTop, 0, 0, g.fBlock, out.data(), 0, 0, false);
        b.SetReduction(1.0);
        AccumulateRawPreview(b, frame.data(), int64_t(frame.size()));
        for (int32_t i = 0; i < b.fOutWidth * b.fOutHeight; ++i) {
            EXPECT_EQ(out[3 * i], 1000) << i;
            EXPECT_EQ(out[3 * i + 1], 2000) << i;
            EXPECT_EQ(out[3 * i + 2], 3000) << i;
        }
    }
}

TEST(RawPreviewAccumulation, SkippedSamplesNeverReachASum)
{
    CInstalledDebugManager<> debug;
    const sGeometry g{40, 30, 3, 2, 4};
    std::vector<uint16_t> frame = RandomFrame(40, 30, 2);
    std::vector<uint16_t> bright = frame;
    // Only the top 2 rows and the left 3 columns are changed; all samples inside the blocks stay
    // equal in both frames.
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x)
            if (y < g.fTop || x < g.fLeft)
                bright[size_t(y) * 40 + x] = 0xFFFF;
    // Runs of 5 divide the row of 40, so the first run of each row below the skipped ones mixes 3
    // skipped samples with 2 that count.
    EXPECT_EQ(Preview(g, frame, 5), Preview(g, bright, 5));
}

TEST(RawPreviewAccumulation, ARowIsEmittedAtTheEndOfTheRowThatCompletesIt)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t w = 16, h = 8;
    const std::vector<uint16_t> frame(w * h, 1000);
    for (int32_t rotation : {0, 90}) {
        SCOPED_TRACE(rotation);
        std::vector<uint16_t> out(3 * 4 * 2, 7);
        CRecordingSink sink;
        CRawPreviewBuilder b;
        b.Init(w, h, 0, 0, rotation ? 2 : 4, rotation ? 4 : 2, 4, out.data(), rotation, 0, false);
        b.SetReduction(1.0);
        b.SetLineConverter(&sink);
        // One sample short of four raw rows. Three of the four blocks already have all their
        // samples, yet nothing may be written before the row ends.
        AccumulateRawPreview(b, frame.data(), 4 * w - 1);
        EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 7));
        EXPECT_TRUE(sink.fCalls.empty());
        AccumulateRawPreview(b, frame.data() + 4 * w - 1, 1);
        // Four blocks of three samples each. The second block row still holds the 7s.
        EXPECT_EQ(std::count(out.begin(), out.end(), 1000), 12);
        // The count claims 100 samples more than the vector holds, so the builder must limit it
        // before reading.
        AccumulateRawPreview(b, frame.data() + 4 * w, 4 * w + 100);    // past the end: ignored
        EXPECT_EQ(b.fPosition, w * h);
        if (rotation == 0) {
            // Upright, each block row completes an output row, so the sink is called once for
            // each, the second time 4 pixels or 12 samples further on.
            ASSERT_EQ(sink.fCalls.size(), 2u);
            EXPECT_EQ(sink.fCalls[0], std::make_pair(out.data(), 4));
            EXPECT_EQ(sink.fCalls[1], std::make_pair(out.data() + 12, 4));
        } else {
            // Turned by 90 degrees, a block row fills a column and no output row is complete until
            // the last one. The sink then gets all 2 x 4 = 8 pixels in one call.
            ASSERT_EQ(sink.fCalls.size(), 1u);
            EXPECT_EQ(sink.fCalls[0], std::make_pair(out.data(), 8));
        }
    }
}

TEST(RawPreviewAccumulation, RotationNinetyWritesTheFirstBlockRowIntoTheLastColumn)
{
    CInstalledDebugManager<> debug;
    // 3 blocks across, 2 block rows: the output is 2 wide and 3 high.
    constexpr int32_t w = 6, h = 4;
    std::vector<uint16_t> frame(w * h);
    // The first block row holds 100, 200, 300 and the second 400, 500, 600. Samples within a block
    // are equal, so checking the first channel is enough.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            frame[size_t(y) * w + x] = uint16_t(100 * (1 + x / 2 + 3 * (y / 2)));
    std::vector<uint16_t> out(3 * 6);
    CRawPreviewBuilder b;
    b.Init(w, h, 0, 0, 2, 3, 2, out.data(), 90, 0, false);
    b.SetReduction(1.0);
    AccumulateRawPreview(b, frame.data(), w * h);
    // Output (row, column) -> block (column 1 - column's block row, row's block).
    const uint16_t expected[3][2] = {{400, 100}, {500, 200}, {600, 300}};
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 2; ++c)
            EXPECT_EQ(out[3 * (2 * r + c)], expected[r][c]) << r << " " << c;
}

TEST(RawPreviewAccumulation, EncodingOverflowPackingAndBlackOffsets)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        const char* fName;
        int32_t fBlack;
        bool fPack;
        double fScale, fGain;
        int32_t fRawGain;               // replaces the red gain when not 0
        uint16_t fValue, fRed;
    };
    // The red results can be followed by hand: 100 * 4 = 400 for the scale, 100 - 60 = 40 for the
    // black offset, and 100 - 500 stops at 0 instead of wrapping round.
    for (const sCase& c : {sCase{"plain", 0, false, 1.0, 1.0, 0, 100, 100},
                           sCase{"packed n = 2", 0, true, 4.0, 1.0, 0, 100, 400},
                           sCase{"one bit of the mask", 0, false, 1.0, 1.0, 0x10000000, 1, 0xFFFF},
                           sCase{"a product past 32 bits", 0, false, 1.0, 1e6, 0, 100, 0xFFFF},
                           sCase{"black above the sum", 500, false, 1.0, 1.0, 0, 100, 0},
                           sCase{"black within the sum", 60, false, 1.0, 1.0, 0, 100, 40}}) {
        SCOPED_TRACE(c.fName);
        std::vector<uint16_t> samples = {c.fValue, 100, 100, 100};
        // No case expects 1, so a pixel that was never written fails, even where the expected
        // value is 0.
        std::vector<uint16_t> out(3, 1);
        CRawPreviewBuilder b;
        b.Init(2, 2, 0, 0, 1, 1, 2, out.data(), 0, c.fBlack, c.fPack);
        b.SetReduction(c.fScale);
        b.SetChannelGains(c.fGain, 1.0, 1.0);
        // Written straight into the table after both setters, so that neither can replace it.
        if (c.fRawGain)
            b.fGains[0][0] = c.fRawGain;
        if (c.fBlack)
            AccumulateRawPreviewDual(b, samples.data(), 4);
        else
            AccumulateRawPreview(b, samples.data(), 4);
        EXPECT_EQ(out[0], c.fRed);
    }
}

TEST(RawPreviewAccumulation, AnOutputWiderThanTheRawDataGetsZeroBlocks)
{
    CInstalledDebugManager<> debug;
    // 8 samples make 4 blocks of 2; the caller asks for 10 output pixels.
    const std::vector<uint16_t> frame(8 * 2, 1000);
    // Prefilled with 7, so the 6 pixels without raw data must be actively set to zero, not merely
    // left alone.
    std::vector<uint16_t> out(3 * 10, 7);
    CRawPreviewBuilder b;
    b.Init(8, 2, 0, 0, 10, 1, 2, out.data(), 0, 0, false);
    b.SetReduction(1.0);
    AccumulateRawPreview(b, frame.data(), int64_t(frame.size()));
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[size_t(3 * i)], i < 4 ? 1000 : 0) << i;
}
