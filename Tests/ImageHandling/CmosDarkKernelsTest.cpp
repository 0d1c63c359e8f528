#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "MemoryFileStream.h"
#include "NumpyReference.h"
#include "UCmosDark.h"
#include "UDarkFileWriter.h"
#include "URawDefectKernels.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kWide = 8448;

sCmosDark LoadedRecord(const sDarkFileParameters& p)
{
    CMemoryFileStream stream(false, MakeDarkFile(p));
    sCmosDark record;
    uint16_t rowLength = 0;
    EXPECT_TRUE(LoadCmosDarkCalibration(record, stream, rowLength, false, 1.0, 0.1, 1.0));
    return record;
}

sCmosDark ProfileRecord(int32_t width, int32_t rows)
{
    sDarkFileParameters p;
    p.fWidth = width;
    p.fRows = rows;
    p.fMapMode = false;
    p.fTableKind = 2;
    return LoadedRecord(p);
}

void SetKey(CDebugManager& manager, std::string name, double value)
{
    manager.SetKey(name, false, value);
}

// A frame with channel black levels, a horizontal profile falling from the dark columns to 0 at
// `flat`, and a vertical profile from row 96 with zero mean per channel.
struct sPlantedFrame {
    static constexpr int32_t kRows = 200;
    static constexpr int32_t kBlack[4] = {1000, 1010, 1020, 1030};
    static constexpr int32_t kEdge[4] = {40, 30, 20, 50};
    int32_t fFlat = 1500;
    bool fQuadratic = false;
    std::vector<uint16_t> fSamples;

    int32_t H(int32_t r, int32_t c) const
    {
        const int32_t e = kEdge[(c & 1) + 2 * (r & 1)];
        if (c < 4)
            return e;
        return c < fFlat ? (fFlat - c) * e / (fFlat - 4) : 0;
    }
    int32_t V(int32_t r, int32_t c) const
    {
        if (r < 96)
            return 0;
        const int32_t d = r - ((r & 1) ? 148 : 147);               // -51 ... 51 over each parity
        const int32_t v = fQuadratic ? d * d / 20 - 44 : d;
        return (c & 1) ? -v : v;
    }
    explicit sPlantedFrame(int32_t flat = 1500, bool quadratic = false) : fFlat(flat), fQuadratic(quadratic)
    {
        fSamples.resize(size_t(kWide) * kRows);
        for (int32_t r = 0; r < kRows; ++r)
            for (int32_t c = 0; c < kWide; ++c)
                fSamples[size_t(r) * kWide + size_t(c)] =
                    uint16_t(kBlack[(c & 1) + 2 * (r & 1)] + H(r, c) + V(r, c));
    }
};

}  // namespace

TEST(CmosDarkKernels, ProfileModeRecoversPlantedProfilesAndCorrectsRows)
{
    sPlantedFrame planted;
    sCmosDark record = ProfileRecord(kWide, sPlantedFrame::kRows);
    ASSERT_TRUE(record.fProfileMode);
    testing::internal::CaptureStderr();
    const bool first = CMosDark(planted.fSamples.data(), kWide, sPlantedFrame::kRows, record);
    const bool second = CMosDark(planted.fSamples.data(), kWide, sPlantedFrame::kRows, record);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && second);
    // The second measurement of the same frame says so, once.
    const size_t same = diagnostics.find("------------    S A M E   C H E C K S U M  (");
    EXPECT_NE(same, std::string::npos);
    EXPECT_EQ(diagnostics.find("S A M E", same + 20), std::string::npos);

    for (int32_t k = 0; k < 4; ++k)
        EXPECT_EQ(record.fChannelBlack[k], sPlantedFrame::kBlack[k]);
    for (int32_t b = 0; b < 2; ++b)
        for (int32_t c = 0; c < kWide; c += 7)
            EXPECT_NEAR(record.fRowProfile[b][size_t(c)], planted.H(b, c), 1) << b << " " << c;
    // Away from the first and the last segment, which the box average bends at the frame's ends.
    for (int32_t p = 0; p < 2; ++p)
        for (int32_t r = 128; r < 186; ++r) {
            EXPECT_NEAR(record.fLeftProfile[p][size_t(r)], planted.V(r, p), 1) << p << " " << r;
            EXPECT_NEAR(record.fRightProfile[p][size_t(r)], planted.V(r, p), 1) << p << " " << r;
        }
    EXPECT_EQ(record.fBlendStart, (35 * kWide - 70) / 100 + 2);
    EXPECT_EQ(record.fBlendEnd, (65 * kWide - 130) / 100 + 2);

    std::vector<uint16_t> out(kWide);
    const uint16_t* row95 = &planted.fSamples[95 * size_t(kWide)];
    CMosDarkRow(out.data(), row95, kWide, 256, record, 95);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), row95));
    int32_t worst = 0;
    for (int32_t r = 128; r < 186; ++r) {
        const uint16_t* in = &planted.fSamples[size_t(r) * kWide];
        CMosDarkRow(out.data(), in, kWide, 256, record, r);
        for (int32_t c = 48; c < 8328; ++c)
            worst = std::max(worst, std::abs(out[size_t(c)] - 256));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 48, in));
        EXPECT_TRUE(std::equal(out.begin() + 8328, out.end(), in + 8328));
    }
    EXPECT_LE(worst, 2);
}

TEST(CmosDarkKernels, ProfileKeysFlatColumnAndVerticalStep)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "BlackProfileHFlat", 100);
    sPlantedFrame planted(100, true);
    // Columns below 102 of the dark rows must not reach the channel black.
    for (int32_t r = 56; r <= 93; ++r)
        for (int32_t c = 0; c < 102; ++c)
            planted.fSamples[size_t(r) * kWide + size_t(c)] += 500;
    sCmosDark record = ProfileRecord(kWide, sPlantedFrame::kRows);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(CMosDark(planted.fSamples.data(), kWide, sPlantedFrame::kRows, record));
    for (int32_t k = 0; k < 4; ++k)
        EXPECT_EQ(record.fChannelBlack[k], sPlantedFrame::kBlack[k]);
    for (int32_t b = 0; b < 2; ++b) {
        EXPECT_NE(record.fRowProfile[b][99], 0);
        for (int32_t c = 100; c < kWide; ++c)
            ASSERT_EQ(record.fRowProfile[b][size_t(c)], 0) << c;
    }

    const auto leftWithStep = [&](double step) {
        SetKey(debug.fManager, "BlackProfileVStep", step);
        sCmosDark r = ProfileRecord(kWide, sPlantedFrame::kRows);
        EXPECT_TRUE(CMosDark(planted.fSamples.data(), kWide, sPlantedFrame::kRows, r));
        return r.fLeftProfile[0];
    };
    const std::vector<int16_t> step25 = leftWithStep(25), step26 = leftWithStep(26), step24 = leftWithStep(24);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(step25, step26);
    EXPECT_NE(step25, step24);
}

TEST(CmosDarkKernels, MapModeMultiplierFollowsThePlantedDarkCurrent)
{
    constexpr int32_t w = 4200, n = 100;
    sDarkFileParameters p;
    p.fWidth = w;
    p.fRows = n;
    p.fReferenceLevel = 400;
    p.fDarkCurrentCodes.assign(size_t(w) * n, 0);
    for (size_t i = 0; i < p.fDarkCurrentCodes.size(); ++i)
        p.fDarkCurrentCodes[i] = int8_t(i % 7);
    sCmosDark record = LoadedRecord(p);
    ASSERT_FALSE(record.fProfileMode);
    std::vector<uint16_t> frame(size_t(w) * n);
    const int32_t black[4] = {900, 910, 920, 930};
    const int32_t excess[4] = {5, 7, 0, 3};                    // integrating rows above the first band
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const int32_t k = (c & 1) + 2 * (r & 1);
            frame[size_t(r) * w + size_t(c)] = uint16_t(black[k] + (r >= 56 ? excess[k] : 0));
        }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(CMosDark(frame.data(), w, n, record));
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("MedianWith=[905 917 920 933] MedianWithout=[900 910 920 930]"), std::string::npos) << line;
    for (int32_t k = 0; k < 4; ++k)
        EXPECT_EQ(record.fChannelBlack[k], black[k] + excess[k]);
    EXPECT_EQ(record.fDarkCurrentScale, 15 * 16384 / 400);

    // A frame narrower than the maps is refused, and its rows are then passed through.
    EXPECT_FALSE(CMosDark(frame.data(), w - 1, n, record));
    std::vector<uint16_t> out(static_cast<size_t>(w), 0);
    CMosDarkRow(out.data(), &frame[96 * size_t(w)], w, 256, record, 96);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), &frame[96 * size_t(w)]));
}

TEST(CmosDarkKernels, RowCorrectionTerms)
{
    // A hand-made record of 64 x 104: columns 48 ... 63 of rows from 96 are corrected.
    constexpr int32_t w = 64, n = 104;
    const auto mapRecord = [] {
        sCmosDark r;
        r.fProfileMode = false;
        r.fWidth = w;
        r.fRows = n;
        r.fFrameChecked = true;
        r.fChannelBlack[0] = r.fChannelBlack[1] = r.fChannelBlack[2] = r.fChannelBlack[3] = 100;
        r.fGainMap.assign(size_t(w) * n, 0x8000);
        return r;
    };
    struct sCase {
        const char* fName;
        uint16_t fSample;
        int32_t fRow;
        uint16_t fExpected;
        void (*fSetup)(sCmosDark&);
    };
    const sCase cases[] = {
        {"plain black", 1000, 100, 1156, [](sCmosDark&) {}},
        {"row 95 copied", 1000, 95, 1000, [](sCmosDark&) {}},
        {"row past the maps copied", 1000, 104, 1000, [](sCmosDark&) {}},
        {"0xFFFF kept", 0xFFFF, 100, 0xFFFF, [](sCmosDark&) {}},
        {"0xFFFE corrected", 0xFFFE, 100, 65534, [](sCmosDark&) {}},
        {"below black clamps at 0", 10, 100, 166, [](sCmosDark&) {}},
        {"offset map x gain16", 1000, 100, 1196,
         [](sCmosDark& r) {
             r.fOffsetMap.assign(size_t(w) * n, -20);
             r.fGain16 = 131072;
         }},
        {"dark current", 1000, 100, 1056,
         [](sCmosDark& r) {
             r.fDarkCurrentMap.assign(size_t(w) * n, 10);
             r.fDarkCurrentScale = 65536;
         }},
        {"block table", 1000, 100, 1144,
         [](sCmosDark& r) {
             r.fBlockTable.assign(size_t(2094) * 1576, 50);
             r.fGain14 = 16384;
         }},
        {"maps off", 1000, 100, 1156,
         [](sCmosDark& r) {
             r.fOffsetMap.assign(size_t(w) * n, -20);
             r.fGain16 = 131072;
             r.fMapsOff = true;
         }},
        {"gain 1.5", 1000, 100, 1606, [](sCmosDark& r) { r.fGainMap.assign(size_t(w) * n, 0xC000); }},
        {"large gain does not wrap", 65000, 100, 65534, [](sCmosDark& r) { r.fGainMap.assign(size_t(w) * n, 0xFFFF); }},
        {"profile 0xFFFE marks", 0xFFFE, 100, 0xFFFF, [](sCmosDark& r) { r.fProfileMode = true; }},
    };
    for (const sCase& c : cases) {
        sCmosDark record = mapRecord();
        c.fSetup(record);
        if (record.fProfileMode)
            for (int32_t p = 0; p < 2; ++p) {
                record.fRowProfile[p].assign(size_t(w), 0);
                record.fLeftProfile[p].assign(size_t(n), 0);
                record.fRightProfile[p].assign(size_t(n), 0);
            }
        std::vector<uint16_t> in(size_t(w), c.fSample), out(size_t(w), 0);
        CMosDarkRow(out.data(), in.data(), w, 256, record, c.fRow);
        EXPECT_EQ(out[50], c.fExpected) << c.fName;
        EXPECT_EQ(out[47], c.fSample) << c.fName;
    }

    // Rows whose block-table row would pass the table's 1576 rows get no block term.
    {
        sCmosDark tall = mapRecord();
        tall.fRows = 6320;
        tall.fGainMap.assign(size_t(w) * 6320, 0x8000);
        tall.fBlockTable.assign(size_t(2094) * 1576, 50);
        tall.fGain14 = 16384;
        std::vector<uint16_t> in(size_t(w), 1000), out(size_t(w), 0);
        CMosDarkRow(out.data(), in.data(), w, 256, tall, 6303);
        EXPECT_EQ(out[50], 1144);
        CMosDarkRow(out.data(), in.data(), w, 256, tall, 6304);
        EXPECT_EQ(out[50], 1156);
    }

    // Profile mode blends the left and right vertical profiles between the two columns.
    sCmosDark record = mapRecord();
    ResetCmosDark(record, true);
    record.fFrameChecked = true;
    for (int32_t p = 0; p < 2; ++p) {
        record.fRowProfile[p].assign(size_t(w), 3);
        record.fLeftProfile[p].assign(size_t(n), 10);
        record.fRightProfile[p].assign(size_t(n), 30);
    }
    record.fBlendStart = 50;
    record.fBlendEnd = 60;
    std::vector<uint16_t> row(size_t(w), 1000);
    CMosDarkRow(row.data(), row.data(), w, 256, record, 100);
    EXPECT_EQ(row[49], 1000 - 113 + 256);
    EXPECT_EQ(row[55], 1000 - 123 + 256);
    EXPECT_EQ(row[61], 1000 - 133 + 256);
}

// The vector row correction gives the plain one's rows exactly, on seeded records of both modes:
// ordinary values, terms and offsets at the edges of what the vector form takes (so that rows and
// blocks fall back), markers, zero and full gains, odd blend columns and spans of 0 or less.
TEST(CmosDarkKernels, VectorRowCorrectionMatchesThePlainOne)
{
    std::mt19937 random(42);
    const auto pick = [&random](std::initializer_list<int64_t> values) {
        return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(random));
    };
    // Bulk data from a cheaper generator: a value of low ... high.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto uniform = [&state](int64_t low, int64_t high) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return low + int64_t(state % uint64_t(high - low + 1));
    };
    constexpr int32_t n = 100;
    // Maps of both modes made once per width; each round fills the rows it corrects, row 0 and
    // rows 96 ... 99.
    sCmosDark record;
    for (int32_t round = 0; round < 120; ++round) {
        const int32_t w = std::array{8374, 8400, 8200, 700, 53}[size_t(round / 24)];
        const size_t pixels = size_t(w) * n;
        if (record.fWidth != w) {
            record = sCmosDark();
            record.fWidth = w;
            record.fRows = n;
            record.fFrameChecked = true;
            record.fGainMap.resize(pixels);
            record.fOffsetMap.resize(pixels);
            record.fDarkCurrentMap.resize(pixels);
            for (int32_t p = 0; p < 2; ++p) {
                record.fRowProfile[p].resize(size_t(w));
                record.fLeftProfile[p].resize(n);
                record.fRightProfile[p].resize(n);
            }
        }
        const bool profileMode = round % 2 == 1;
        record.fProfileMode = profileMode;
        record.fFullWidth = uniform(0, 3) == 0;
        const auto filled = [w](size_t i) { return i < size_t(w) || i >= size_t(w) * 96; };
        // Every fourth round has ordinary values, which the vector form takes whole.
        const bool ordinary = round % 4 == 0;
        const int64_t blackLow = ordinary ? 2000 : pick({0, 900, 2000, 30000});
        const int64_t blackHigh = blackLow + (ordinary ? 300 : pick({0, 300, 3000}));
        for (int32_t& black : record.fChannelBlack)
            black = int32_t(uniform(blackLow, blackHigh)) * (uniform(0, 9) == 0 ? -1 : 1);
        const int64_t gainHigh = pick({0x9000, 0xFFFF}), gainLow = std::min(pick({0x8000, 0, 0x7000}), gainHigh);
        for (size_t i = 0; i < pixels; ++i)
            if (filled(i))
                record.fGainMap[i] = uint16_t(uniform(gainLow, gainHigh));
        std::vector<uint16_t> setAside;                 // a record without gains now and then
        if (!ordinary && uniform(0, 9) == 0)
            setAside.swap(record.fGainMap);
        if (profileMode) {
            const int64_t spread = pick({40, 400, 20000, 32767});
            for (int32_t p = 0; p < 2; ++p) {
                for (auto& value : record.fRowProfile[p])
                    value = int16_t(uniform(-spread, spread));
                for (int32_t r = 0; r < n; ++r) {
                    record.fLeftProfile[p][size_t(r)] = int16_t(uniform(-spread, spread));
                    record.fRightProfile[p][size_t(r)] = int16_t(uniform(-spread, spread));
                }
            }
            record.fBlendStart = int32_t(pick({(35 * w - 70) / 100 + 2, 3, 1001, -50, 9999999}));
            record.fBlendEnd = int32_t(record.fBlendStart + pick({(30 * w) / 100 + 1, 2, 1, 0, -7, 5000}));
        } else {
            record.fMapsOff = !ordinary && uniform(0, 9) == 0;
            const int64_t currentLow = ordinary ? -12 : pick({-128, -12, 0});
            const int64_t currentHigh = ordinary ? 12 : pick({0, 12, 127});
            for (size_t i = 0; i < pixels; ++i) {
                if (!filled(i))
                    continue;
                record.fOffsetMap[i] = int8_t(uniform(-128, 127));
                record.fDarkCurrentMap[i] = int8_t(uniform(currentLow, currentHigh));
            }
            record.fBlockTable.clear();
            if (uniform(0, 4) != 0) {
                // Only the rows of the block table that rows 0 ... 99 use.
                record.fBlockTable.resize(size_t(kCmosBlockTableWidth) * kCmosBlockTableRows);
                for (size_t i = 0; i < size_t(kCmosBlockTableWidth) * 26; ++i)
                    record.fBlockTable[i] = int8_t(uniform(-128, 127));
            }
            // Ordinary rounds also mix scales below 1/2, below 1 and above it with whole and
            // fractional gains.
            record.fGain14 = int32_t(ordinary ? 16384 : pick({16384, 16384 * 16, 12345, -16384, 0x7FFFFFFF}));
            record.fGain16 =
                int32_t(ordinary ? pick({65536, 75366}) : pick({65536, 65536 * 3 + 17, 1000, -65536, 65536 * 300}));
            record.fDarkCurrentScale = int32_t(ordinary ? pick({6553, 40000, 65536 + 1234})
                                                        : pick({6553, 0, 65536 + 1234, 0xFFFFFF, 0x7FFFFFFF, -65536}));
        }
        const int32_t blackOffset =
            int32_t(ordinary ? 256 : pick({256, 0, 32768, 32769, 65534, 65535, -5, 1000000}));
        for (const int32_t r : {0, 96, 97, int32_t(uniform(98, n - 1))}) {
            std::vector<uint16_t> in(static_cast<size_t>(w));
            const int64_t low = pick({0, 500, 60000}), high = std::max<int64_t>(low, pick({3000, 40000, 65535}));
            for (auto& sample : in) {
                const int64_t kind = uniform(0, 99);
                sample = uint16_t(kind == 0 ? 0xFFFF : kind == 1 ? 0xFFFE : kind == 2 ? 0 : uniform(low, high));
            }
            std::vector<uint16_t> out[2];
            for (int32_t vector = 0; vector < 2; ++vector) {
                SetSimdEnabled(vector == 1);
                out[vector] = in;
                CMosDarkRow(out[vector].data(), out[vector].data(), w, blackOffset, record, r);
            }
            SetSimdEnabled(true);
            const auto differs = std::mismatch(out[1].begin(), out[1].end(), out[0].begin());
            ASSERT_TRUE(differs.first == out[1].end())
                << "round " << round << " row " << r << " column " << (differs.first - out[1].begin()) << ": "
                << *differs.first << " for " << *differs.second << " (" << (profileMode ? "profile" : "map")
                << " mode)";
        }
        if (!setAside.empty())
            record.fGainMap.swap(setAside);
    }
}

TEST(CmosDarkKernels, BlemishRepair)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t w = 16, n = 12;
    std::vector<uint16_t> frame(size_t(w) * n, 5000);
    const auto at = [&](int32_t r, int32_t c) -> uint16_t& { return frame[size_t(r) * w + size_t(c)]; };
    at(3, 6) = 20000;                                           // above (5, 6)
    at(7, 6) = 1000;                                            // below
    at(5, 4) = 4000;                                            // left of (5, 6): the fallback sample
    at(6, 8) = 7000;
    sCmosDark record;
    record.fWidth = w;
    record.fRows = n;
    // Rows 0 ... 11; row 5 lists (0, 0), (1, 0), (6, 0x42), (14, 0x42); row 6 lists (8, 0).
    for (int32_t r = 0; r < n; ++r) {
        record.fBlemishList.push_back(0);
        if (r == 5)
            record.fBlemishList.insert(record.fBlemishList.end(), {4, 0, 0, 1, 0, 6, 0x42, 14, 0x42});
        else if (r == 6)
            record.fBlemishList.insert(record.fBlemishList.end(), {1, 8, 0});
        else
            record.fBlemishList.push_back(0);
    }
    const std::vector<uint16_t> before = frame;
    for (int32_t r = 2; r <= 5; ++r)
        CorrectBlemishRow(&at(r, 0), w, record, r);
    EXPECT_EQ(at(5, 6), (20000 + 1000) / 2);
    EXPECT_EQ(at(5, 0), before[5 * w + 0]);
    EXPECT_EQ(at(5, 1), before[5 * w + 1]);
    EXPECT_EQ(at(5, 14), before[5 * w + 14]);                   // its neighbourhood leaves the row
    CorrectBlemishRow(&at(6, 0), w, record, 6);
    EXPECT_EQ(at(6, 8), 5000);                                  // no flags: the sample two to the left

    // With the fallback, the neighbour far brighter than its opposite is dropped.
    SetKey(debug.fManager, "FallBackBlemish", 1);
    frame = before;
    CorrectBlemishRow(&at(5, 0), w, record, 5);                 // going back restarts the cursor
    EXPECT_EQ(at(5, 6), 1000);

    // Bit 10 rebuilds with the blemish kernel.
    record.fBlemishList[size_t(2 * 5) + 2 + 5] = 0x400;        // (6, 0x42) -> (6, 0x400) in row 5
    SetKey(debug.fManager, "FallBackBlemish", 0);
    frame = before;
    const uint16_t expected = BlemishKernel(&at(5, 6), w);
    CorrectBlemishRow(&at(5, 0), w, record, 5);
    EXPECT_EQ(at(5, 6), expected);
}

TEST(CmosDarkKernels, SmallHelpers)
{
    std::vector<int16_t> values = {0, 10, 20, 30, 40, 100};
    BoxAverage(values.data(), 6, 1, 3, 1.0);
    EXPECT_EQ(values, (std::vector<int16_t>{5, 10, 20, 30, 57, 70}));
    std::vector<int16_t> strided = {0, 1, 10, 1, 20, 1};
    BoxAverage(strided.data(), 6, 2, 3, 2.0);                   // same parity only, doubled
    EXPECT_EQ(strided, (std::vector<int16_t>{10, 2, 20, 2, 30, 2}));
    std::vector<int16_t> limited = {16000, 16000, 16000};
    BoxAverage(limited.data(), 3, 1, 3, 2.0);
    EXPECT_EQ(limited, (std::vector<int16_t>{16383, 16383, 16383}));
    std::vector<int16_t> halves = {-1, -2};                     // -1.5 rounds away from zero
    BoxAverage(halves.data(), 2, 1, 2, 1.0);
    EXPECT_EQ(halves[1], -2);

    std::vector<uint32_t> histogram(65536, 0);
    histogram[10] = 2;
    histogram[20] = 3;
    histogram[30] = 1;
    EXPECT_EQ(MedianOfHistogram(histogram.data()), 20);
    histogram[10] = 5;
    EXPECT_EQ(MedianOfHistogram(histogram.data()), 10);

    std::vector<uint16_t> data(4 * 9, 0);
    const uint16_t channel1[9] = {9, 9, 50, 1, 7, 3, 2, 9, 9};
    for (int32_t i = 0; i < 9; ++i)
        data[size_t(4 * i + 1)] = channel1[i];
    EXPECT_EQ(MedianOfFive(&data[4 * 4 + 1]), 3);
}

TEST(CmosDarkKernels, ChecksumIsSharedSafelyByConcurrentConversions)
{
    constexpr int32_t w = 64, n = 100;
    std::vector<uint16_t> frame(size_t(w) * n, 1000);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            sCmosDark record = ProfileRecord(w, n);
            for (int32_t i = 0; i < 5; ++i)
                EXPECT_TRUE(CMosDark(frame.data(), w, n, record));
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("S A M E"), std::string::npos);
}

TEST(CmosDarkKernels, DeveloperMapBuilders)
{
    // A 12 x 8 frame into a 4 x 4 image of blocks of n = 2: each output is the median of the
    // same-colour samples of a 4 x 4 block.
    constexpr int32_t iw = 12, ih = 8;
    std::vector<uint16_t> input(size_t(iw) * ih);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = uint16_t((i * 7919) % 1000);
    const std::vector<uint16_t> image = BuildBlockMedianImage(4, 4, 2, input.data(), iw, ih);
    ASSERT_EQ(image.size(), 16u);
    std::vector<uint16_t> three = {5, 1, 9};
    EXPECT_EQ(BlockMedian(three.data(), 3), 5);
    if (NumpyAvailable()) {
        std::vector<double> data(input.begin(), input.end());
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy("f = data.reshape(8, 12)\n"
                             "res = []\n"
                             "for r in range(4):\n"
                             "  for c in range(4):\n"
                             "    top = 4 * (r // 2) + r % 2; left = 4 * (c // 2) + c % 2\n"
                             "    b = np.sort(f[top:top + 4:2, left:left + 4:2].ravel())\n"
                             "    res.append(b[len(b) // 2] if len(b) else 0)\n"
                             "out(np.array(res))",
                             data, expected));
        ASSERT_EQ(expected.size(), image.size());
        for (size_t i = 0; i < image.size(); ++i)
            EXPECT_EQ(image[i], expected[i]) << i;
    }

    // Two frames: the second 10 above the first everywhere.
    const std::string folder = std::filesystem::temp_directory_path() / ("zr-dark-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    for (int32_t f = 0; f < 2; ++f) {
        std::vector<uint16_t> samples(256 + size_t(iw) * ih, uint16_t(100 + 10 * f));
        std::FILE* file = std::fopen((folder + "/D" + std::to_string(f + 3) + ".raw").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(samples.data(), 2, samples.size(), file);
        std::fclose(file);
    }
    std::vector<int8_t> map(16, 99);
    BuildDarkDifferenceMap(map.data(), 4, 4, 2, folder + "/D%d.raw", 3, 2, ih, iw);
    EXPECT_EQ(map, std::vector<int8_t>(16, 10));
    BuildDarkDifferenceMap(map.data(), 4, 4, 2, folder + "/D%d.raw", 3, 4, ih, iw);   // frames 5, 6 missing
    EXPECT_EQ(map, std::vector<int8_t>(16, 0));
    std::filesystem::remove_all(folder);
}

// Five black frames of 100 rows (8448 samples a row after a 512-byte header) whose sums give
// e - 256 = 100 everywhere, so the map's median is 100 / 10 = 10; planted pixels give the other
// cases of the signed root, the bright marker of the top rows and the zeroed rows and columns.
TEST(CmosDarkKernels, BlackMapFromFiveFrames)
{
    CInstalledStreamFactory factory;
    constexpr int32_t w = 8340, h = 100, stride = 8448;
    const std::string folder =
        std::filesystem::temp_directory_path() / ("zr-blackmap-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    struct sPixel {
        const char* fWhat;
        int32_t fRow, fColumn;
        uint16_t fFrames[5];
        int8_t fExpected;
    };
    const sPixel pixels[] = {
        {"background, e - 256 = 100", 70, 500, {213, 213, 213, 214, 214}, 0},
        {"e - 256 = 0 has no divisor and maps to 0", 70, 501, {153, 153, 154, 154, 154}, -10},
        {"negative root: -100 / 10", 70, 502, {93, 93, 94, 94, 94}, -20},
        {"truncated root: 50 / 7", 70, 503, {183, 183, 183, 184, 184}, -3},
        {"large value limited to 127", 97, 504, {65535, 65535, 65535, 65535, 65535}, 127},
        {"2501 in a top row is marked", 10, 505, {0, 0, 0, 0, 2501}, 127},
        {"2500 in a top row is not", 10, 506, {0, 0, 0, 0, 2500}, 14},
        {"2501 from row 96 on is not", 97, 507, {0, 0, 0, 0, 2501}, 14},
        {"rows 40 ... 55 are 0", 45, 508, {93, 93, 94, 94, 94}, 0},
        {"column 47 is 0", 70, 47, {93, 93, 94, 94, 94}, 0},
        {"column 8329 is 0", 70, 8329, {93, 93, 94, 94, 94}, 0},
    };
    const auto writeFrames = [&](int32_t count, int32_t rows) {
        for (int32_t f = 0; f < count; ++f) {
            std::vector<uint16_t> samples(256 + size_t(stride) * rows, uint16_t(f < 3 ? 213 : 214));
            for (const sPixel& p : pixels)
                if (p.fRow < rows)
                    samples[256 + size_t(p.fRow) * stride + size_t(p.fColumn)] = p.fFrames[f];
            std::ofstream(folder + "/B" + std::to_string(f) + ".tif", std::ios::binary)
                .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
        }
    };
    sCmosDark record;
    record.fWidth = w;
    record.fRows = h;
    const std::string output = folder + "/map.bin", pattern = folder + "/B%d.tif";

    writeFrames(5, h);
    ASSERT_TRUE(BuildImx161BlackMap(output, record, pattern));
    std::vector<int8_t> map(size_t(w) * h);
    std::ifstream in(output, std::ios::binary);
    in.read(reinterpret_cast<char*>(map.data()), std::streamsize(map.size()));
    ASSERT_EQ(in.gcount(), std::streamsize(map.size()));
    EXPECT_EQ(std::filesystem::file_size(output), map.size());
    for (const sPixel& p : pixels)
        EXPECT_EQ(map[size_t(p.fRow) * w + size_t(p.fColumn)], p.fExpected) << p.fWhat;

    // A short frame, a missing frame or a map wider than the frames: false, and nothing written.
    std::filesystem::remove(output);
    writeFrames(5, h - 1);
    EXPECT_FALSE(BuildImx161BlackMap(output, record, pattern));
    writeFrames(5, h);
    std::filesystem::remove(folder + "/B4.tif");
    EXPECT_FALSE(BuildImx161BlackMap(output, record, pattern));
    writeFrames(5, h);
    record.fWidth = stride + 1;
    EXPECT_FALSE(BuildImx161BlackMap(output, record, pattern));
    EXPECT_FALSE(std::filesystem::exists(output));
    std::filesystem::remove_all(folder);
}

TEST(CmosDarkKernels, QuadrantProfileWithoutFramesIsZeroAndMarkedSamplesPass)
{
    sHorizontalProfile profile;
    CalcHorizontalProfile(profile, nullptr, nullptr, 9044);
    ASSERT_EQ(profile.fWidth, 9044);
    EXPECT_EQ(profile.fRows[0], std::vector<double>(9044, 0.0));
    profile.fRows[0].assign(9044, 1.0);
    std::vector<int16_t> in(9044, 500), out(9044, 0);
    in[3] = int16_t(0x8123);
    ApplyHorizontalProfile(out.data(), in.data(), 0, profile);
    EXPECT_EQ(out[3], in[3]);
    EXPECT_EQ(out[100], 499);
}
