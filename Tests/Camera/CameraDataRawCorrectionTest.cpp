// The row correction of the raw-correction path against a whole-frame model written from its
// step list: the same kernels on whole frames, step after step, without rings or lags. Then the
// run lengths, the carried row, which rows each step leaves alone, and what switches steps off.
#include "UCameraData.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCalibrationBlockWriter.h"
#include "UMorvaneCFCalibration.h"
#include "URawDefectKernels.h"
#include "URawRowKernels.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

// The column interpolation of UColumnInterpolation.h, whose column record the block writer's
// header names too.
void CorrectColumn(int32_t origin, int32_t row, uint16_t* rowPixels, int32_t stride, int32_t column, int32_t markRow,
                   int32_t mark);

namespace {

constexpr int32_t kWidth = 48, kHeight = 64, kSplit = 32;
constexpr uint64_t kAllBits = 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x8000000 | 0x10000000 | 0x20000000 |
                              0x40000000;
constexpr uint16_t kNoise = 30;
constexpr int16_t kTolerance = 150;

struct sBlockShape {
    uint16_t fCcd = 7;
    uint16_t fVersion = 30;
    bool fRamp = false;           // linearity coefficients in the header
    uint16_t fHeight = kHeight;
};

// A block with every table the raw correction reads: channel gains other than 1, a gain, a
// diffusion table with real weights, defect columns of every kind in both halves.
std::vector<uint8_t> Block(const sBlockShape& shape)
{
    sCalibrationBlock b;
    b.fVersion = shape.fVersion;
    b.fWidth = kWidth;
    b.fHeight = shape.fHeight;
    b.fFrameRight = kWidth;
    b.fFrameBottom = shape.fHeight;
    b.fCcdType = shape.fCcd;
    b.fChannelGain[0] = 17000;
    b.fChannelGain[1] = 16000;
    b.fChannelGain[2] = 15500;
    b.fGainFactor = 4500;         // 1.1 at the shift of 12
    b.fSplitRow = kSplit;
    b.fDiffusionLayout = eDiffusionLayout::kHeaded;
    b.fDiffusionPerRow = 10;
    b.fDiffusion.assign(size_t(shape.fHeight) * 10, 0);
    for (size_t y = 0; y < shape.fHeight; ++y) {
        b.fDiffusion[10 * y] = b.fDiffusion[10 * y + 2] = int16_t(-60 - int32_t(y % 5));
        b.fDiffusion[10 * y + 1] = b.fDiffusion[10 * y + 3] = -40;
    }
    // Upper half (start row below the split), then the lower half.
    b.fDefectColumns = {{10, 4, 0, 0}, {20, 6, 3, 0}, {30, 9, 14, 0}, {40, 7, 5, 0}, {17, 7, 20, 0},
                        {12, 4, 60, 0}, {24, 9, 50, 0}, {36, 7, 45, 0}};
    std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    if (shape.fRamp) {
        // Shapes (c, e) of both halves, the channel words read as amplitudes, and the power.
        const int16_t ramp[8] = {900, 3, 700, 2, 800, 3, 600, 2};
        std::memcpy(bytes.data() + 166, ramp, sizeof ramp);
        const int16_t power = 2;
        std::memcpy(bytes.data() + 182, &power, 2);
        int16_t channels[16] = {};
        channels[1] = 300, channels[5] = 250, channels[9] = 280, channels[13] = 220;
        std::memcpy(bytes.data() + 296, channels, sizeof channels);
    }
    return bytes;
}

std::unique_ptr<CMorvaneCFCalibration> Load(std::vector<uint8_t> bytes)
{
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    return std::make_unique<CMorvaneCFCalibration>(&stream, UINT32_MAX, 0, 0);
}

// A busy frame with saturated samples, flagged signed values and a few outliers.
std::vector<uint16_t> Frame(uint32_t seed, int32_t rows = kHeight)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> frame(size_t(kWidth) * size_t(rows));
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            int32_t v = 1200 + 40 * ((x / 6 + y / 5) % 7) + int32_t(random() % 61) - 30;
            const uint32_t r = random() % 400;
            if (r == 0)
                v = 0xFFFF;
            else if (r == 1)
                v = 0xFFFE;
            else if (r < 6)
                v += 3000;
            else if (r == 6)
                v = 0x9000;   // a flag among signed offsets
            frame[size_t(y) * kWidth + size_t(x)] = uint16_t(v);
        }
    return frame;
}

struct sSetting {
    uint64_t fBits = 0;
    bool fFull = false;
    int32_t fBlackOffset = 0;
};

// Feeds `frame` in runs of the given lengths (cycled); the corrected buffer.
std::vector<uint16_t> Correct(CMorvaneCFCalibration& calibration, const std::vector<uint16_t>& frame,
                              const sSetting& s, const std::vector<int32_t>& runs, int32_t* rowsDone = nullptr)
{
    CCameraData data(nullptr, nullptr, false, nullptr);
    data.fConversion = &calibration;
    data.fRawCorrectionBits = s.fBits;
    data.fFullRawCorrection = s.fFull;
    data.fBlackOffset = s.fBlackOffset;
    data.fRawCorrection.SetNoiseLevel(kNoise);
    data.fRawCorrection.fDefectTolerance = kTolerance;
    const int32_t rows = calibration.GetHeader()->Height();
    std::vector<uint16_t> corrected(size_t(kWidth) * size_t(rows), 0);
    data.SetCorrectedBuffer(corrected.data(), kWidth, rows);
    int32_t at = 0, done = 0;
    const int32_t total = int32_t(frame.size());
    for (size_t i = 0; at < total; ++i) {
        const int32_t run = std::min(runs[i % runs.size()], total - at);
        done = data.RawCorrection(frame.data() + at, run, at == 0, corrected.data());
        at += run;
    }
    // Later calls change nothing.
    EXPECT_EQ(data.RawCorrection(frame.data(), 0, false, corrected.data()), done);
    if (rowsDone)
        *rowsDone = done;
    return corrected;
}

// The whole-frame model: every step over the whole frame in the step list's order.
std::vector<uint16_t> Model(CMorvaneCFCalibration& calibration, const std::vector<uint16_t>& input,
                            const sSetting& s, bool linearise)
{
    const sCalibrationHeader& h = *calibration.GetHeader();
    const uint16_t* words = h.Words();
    const int32_t w = h.Width(), rows = h.Height();
    const uint64_t bits = s.fBits;
    const bool ring = s.fFull && (bits & 0x1800);
    const int32_t maskWords = (w + 31) / 32;
    std::vector<uint16_t> frame(size_t(w) * rows);
    std::vector<uint32_t> masks(size_t(maskWords) * rows, 0);
    const auto row = [&](std::vector<uint16_t>& f, int32_t y) { return f.data() + size_t(y) * w; };
    const auto mask = [&](int32_t y) { return masks.data() + size_t(y) * maskWords; };
    const int32_t linearSplit = int32_t(h.SplitRow()) - h.ImageTop() + h.FrameTop();
    const int32_t split = h.Version() >= 30 && h.SplitRow() ? linearSplit : INT32_MAX;

    // Fetch.
    for (int32_t y = 0; y < rows; ++y) {
        const uint16_t* in = input.data() + size_t(y) * w;
        const int32_t gains[2] = {words[41 + (y & 1)], words[42 + (y & 1)]};
        if (h.Version() >= 40 && h.CcdType() == 15)
            GainRowAroundBlack(row(frame, y), in, mask(y), w, 0, 0, gains);
        else if (!(bits & 0x8000000))
            std::copy(in, in + w, row(frame, y));
        else if (s.fBlackOffset == 0)
            CopyRowMarkSaturated(row(frame, y), in, mask(y), w, 0);
        else
            DecodeSignedRow(row(frame, y), in, s.fBlackOffset, mask(y), w, 0, gains);
        if (linearise) {
            const int32_t half = y < linearSplit ? 0 : 1;
            const int16_t shapes[4] = {int16_t(words[83 + 4 * half]), int16_t(words[84 + 4 * half]),
                                       int16_t(words[85 + 4 * half]), int16_t(words[86 + 4 * half])};
            const int16_t amplitudes[2] = {int16_t(words[149 + 8 * half]), int16_t(words[153 + 8 * half])};
            CorrectRowLinearity(row(frame, y), shapes, amplitudes, int16_t(words[91]), w);
        }
    }
    // The two filters of ring mode: the clip in place, top to bottom; the low-signal filter into
    // the rows the diffusion reads.
    if (ring && (bits & 0x800))
        for (int32_t y = 2; y <= rows - 3; ++y)
            ClipRowOutliers(row(frame, y), row(frame, y), w, mask(y), w);
    std::vector<uint16_t> filtered = frame;
    if (ring && (bits & 0x1000))
        for (int32_t y = 4; y <= rows - 5; ++y)
            FilterLowSignalRow(row(filtered, y), row(frame, y), w, w, kNoise);
    // Diffusion.
    const bool diffusion = (bits & 0x2000) && h.DiffusionOffset() != 0;
    CRawCorrection lens;
    for (int32_t y = 0; y < rows; ++y) {
        if (diffusion && y >= 1 && y <= rows - 2) {
            const uint16_t* const three[3] = {row(filtered, y - 1), row(filtered, y), row(filtered, y + 1)};
            calibration.FilterDiffusionRow(frame.data(), three, lens, y, (bits & 0x8000) != 0);
        } else {
            std::copy(row(filtered, y), row(filtered, y) + w, row(frame, y));
        }
    }
    const auto listOf = [&](int32_t y, int32_t& count) {
        const bool upper = y < split;
        count = upper ? calibration.GetDefectColumnCount() : calibration.GetLowerDefectColumnCount();
        return upper ? calibration.GetDefectColumns() : calibration.GetLowerDefectColumns();
    };
    // Columns of types 4 and 6.
    if (bits & 0x4000)
        for (int32_t y = 2; y <= rows - 3; ++y) {
            int32_t count = 0;
            const sDefectColumnRecord* list = listOf(y, count);
            if (count > 0)
                RepairDefectColumns(row(frame, y), row(frame, y - 2), row(frame, y + 2),
                                    reinterpret_cast<const uint16_t*>(list), count, kTolerance, w, y, y < split);
        }
    // Then row by row: the other defects, the gain, the marks.
    for (int32_t y = 0; y < rows; ++y) {
        if ((bits & 0x20000000) && y >= 12 && y + 12 < rows) {
            int32_t count = 0;
            const sDefectColumnRecord* list = listOf(y, count);
            const bool upper = y < split;
            for (int32_t i = count - 1; i >= 0; --i) {
                const sDefectColumnRecord& e = list[i];
                if (!(upper ? y >= e.fRow : y <= e.fRow))
                    continue;
                if (e.fKind == 9 && e.fColumn < w)
                    CorrectColumnStep(e.fColumn, y, row(frame, y), w, reinterpret_cast<const uint16_t*>(&e), upper);
                else if (e.fKind != 9 && e.fKind != 4 && e.fKind != 6 && e.fColumn >= 6 && e.fColumn <= w - 6)
                    CorrectColumn(0, y, row(frame, y), w, e.fColumn, 0, 0);
            }
        }
        if (s.fFull && h.GainFactor() != 0)
            ScaleRow(row(frame, y), w, h.GainFactor() / std::ldexp(1.0, h.FixedPointShift()));
        if (bits & 0x10000000)
            MarkSaturatedPixels(row(frame, y), mask(y), w);
    }
    return frame;
}

// Rows in which two buffers differ.
std::vector<int32_t> RowsThatDiffer(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    std::vector<int32_t> rows;
    for (int32_t y = 0; y < int32_t(a.size() / kWidth); ++y)
        if (!std::equal(a.begin() + y * kWidth, a.begin() + (y + 1) * kWidth, b.begin() + y * kWidth))
            rows.push_back(y);
    return rows;
}

class RawCorrection : public testing::Test {
protected:
    CInstalledDebugManager<> fDebug;
};

}   // namespace

// Every combination of the step bits and the full correction: the per-row pipeline gives what the
// whole-frame model gives, in one run.
TEST_F(RawCorrection, EveryCombinationOfStepsMatchesTheWholeFrameModel)
{
    auto calibration = Load(Block({}));
    ASSERT_NE(calibration->GetHeader(), nullptr);
    ASSERT_GT(calibration->GetDefectColumnCount(), 0);
    ASSERT_GT(calibration->GetLowerDefectColumnCount(), 0);
    const std::vector<uint16_t> frame = Frame(7);
    const uint64_t low[] = {0x800, 0x1000, 0x2000, 0x4000, 0x8000};
    const uint64_t high[] = {0x8000000, 0x10000000, 0x20000000, 0x40000000};
    int32_t mismatches = 0;
    for (uint32_t combination = 0; combination < 1024; ++combination) {
        sSetting s;
        for (int32_t i = 0; i < 5; ++i)
            if (combination & (1u << i))
                s.fBits |= low[i];
        for (int32_t i = 0; i < 4; ++i)
            if (combination & (1u << (5 + i)))
                s.fBits |= high[i];
        s.fFull = (combination & 512) != 0;
        // Signed samples on every other combination that decodes its rows.
        s.fBlackOffset = (s.fBits & 0x8000000) && (combination % 3 == 0) ? 512 : 0;
        int32_t done = 0;
        const std::vector<uint16_t> got = Correct(*calibration, frame, s, {int32_t(frame.size())}, &done);
        EXPECT_EQ(done, kHeight);
        if (got != Model(*calibration, frame, s, false) && ++mismatches <= 5)
            ADD_FAILURE() << "bits " << std::hex << s.fBits << (s.fFull ? " full" : "") << " black " << std::dec
                          << s.fBlackOffset;
    }
    EXPECT_EQ(mismatches, 0);
}

// Runs of one sample, of a mebisample, of random lengths: the buffer of the frame in one run,
// with and without ring mode; a run that ends inside a row leaves the row's start in place.
TEST_F(RawCorrection, RunLengthsAndTheCarriedRow)
{
    auto calibration = Load(Block({}));
    const std::vector<uint16_t> frame = Frame(11);
    std::mt19937 random(5);
    std::vector<int32_t> randomRuns;
    for (int32_t i = 0; i < 200; ++i)
        randomRuns.push_back(int32_t(random() % 150) + 1);
    for (const bool ring : {false, true}) {
        SCOPED_TRACE(ring ? "ring mode" : "row ring");
        const sSetting s{ring ? kAllBits : kAllBits & ~uint64_t(0x1800), ring, 0};
        const std::vector<uint16_t> whole = Correct(*calibration, frame, s, {int32_t(frame.size())});
        EXPECT_EQ(Correct(*calibration, frame, s, {1}), whole);
        EXPECT_EQ(Correct(*calibration, frame, s, {1048576}), whole);
        EXPECT_EQ(Correct(*calibration, frame, s, randomRuns), whole);
        EXPECT_EQ(Correct(*calibration, frame, s, {kWidth - 1, kWidth + 1, 3 * kWidth / 2}), whole);

        // One row and a half: the half row waits at the start of row 1.
        CCameraData data(nullptr, nullptr, false, nullptr);
        data.fConversion = calibration.get();
        data.fRawCorrectionBits = s.fBits;
        data.fFullRawCorrection = s.fFull;
        std::vector<uint16_t> corrected(frame.size(), 0);
        data.SetCorrectedBuffer(corrected.data(), kWidth, kHeight);
        data.RawCorrection(frame.data(), kWidth + kWidth / 2, true, corrected.data());
        EXPECT_EQ(data.fCarry, kWidth / 2);
        EXPECT_TRUE(std::equal(frame.begin() + kWidth, frame.begin() + kWidth + kWidth / 2, corrected.begin() + kWidth));
        data.RawCorrection(frame.data() + kWidth + kWidth / 2, 10, false, corrected.data());
        EXPECT_EQ(data.fCarry, kWidth / 2 + 10);
        EXPECT_TRUE(std::equal(frame.begin() + kWidth, frame.begin() + kWidth + kWidth / 2 + 10,
                               corrected.begin() + kWidth));
    }
}

// Which rows each step may change, and what leaves a step out.
TEST_F(RawCorrection, StepsKeepOffTheirEdgeRowsAndSwitchOffAsTold)
{
    auto calibration = Load(Block({}));
    const std::vector<uint16_t> frame = Frame(3);
    const std::vector<int32_t> one = {int32_t(frame.size())};
    const uint64_t base = 0x8000000 | 0x10000000;
    struct sEdge {
        const char* fWhat;
        uint64_t fBit;
        int32_t fFirst, fLast;    // rows the step may change
    } edges[] = {
        {"other defect columns", 0x20000000, 12, kHeight - 13},
        {"diagonal defect columns", 0x4000, 2, kHeight - 3},
        {"diffusion", 0x2000, 1, kHeight - 2},
    };
    for (const sEdge& e : edges) {
        SCOPED_TRACE(e.fWhat);
        const std::vector<int32_t> rows =
            RowsThatDiffer(Correct(*calibration, frame, {base, false, 0}, one),
                           Correct(*calibration, frame, {base | e.fBit, false, 0}, one));
        ASSERT_FALSE(rows.empty()) << "the step changed nothing";
        EXPECT_GE(rows.front(), e.fFirst);
        EXPECT_LE(rows.back(), e.fLast);
    }

    // Without the full correction the two filters and the gain do not run.
    const std::vector<uint16_t> plain = Correct(*calibration, frame, {base, false, 0}, one);
    EXPECT_EQ(Correct(*calibration, frame, {base | 0x1800, false, 0}, one), plain);
    EXPECT_NE(Correct(*calibration, frame, {base, true, 0}, one), plain);   // the gain

    // A CCD 15 block of version 39 fetches as any other with bit 27; from version 40 it gains.
    for (const uint16_t version : {39, 40}) {
        auto cmos = Load(Block({15, version}));
        auto ccd = Load(Block({7, version}));
        const bool same = Correct(*cmos, frame, {base, false, 0}, one) == Correct(*ccd, frame, {base, false, 0}, one);
        EXPECT_EQ(same, version == 39) << version;
    }

    // Linearisation only under "unlinHCTE", for CCD types 12 and 14 with coefficients.
    auto ramped = Load(Block({12, 30, true}));
    auto flat = Load(Block({12, 30, false}));
    const sSetting s{base, false, 0};
    EXPECT_EQ(Correct(*ramped, frame, s, one), Correct(*flat, frame, s, one));
    std::string key = "unlinHCTE";
    fDebug.fManager.SetKey(key, false, 1);
    const std::vector<uint16_t> linear = Correct(*ramped, frame, s, one);
    EXPECT_NE(linear, Correct(*flat, frame, s, one));
    EXPECT_EQ(linear, Model(*ramped, frame, s, true));
    auto ccd7 = Load(Block({7, 30, true}));
    EXPECT_EQ(Correct(*ccd7, frame, s, one), Model(*ccd7, frame, s, false));
}

// Without a valid calibration header nothing is corrected; a header frame larger than the buffer
// is refused with one log line.
TEST_F(RawCorrection, NoHeaderOrAFrameLargerThanTheBufferCorrectsNothing)
{
    const std::vector<uint16_t> frame = Frame(9);
    std::vector<uint16_t> corrected(frame.size(), 7);
    CCameraData none(nullptr, nullptr, false, nullptr);
    none.fRawCorrectionBits = kAllBits;
    none.SetCorrectedBuffer(corrected.data(), kWidth, kHeight);
    EXPECT_EQ(none.RawCorrection(frame.data(), int32_t(frame.size()), true, corrected.data()), 0);
    EXPECT_TRUE(std::all_of(corrected.begin(), corrected.end(), [](uint16_t v) { return v == 7; }));

    auto tall = Load(Block({7, 30, false, kHeight + 1}));
    CCameraData data(nullptr, nullptr, false, nullptr);
    data.fConversion = tall.get();
    data.fRawCorrectionBits = kAllBits;
    data.SetCorrectedBuffer(corrected.data(), kWidth, kHeight);
    TakeLogEntries();
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(data.RawCorrection(frame.data(), int32_t(frame.size()), i == 0, corrected.data()), 0);
    EXPECT_TRUE(std::all_of(corrected.begin(), corrected.end(), [](uint16_t v) { return v == 7; }));
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.find("RawCorrection, a frame of") != line.npos; }),
              1);
}
