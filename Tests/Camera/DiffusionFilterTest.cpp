// The diffusion filter: the portable kernels in all four forms, the gain-table centre weights,
// and the row driver's choices, warnings and vector switch-off.
#include "UMorvaneCFCalibration.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCalibrationBlockWriter.h"
#include "UDebugManager.h"
#include "URawCorrection.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {
constexpr uint32_t kShift = 12;
constexpr int16_t kOne = 1 << kShift;
constexpr int32_t kWidth = 13;

typedef std::function<void(uint16_t*, const uint16_t*, const uint16_t*, const uint16_t*, const sDiffusionParams&,
                           const int32_t*, int32_t black)>
    tForm;

// The four forms, each with the black offset it takes (0 for the plain ones).
struct sForm {
    const char* fName;
    int32_t fBlack;
    tForm fRun;
};
std::vector<sForm> Forms()
{
    return {
        {"plain", 0,
         [](uint16_t* o, const uint16_t* p, const uint16_t* c, const uint16_t* n, const sDiffusionParams& q,
            const int32_t* t, int32_t) { DiffusionRowKernel(o, p, c, n, kWidth, q, kShift, t); }},
        {"black", 300,
         [](uint16_t* o, const uint16_t* p, const uint16_t* c, const uint16_t* n, const sDiffusionParams& q,
            const int32_t* t, int32_t b) { DiffusionRowKernel(o, p, c, n, kWidth, q, kShift, t, b); }},
        {"displaced", 0,
         [](uint16_t* o, const uint16_t* p, const uint16_t* c, const uint16_t* n, const sDiffusionParams& q,
            const int32_t* t, int32_t) { DiffusionRowKernelDisplaced(o, p, c, n, kWidth, q, kShift, t); }},
        {"black displaced", 300,
         [](uint16_t* o, const uint16_t* p, const uint16_t* c, const uint16_t* n, const sDiffusionParams& q,
            const int32_t* t, int32_t b) { DiffusionRowKernelDisplaced(o, p, c, n, kWidth, q, kShift, t, b); }},
    };
}

std::vector<uint16_t> Row(uint32_t seed, int32_t low = 1000, int32_t spread = 3000)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> row(kWidth);
    for (uint16_t& v : row)
        v = uint16_t(low + int32_t(random() % uint32_t(spread)));
    return row;
}

sDiffusionParams Identity()
{
    sDiffusionParams q;
    q.fCentreEven = q.fCentreOdd = kOne;
    return q;
}

int32_t Floor4(int32_t v)
{
    return v >= 0 ? v / 4 : -((-v + 3) / 4);
}
}   // namespace

TEST(DiffusionFilter, IdentityAndHorizontalNeighboursInEveryForm)
{
    const std::vector<uint16_t> p = Row(1), c = Row(2), n = Row(3);
    for (const sForm& form : Forms()) {
        SCOPED_TRACE(form.fName);
        std::vector<uint16_t> out(kWidth);
        sDiffusionParams q = Identity();
        q.fDisplacementOdd = q.fDisplacementEven = 614;     // no vertical weight to raise
        form.fRun(out.data(), p.data(), c.data(), n.data(), q, nullptr, form.fBlack);
        EXPECT_EQ(out, c);

        q.fHorzEven = q.fHorzOdd = kOne / 4;
        form.fRun(out.data(), p.data(), c.data(), n.data(), q, nullptr, form.fBlack);
        const int32_t b = form.fBlack;
        EXPECT_EQ(out[0], c[0] + Floor4(c[1] - b));
        EXPECT_EQ(out[kWidth - 1], c[kWidth - 1] + Floor4(c[kWidth - 2] - b));
        for (int32_t x = 1; x < kWidth - 1; ++x)
            EXPECT_EQ(out[size_t(x)], c[size_t(x)] + ((c[size_t(x) - 1] + c[size_t(x) + 1] - 2 * b) >> 2)) << x;
    }
}

TEST(DiffusionFilter, DisplacementRaisesTheWeightOfABrighterNeighbourOnly)
{
    constexpr int32_t kUp = 400, kD = 614;      // trunc(0.15 x 2^12)
    std::vector<uint16_t> c(kWidth, 2000), p(kWidth), n(kWidth, 2000);
    for (int32_t x = 0; x < kWidth; ++x)
        p[size_t(x)] = uint16_t(x % 3 == 0 ? 3000 : 1500);    // 1000 brighter, or darker
    sDiffusionParams q = Identity();
    q.fUpEven = q.fUpOdd = kUp;
    q.fCentreEven = q.fCentreOdd = kOne - kUp;
    q.fDisplacementOdd = q.fDisplacementEven = kD;
    std::vector<uint16_t> out(kWidth);
    DiffusionRowKernelDisplaced(out.data(), p.data(), c.data(), n.data(), kWidth, q, kShift, nullptr);
    const int32_t raised = (kUp * (kOne + ((1000 * kD) >> 16))) >> kShift;
    for (int32_t x = 0; x < kWidth; ++x) {
        const int32_t w = x % 3 == 0 ? raised : kUp;
        EXPECT_EQ(out[size_t(x)], (w * p[size_t(x)] + (kOne - kUp) * 2000) >> kShift) << x;
    }
}

TEST(DiffusionFilter, SumsAreClampedAndEqualBreakpointsGiveTheirWeight)
{
    const std::vector<uint16_t> c = Row(4);
    std::vector<uint16_t> dark(kWidth, 0), bright(kWidth, 60000), out(kWidth);
    sDiffusionParams q = Identity();
    q.fUpEven = q.fUpOdd = -2 * kOne;
    DiffusionRowKernel(out.data(), bright.data(), c.data(), dark.data(), kWidth, q, kShift, nullptr);
    EXPECT_EQ(out, std::vector<uint16_t>(kWidth, 0));
    q.fUpEven = q.fUpOdd = 2 * kOne;
    DiffusionRowKernel(out.data(), bright.data(), c.data(), dark.data(), kWidth, q, kShift, nullptr);
    EXPECT_EQ(out, std::vector<uint16_t>(kWidth, 65535));

    // Two breakpoints of weight 1.25 (and, for the odd columns, 0.75).
    constexpr uint32_t kEven = 5120, kOdd = 3072;
    int32_t table[452] = {};
    table[0] = int32_t(kEven << 16);
    table[1] = int32_t(kOdd << 16);
    table[2] = int32_t(kEven << 16 | 0x7FFF);
    table[3] = int32_t(kOdd << 16 | 0x7FFF);
    DiffusionRowKernel(out.data(), dark.data(), c.data(), dark.data(), kWidth, Identity(), kShift, table);
    for (int32_t x = 0; x < kWidth; ++x)
        EXPECT_EQ(out[size_t(x)], (int32_t(x & 1 ? kOdd : kEven) * c[size_t(x)]) >> kShift) << x;

    // A flat segment to column 4, then one rising by 25 a column to column 20.
    table[2] = int32_t(kEven << 16 | 4);
    table[3] = int32_t(kOdd << 16 | 4);
    table[4] = int32_t((kEven + 400) << 16 | 20);
    table[5] = int32_t((kOdd + 400) << 16 | 20);
    table[6] = int32_t((kEven + 400) << 16 | 0x7FFF);
    table[7] = int32_t((kOdd + 400) << 16 | 0x7FFF);
    const std::vector<uint16_t> flat(kWidth, 4096);
    DiffusionRowKernel(out.data(), dark.data(), flat.data(), dark.data(), kWidth, Identity(), kShift, table);
    EXPECT_EQ(out[3], kOdd);
    EXPECT_EQ(out[4], kEven);
    EXPECT_EQ(out[6], kEven + 50);
    EXPECT_EQ(out[7], kOdd + 75);
    EXPECT_EQ(out[kWidth - 1], kEven + (kWidth - 1 - 4) * 400 / 16);     // the last column on its own
}

namespace {
// A calibration whose rows all carry `entries` as their ten diffusion values (up, down, up,
// down, steps, horizontal weights, steps) and the given tiles.
std::unique_ptr<CMorvaneCFCalibration> Filter(const std::vector<int16_t>& entries, bool tiles = false)
{
    sCalibrationBlock b;
    b.fWidth = kWidth + 3;
    b.fHeight = 6;
    b.fFrameRight = b.fWidth;
    b.fFrameBottom = b.fHeight;
    b.fDiffusionLayout = eDiffusionLayout::kNew;
    b.fDiffusionPerRow = 10;
    for (int32_t y = 0; y < b.fHeight; ++y)
        b.fDiffusion.insert(b.fDiffusion.end(), entries.begin(), entries.end());
    if (tiles) {
        b.fTileWidth = 4;
        b.fTileHeight = 3;
        b.fTilesAcross = 4;
        b.fTilesDown = 2;
        b.fTiles.assign(4 * 2 * 4, 1000);
        b.fTiles[0] = 1200;
    }
    std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    return std::make_unique<CMorvaneCFCalibration>(&stream, UINT32_MAX, 0, 0);
}

std::vector<uint16_t> FilterRow(CMorvaneCFCalibration& calibration, int32_t row, bool gains)
{
    const int32_t width = calibration.GetWidth();
    std::vector<uint16_t> image(size_t(width) * 6, 0);
    std::vector<uint16_t> p(size_t(width), 900), c(static_cast<size_t>(width)), n(size_t(width), 5000);
    for (int32_t x = 0; x < width; ++x)
        c[size_t(x)] = uint16_t(1000 + 50 * x);
    const uint16_t* const rows[3] = {p.data(), c.data(), n.data()};
    calibration.FilterDiffusionRow(image.data(), rows, calibration.GetRawCorrection(), row, gains);
    return std::vector<uint16_t>(image.begin() + row * width, image.begin() + (row + 1) * width);
}

class CScopedDebugKey {
public:
    explicit CScopedDebugKey(const char* name) : fName(name) { gDebugManager->SetKey(fName, false, 1); }
    ~CScopedDebugKey() { gDebugManager->RemoveKey(fName, false); }

private:
    std::string fName;
};
}   // namespace

TEST(DiffusionFilter, TheDriverWarnsOnceAndSwitchesTheVectorPathOff)
{
    const char* const kHorizontal = "Warning: HorizontalDiffusion non Zero - using non-simd implementation";
    const char* const kVertical = "Warning: VerticalDiffusion not Constant - using non-simd implementation";
    CInstalledDebugManager<> debug;
    struct sCase {
        const char* fName;
        std::vector<int16_t> fEntries;
        bool fHorizontal, fVertical;
    };
    const sCase cases[] = {
        {"constant vertical only", {40, 30, 40, 30, 0, 0, 0, 0, 0, 0}, false, false},
        {"horizontal weight", {40, 30, 40, 30, 0, 0, 20, 20, 0, 0}, true, false},
        {"horizontal step", {40, 30, 40, 30, 0, 0, 0, 0, 0, 5}, true, false},
        {"vertical step", {40, 30, 40, 30, 3, 0, 0, 0, 0, 0}, false, true},
        {"both", {40, 30, 40, 30, 3, 3, 20, 20, 0, 0}, true, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        auto calibration = Filter(c.fEntries);
        const bool simd = calibration->UsesSimd();
        TakeLogEntries();
        FilterRow(*calibration, 2, false);
        const std::vector<std::string> first = TakeLogEntries();
        EXPECT_EQ(LogHas(first, kHorizontal), c.fHorizontal);
        EXPECT_EQ(LogHas(first, kVertical), c.fVertical);
        EXPECT_EQ(calibration->UsesSimd(), simd && !c.fHorizontal && !c.fVertical);
        FilterRow(*calibration, 3, false);
        EXPECT_TRUE(TakeLogEntries().empty());
    }
}

TEST(DiffusionFilter, TheDriverChoosesFormTableAndDisplacement)
{
    CInstalledDebugManager<> debug;
    const std::vector<int16_t> entries = {300, 200, 250, 150, 0, 0, 0, 0, 0, 0};
    auto calibration = Filter(entries, true);
    const std::vector<uint16_t> plain = FilterRow(*calibration, 2, false);
    EXPECT_NE(FilterRow(*calibration, 2, true), plain);             // the tiles' gains
    {
        CScopedDebugKey key("NoGainArray");
        auto noGains = Filter(entries, true);
        EXPECT_EQ(FilterRow(*noGains, 2, true), plain);
    }
    // Even rows take the second displacement pair: an odd-column value of 0 means none at all.
    const int16_t evenOnly[4] = {0, 0, 0, 8000};
    calibration->SetDisplacement(evenOnly);
    EXPECT_EQ(FilterRow(*calibration, 2, false), plain);
    const int16_t both[4] = {0, 0, 8000, 8000};
    calibration->SetDisplacement(both);
    EXPECT_NE(FilterRow(*calibration, 2, false), plain);
}

// Rows without displacement take a branch-free inner loop; with a zero displacement the
// displaced kernel multiplies the vertical weights by exactly one and keeps the per-column
// loop, so both must give the same row for every width, ramp, gain table and black level.
TEST(DiffusionKernel, BranchFreeRowsEqualThePerColumnLoop)
{
    std::mt19937 random(45);
    const auto draw = [&](int32_t limit) { return int16_t(int32_t(random() % uint32_t(2 * limit + 1)) - limit); };
    for (int32_t round = 0; round < 600; ++round) {
        const int32_t width = 1 + int32_t(random() % 41);
        sDiffusionParams q;
        q.fUpEven = draw(3000), q.fUpOdd = draw(3000), q.fDownEven = draw(3000), q.fDownOdd = draw(3000);
        q.fHorzEven = draw(3000), q.fHorzOdd = draw(3000), q.fCentreEven = draw(8000), q.fCentreOdd = draw(8000);
        if (round % 2) {
            q.fVertStepEven = draw(200), q.fVertStepOdd = draw(200);
            q.fHorzStepEven = draw(200), q.fHorzStepOdd = draw(200);
        }
        int32_t table[452];
        for (int32_t i = 0; i < 452; i += 2) {
            const uint32_t x = i / 2 < 4 ? uint32_t(i / 2 * 12) : 0x7FFFu;
            table[i] = int32_t(x | (random() % 9000u) << 16);
            table[i + 1] = int32_t(x | (random() % 9000u) << 16);
        }
        std::vector<uint16_t> rows[3];
        std::vector<uint16_t> plain(static_cast<size_t>(width)), looped(static_cast<size_t>(width));
        for (auto& row : rows) {
            row.resize(size_t(width));
            for (auto& sample : row)
                sample = uint16_t(random() % 5000u);
        }
        const uint32_t shift = 12;
        const int32_t black = int32_t(random() % 600u);
        const int32_t* gains = round % 3 ? table : nullptr;
        SCOPED_TRACE(round);
        DiffusionRowKernel(plain.data(), rows[0].data(), rows[1].data(), rows[2].data(), width, q, shift, gains);
        DiffusionRowKernelDisplaced(looped.data(), rows[0].data(), rows[1].data(), rows[2].data(), width, q, shift,
                                    gains);
        ASSERT_EQ(plain, looped);
        DiffusionRowKernel(plain.data(), rows[0].data(), rows[1].data(), rows[2].data(), width, q, shift, gains,
                           black);
        DiffusionRowKernelDisplaced(looped.data(), rows[0].data(), rows[1].data(), rows[2].data(), width, q, shift,
                                    gains, black);
        ASSERT_EQ(plain, looped);
    }
}
