// The multi-shot merge context: its tuning and shot table, the statistics and level matching of
// exposures, the extraction of one shot, the green weights, the bad columns and their repair, and
// the spot and dark-pixel filters. The numeric passes are checked against the reference model in
// MultiShotModel.py.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MultiShotTestSupport.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UCalibrationBlockWriter.h"
#include "UCamera.h"
#include "UCameraPreferences.h"
#include "UColorSpaces.h"
#include "UDebugManager.h"
#include "UMatrix3x3.h"
#include "UMorvaneCFCalibration.h"
#include "UMultiShot.h"
#include "URawColorCorrection.h"
#include "URawImageBuffer.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Lists the positions of the set bits in ascending order, so a packed map can be compared with a
// plain list of columns. It walks all 32 bits of each word, also those past the width in the last
// word, so a stray mark in the padding makes a comparison fail too.
std::vector<int32_t> BitsSet(const std::vector<uint32_t>& bits)
{
    std::vector<int32_t> set;
    for (int32_t i = 0; i < int32_t(bits.size()) * 32; ++i)
        if (CMultiShot::TestBit(bits, i))
            set.push_back(i);
    return set;
}

// Reads the shot table as (x, y) pairs for whole-table comparison. It stops at fShotCount, so
// entries the kind does not use are left out, and a kind that is not supported, with a count of 0,
// gives an empty list.
std::vector<std::pair<int32_t, int32_t>> Offsets(const CMultiShot& context)
{
    std::vector<std::pair<int32_t, int32_t>> offsets;
    for (int32_t i = 0; i < context.fShotCount; ++i)
        offsets.emplace_back(context.fShots[i].fX, context.fShots[i].fY);
    return offsets;
}

// Collects the fRepeatGreen flag of each shot in shot order, up to fShotCount, as a counterpart to
// Offsets for the other part of the shot table.
std::vector<bool> RepeatGreens(const CMultiShot& context)
{
    std::vector<bool> flags;
    for (int32_t i = 0; i < context.fShotCount; ++i)
        flags.push_back(context.fShots[i].fRepeatGreen);
    return flags;
}

// The positions callers use when a document or camera supplies none.
const int8_t kCallerX[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
// Sixteen (x, y) pairs read in step with kCallerX. The same tables serve every kind: a four-shot
// context turns the first four pairs, (3, 0), (3, 2), (1, 0) and (1, 2), into its own offsets even
// though a count of 16 is passed.
const int8_t kCallerY[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};

}   // namespace

// ---- Set-up ----

TEST(MultiShotContext, TuningKeysSetAndUnset)
{
    // Holds the debug keys for the length of the test. The scoped keys below are set while this
    // manager is installed, so it has to be declared before them and outlive them.
    CInstalledDebugManager<> debug;
    // Each row gives a key, the value it is set to, a reader for the field it drives, and what the
    // field holds without and with the key. The readers return double so that flags, integers and
    // fractions share one table. Some keys pass their value on, cut to an integer where the field
    // is one (3.7 gives 3, 12.9 gives 12). Others count by being present: MarkBadGreen set to 0
    // still reads as 1, and NoWorkInYCC set to 0 turns a default of 1 into 0.
    const struct {
        const char* fKey;
        double fValue;
        std::function<double(const CMultiShot&)> fRead;
        double fUnset, fSet;
    } cases[] = {
        {"VcOffset", 0, [](const CMultiShot& m) { return m.fVcOffset; }, 1.0, 0},
        {"G1G2Cutoff", 0, [](const CMultiShot& m) { return m.fG1G2Cutoff; }, 512, 0},
        {"SMPMerge", 3.7, [](const CMultiShot& m) { return m.fSMPMerge; }, 0, 3},
        {"LogMulti", 2, [](const CMultiShot& m) { return m.fLogMulti; }, 0, 2},
        {"MarkBadGreen", 0, [](const CMultiShot& m) { return m.fMarkBadGreen; }, 0, 1},
        {"MarkBlemish", 0, [](const CMultiShot& m) { return m.fMarkBlemish; }, 0, 1},
        {"BadGreenThr", 0, [](const CMultiShot& m) { return m.fBadGreenThr; }, 800, 0},
        {"MaxBadPixelThrFactor", 0, [](const CMultiShot& m) { return m.fMaxBadPixelThrFactor; }, 5000, 0},
        {"DumpMulti", 0, [](const CMultiShot& m) { return m.fDumpMulti; }, 0, 1},
        {"rsofs", 1.5, [](const CMultiShot& m) { return m.fRsOfs; }, 0, 1.5},
        {"rslim", -2.5, [](const CMultiShot& m) { return m.fRsLim; }, 0, -2.5},
        {"NoFilterYCC", 0, [](const CMultiShot& m) { return m.fNoFilterYCC; }, 0, 1},
        {"Zirizurived", 0, [](const CMultiShot& m) { return m.fNoFilterYCC; }, 0, 1},
        {"NoWorkInYCC", 0, [](const CMultiShot& m) { return m.fWorkInYCC; }, 1, 0},
        {"MaxGreenDeviationAbs", 12.9, [](const CMultiShot& m) { return m.fMaxGreenDeviationAbs; }, 0, 12},
        {"noeqG1G2", 1, [](const CMultiShot& m) { return m.fEqualizeG1G2; }, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fKey);
        // A new context is built before and after the key is set because the keys are read during
        // construction; a context that already exists would keep its old tuning. Kind 7 is used
        // since the last row needs a default of 1 for fEqualizeG1G2, which a four-shot context
        // does not have.
        EXPECT_EQ(c.fRead(CMultiShot(7, false, false, 0, nullptr)), c.fUnset);
        CScopedKey key(c.fKey, c.fValue);
        EXPECT_EQ(c.fRead(CMultiShot(7, false, false, 0, nullptr)), c.fSet);
    }
    // The green equalisation belongs to six shots only; "Zirizurived" is not asked for once
    // "NoFilterYCC" decided.
    EXPECT_FALSE(CMultiShot(1, false, false, 0, nullptr).fEqualizeG1G2);
    // Both keys are present here, so the count read below tells whether the second one was looked
    // up at all, not whether it was set.
    CScopedKey no("NoFilterYCC"), other("Zirizurived");
    CMultiShot context(2, true, false, 3, nullptr);
    double value = 0;
    // Starts at -1 so that a lookup that writes nothing back cannot pass for a key that was asked
    // for zero times.
    int32_t count = -1;
    gDebugManager->GetKeyInfo("zirizurived", false, value, count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(context.fCaptureFlagA);
    EXPECT_FALSE(context.fCaptureFlagB);
    EXPECT_EQ(context.fProcessors, 3);
    // Four entries a shot for sixteen shots make 64, so index 63 is the last one. A scale and
    // divisor of 1 with an offset of 0 leave a sample as it is, which is what shots without
    // measured levels rely on.
    EXPECT_EQ(context.fLevelScale[63], 1);
    EXPECT_EQ(context.fLevelDivisor[0], 1);
    EXPECT_EQ(context.fLevelOffset[17], 0);
}

// Checks the mapping from kind to shot count and grid step, then that a context with no shots
// turns each later call into a no-op. Four shots keep the sensor's grid (step 1); six and sixteen
// shots double it (step 2).
TEST(MultiShotContext, KindsGiveCountsAndStepsAndOthersDoNothing)
{
    CInstalledDebugManager<> debug;
    const struct {
        int32_t fKind, fShots, fStep;
    } cases[] = {{1, 4, 1}, {2, 16, 2}, {7, 6, 2}, {0, 0, 0}, {3, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fKind);
        // Empties the log first, so that the message looked for below can come only from the
        // constructor on the next line.
        TakeLogEntries();
        CMultiShot context(c.fKind, false, false, 0, nullptr);
        EXPECT_EQ(context.fShotCount, c.fShots);
        EXPECT_EQ(context.fStep, c.fStep);
        // Ties the message to the shot count in both directions: kinds 0 and 3 must log it, and
        // kinds 1, 2 and 7 must not.
        EXPECT_EQ(LogHas(TakeLogEntries(), "is not supported"), c.fShots == 0);
    }
    // A context of another kind leaves what it is given alone.
    CMultiShot other(5, false, false, 0, nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "is not supported"));      // once, here
    std::vector<uint16_t> rgb(20 * 40 * 3, 7);
    const std::vector<uint16_t> before = rgb;
    other.SetBufferAndMode(rgb.data(), 20 * 3, 20, 40, false);
    other.SetShotPositions(kCallerX, kCallerY, 16);
    other.SpotBlurFilter(1000, 4, 0, 0, nullptr);
    other.DarkPixelFilter(1000);
    other.RepairDefectColumns(nullptr, true);
    EXPECT_FALSE(other.SetColorMatrix(nullptr, nullptr, nullptr));
    // Allocated with new[] because SetBadColumns takes the list over; the column list test below
    // finds the very same pointer in fMultiColumns. A stack array or a vector's storage must not
    // be passed here.
    int32_t* list = new int32_t[1]{3};
    other.SetBadColumns(20, 0, list, 1);
    EXPECT_EQ(rgb, before);
    EXPECT_TRUE(other.fBadColumnBits.empty());
    // The constructor's message was already taken out of the log above, so this shows that the
    // calls in between stay silent instead of repeating it for each one.
    EXPECT_FALSE(LogHas(TakeLogEntries(), "is not supported"));
}

// Covers the conversion of raw positions to grid offsets for each supported kind, and the refusal
// of positions whose span is too small. A refusal leaves the whole table as it was and logs that
// the nominal positions were kept.
TEST(MultiShotPositions, RawPositionsConvertByKind)
{
    CInstalledDebugManager<> debug;
    using tOffsets = std::vector<std::pair<int32_t, int32_t>>;
    CMultiShot four(1, false, false, 0, nullptr);
    four.SetShotPositions(kCallerX, kCallerY, 16);
    // The first four raw x values 3, 3, 1, 1 become 1, 1, 0, 0, and the y values 0, 2, 0, 2 become
    // -1, 0, -1, 0. The order of the shots is kept.
    EXPECT_EQ(Offsets(four), (tOffsets{{1, -1}, {1, 0}, {0, -1}, {0, 0}}));

    CMultiShot sixteen(2, false, false, 0, nullptr);
    // The nominal offsets are fed back in as raw positions and must come out unchanged, so
    // converting values that are already offsets does not move them a second time.
    const tOffsets nominal = Offsets(sixteen);
    std::vector<int8_t> x, y;
    for (const auto& p : nominal) {
        x.push_back(int8_t(p.first));
        y.push_back(int8_t(p.second));
    }
    sixteen.SetShotPositions(x.data(), y.data(), 16);
    EXPECT_EQ(Offsets(sixteen), nominal);

    // Six shots whose x positions span only 2 are not divided; y spans 3 and is.
    CMultiShot six(7, false, false, 0, nullptr);
    // The least x is 5, so 5, 7, 6 become 0, 2, 1. In y the span of 3 gives a divisor of 1, and 0,
    // 3, 1, 2 become -2, 1, -1, 0, which is each value less 2.
    const int8_t sx[6] = {5, 5, 7, 7, 6, 6}, sy[6] = {0, 3, 0, 3, 1, 2};
    six.SetShotPositions(sx, sy, 6);
    EXPECT_EQ(Offsets(six), (tOffsets{{0, -2}, {0, 1}, {2, -2}, {2, 1}, {1, -1}, {1, 0}}));

    // Spans that a third of divides to nothing are refused and the table stays.
    const struct {
        const char* fWhat;
        int32_t fKind;
        std::vector<int8_t> fX, fY;
    } refused[] = {
        {"sixteen shots spanning 2 across", 2, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0}, {0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3}},
        {"four shots from five positions spanning 2 down", 1, {0, 3, 0, 3, 0}, {0, 0, 2, 2, 1}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.fWhat);
        CMultiShot context(c.fKind, false, false, 0, nullptr);
        const tOffsets before = Offsets(context);
        // Drops what the constructor may have logged, so the message checked below belongs to
        // SetShotPositions.
        TakeLogEntries();
        context.SetShotPositions(c.fX.data(), c.fY.data(), int16_t(c.fX.size()));
        EXPECT_EQ(Offsets(context), before);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "kept the nominal ones"));
    }
}

TEST(MultiShotPositions, NominalTablesCornersAndLargeMode)
{
    CInstalledDebugManager<> debug;
    using tFlags = std::vector<bool>;
    const tFlags fourFlags{false, false, true, true};
    // The sixteen-shot flags are the four-shot pattern repeated four times. The six-shot flags
    // expected below are the first six entries of that same repetition.
    tFlags sixteenFlags;
    for (int32_t i = 0; i < 4; ++i)
        sixteenFlags.insert(sixteenFlags.end(), fourFlags.begin(), fourFlags.end());
    CMultiShot four(1, false, false, 0, nullptr), six(7, false, false, 0, nullptr), sixteen(2, false, false, 0, nullptr);
    EXPECT_EQ(RepeatGreens(four), fourFlags);
    EXPECT_EQ(RepeatGreens(six), (tFlags{false, false, true, true, false, false}));
    EXPECT_EQ(RepeatGreens(sixteen), sixteenFlags);
    int32_t first = -1, last = -1;
    sixteen.GetCornerShots(first, last);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 10);

    // Working copies, since FixSixShotPositions writes to the arrays it is given and the caller
    // tables are const. Contexts with four or sixteen shots must return false and leave the x copy
    // equal to its source.
    int8_t x[16], y[16];
    std::copy(kCallerX, kCallerX + 16, x);
    std::copy(kCallerY, kCallerY + 16, y);
    EXPECT_FALSE(four.FixSixShotPositions(x, y));
    EXPECT_FALSE(sixteen.FixSixShotPositions(x, y));
    EXPECT_TRUE(std::equal(x, x + 16, kCallerX));
    EXPECT_TRUE(six.FixSixShotPositions(x, y));
    EXPECT_EQ(x[4], kCallerX[12]);
    EXPECT_EQ(x[5], kCallerX[13]);
    EXPECT_EQ(y[4], kCallerY[12]);
    EXPECT_EQ(y[5], kCallerY[13]);

    // Large mode: halved from a width of 6001, then more than 18,000,000 pixels.
    four.SetShotPositions(kCallerX, kCallerY, 16);
    // 8000 x 4600 is 36,800,000 pixels as it stands, but a width from 6001 on is halved before the
    // limit is applied, so large mode stays off and the positions set one line earlier survive.
    four.SetBufferAndMode(nullptr, 3 * 8000, 8000, 4600, false);
    EXPECT_FALSE(four.fLargeMode);
    EXPECT_EQ(Offsets(four)[0], std::make_pair(1, -1));     // kept
    // 6000 x 3001 is 18,006,000 pixels, just over the limit, and a width of 6000 is the largest
    // that is not halved. Together with the call above this brackets both thresholds.
    four.SetBufferAndMode(nullptr, 3 * 6000, 6000, 3001, true);
    EXPECT_TRUE(four.fLargeMode);
    EXPECT_TRUE(four.fStreamShots);
    // Entering large mode replaces the offsets set by the caller with a table of its own, while
    // the repeat-green flags stay. Positions meant to last therefore have to be set after the
    // buffer and mode.
    EXPECT_EQ(Offsets(four), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {0, 0}, {1, -1}, {0, -1}}));
    EXPECT_EQ(RepeatGreens(four), fourFlags);
}

// Follows SetColorMatrix through its outcomes: a converter built from the preferences, a line
// buffer the context owns or borrows, a failed allocation that leaves neither behind, and a later
// call that succeeds again.
TEST(MultiShotContext, ColorMatrixAndLineBuffer)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    CMultiShot context(2, false, false, 0, nullptr);
    context.SetBuffer(nullptr, 300, 100, 50, false);
    const double gains[3] = {1.5, 1.0, 2.0};
    CRawColorCorrection colors(1, 0, 0, 5000, 1);
    // The context keeps the address it is given, as the comparison of pointers below shows, so the
    // correction object must stay alive for as long as the context may use it.
    CRawColorCorrection* correction = &colors;
    ASSERT_TRUE(context.SetColorMatrix(gains, correction, nullptr));
    EXPECT_EQ(context.fGain[2], 2.0);
    EXPECT_EQ(context.fColorCorrection, correction);
    ASSERT_NE(context.fLabConverter, nullptr);
    Matrix3x3 fixed, product;
    CRawColorCorrection::GetFixedMatrix(&fixed);
    // The expected matrix is the fixed one multiplied by the preferences' matrix, in that order.
    // Matrix products do not commute, so swapping the operands would give other values.
    MultiplyMatrix3x3(product, fixed, Matrix3x3::FromFloats(prefs.fPrefs.fMultiShotColorMatrix));
    double expected[9], got[9];
    product.Get(expected);
    context.fLabConverter->GetMatrix().Get(got);
    for (int32_t i = 0; i < 9; ++i)
        EXPECT_DOUBLE_EQ(got[i], expected[i]) << i;
    EXPECT_TRUE(context.fOwnsLineBuffer);
    // For a width of 100 this is 42 x 100 + 50 = 4250 samples. The four-shot context below, built
    // with NoWorkInYCC set, asks for 30 x 100 + 50 = 3050.
    EXPECT_EQ(context.fLineBufferSamples, 42u * 100 + 50);

    {
        CScopedKey rgb("NoWorkInYCC");
        CMultiShot plain(1, false, false, 0, nullptr);
        plain.SetBuffer(nullptr, 300, 100, 50, false);
        ASSERT_TRUE(plain.SetColorMatrix(nullptr, nullptr, nullptr));
        EXPECT_EQ(plain.fLineBufferSamples, 30u * 100 + 50);
    }

    // Without the preferences' switch the converter goes, unless a line buffer is given.
    prefs.fPrefs.fMultiShotUseColorMatrix = false;
    std::vector<uint16_t> line(10);
    // A caller's line buffer is borrowed: the context points at it and clears fOwnsLineBuffer, so
    // it will not release it. The vector has to outlive its use by the context.
    EXPECT_TRUE(context.SetColorMatrix(nullptr, nullptr, line.data()));
    EXPECT_NE(context.fLabConverter, nullptr);
    EXPECT_EQ(context.fLineBuffer, line.data());
    EXPECT_FALSE(context.fOwnsLineBuffer);
    // Makes the next allocation fail. The call must return false with both pointers null; in
    // particular fLineBuffer may not go on pointing at the caller's buffer from the call before.
    // The last line shows that the failure is spent and the same call then works.
    CMultiShot::FailAllocationsForTesting(1);
    EXPECT_FALSE(context.SetColorMatrix(nullptr, nullptr, nullptr));
    EXPECT_EQ(context.fLabConverter, nullptr);
    EXPECT_EQ(context.fLineBuffer, nullptr);
    EXPECT_TRUE(context.SetColorMatrix(nullptr, nullptr, nullptr));
}

// ---- Shot statistics and levels ----

namespace {

// The reference statistics and a later exposure's levels from the model.
struct sModelLevels {
    // Number of samples the model counted. It is 0 when the active area is too small to give any,
    // as with a single row.
    uint32_t fSamples = 0;
    uint32_t fTail[4] = {}, fTotal[4] = {};
    int32_t fTailLevel[4] = {};
    double fMean[4] = {};
    // Levelling a sample v of a later exposure means (v + offset) * multiplier / divisor, with one
    // triple for each of the four channels. A channel is the position in the 2 x 2 colour cell,
    // column % 2 + 2 * (row % 2).
    int32_t fOffset[4] = {}, fMultiplier[4] = {}, fDivisor[4] = {};
};

// The model's statistics of each first exposure and levels of its later one, in one run.
std::vector<sModelLevels> ModelLevels(const std::vector<std::pair<const CTestRawBuffer*, const CTestRawBuffer*>>& pairs)
{
    // All pairs go into one flat array so that the model is started once instead of once a case.
    // Each record is width, height, top, left, bottom and right, followed by the first plane and
    // then the later one. No record count is sent; the script reads until the data ends.
    std::vector<double> data;
    for (const auto& pair : pairs) {
        int32_t top, left, bottom, right;
        pair.first->GetActiveArea(top, left, bottom, right);
        Append(data, std::vector<int32_t>{pair.first->GetWidth(), pair.first->GetHeight(), top, left, bottom, right});
        Append(data, pair.first->fPlane);
        Append(data, pair.second->fPlane);
    }
    const std::vector<double> r = Model(
        "at = 0\n"
        "while at < len(data):\n"
        "    w, h, t, l, b, rr = [int(v) for v in data[at:at + 6]]\n"
        "    p0 = data[at + 6:at + 6 + w * h].astype(np.int64).reshape(h, w)\n"
        "    p1 = data[at + 6 + w * h:at + 6 + 2 * w * h].astype(np.int64).reshape(h, w)\n"
        "    at += 6 + 2 * w * h\n"
        "    c0, n = fill(p0, t, l, b, rr)\n"
        "    st = reference(c0, n)\n"
        "    c1, _ = fill(p1, t, l, b, rr)\n"
        "    out([n], [s[0] for s in st], [s[1] for s in st], [s[2] for s in st], [s[3] for s in st], "
        "[v for lv in levels(st, c1) for v in lv])\n",
        data);
    // The values a record gives back: one sample count, four statistics for each of four channels,
    // and an offset, multiplier and divisor for each channel, 29 in all. It has to change together
    // with the out() call in the script and the indices below.
    constexpr size_t kEach = 1 + 16 + 12;
    std::vector<sModelLevels> models(pairs.size());
    EXPECT_EQ(r.size(), kEach * pairs.size());
    // The second condition stops at the last complete record. If the model returns too little, the
    // check above fails and the remaining entries stay zero, rather than being read from beyond
    // the end of the array.
    for (size_t i = 0; i < pairs.size() && r.size() >= kEach * (i + 1); ++i) {
        const double* v = r.data() + kEach * i;
        sModelLevels& m = models[i];
        m.fSamples = uint32_t(v[0]);
        // The statistics arrive grouped by kind: tail counts at 1 to 4, tail levels at 5 to 8,
        // totals at 9 to 12, means at 13 to 16. The levels arrive grouped by channel from 17 on,
        // so the divisor of channel 2 is at 19 + 3 * 2 = 25.
        for (int32_t c = 0; c < 4; ++c) {
            m.fTail[c] = uint32_t(v[1 + c]);
            m.fTailLevel[c] = int32_t(v[5 + c]);
            m.fTotal[c] = uint32_t(v[9 + c]);
            m.fMean[c] = v[13 + c];
            m.fOffset[c] = int32_t(v[17 + 3 * c]);
            m.fMultiplier[c] = int32_t(v[18 + 3 * c]);
            m.fDivisor[c] = int32_t(v[19 + 3 * c]);
        }
    }
    return models;
}

}   // namespace

TEST(ShotHistogram, StatisticsAndLevelsMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    // Each row picks one branch of the statistics. The first has 37 - 3 - 2 = 32 columns by 31 - 2
    // - 2 = 27 rows of active area, so its last row has no partner. 9 x 9 pixels leave 16 full
    // cells, below the 20 samples a channel needs for a tail. Taking 300 from 1200 and up keeps a
    // tail, but one too bright to count as black. 8 - 3 - 4 leaves a single row.
    const struct {
        const char* fWhat;
        int32_t fWidth, fHeight;
        int32_t fBorders[4];            // left, right, top, bottom
        int32_t fLo, fHi;               // shot 0's sample range
        std::function<uint16_t(uint16_t, size_t)> fLater;
    } cases[] = {
        {"odd active area, gain and offset", 37, 31, {3, 2, 2, 2}, 100, 3000,
         [](uint16_t v, size_t) { return uint16_t(v * 1.1 + 40); }},
        {"identical exposure", 30, 24, {0, 0, 0, 0}, 0, 5000, [](uint16_t v, size_t) { return v; }},
        {"fewer than 20 samples a channel", 9, 9, {0, 0, 0, 0}, 50, 900, [](uint16_t v, size_t) { return uint16_t(v + 20); }},
        {"dark tail above 1000", 24, 20, {1, 1, 1, 1}, 1200, 4000, [](uint16_t v, size_t) { return uint16_t(v - 300); }},
        {"means above 32,000", 24, 20, {0, 0, 0, 0}, 33000, 40000, [](uint16_t v, size_t i) { return uint16_t(v - 1000 + i % 7); }},
        {"one row of active area", 20, 8, {0, 0, 3, 4}, 10, 200, [](uint16_t v, size_t) { return v; }},
    };
    std::vector<std::unique_ptr<CTestRawBuffer>> buffers;
    std::vector<std::pair<const CTestRawBuffer*, const CTestRawBuffer*>> pairs;
    for (const auto& c : cases) {
        auto first = std::make_unique<CTestRawBuffer>(c.fWidth, c.fHeight);
        auto later = std::make_unique<CTestRawBuffer>(c.fWidth, c.fHeight);
        first->Borders(c.fBorders[0], c.fBorders[1], c.fBorders[2], c.fBorders[3]);
        later->Borders(c.fBorders[0], c.fBorders[1], c.fBorders[2], c.fBorders[3]);
        first->Fill(RandomSamples(11, first->fPlane.size(), c.fLo, c.fHi));
        for (size_t i = 0; i < first->fPlane.size(); ++i)
            later->fPlane[i] = c.fLater(first->fPlane[i], i);
        // The pairs hold plain pointers while the vector of unique_ptr owns the buffers. Moving a
        // unique_ptr does not move the object it points to, so the pointers taken here stay valid
        // as that vector grows.
        pairs.emplace_back(first.get(), later.get());
        buffers.push_back(std::move(first));
        buffers.push_back(std::move(later));
    }
    const std::vector<sModelLevels> models = ModelLevels(pairs);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.fWhat);
        CShotHistogram histogram(*pairs[n].first);
        int32_t offsets[4], multipliers[4], divisors[4];
        // The histogram is built from the first exposure and then compared with the later one; the
        // direction matters, since the results are meant to bring the later exposure to the first.
        ASSERT_TRUE(histogram.GetLevels(*pairs[n].second, offsets, multipliers, divisors));
        const sModelLevels& m = models[n];
        for (int32_t ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE(ch);
            EXPECT_EQ(histogram.GetTailCount(ch), m.fTail[ch]);
            EXPECT_EQ(histogram.GetTailLevel(ch), m.fTailLevel[ch]);
            EXPECT_EQ(histogram.GetTotal(ch), m.fTotal[ch]);
            EXPECT_NEAR(histogram.GetMean(ch), m.fMean[ch], 1e-9 * (1 + m.fMean[ch]));
            EXPECT_EQ(offsets[ch], m.fOffset[ch]);
            // A channel with no samples has no mean to form a ratio from, so its multiplier and
            // divisor are not compared with the model's; its offset is.
            if (m.fTotal[ch] > 0) {
                EXPECT_EQ(multipliers[ch], m.fMultiplier[ch]);
                EXPECT_EQ(divisors[ch], m.fDivisor[ch]);
            }
        }
        const std::string what = c.fWhat;
        if (what == "fewer than 20 samples a channel")
            for (int32_t ch = 0; ch < 4; ++ch)
                EXPECT_EQ(histogram.GetTailLevel(ch) + histogram.GetTailCount(ch) + uint32_t(offsets[ch]), 0u);
        if (what == "dark tail above 1000")
            EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 4), std::vector<int32_t>(4, 0));
        if (what == "identical exposure")
            for (int32_t ch = 0; ch < 4; ++ch) {
                EXPECT_EQ(offsets[ch], 0);
                EXPECT_NEAR(multipliers[ch], divisors[ch], 1);
            }
        if (what == "means above 32,000")
            for (int32_t ch = 0; ch < 4; ++ch)
                EXPECT_NEAR(multipliers[ch], histogram.GetMean(ch) / 2, 1);
        if (what == "one row of active area")
            EXPECT_EQ(m.fSamples, 0u);
    }
    // The partial walk on its own: the lowest samples, the last counter taken in part.
    const uint32_t counts[6] = {2, 0, 3, 1, 4, 9};
    // The helpers expect a full table of kValues counters, so the six counts sit at its start with
    // zeros behind them: two samples of level 0, three of level 2, one of 3, four of 4 and nine of
    // 5.
    std::vector<uint32_t> all(CShotHistogram::kValues, 0);
    std::copy(counts, counts + 6, all.begin());
    // The five lowest samples are two of level 0 and three of level 2. Each has 10 added, giving 2
    // * 10 + 3 * 12 = 56.
    EXPECT_EQ(PartialLevelSum(all.data(), 5, 10), 2 * 10 + 3 * 12);
    // The seven lowest samples use up levels 0, 2 and 3 and then just one of the four at level 4.
    // With -2 added they sum to -4 + 0 + 1 + 2 = -1, so the running sum has to be signed.
    EXPECT_EQ(PartialLevelSum(all.data(), 7, -2), 2 * -2 + 3 * 0 + 1 * 1 + 1 * 2);
    EXPECT_EQ(CountToLevel(all.data(), 0), 0);
    EXPECT_EQ(CountToLevel(all.data(), 3), 3);
    EXPECT_EQ(SumCounts(all.data(), 5), 10u);
    // Each counter is weighted by its index: 3 * 2 + 1 * 3 + 4 * 4 = 25. The nine samples of level
    // 5 stay out, as the limit of 5 is exclusive here and in SumCounts above.
    EXPECT_EQ(WeightedBinSum(all.data(), 5), 2u * 3 + 3 + 16);
}

// Drives CollectShotLevels the way a merge does: shot 0 builds the histogram, a later shot is
// measured against it, and the results land in the context's level tables. Applying those levels
// by hand then has to bring the later exposure onto the first.
TEST(ShotHistogram, CollectShotLevelsLevelsLaterExposures)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    const int32_t w = 64, h = 48;
    CTestRawBuffer first(w, h), later(w, h);
    first.Fill(RandomSamples(3, first.fPlane.size(), 200, 9000));
    for (size_t i = 0; i < first.fPlane.size(); ++i)
        later.fPlane[i] = uint16_t(first.fPlane[i] * 1.1 + 40);
    CMultiShot context(1, false, false, 0, nullptr);
    // These point into the context's own tables, which hold four entries a shot. Shot 1 therefore
    // starts at index 4 and shot 2 at index 8.
    int32_t* offsets = context.fLevelOffset;
    int32_t* multipliers = context.fLevelScale;
    int32_t* divisors = context.fLevelDivisor;

    // Without the stretch bit nothing is measured or written.
    prefs.fPrefs.fMultiShotPassMask = 0x0F;
    context.CollectShotLevels(first, 1, offsets, multipliers, divisors);
    // CollectShotLevels takes the shot number from fShotIndex and not from its arguments, so it
    // has to be set before each call, in step with the table offset that is passed.
    context.fShotIndex = 1;
    context.CollectShotLevels(later, 1, offsets + 4, multipliers + 4, divisors + 4);
    EXPECT_EQ(context.fHistogram, nullptr);
    EXPECT_EQ(multipliers[5], 1);
    EXPECT_EQ(context.fShotLevels[1].fGreen, 0);

    prefs.fPrefs.fMultiShotPassMask = 0x1F;
    context.fShotIndex = 0;
    context.CollectShotLevels(first, 1, offsets, multipliers, divisors);
    ASSERT_NE(context.fHistogram, nullptr);
    TakeLogEntries();
    // A second call for shot 0 finds the histogram still held. It logs that, and the levels taken
    // below still work.
    context.CollectShotLevels(first, 1, offsets, multipliers, divisors);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "HistogramStretch already allocated"));
    context.fShotIndex = 1;
    context.CollectShotLevels(later, 1, offsets + 4, multipliers + 4, divisors + 4);
    // Measuring shot 1 fills the summary of both shots: its own from the divisors and shot 0's
    // from the multipliers. Channel 0 is red, channel 3 blue, and green is the average of channels
    // 1 and 2.
    EXPECT_EQ(context.fShotLevels[1].fRed, divisors[4]);
    EXPECT_EQ(context.fShotLevels[1].fGreen, (divisors[5] + divisors[6]) / 2);
    EXPECT_EQ(context.fShotLevels[0].fBlue, multipliers[7]);

    // The offset puts the later exposure's dark tail on shot 0's (within 2), and the levelled
    // exposure's mean lies within 0.5 % of shot 0's.
    CTestRawBuffer shifted(w, h), levelled(w, h);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < w; ++x) {
            // Index of the sample's channel within shot 1's four entries. The test buffer has no
            // borders, so the colour cell starts at row 0 and column 0, and row 1, column 1 gives
            // 4 + 1 + 2 = 7.
            const int32_t e = 4 + x % 2 + 2 * (r % 2);
            shifted.At(r, x) = uint16_t(later.At(r, x) + offsets[e]);
            // The offset goes on before the scaling, and the product is formed in 64 bits and
            // divided last, so the ratio is not rounded before it is applied.
            levelled.At(r, x) = uint16_t((later.At(r, x) + offsets[e]) * int64_t(multipliers[e]) / divisors[e]);
        }
    CShotHistogram reference(first), tails(shifted), check(levelled);
    for (int32_t ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE(ch);
        // The later exposure had 40 added to each sample, so lining up the dark tails has to
        // subtract.
        EXPECT_LT(offsets[4 + ch], 0);
        EXPECT_NEAR(tails.GetTailLevel(ch), reference.GetTailLevel(ch), 2);
        EXPECT_NEAR(check.GetMean(ch), reference.GetMean(ch), 0.005 * reference.GetMean(ch));
    }
    // A failing histogram is let go and levels stop.
    context.fHistogram->ReleaseCounters();
    context.fShotIndex = 2;
    context.CollectShotLevels(later, 1, offsets + 8, multipliers + 8, divisors + 8);
    EXPECT_EQ(context.fHistogram, nullptr);
}

// A round trip through the two developer keys: one context writes the exposure to a file, the
// buffer is cleared, and a second context loads it again.
TEST(ShotHistogram, DeveloperHooksDumpAndReplaceTheExposure)
{
    CInstalledDebugManager<> debug;
    // The process number in the folder name keeps test runs at the same time from reading or
    // deleting each other's dumps.
    const std::string folder = std::filesystem::temp_directory_path() / ("zr-multishot-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    CTestRawBuffer shot(6, 4);
    shot.Fill(RandomSamples(5, shot.fPlane.size(), 0, 65535));
    const std::vector<uint16_t> dumped = shot.fPlane;
    {
        CScopedKey dump("DumpMulti");
        CMultiShot context(1, false, false, 0, nullptr);
        // The shot index and the buffer's size make up the file name, Dump3W6H4.raw for shot 3 of
        // a 6 x 4 buffer. The reading context below has to use the same index to find it.
        context.fShotIndex = 3;
        int32_t o[4], m[4], d[4];
        context.CollectShotLevels(shot, 1, o, m, d);
    }
    ASSERT_TRUE(std::filesystem::exists(folder + "/Dump3W6H4.raw"));
    // Clears the buffer so that the final comparison can succeed only if the samples really came
    // back from the file.
    std::fill(shot.fPlane.begin(), shot.fPlane.end(), 0);
    {
        CScopedKey read("ReadMultiBuffer");
        CMultiShot context(1, false, false, 0, nullptr);
        context.fShotIndex = 3;
        int32_t o[4], m[4], d[4];
        context.CollectShotLevels(shot, 1, o, m, d);
    }
    EXPECT_EQ(shot.fPlane, dumped);
    std::filesystem::remove_all(folder);
}

// ---- Geometry ----

TEST(MultiShotGeometry, QuarterRotation)
{
    const int16_t angles[][2] = {{45, 90}, {44, 0}, {-90, 270}, {315, 0}, {360, 0}, {180, 180}, {224, 180}, {-46, 270}};
    for (const auto& a : angles) {
        CTestRawBuffer raw(2, 2);
        raw.Rotate(a[0]);
        EXPECT_EQ(GetQuarterRotation(raw), a[1]) << a[0];
    }
}

// Reads each shot's plane back out of a merged image and compares it with the model for four and
// six shots in all four rotations. This pins down how rotation, grid step and shot offset combine
// into a merged position.
TEST(MultiShotGeometry, ExtractShotPlaneInvertsThePlacement)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    // A raw buffer of 13 x 11 with the active area rows 1 ... 9 and columns 2 ... 10.
    const int32_t rawWidth = 13, rawHeight = 11;
    struct sCase {
        std::unique_ptr<CMultiShot> fContext;
        int16_t fRotation;
        std::vector<uint16_t> fMerged;
    };
    std::vector<sCase> cases;
    std::vector<double> data;
    for (int32_t kind : {1, 7})
        for (int16_t q : {0, 90, 180, 270}) {
            sCase c{std::make_unique<CMultiShot>(kind, false, false, 0, nullptr), q, {}};
            const int32_t t = c.fContext->fStep;
            // The merged grid of the active area, short on one side so that some positions fall
            // outside it.
            const int32_t along = 9 * t + 2, across = 8 * t + 3;
            const int32_t W = (q == 0 || q == 180) ? along : across, H = (q == 0 || q == 180) ? across : along;
            // The random samples start at 1, which leaves 0 free to mean a position outside the
            // merged grid.
            c.fMerged = RandomSamples(uint32_t(kind * 1000 + q), size_t(W) * H * 3, 1, 65535);
            // The context keeps a pointer into fMerged. Moving the case into the vector further
            // down hands over the same heap storage, so the pointer stays good; copying the
            // samples instead would leave the context tied to the old ones.
            c.fContext->SetBuffer(c.fMerged.data(), W * 3, W, H, false);
            Append(data, std::vector<int32_t>{W, H, q, t, c.fContext->fShotCount});
            for (int32_t k = 0; k < c.fContext->fShotCount; ++k)
                Append(data, std::vector<int32_t>{c.fContext->fShots[k].fX, c.fContext->fShots[k].fY});
            Append(data, c.fMerged);
            cases.push_back(std::move(c));
        }
    // For each shot the model returns a complete raw plane of 11 rows by 13 columns. The figures
    // 1, 2, 10, 11 are the top, left, bottom and right of the active area, the last two exclusive.
    const std::vector<double> expected = Model(
        "at = 0\n"
        "while at < len(data):\n"
        "    W, H, q, t, n = [int(v) for v in data[at:at + 5]]\n"
        "    xy = [int(v) for v in data[at + 5:at + 5 + 2 * n]]\n"
        "    at += 5 + 2 * n\n"
        "    m = data[at:at + W * H * 3].astype(np.int64).reshape(H, W, 3)\n"
        "    at += W * H * 3\n"
        "    for k in range(n):\n"
        "        out(shot_plane(m, q, xy[2 * k], xy[2 * k + 1], t, 1, 2, 10, 11, 11, 13))\n",
        data);
    size_t at = 0;
    int32_t outside = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.fContext->fKind << " rotation " << c.fRotation);
        // The reply is one run of planes, so the read position moves on by 13 * 11 = 143 values a
        // shot, across cases as well.
        for (int32_t k = 0; k < c.fContext->fShotCount; ++k, at += size_t(rawWidth) * rawHeight) {
            ASSERT_LE(at + size_t(rawWidth) * rawHeight, expected.size());
            CTestRawBuffer raw(rawWidth, rawHeight);
            raw.Borders(2, 2, 1, 1);
            raw.Rotate(c.fRotation);
            // A marker value in the whole plane, so that writes outside the active area show at
            // the corner checked below.
            std::fill(raw.fPlane.begin(), raw.fPlane.end(), 0xBEEF);
            c.fContext->ExtractShotPlane(raw, k);
            for (int32_t r = 1; r < 10; ++r)
                for (int32_t col = 2; col < 11; ++col) {
                    ASSERT_EQ(raw.At(r, col), expected[at + size_t(r) * rawWidth + col])
                        << "shot " << k << " at " << r << ", " << col;
                    outside += raw.At(r, col) == 0;
                }
            EXPECT_EQ(raw.At(0, 0), 0xBEEF);        // outside the active area: untouched
        }
    }
    EXPECT_EQ(at, expected.size());
    EXPECT_GT(outside, 0);                          // positions off the merged grid read 0
}

// ---- Directional green weights ----

TEST(MultiShotGreenWeights, DirectionsAndModel)
{
    CInstalledDebugManager<> debug;
    CMultiShot context(7, false, false, 0, nullptr);
    double w[4];
    const int32_t flat[12] = {500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500};
    context.ComputeGreenWeights(flat, w);
    EXPECT_EQ(std::vector<double>(w, w + 4), std::vector<double>(4, 0.25));

    // Greens that change only from row to row: no horizontal spread, so left and right win.
    const int32_t rows[12] = {100, 100, 400, 400, 400, 700, 700, 1000, 1000, 1000, 1300, 1300};
    context.ComputeGreenWeights(rows, w);
    EXPECT_GT(w[1], w[0]);
    EXPECT_GT(w[2], w[3]);
    EXPECT_NEAR(w[1], w[2], 1e-12);
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0, 1e-12);
    {
        // The key must exist before the context is built, as the constructor reads it. With an
        // offset this small, the same greens that favoured left and right above must give an even
        // split.
        CScopedKey tiny("VcOffset", 1e-12);
        CMultiShot small(7, false, false, 0, nullptr);
        small.ComputeGreenWeights(rows, w);
        for (double v : w)
            EXPECT_DOUBLE_EQ(v, 0.25);
    }

    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::mt19937 random(9);
    std::vector<double> data;
    std::vector<std::array<double, 4>> ours;
    for (int32_t n = 0; n < 40; ++n) {
        int32_t g[12];
        // The first twenty sets spread widely, the other twenty by less than 200, so both strong
        // edges and near-flat areas are compared. The largest value, 59,999 + 2,000, still fits a
        // 16-bit sample.
        const int32_t spread = n < 20 ? 60000 : 200;
        for (int32_t& v : g)
            v = int32_t(random() % uint32_t(spread)) + (n % 3) * 1000;
        Append(data, std::vector<int32_t>(g, g + 12));
        std::array<double, 4> out{};
        context.ComputeGreenWeights(g, out.data());
        ours.push_back(out);
        EXPECT_NEAR(out[0] + out[1] + out[2] + out[3], 1.0, 1e-12);
    }
    // The 1.0 handed to the model is the default of VcOffset, which the context above was built
    // with. The two have to agree for the weights to match.
    const std::vector<double> model =
        Model("for k in range(len(data) // 12):\n    out(green_weights([int(v) for v in data[12 * k:12 * k + 12]], 1.0))\n",
              data);
    ASSERT_EQ(model.size(), ours.size() * 4);
    for (size_t n = 0; n < ours.size(); ++n)
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_NEAR(ours[n][i], model[4 * n + i], 1e-12) << n << " " << i;
}

// The vector forms of the weights and of the passes give the plain forms' bits.
TEST(MultiShotGreenWeights, VectorFormGivesThePlainBits)
{
    CInstalledDebugManager<> debug;
    std::mt19937 random(23);
    for (double offset : {1.0, 0.02, 1e-9}) {
        CScopedKey key("VcOffset", offset);
        CMultiShot context(7, false, false, 0, nullptr);
        for (int32_t n = 0; n < 20000; ++n) {
            int32_t g[12];
            // A spread of 1 gives twelve equal greens and 3 gives near ties, where a difference in
            // rounding would show first; 400 stands for soft texture and 65536 for the whole
            // range. The bases include 0 and the highest that still ends at white: with a spread
            // of 400, 65136 + 399 = 65535.
            const uint32_t spread = n % 4 == 0 ? 65536 : n % 4 == 1 ? 400 : n % 4 == 2 ? 3 : 1;
            const int32_t base = n % 5 == 0 ? 0 : n % 5 == 1 ? 65535 - int32_t(spread) + 1 : int32_t(random() % 60000);
            for (int32_t& v : g)
                v = base + int32_t(random() % spread);
            double plain[4], vector[4];
            context.ComputeGreenWeights(g, plain);
            context.ComputeGreenWeightsVector(g, vector);
            // Compares the bytes rather than the values, so a difference in the last bit of a
            // double fails. No tolerance is allowed between the two forms.
            ASSERT_EQ(std::memcmp(plain, vector, sizeof plain), 0) << offset << " " << n;
        }
    }

    // Eight targets at once (where the processor allows): each estimate, before rounding, as the
    // plain weights give it.
    const int32_t stride = 20 * 3;
    std::vector<uint16_t> rows(size_t(stride) * 5);
    double probe[8];
    // The first call only asks whether this processor has the wide form; where it returns false
    // the block is skipped. The buffer of five rows by 20 pixels is just large enough for the
    // reads two rows and two pixels around the targets.
    if (CMultiShot(7, false, false, 0, nullptr).EstimateGreensWide(rows.data() + 2 * stride + 7, stride, probe)) {
        for (double offset : {1.0, 0.02}) {
            CScopedKey key("VcOffset", offset);
            CMultiShot context(7, false, false, 0, nullptr);
            for (int32_t n = 0; n < 3000; ++n) {
                const uint32_t spread = n % 4 == 0 ? 65536 : n % 4 == 1 ? 400 : n % 4 == 2 ? 3 : 1;
                const int32_t base = n % 5 == 0 ? 0 : n % 5 == 1 ? 65535 - int32_t(spread) + 1 : int32_t(random() % 60000);
                for (uint16_t& v : rows)
                    v = uint16_t(base + int32_t(random() % spread));
                uint16_t* first = rows.data() + 2 * stride + 2 * 3 + 1;     // row 2, pixel 2, green
                const std::vector<uint16_t> before = rows;
                double wide[8];
                ASSERT_TRUE(context.EstimateGreensWide(first, stride, wide));
                for (int32_t lane = 0; lane < 8; ++lane) {
                    // Neighbouring lanes are two pixels, or six samples, apart. Starting at pixel
                    // 2, lane 7 sits at pixel 16 and reads as far as pixel 18, still inside the
                    // row of 20.
                    const uint16_t* at = before.data() + (first - rows.data()) + lane * 6;
                    auto g = [at](int32_t dx, int32_t dy) { return int32_t(at[dy * stride + dx * 3]); };
                    const int32_t greens[12] = {g(-1, -2), g(1, -2), g(-2, -1), g(0, -1), g(2, -1), g(-1, 0),
                                                g(1, 0),   g(-2, 1), g(0, 1),   g(2, 1),  g(-1, 2), g(1, 2)};
                    double w[4];
                    context.ComputeGreenWeights(greens, w);
                    // The terms are added in the order up, left, right, down. Floating-point sums
                    // depend on their order, so rearranging this line could break the comparison
                    // of bits below.
                    const double plain = w[0] * g(0, -1) + w[1] * g(-1, 0) + w[2] * g(1, 0) + w[3] * g(0, 1);
                    ASSERT_EQ(std::memcmp(&plain, &wide[lane], sizeof plain), 0) << offset << " " << n << " " << lane;
                }
            }
        }
    }

    // Both passes over a noisy buffer with clipped and black samples, with and without the vector
    // kernels (eight targets at once where the processor has them): every rotation, both layouts,
    // with marked columns and rows among the wide blocks and a shifted colour pattern.
    const int32_t W = 96, H = 64;
    std::vector<uint16_t> noisy(size_t(W) * H * 3);
    for (uint16_t& v : noisy) {
        // About one sample in forty is clipped to white and one in forty is black. The rest stay
        // between 1,000 and 30,999, away from both ends.
        const uint32_t pick = random() % 40;
        v = pick == 0 ? 65535 : pick == 1 ? 0 : uint16_t(1000 + random() % 30000);
    }
    for (int32_t rotation : {0, 90, 180, 270})
        for (bool layout : {false, true})
            for (bool marked : {false, true}) {
                std::vector<uint16_t> results[2];
                for (int32_t simd = 0; simd < 2; ++simd) {
                    // A switch for the whole process and not for this context, which is why it is
                    // turned on again after both runs.
                    SetSimdEnabled(simd == 1);
                    results[simd] = noisy;
                    CMultiShot context(7, false, false, 0, nullptr);
                    context.SetBuffer(results[simd].data(), W * 3, W, H, false);
                    // Moves the first shot to another offset to get the second layout, so kernels
                    // that assume the nominal shot table would be noticed.
                    if (layout) {
                        context.fShots[0].fX = 0;
                        context.fShots[0].fY = -2;
                    }
                    if (marked) {
                        // The maps hold one byte for each output column or row and are filled in
                        // directly here. Columns 30 and 31 are neighbours and 57 stands alone, so
                        // the wide blocks are interrupted in different places.
                        context.fColumnMap.assign(size_t(W), 0);
                        context.fColumnMap[30] = context.fColumnMap[31] = context.fColumnMap[57] = 1;
                        context.fRowMap.assign(size_t(H), 0);
                        context.fRowMap[20] = context.fRowMap[41] = 1;
                        context.fPatternShiftX = 2;
                    }
                    ASSERT_FALSE(SixShotInterpolGreen(context, rotation, nullptr, 0, H, true, true));
                    ASSERT_FALSE(SixShotInterpolRedBlue(context, rotation, nullptr, 0, H, true, true));
                }
                SetSimdEnabled(true);
                // If neither pass had changed anything, the two results would be equal without
                // proving anything; this rules that out.
                EXPECT_NE(results[1], noisy) << rotation;
                EXPECT_EQ(results[0], results[1]) << rotation << " " << layout << " " << marked;
            }
}

// ---- Bad columns ----

TEST(MultiShotBadColumns, ColumnListsBecomeBitMaps)
{
    CInstalledDebugManager<> debug;
    // Each row gives a column list and what should be marked in two maps: fBits relative to the
    // start of the range, fAbsolute in sensor columns. Old6Margin takes 18 off the relative map
    // only, so 23 becomes 5 there and stays 23 in the other.
    const struct {
        const char* fWhat;
        const char* fKey;
        int32_t fKind, fWidth, fFirst;
        std::vector<int32_t> fList;
        std::vector<int32_t> fBits, fAbsolute;
        size_t fWords, fAbsoluteWords;
    } cases[] = {
        {"two columns", nullptr, 1, 64, 0, {5, 40}, {5, 40}, {5, 40}, 2, 2},
        {"old margin", "Old6Margin", 1, 64, 0, {23}, {5}, {23}, 2, 2},
        // A range that starts at 40 on a doubled grid puts its origin at 20; list columns beyond
        // the range mark nothing and stay inside the maps.
        {"columns beyond the range", nullptr, 2, 64, 40, {41, 103, 104, 500}, {21, 83}, {41, 103}, 3, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::unique_ptr<CScopedKey> key(c.fKey ? new CScopedKey(c.fKey) : nullptr);
        CMultiShot context(c.fKind, false, false, 0, nullptr);
        int32_t* list = new int32_t[c.fList.size()];
        std::copy(c.fList.begin(), c.fList.end(), list);
        context.SetBadColumns(c.fWidth, c.fFirst, list, int32_t(c.fList.size()));
        EXPECT_EQ(BitsSet(context.fBadColumnBits), c.fBits);
        EXPECT_EQ(BitsSet(context.fBlemishSkipBits), c.fAbsolute);
        EXPECT_EQ(context.fBadColumnBits.size(), c.fWords);
        EXPECT_EQ(context.fBlemishSkipBits.size(), c.fAbsoluteWords);
        // The context holds the caller's pointer itself and not a copy, so the list belongs to it
        // from this call on and the test must not delete it.
        EXPECT_EQ(context.fMultiColumns.get(), list);
        EXPECT_EQ(context.fMultiColumnCount, int32_t(c.fList.size()));
        EXPECT_TRUE(context.fColumnMap.empty());
    }
    // The full column map: every shot's output column of each bad sensor column, held to the
    // buffer's width.
    CScopedKey full("BadColumnMapFull");
    CMultiShot context(7, false, false, 0, nullptr);
    context.SetBuffer(nullptr, 3 * 30, 30, 10, false);
    // On the doubled grid, column 3 starts at output column 6 and the shots spread it over 6, 7
    // and 8. Column 14 starts at 28 and would reach 30, which is cut off by the width of 30.
    context.SetBadColumns(64, 0, new int32_t[2]{3, 14}, 2);
    std::vector<int32_t> marked;
    for (size_t i = 0; i < context.fColumnMap.size(); ++i)
        if (context.fColumnMap[i])
            marked.push_back(int32_t(i));
    EXPECT_EQ(context.fColumnMap.size(), 30u);
    EXPECT_EQ(marked, (std::vector<int32_t>{6, 7, 8, 28, 29}));
}

// Builds the column map from each of its sources in turn: nothing, the simulated test columns, and
// the defect list stored in a camera back. The last argument chooses between sensor columns and
// columns counted from the active area's left edge.
TEST(MultiShotBadColumns, StreamColumnMapFromTheBackOrTheTestColumns)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    CTestRawBuffer raw(400, 8);
    raw.Borders(20, 10, 0, 0);
    CMultiShot context(2, false, false, 0, nullptr);
    context.BuildStreamColumnMap(nullptr, raw, false);
    EXPECT_TRUE(BitsSet(context.fBadColumnBits).empty());
    prefs.fPrefs.fSimulateColumnDefects = true;
    context.BuildStreamColumnMap(nullptr, raw, false);
    // The simulated columns are 101 apart. With the last argument true, the left border of 20 is
    // taken off each one, so 50 becomes 30.
    EXPECT_EQ(BitsSet(context.fBadColumnBits), (std::vector<int32_t>{50, 151, 252, 353}));
    context.BuildStreamColumnMap(nullptr, raw, true);
    EXPECT_EQ(BitsSet(context.fBadColumnBits), (std::vector<int32_t>{30, 131, 232, 333}));
    EXPECT_FALSE(IsTestColumn(151));
    EXPECT_TRUE(IsTestColumn(152));
    // The preference is read when IsTestColumn is called: the answer for 151 changes although no
    // map is built in between.
    prefs.fPrefs.fMultiShotColumnRepair = false;
    EXPECT_TRUE(IsTestColumn(151));
    // Turns the simulation off again, so that the columns found below can come only from the
    // camera back.
    prefs.fPrefs.fSimulateColumnDefects = false;

    // A back whose stored correction lists columns of every kind: only real column defects of
    // the active area count.
    sCalibrationBlock block;
    block.fVersion = 10;
    block.fWidth = 400;
    block.fHeight = 8;
    block.fFrameRight = 400;
    block.fFrameBottom = 8;
    // The active area covers columns 20 to 389, which rules out 10 and 395 whatever their kind. Of
    // those inside, kinds 0, 4 and 6 are passed over, leaving 60 with kind 7 and 70 with kind 2.
    block.fDefectColumns = {{30, 0, 0, 0}, {40, 4, 0, 0}, {50, 6, 0, 0}, {60, 7, 0, 0}, {70, 2, 0, 0},
                            {10, 7, 0, 0}, {395, 9, 0, 0}};
    std::vector<uint8_t> bytes = WriteCalibrationBlock(block);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    auto correction = std::make_unique<CStreamedShotCorrection>();
    correction->LoadCalibration(stream, true);
    // Makes sure that the hand-written block was really parsed. Otherwise an empty column map
    // could be put down to the filter instead of a failed load.
    ASSERT_NE(correction->GetCalibration()->GetHeader(), nullptr);
    CCorrectionCamera camera;
    camera.Install(std::move(correction), 1234);
    context.BuildStreamColumnMap(&camera, raw, false);
    EXPECT_EQ(BitsSet(context.fBadColumnBits), (std::vector<int32_t>{60, 70}));
    ASSERT_EQ(context.fMultiColumnCount, 7);
    // The kept list has as many entries as the stored one, with rejected columns replaced by -1 in
    // place, so entry numbers still match the back's own list.
    EXPECT_EQ(std::vector<int32_t>(context.fMultiColumns.get(), context.fMultiColumns.get() + 7),
              (std::vector<int32_t>{-1, -1, -1, 60, 70, -1, -1}));
    context.BuildStreamColumnMap(&camera, raw, true);
    EXPECT_EQ(BitsSet(context.fBadColumnBits), (std::vector<int32_t>{40, 50}));
}

// FindDefectColumn works as an iterator: the column passed in is where the last search ended, -1
// begins a new one, and false means that there are no more. The row it returns is where the defect
// run begins.
TEST(MultiShotBadColumns, FindDefectColumnFromTopAndBottom)
{
    CInstalledDebugManager<> debug;
    CTestRawBuffer raw(40, 40);
    raw.Borders(1, 1, 2, 2);            // rows 2 ... 37
    for (int32_t y = 0; y < 40; ++y) {
        raw.SetDefect(7, y);
        raw.SetDefect(20, y);
    }
    int32_t column = -1, row = 0;
    EXPECT_TRUE(FindDefectColumn(column, row, raw, true));
    EXPECT_EQ(column, 7);
    EXPECT_EQ(row, 2);
    EXPECT_TRUE(FindDefectColumn(column, row, raw, true));
    EXPECT_EQ(column, 20);
    EXPECT_FALSE(FindDefectColumn(column, row, raw, true));

    CTestRawBuffer lower(40, 40);
    lower.Borders(1, 1, 2, 2);
    // Searching from the bottom needs a run of some length: the 28 rows of column 9 are enough and
    // the 8 rows of column 15 are not, so the search goes from 9 straight to 25.
    for (int32_t y = 10; y < 38; ++y)
        lower.SetDefect(9, y);          // 28 rows up from the last one
    for (int32_t y = 30; y < 38; ++y)
        lower.SetDefect(15, y);         // only 8
    for (int32_t y = 0; y < 38; ++y)
        lower.SetDefect(25, y);         // up to the top
    column = -1;
    EXPECT_TRUE(FindDefectColumn(column, row, lower, false));
    EXPECT_EQ(column, 9);
    EXPECT_EQ(row, 10);
    EXPECT_TRUE(FindDefectColumn(column, row, lower, false));
    EXPECT_EQ(column, 25);
    // Column 25 is defective up to row 0, yet the row reported is 3, one below the first active
    // row.
    EXPECT_EQ(row, 3);
    EXPECT_FALSE(FindDefectColumn(column, row, lower, false));
}

// ---- Column repair ----

namespace {

// One band repair for the model: a merged buffer and the repair's geometry.
struct sRepairJob {
    std::vector<uint16_t> fBuffer;
    // fFirstLine is the first merged line the repair may touch. The default of 2 is for runs that
    // begin at the top; a run found from the bottom sets its own value.
    int32_t fWidth = 0, fHeight = 0, fColumn = 0, fRotation = 0, fLeft = 0, fFirstLine = 2;
    bool fAveraging = false;
    // Supplies the grid step and the shot offsets for the model. The job does not own it, so the
    // context must outlive the call to ModelRepairs.
    const CMultiShot* fContext = nullptr;
};

// The model's results of several repairs in one run.
std::vector<std::vector<uint16_t>> ModelRepairs(const std::vector<sRepairJob>& jobs)
{
    std::vector<double> data;
    for (const sRepairJob& j : jobs) {
        // A record is nine numbers, then the x offset of each shot, then the merged image. The
        // order matches the unpacking in the script. Only x offsets are sent, as the band covers
        // merged columns and its position does not depend on y.
        Append(data, std::vector<int32_t>{j.fWidth, j.fHeight, j.fColumn, j.fRotation, j.fLeft, j.fFirstLine, j.fAveraging,
                                          j.fContext->fStep, j.fContext->fShotCount});
        for (int32_t k = 0; k < j.fContext->fShotCount; ++k)
            data.push_back(j.fContext->fShots[k].fX);
        Append(data, j.fBuffer);
    }
    const std::vector<double> r = Model(
        "at = 0\n"
        "while at < len(data):\n"
        "    w, h, f, q, left, first, avg, step, n = [int(v) for v in data[at:at + 9]]\n"
        "    xs = [int(v) for v in data[at + 9:at + 9 + n]]\n"
        "    at += 9 + n\n"
        "    b = data[at:at + w * h * 3].astype(np.int64).reshape(h, w, 3)\n"
        "    at += w * h * 3\n"
        "    repair_band(b, f, q, left, xs, step, first, avg == 1)\n"
        "    out(b)\n",
        data);
    std::vector<std::vector<uint16_t>> results;
    size_t at = 0;
    for (const sRepairJob& j : jobs) {
        const size_t n = j.fBuffer.size();
        if (at + n > r.size())
            break;
        results.emplace_back(r.begin() + ptrdiff_t(at), r.begin() + ptrdiff_t(at + n));
        at += n;
    }
    EXPECT_EQ(results.size(), jobs.size());
    // Pads the list with empty results after a short reply, so callers can index it by job; the
    // failed check above already reports the cause.
    results.resize(jobs.size());
    return results;
}

}   // namespace

TEST(MultiShotColumnRepair, BandsMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    const int32_t left = 4;
    struct sCase {
        int32_t fKind;
        int16_t fRotation;
        int32_t fMode;
        bool fFromTop;
    };
    // Three kinds, four rotations and two modes give 24 cases, and the one found from the bottom
    // makes 25.
    std::vector<sCase> cases;
    for (int32_t kind : {1, 7, 2})
        for (int16_t q : {0, 90, 180, 270})
            for (int32_t mode : {5, 2})
                cases.push_back({kind, q, mode, true});
    // Found from the bottom on an unturned capture, the band starts at the run's first row.
    cases.push_back({7, 0, 5, false});
    std::vector<std::unique_ptr<CMultiShot>> contexts;
    std::vector<sRepairJob> jobs;
    for (const sCase& c : cases) {
        // The contexts are held by unique_ptr because the jobs keep their addresses; stored by
        // value, they would move when the vector grows.
        contexts.push_back(std::make_unique<CMultiShot>(c.fKind, false, false, 0, nullptr));
        sRepairJob job;
        job.fContext = contexts.back().get();
        job.fWidth = job.fHeight = 16 * job.fContext->fStep + 6;
        // Mostly above 128 with some dark samples, so both the repair and the floor show.
        job.fBuffer = RandomSamples(uint32_t(c.fKind * 100 + c.fRotation + c.fMode + c.fFromTop),
                                    size_t(job.fWidth) * job.fHeight * 3, 60, 3000);
        job.fColumn = c.fFromTop ? 9 : 11;
        job.fRotation = c.fRotation;
        job.fLeft = left;
        job.fFirstLine = c.fFromTop ? 2 : 6 - 1;            // the run's first row less the top
        job.fAveraging = c.fMode == 2;
        jobs.push_back(job);
    }
    const std::vector<std::vector<uint16_t>> expected = ModelRepairs(jobs);
    for (size_t i = 0; i < cases.size(); ++i) {
        const sCase& c = cases[i];
        SCOPED_TRACE(testing::Message() << "kind " << c.fKind << " rotation " << c.fRotation << " mode " << c.fMode
                                        << (c.fFromTop ? " from the top" : " from the bottom"));
        // The mode is changed after the contexts were built and still takes effect, so the repair
        // does not depend on a value taken at construction. Mode 2 averages, mode 5 does not.
        prefs.fPrefs.fShotRepairMode = c.fMode;
        std::vector<uint16_t> merged = jobs[i].fBuffer;
        CMultiShot& context = *contexts[i];
        context.SetBuffer(merged.data(), jobs[i].fWidth * 3, jobs[i].fWidth, jobs[i].fHeight, false);
        // The case from the bottom gets a buffer of 30 rows. Its run from row 6 to row 28 is 23
        // rows long, since a short run at the bottom would not be accepted as a defect column.
        CTestRawBuffer raw(20, c.fFromTop ? 12 : 30);
        raw.Borders(left, 1, 1, 1);
        raw.Rotate(c.fRotation);
        for (int32_t y = c.fFromTop ? 0 : 6; y < raw.GetHeight() - 1; ++y)
            raw.SetDefect(jobs[i].fColumn, y);
        context.RepairDefectColumns(&raw, c.fFromTop);
        EXPECT_EQ(merged, expected[i]);
        EXPECT_NE(merged, jobs[i].fBuffer);
    }
}

// Works out single pixels of a column repair by hand, then checks the fixed geometry that is used
// when there is no raw buffer to search.
TEST(MultiShotColumnRepair, SideChoiceFloorAndFixedColumn)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    // Four shots on a 1:1 grid, band columns 5 and 6 for sensor column 9 (left 4): the near
    // neighbour is column 4, the far one 7. Column 9 is odd: red is the reference.
    CMultiShot context(1, false, false, 0, nullptr);
    const int32_t W = 12, H = 6;
    std::vector<uint16_t> merged(size_t(W) * H * 3, 1000);
    auto px = [&](int32_t row, int32_t column) { return merged.data() + size_t(row) * W * 3 + size_t(column) * 3; };
    for (int32_t r = 0; r < H; ++r) {
        uint16_t* near = px(r, 4);
        uint16_t* far = px(r, 7);
        // Every row gets the same two neighbours, near (200, 400, 600) and far (400, 900, 300).
        // The repair scales green and blue by the ratio of the pixel's red to the red of the
        // neighbour it is closer to.
        near[0] = 200, near[1] = 400, near[2] = 600;
        far[0] = 400, far[1] = 900, far[2] = 300;
        px(r, 5)[0] = 300;              // exactly halfway: the far side
        px(r, 6)[0] = 250;              // nearer the near side
    }
    // The green of column 5 would follow the far neighbour, which is bright, yet it is left at
    // 1000: one neighbour at 128 is enough to stop the repair. The blue in the same row is still
    // repaired, so each channel is judged on its own.
    px(3, 4)[1] = 128;                  // a dark neighbour leaves the green alone in row 3
    context.SetBuffer(merged.data(), W * 3, W, H, false);
    CTestRawBuffer raw(20, 8);
    raw.Borders(4, 1, 1, 1);
    raw.SetDefect(9, 0);
    context.RepairDefectColumns(&raw, true);
    // Red is 300, so the far side gives 300 * 900 / 400 = 675 for green. Blue comes to 225 and is
    // raised to 300, the lower of the two neighbours' blues.
    EXPECT_EQ(px(2, 5)[1], 300 * 900 / 400);
    EXPECT_EQ(px(2, 5)[2], 300u);       // 300 x 300 / 400 held to [300, 600]
    // Red is 250, closer to 200 than to 400, so the near side gives 250 * 400 / 200 = 500 for
    // green. Blue would be 250 * 600 / 200 = 750 and is lowered to 600.
    EXPECT_EQ(px(2, 6)[1], 250 * 400 / 200);
    EXPECT_EQ(px(2, 6)[2], 600u);       // 750 held to 600
    EXPECT_EQ(px(3, 5)[1], 1000u);
    EXPECT_EQ(px(3, 5)[2], 300u);
    EXPECT_EQ(px(0, 5)[1], 1000u);      // lines 2 ... H - 3 only
    EXPECT_EQ(px(4, 5)[1], 1000u);

    // The fixed geometry: rotation 180, left 3, and nothing outside 5 ... 4080.
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    prefs.fPrefs.fShotRepairMode = 2;               // the fixed repair never averages
    CMultiShot wide(7, false, false, 0, nullptr);
    // Taking off the left edge of 3 and doubling, column 1746 lies (1746 - 3) * 2 = 3486 columns
    // along the merged grid, so the image has to be about this wide to contain the band.
    const int32_t wideW = 3500, wideH = 7;
    std::vector<uint16_t> big = RandomSamples(21, size_t(wideW) * wideH * 3, 150, 5000);
    wide.SetBuffer(big.data(), wideW * 3, wideW, wideH, false);
    const std::vector<uint16_t> before = big;
    // 4 and 4081 are the nearest columns on either side of the accepted range, and neither may
    // change a sample.
    wide.RepairColumn(4);
    wide.RepairColumn(4081);
    EXPECT_EQ(big, before);
    sRepairJob fixed;
    fixed.fContext = &wide;
    fixed.fWidth = wideW;
    fixed.fHeight = wideH;
    fixed.fColumn = 1746;
    fixed.fRotation = 180;
    fixed.fLeft = 3;
    fixed.fBuffer = before;
    // The same job with averaging on. RepairColumn is compared with the first result and the call
    // without a raw buffer with the second, although the preference is the same for both.
    sRepairJob averaged = fixed;
    averaged.fAveraging = true;
    const std::vector<std::vector<uint16_t>> expected = ModelRepairs({fixed, averaged});
    wide.RepairColumn(1746);
    EXPECT_EQ(big, expected[0]);
    EXPECT_NE(big, before);
    big = before;
    // Without a raw buffer there is nothing to search, so the repair falls back to the fixed
    // column 1746.
    wide.RepairDefectColumns(nullptr, true);         // the same column, with the mode's averaging
    EXPECT_EQ(big, expected[1]);
}

// ---- Spot blur and dark-pixel filters ----

namespace {

// A dark merged image with noise and bright red blocks of b x b pixels on the shot grid.
std::vector<uint16_t> SpotScene(uint32_t seed, int32_t W, int32_t H, int32_t b, int32_t rowPhase, int32_t columnPhase)
{
    // The noise ends at 500 and the planted reds begin at 2500, so a test can tell planted samples
    // from the background by value alone.
    std::vector<uint16_t> rgb = RandomSamples(seed, size_t(W) * H * 3, 20, 500);
    std::mt19937 random(seed);
    for (int32_t n = 0; n < 12; ++n) {
        const int32_t row = rowPhase + b * int32_t(random() % uint32_t(H / b - 1));
        // Works out to columnPhase + b plus a whole number of blocks, which leaves the first block
        // of the grid free. W / b has to be above 2 and H / b above 1, or the remainder would be
        // taken by zero. A width of 13 with blocks of 4 is the tightest in use: 13 / 4 - 2 = 1, so
        // each block lands at the same column.
        const int32_t column = columnPhase + b / 2 + b * int32_t(random() % uint32_t(W / b - 2)) + b / 2;
        for (int32_t r = row; r < std::min(row + b, H); ++r)
            for (int32_t c = column; c < std::min(column + b, W); ++c) {
                uint16_t* p = rgb.data() + (size_t(r) * W + c) * 3;
                p[0] = uint16_t(2500 + random() % 400);
                p[1] = uint16_t(random() % 30);
                p[2] = uint16_t(random() % 30);
            }
    }
    return rgb;
}

}   // namespace

namespace {

// One spot blur run for the model: the whole filter, or its band form over rows first ... end - 1.
struct sSpotJob {
    std::vector<uint16_t> fBuffer;
    int32_t fWidth = 0, fHeight = 0, fThreshold = 0, fBlock = 0, fRowPhase = 0, fColumnPhase = 0, fFinalize = 0;
    bool fBand = false;
    // Used by the band form only, with fEnd exclusive.
    int32_t fFirst = 0, fEnd = 0;
};

std::vector<std::vector<uint16_t>> ModelSpotBlurs(const std::vector<sSpotJob>& jobs)
{
    std::vector<double> data;
    for (const sSpotJob& j : jobs) {
        // Ten numbers and then the image make up a record, in the order the script unpacks them.
        // The 1200 inside the script is the dark level both forms work with and has to match the
        // preference the tests run under.
        Append(data, std::vector<int32_t>{j.fWidth, j.fHeight, j.fThreshold, j.fBlock, j.fRowPhase, j.fColumnPhase,
                                          j.fFinalize, j.fBand, j.fFirst, j.fEnd});
        Append(data, j.fBuffer);
    }
    const std::vector<double> r = Model(
        "at = 0\n"
        "while at < len(data):\n"
        "    w, h, thr, blk, rp, cp, fin, band, first, end = [int(v) for v in data[at:at + 10]]\n"
        "    b = data[at + 10:at + 10 + w * h * 3].astype(np.int64).reshape(h, w, 3)\n"
        "    at += 10 + w * h * 3\n"
        "    if band:\n"
        "        spot_blur_rows(b, thr, blk, rp, cp, first, end, 1200)\n"
        "    else:\n"
        "        spot_blur(b, thr, blk, rp, cp, 1200, fin)\n"
        "    out(b)\n",
        data);
    std::vector<std::vector<uint16_t>> results;
    size_t at = 0;
    for (const sSpotJob& j : jobs) {
        if (at + j.fBuffer.size() > r.size())
            break;
        results.emplace_back(r.begin() + ptrdiff_t(at), r.begin() + ptrdiff_t(at + j.fBuffer.size()));
        at += j.fBuffer.size();
    }
    EXPECT_EQ(results.size(), jobs.size());
    results.resize(jobs.size());
    return results;
}

}   // namespace

TEST(MultiShotSpotBlur, FilterMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    const int32_t W = 46, H = 72;
    // A run of the whole filter over a scene of planted spots.
    const auto whole = [&](int32_t block, int32_t rowPhase, int32_t columnPhase, uint32_t seed) {
        sSpotJob job;
        job.fWidth = W;
        job.fHeight = H;
        job.fThreshold = 6000 * block;
        job.fBlock = block;
        job.fRowPhase = rowPhase;
        job.fColumnPhase = columnPhase;
        job.fBuffer = SpotScene(seed, W, H, block, rowPhase, columnPhase);
        return job;
    };
    std::vector<sSpotJob> jobs;
    for (int32_t block : {2, 4})
        for (int32_t phase = 0; phase < block; ++phase)
            for (int32_t finalize : {0, 1}) {
                // The column phase is kept different from the row phase, so an exchange of the two
                // would not go unnoticed.
                sSpotJob job = whole(block, phase, (phase + 1) % block, uint32_t(block * 10 + phase));
                job.fFinalize = finalize;
                jobs.push_back(job);
            }
    // The band form over rows 10 ... 29 of a taller buffer.
    for (int32_t block : {2, 4}) {
        sSpotJob job;
        job.fWidth = W;
        job.fHeight = 44;
        job.fThreshold = 30000;
        job.fBlock = block;
        job.fRowPhase = 1;
        job.fBand = true;
        job.fFirst = 10;
        job.fEnd = 30;
        job.fBuffer = SpotScene(uint32_t(77 + block), W, 44, block, 1, 0);
        jobs.push_back(job);
    }
    // Spots in neighbouring blocks of one block row: a block brought down changes columns its
    // right neighbour's surroundings are summed from.
    for (int32_t block : {2, 4}) {
        sSpotJob job = whole(block, 0, 1, uint32_t(90 + block));
        const int32_t row = 4 * block;
        // Starts one block in from the phase and stops before the right edge, so the planted
        // blocks touch each other along the whole row. The filter has to work from left to right
        // with the values it has already changed.
        for (int32_t column = 1 + block; column + block < W; column += block)
            for (int32_t r = row; r < row + block; ++r)
                for (int32_t c = column; c < column + block; ++c) {
                    uint16_t* p = job.fBuffer.data() + (size_t(r) * W + c) * 3;
                    p[0] = uint16_t(2500 + 40 * (c % 7));
                    p[1] = p[2] = 10;
                }
        jobs.push_back(job);
    }
    const std::vector<std::vector<uint16_t>> expected = ModelSpotBlurs(jobs);
    int32_t changedCases = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const sSpotJob& j = jobs[i];
        SCOPED_TRACE(testing::Message() << "block " << j.fBlock << " phase " << j.fRowPhase << " finalize "
                                        << j.fFinalize << (j.fBand ? " band" : ""));
        std::vector<uint16_t> rgb = j.fBuffer;
        if (j.fBand) {
            SpotBlurRows(j.fThreshold, j.fBlock, j.fRowPhase, j.fColumnPhase, W, j.fFirst, j.fEnd, rgb.data());
        } else {
            // Blocks of 4 go with a six-shot context and blocks of 2 with a four-shot one. The
            // band form above needs no context at all.
            CMultiShot context(j.fBlock == 4 ? 7 : 1, false, false, 0, nullptr);
            context.fFinalizeMode = j.fFinalize;
            context.SetBuffer(rgb.data(), W * 3, W, j.fHeight, false);
            context.SpotBlurFilter(j.fThreshold, j.fBlock, j.fRowPhase, j.fColumnPhase, nullptr);
        }
        EXPECT_EQ(rgb, expected[i]);
        bool redDown = false;
        // Counts a case when a planted red fell to less than half. Matching the model alone would
        // also succeed if neither side found a spot, so more than 8 of the 16 cases have to show
        // one.
        for (size_t k = 0; k < rgb.size(); k += 3)
            redDown = redDown || (j.fBuffer[k] >= 2500 && rgb[k] < j.fBuffer[k] / 2);
        changedCases += redDown;
    }
    EXPECT_GT(changedCases, 8);         // the planted blocks were found
}

// The smoothing passes over runs of eight bright pixels at once where the processor can: the
// same pixels as the plain form, over bright fields with dark pixels, dark patches and planted
// spots at every place a run can start or end, widths whose last run is cut short, both blocks.
TEST(MultiShotSpotBlur, TheVectorSmoothingEqualsThePlainOne)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    int32_t smoothed = 0;
    for (int32_t W : {13, 30, 47})
        for (int32_t block : {2, 4}) {
            const int32_t H = 40;
            std::vector<uint16_t> scene = SpotScene(uint32_t(W + block), W, H, block, 0, 1);
            std::mt19937 random(uint32_t(W * block));
            // A bright field (the level is 1200: bright from 600 on), its dark pixels alone, in
            // pairs and in patches.
            for (size_t k = 0; k < scene.size(); ++k)
                if (scene[k] < 2500)
                    scene[k] = uint16_t(650 + random() % 3000);
            for (int32_t n = 0; n < W * H / 12; ++n) {
                const int32_t x = int32_t(random() % uint32_t(W)), y = int32_t(random() % uint32_t(H));
                const int32_t size = 1 + int32_t(random() % 4);
                const bool allChannels = random() % 2 != 0;
                for (int32_t dy = 0; dy < size && y + dy < H; ++dy)
                    for (int32_t dx = 0; dx < size && x + dx < W; ++dx)
                        for (uint32_t c = 0; c < 3; ++c)
                            if (allChannels || c == random() % 3)
                                scene[(size_t(y + dy) * W + x + dx) * 3 + c] = uint16_t(random() % 400);
            }
            std::vector<uint16_t> results[2];
            for (int32_t plain = 0; plain < 2; ++plain) {
                // Declared inside the loop so that the key is gone again after the plain run. It
                // is set before the context is built and stays until the filter has finished.
                std::unique_ptr<CScopedKey> off;
                if (plain)
                    off = std::make_unique<CScopedKey>("nosimd");
                results[plain] = scene;
                CMultiShot context(block == 4 ? 7 : 1, false, false, 0, nullptr);
                context.SetBuffer(results[plain].data(), W * 3, W, H, false);
                context.SpotBlurFilter(6000 * block, block, 0, 1, nullptr);
            }
            EXPECT_EQ(results[0], results[1]) << "width " << W << ", block " << block;
            smoothed += results[1] != scene;
        }
    // Three widths and two block sizes make six cases, and the filter has to have changed the
    // scene in each, so that equal results mean something.
    EXPECT_EQ(smoothed, 6);
}

TEST(MultiShotSpotBlur, DarkSpotsAndLowLevels)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    const int32_t W = 20, H = 20;
    // A dark pixel among neighbours of 40, a quarter of the level being 300: the mean of itself
    // and its neighbourhood.
    std::vector<uint16_t> rgb(size_t(W) * H * 3, 40);
    for (int32_t c = 0; c < 3; ++c)
        rgb[(size_t(8) * W + 9) * 3 + c] = 100;
    CMultiShot context(1, false, false, 0, nullptr);
    // This context shares the pixels with the one in the block below, which does the first
    // filtering. It is used itself only after the scene has been replaced; std::fill keeps the
    // vector's storage, so its pointer remains right.
    context.SetBuffer(rgb.data(), W * 3, W, H, false);
    {
        CScopedKey log("LogMulti");
        CMultiShot counting(1, false, false, 0, nullptr);
        counting.SetBuffer(rgb.data(), W * 3, W, H, false);
        TakeLogEntries();
        counting.SpotBlurFilter(0, 2, 0, 0, nullptr);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "SpotBlurFilter found 0 / 1 spots"));
    }
    // The pixel is 100 and its neighbourhood averages 40, so the result is (100 + 40) / 2 = 70.
    EXPECT_EQ(rgb[(size_t(8) * W + 9) * 3], 70);
    EXPECT_EQ(rgb[(size_t(8) * W + 10) * 3], (40 + 50) / 2);      // its neighbour sees it

    // A level below 4 has no fading band: the pixel stays rather than dividing by nothing.
    prefs.fPrefs.fMultiShotDarkLevel = 3;
    std::fill(rgb.begin(), rgb.end(), 0);
    rgb[(size_t(8) * W + 9) * 3] = 5;
    context.SpotBlurFilter(0, 2, 0, 0, nullptr);
    EXPECT_EQ(rgb[(size_t(8) * W + 9) * 3], 5);
}

TEST(MultiShotSpotBlur, DarkPixelFilterMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    const int32_t W = 30, H = 28;
    struct sCase {
        int32_t fKind, fThreshold;
        std::vector<uint16_t> fRgb;
    };
    std::vector<sCase> cases;
    std::vector<double> data;
    for (int32_t kind : {1, 2})
        for (int32_t threshold : {300, 1501}) {
            std::vector<uint16_t> rgb = RandomSamples(uint32_t(kind + threshold), size_t(W) * H * 3, 0, 2000);
            // Divided by 8, the upper half stays at 250 or less, below both thresholds, while the
            // lower half runs up to 2000 and lies on both sides of them.
            for (size_t i = 0; i < rgb.size() / 2; ++i)     // a darker upper half
                rgb[i] = uint16_t(rgb[i] / 8);
            rgb[(size_t(6) * W + 7) * 3 + 1] = 60000;        // a bright sample among dark ones
            // The second number is the distance to the neighbours on the merged grid, 1 for four
            // shots and 2 for sixteen, the same as fStep for these kinds.
            Append(data, std::vector<int32_t>{threshold, kind == 1 ? 1 : 2});
            Append(data, rgb);
            cases.push_back({kind, threshold, rgb});
        }
    const size_t samples = size_t(W) * H * 3;
    // All cases share one image size, so the dimensions are written into the script text and a
    // record needs only the threshold and the distance before its samples.
    const std::vector<double> r = Model(
        "at = 0\n"
        "while at < len(data):\n"
        "    thr, d = int(data[at]), int(data[at + 1])\n"
        "    b = data[at + 2:at + 2 + " + std::to_string(samples) + "].astype(np.int64).reshape(" + std::to_string(H) +
            ", " + std::to_string(W) + ", 3)\n"
        "    at += 2 + " + std::to_string(samples) + "\n"
        "    dark_pixel(b, thr, d)\n"
        "    out(b)\n",
        data);
    // Stops the test here, because the loop below takes its slices of the reply by case number
    // without checking the length again.
    ASSERT_EQ(r.size(), samples * cases.size());
    for (size_t n = 0; n < cases.size(); ++n) {
        const sCase& c = cases[n];
        SCOPED_TRACE(testing::Message() << "kind " << c.fKind << " threshold " << c.fThreshold);
        std::vector<uint16_t> rgb = c.fRgb;
        CMultiShot context(c.fKind, false, false, 0, nullptr);
        context.SetBuffer(rgb.data(), W * 3, W, H, false);
        context.DarkPixelFilter(c.fThreshold);
        EXPECT_EQ(rgb, std::vector<uint16_t>(r.begin() + ptrdiff_t(samples * n), r.begin() + ptrdiff_t(samples * (n + 1))));
        EXPECT_NE(rgb, c.fRgb);
    }
}
