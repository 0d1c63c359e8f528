// The development driver's frame around test sequences: the gains and values of the common
// start, the release of the custom-white seam data, the colour conversion in chunks, the
// timeline line and the developer repair test; then the green-row balance, the decimated
// preview and the progress relay.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCustomWhiteSelection.h"
#include "UCustomWhiteTS60.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UMosaicImage.h"
#include "UProgress.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "UTaskQueues.h"
#include "UTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

void SetKey(const char* name, double value = 1)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

// A colour correction that only records the runs it is given and marks each pixel it converts.
class CRecordingCorrection : public CRawColorCorrection {
public:
    CRecordingCorrection() : CRawColorCorrection(6, 1, 0, 5000, 1) {}
    void Apply(uint16_t* out, const uint16_t* in, int32_t count) override
    {
        EXPECT_EQ(out, in);
        fCalls.push_back({out, count});
        for (int32_t i = 0; i < count * 3; ++i)
            out[i] = uint16_t(out[i] + 1);
    }
    struct sCall {
        uint16_t* fStart;
        int32_t fCount;
    };
    std::vector<sCall> fCalls;
};

// Cancels from the n-th question on.
class CCancelAfter : public CProgress {
public:
    explicit CCancelAfter(int32_t answersBeforeCancel) : fLeft(answersBeforeCancel) {}
    bool IsCancelled() override { return fLeft-- <= 0; }
    int32_t fLeft;
};

sCwSmlData* NewSeamCrops()
{
    auto* data = new sCwSmlData;
    data->fImages = new CMosaicImage*[sCwSmlData::kCropCount];
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i)
        data->fImages[i] = new CMosaicImage(8, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, 0, 0);
    return data;
}

// A single-shot record of `width` x `rows` output pixels (all kept), with a recording
// correction.
struct sFixture {
    sFixture(int32_t width, int32_t rows) : fOutput(size_t(width) * rows * 3, 1000)
    {
        fCrop.fShotCount = 1;
        fCrop.fCropRect = CXRect(0, 0, width, rows);
        fCrop.fOutputRect = fCrop.fCropRect;
        fCrop.fColorCorrection = &fCorrection;
        fCrop.fIsoGain = 1.0;
        fCrop.fExposureGain = 1.0;
        fCrop.fSensitivityGain = 1.0;
        fCrop.fGains[0] = 2.0;
        fCrop.fGains[1] = 1.0;
        fCrop.fGains[2] = 1.5;
        fDevelopment.fOutput = fOutput.data();
        fDevelopment.fCrop = &fCrop;
    }
    ~sFixture() { ReleaseOwnedPointers(fCrop); }

    std::vector<uint16_t> fOutput;
    CRecordingCorrection fCorrection;
    sRawCrop fCrop;
    sDevelopment fDevelopment;
};

// What the test sequences saw.
struct sSeen {
    int32_t fSingle = 0;
    int32_t fMulti = 0;
    double fGains[3] = {};
    double fEffectiveGain = 0;
    int32_t fWhiteLevel = 0;
    bool fSeamDataGone = false;
};
sSeen gSeen;

bool SeeSingle(sDevelopment& development)
{
    ++gSeen.fSingle;
    std::copy_n(development.fCrop->fGains, 3, gSeen.fGains);
    gSeen.fEffectiveGain = development.fEffectiveGain;
    gSeen.fWhiteLevel = development.fWhiteLevel;
    gSeen.fSeamDataGone = development.fCrop->fCwSmlData == nullptr;
    development.fTimeline->Mark("Noise");
    development.fTimeline->Mark("Demosaic");
    return true;
}

bool SeeMulti(sDevelopment& development)
{
    ++gSeen.fMulti;
    development.fTimeline->Mark("Merge");
    return true;
}

bool FailAtOnce(sDevelopment&)
{
    return false;
}

bool EndUndeveloped(sDevelopment& development)
{
    development.fSuccess = false;
    return true;
}

const sDevelopmentSequences kSeeing = {SeeSingle, SeeMulti};

}   // namespace

TEST(DevelopmentDriver, CommonStartHandsTheSequenceItsGainsAndReleasesTheSeamData)
{
    CInstalledDebugManager<> manager;
    const struct {
        const char* fWhat;
        bool fNeutralKey;
        bool fGradation;
        int16_t fShots;
        double fGains[3];
        double fEffectiveGain;
    } cases[] = {
        {"CCNC takes the green gain", true, false, 1, {1.0, 1.0, 1.0}, 2.0},
        {"gains as they are", false, false, 1, {2.0, 1.0, 1.5}, 2.0},
        {"a gradation curve adds the sensitivity gain", false, true, 1, {2.0, 1.0, 1.5}, 6.0},
        {"more shots run the multi-shot sequence", false, false, 4, {2.0, 1.0, 1.5}, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::string key = "CCNC";
        if (c.fNeutralKey)
            SetKey("CCNC");
        else
            gDebugManager->RemoveKey(key, false);
        gSeen = sSeen();
        sFixture fixture(4, 2);
        fixture.fCrop.fShotCount = c.fShots;
        fixture.fCrop.fIsoGain = 2.0;
        fixture.fCrop.fSensitivityGain = 3.0;
        if (!c.fGradation)
            fixture.fCorrection.GetGradationLut(0);
        ASSERT_EQ(fixture.fCorrection.HasGradation(), c.fGradation);
        fixture.fCrop.fCwSmlData = NewSeamCrops();
        EXPECT_TRUE(RunDevelopment(fixture.fDevelopment, kSeeing));
        EXPECT_EQ(fixture.fCrop.fCwSmlData, nullptr);   // and LeakSanitizer sees the crops freed
        if (c.fShots == 1) {
            EXPECT_EQ(gSeen.fSingle, 1);
            EXPECT_EQ(std::vector<double>(gSeen.fGains, gSeen.fGains + 3), std::vector<double>(c.fGains, c.fGains + 3));
            EXPECT_DOUBLE_EQ(gSeen.fEffectiveGain, c.fEffectiveGain);
            EXPECT_EQ(gSeen.fWhiteLevel, 65535);
            EXPECT_TRUE(gSeen.fSeamDataGone);
        } else {
            EXPECT_EQ(gSeen.fMulti, 1);
            EXPECT_EQ(gSeen.fSingle, 0);
        }
    }

    // The development's own sequences release the seam data as well, and a record left
    // without its image array goes too (the record has no samples: it develops to nothing).
    for (const bool bare : {false, true}) {
        sFixture fixture(4, 2);
        fixture.fCrop.fCwSmlData = bare ? new sCwSmlData : NewSeamCrops();
        EXPECT_FALSE(ProcessFullCrop(fixture.fOutput.data(), &fixture.fCrop, nullptr, 0, nullptr, 0, 4, 2, nullptr, 0,
                                     nullptr, nullptr));
        EXPECT_EQ(fixture.fCrop.fCwSmlData, nullptr);
    }
    TakeLogEntries();
}

// The stitched sensors' custom white takes the seam data over for its seam correction, or,
// with "CWNoSeamless", the driver releases them; either way exactly once (AddressSanitizer).
TEST(DevelopmentDriver, StitchedCustomWhiteConsumesTheSeamData)
{
    CInstalledDebugManager<> manager;
    for (const bool noSeamless : {false, true}) {
        SCOPED_TRACE(noSeamless ? "CWNoSeamless" : "seam correction");
        std::string key = "CWNoSeamless";
        if (noSeamless)
            SetKey("CWNoSeamless");
        else
            gDebugManager->RemoveKey(key, false);
        sFixture fixture(4, 2);
        std::vector<uint16_t> samples(8, 5000);
        fixture.fCrop.fBuffer = samples.data();
        fixture.fCrop.fWidth = 4;
        fixture.fCrop.fBufferComponents = 1;
        fixture.fCrop.fRawBufferRect = CXRect(0, 0, 4, 2);
        fixture.fCrop.fCCDType = 12;
        CCustomWhiteTS60 white;
        fixture.fDevelopment.fCustomWhite = &white;
        fixture.fCrop.fCwSmlData = NewSeamCrops();
        EXPECT_TRUE(RunDevelopment(fixture.fDevelopment, kSeeing));
        EXPECT_EQ(fixture.fCrop.fCwSmlData, nullptr);
        fixture.fCrop.fBuffer = nullptr;
    }
    std::string key = "CWNoSeamless";
    gDebugManager->RemoveKey(key, false);
    TakeLogEntries();
}

TEST(DevelopmentDriver, CommonEndConvertsColourOnlyAfterADevelopedRecord)
{
    CInstalledDebugManager<> manager;
    const struct {
        const char* fWhat;
        sDevelopmentSequences fSequences;
        const char* fKey;
        int32_t fRecovery;
        bool fResult;
        bool fConverted;
        double fIso;
    } cases[] = {
        {"developed", kSeeing, nullptr, 0, true, true, 2.0 * 3.0},
        {"with recovery the colour ISO is 1", kSeeing, nullptr, 40, true, true, 1.0},
        {"noCC keeps camera RGB", kSeeing, "noCC", 0, true, false, 0},
        {"a failing sequence", {FailAtOnce, FailAtOnce}, nullptr, 0, false, false, 0},
        {"a sequence that did not develop", {EndUndeveloped, EndUndeveloped}, nullptr, 0, false, false, 0},
        {"no sequence", {nullptr, nullptr}, nullptr, 0, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::string key = "noCC";
        gDebugManager->RemoveKey(key, false);
        if (c.fKey)
            SetKey(c.fKey);
        sFixture fixture(6, 30);
        fixture.fCorrection.GetGradationLut(0);   // no gradation: the sensitivity gain stays out
        fixture.fCrop.fExposureGain = 2.0;
        fixture.fCrop.fIsoGain = 3.0;
        fixture.fCrop.fSensitivityGain = 5.0;
        fixture.fCrop.fHighlightRecovery = c.fRecovery;
        EXPECT_EQ(RunDevelopment(fixture.fDevelopment, c.fSequences), c.fResult);
        EXPECT_EQ(!fixture.fCorrection.fCalls.empty(), c.fConverted);
        EXPECT_EQ(fixture.fOutput[0], c.fConverted ? 1001 : 1000);
        if (c.fConverted) {
            EXPECT_DOUBLE_EQ(fixture.fCorrection.GetIsoFactor(), c.fIso);
        }
    }

    // With a gradation curve the colour ISO takes the sensitivity gain too.
    std::string key = "noCC";
    gDebugManager->RemoveKey(key, false);
    sFixture graded(6, 30);
    graded.fCrop.fExposureGain = 2.0;
    graded.fCrop.fIsoGain = 3.0;
    graded.fCrop.fSensitivityGain = 5.0;
    ASSERT_TRUE(graded.fCorrection.HasGradation());
    EXPECT_TRUE(RunDevelopment(graded.fDevelopment, kSeeing));
    EXPECT_DOUBLE_EQ(graded.fCorrection.GetIsoFactor(), 30.0);
    TakeLogEntries();
}

TEST(DevelopmentDriver, ColourIsConvertedInChunksOfTheOutputRows)
{
    CInstalledDebugManager<> manager;
    constexpr int32_t kWidth = 5;
    const struct {
        const char* fWhat;
        int32_t fCancelAfter;   // -1: no queues
        CXRect fOutputRect;
        bool fResult;
        std::vector<int32_t> fChunkRows;
    } cases[] = {
        {"one call without queues", -1, CXRect(0, 0, kWidth, 30), true, {30}},
        {"chunks of 2 rows with queues", 1000, CXRect(0, 0, kWidth, 30), true, std::vector<int32_t>(15, 2)},
        {"the last chunk shorter", 1000, CXRect(0, 3, kWidth, 30), true, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}},
        // The frame asks once after the sequence, then once before each chunk.
        {"a cancel before the fourth chunk", 4, CXRect(0, 0, kWidth, 30), false, {2, 2, 2}},
        {"no rows", 1000, CXRect(0, 8, kWidth, 8), true, {}},
        {"rows outside the crop", -1, CXRect(0, 20, kWidth, 40), false, {}},
        {"columns outside the crop", -1, CXRect(-2, 0, kWidth, 30), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sFixture fixture(kWidth, 30);
        fixture.fCrop.fCropRect = CXRect(10, 100, 10 + kWidth, 130);
        fixture.fCrop.fOutputRect = c.fOutputRect;
        fixture.fCrop.fOutputRect.Offset(10, 100);
        CCancelAfter progress(c.fCancelAfter);
        CTaskQueues queues(&progress);
        if (c.fCancelAfter >= 0)
            fixture.fDevelopment.fQueues = &queues;
        EXPECT_EQ(RunDevelopment(fixture.fDevelopment, kSeeing), c.fResult);

        std::vector<int32_t> rows;
        uint16_t* expected = fixture.fOutput.data() + size_t(c.fOutputRect.fTop) * kWidth * 3;
        for (const auto& call : fixture.fCorrection.fCalls) {
            EXPECT_EQ(call.fStart, expected);
            EXPECT_EQ(call.fCount % kWidth, 0);
            rows.push_back(call.fCount / kWidth);
            expected += size_t(call.fCount) * 3;
        }
        EXPECT_EQ(rows, c.fChunkRows);
        // Exactly the rows converted changed.
        const size_t first = size_t(c.fOutputRect.fTop) * kWidth * 3;
        const size_t changed = size_t(expected - fixture.fOutput.data()) - (c.fChunkRows.empty() ? 0 : first);
        for (size_t i = 0; i < fixture.fOutput.size(); ++i) {
            const bool inside = !c.fChunkRows.empty() && i >= first && i < first + changed;
            ASSERT_EQ(fixture.fOutput[i], inside ? 1001 : 1000) << i;
        }
    }
    TakeLogEntries();
}

// Output rows narrower than the crop convert row by row; a row equal to the one above it (as
// before either is converted) takes that row's result instead of a call of its own.
TEST(DevelopmentDriver, ARowEqualToTheOneAboveTakesItsConversion)
{
    CInstalledDebugManager<> manager;
    constexpr int32_t kWidth = 6, kRows = 7;
    // Values of the output rows: 0 and 1 equal; 2 equal to 1 only once 1 is converted; 3 to 5
    // equal (a pair, then one alone); 6 differs in its last output pixel alone.
    const uint16_t values[kRows] = {500, 500, 501, 700, 700, 700, 700};
    sFixture fixture(kWidth, kRows);
    fixture.fCrop.fOutputRect = CXRect(1, 0, kWidth - 1, kRows);
    for (int32_t y = 0; y < kRows; ++y)
        std::fill_n(fixture.fOutput.data() + size_t(y) * kWidth * 3, kWidth * 3, values[y]);
    fixture.fOutput[(size_t(6) * kWidth + kWidth - 2) * 3 + 2] = 9;
    const std::vector<uint16_t> before = fixture.fOutput;
    EXPECT_TRUE(RunDevelopment(fixture.fDevelopment, kSeeing));

    std::vector<int32_t> rows;
    for (const auto& call : fixture.fCorrection.fCalls) {
        EXPECT_EQ(call.fCount, kWidth - 2);
        rows.push_back(int32_t((call.fStart - fixture.fOutput.data()) / (kWidth * 3)));
    }
    EXPECT_EQ(rows, (std::vector<int32_t>{0, 2, 3, 5, 6}));
    // Every output pixel converted once, the margin columns left as they were.
    for (size_t i = 0; i < before.size(); ++i) {
        const int32_t x = int32_t(i / 3 % kWidth);
        ASSERT_EQ(fixture.fOutput[i], x >= 1 && x < kWidth - 1 ? before[i] + 1 : before[i]) << i;
    }
    TakeLogEntries();
}

// An output that holds the output rectangle alone, rows packed, is converted in the runs of the
// crop it stands for: row by row with the equal-row shortcut when the crop has margin columns,
// every pixel once.
TEST(DevelopmentDriver, APackedOutputIsConvertedInTheRunsOfItsCrop)
{
    CInstalledDebugManager<> manager;
    constexpr int32_t kWidth = 4, kRows = 7;
    const uint16_t values[kRows] = {500, 500, 501, 700, 700, 700, 700};
    sFixture fixture(kWidth, kRows);
    fixture.fCrop.fCropRect = CXRect(-1, -1, kWidth + 1, kRows + 1);
    fixture.fCrop.fOutputRect = CXRect(0, 0, kWidth, kRows);
    fixture.fCrop.fPackedOutput = true;
    for (int32_t y = 0; y < kRows; ++y)
        std::fill_n(fixture.fOutput.data() + size_t(y) * kWidth * 3, kWidth * 3, values[y]);
    const std::vector<uint16_t> before = fixture.fOutput;
    EXPECT_TRUE(RunDevelopment(fixture.fDevelopment, kSeeing));
    std::vector<int32_t> rows;
    for (const auto& call : fixture.fCorrection.fCalls) {
        EXPECT_EQ(call.fCount, kWidth);
        rows.push_back(int32_t((call.fStart - fixture.fOutput.data()) / (kWidth * 3)));
    }
    EXPECT_EQ(rows, (std::vector<int32_t>{0, 2, 3, 5}));
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(fixture.fOutput[i], before[i] + 1) << i;
    TakeLogEntries();
}

// A record may be developed into its output rectangle alone only when nothing after the demosaic
// works over its crop rectangle and the margins are even all round.
TEST(DevelopmentDriver, PackedOutputOnlyWhereNothingReadsTheMargins)
{
    CInstalledDebugManager<> manager;
    struct sCase {
        const char* fName;
        void (*fChange)(sRawCrop&);
        bool fPacked;
    };
    const sCase cases[] = {
        {"plain", [](sRawCrop&) {}, true},
        {"turned, sensor rectangle turned", [](sRawCrop& c) { c.fOrientation = 90; c.fSensorRect = CXRect(0, 0, 48, 28); }, true},
        {"turned, sensor rectangle not", [](sRawCrop& c) { c.fOrientation = 270; }, false},
        {"uneven margin", [](sRawCrop& c) { c.fCropRect.fRight += 2; c.fSensorRect.fRight += 2; }, false},
        {"dust", [](sRawCrop& c) { c.fDustPoints.resize(1); }, false},
        {"highlight recovery", [](sRawCrop& c) { c.fHighlightRecovery = 20; }, false},
        {"correlation demosaic", [](sRawCrop& c) { c.fDemosaicMethod = 2; }, false},
        {"multi-shot", [](sRawCrop& c) { c.fShotCount = 4; c.fBufferComponents = 4; }, false},
    };
    // A plain single shot whose output lies 4 pixels inside its crop on every side.
    const auto plain = [](sRawCrop& crop) {
        crop.fShotCount = 1;
        crop.fBufferComponents = 1;
        crop.fDemosaicMethod = 1;
        crop.fOutputRect = CXRect(10, 20, 30, 60);
        crop.fCropRect = CXRect(6, 16, 34, 64);
        crop.fSensorRect = CXRect(0, 0, 28, 48);
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sRawCrop crop;
        plain(crop);
        c.fChange(crop);
        EXPECT_EQ(CanDevelopPacked(crop, 0, nullptr, 7), c.fPacked);
    }
    sRawCrop crop;
    plain(crop);
    SetKey("APFilter");
    EXPECT_FALSE(CanDevelopPacked(crop, 0, nullptr, 0));
    TakeLogEntries();
}

TEST(DevelopmentDriver, ExportTimerLogsTheCheckpointsOfTheSequenceThatRan)
{
    CInstalledDebugManager<> manager;
    SetKey("exportTimer");
    for (const int16_t shots : {1, 16}) {
        SCOPED_TRACE(shots);
        sFixture fixture(4, 2);
        fixture.fCrop.fShotCount = shots;
        TakeLogEntries();
        EXPECT_TRUE(RunDevelopment(fixture.fDevelopment, kSeeing));
        std::vector<std::string> lines;
        for (const std::string& entry : TakeLogEntries())
            if (entry.find("FullCrop timeline. ") != std::string::npos)
                lines.push_back(entry);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].find(" Noise ") != std::string::npos, shots == 1) << lines[0];
        EXPECT_EQ(lines[0].find(" Demosaic ") != std::string::npos, shots == 1) << lines[0];
        EXPECT_EQ(lines[0].find(" Merge ") != std::string::npos, shots == 16) << lines[0];
    }
}

TEST(DevelopmentDriver, RefusesAMissingOutputOrCrop)
{
    CInstalledDebugManager<> manager;
    sFixture fixture(4, 2);
    EXPECT_FALSE(ProcessFullCrop(nullptr, &fixture.fCrop, nullptr, 0, nullptr, 0, 4, 2, nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(
        ProcessFullCrop(fixture.fOutput.data(), nullptr, nullptr, 0, nullptr, 0, 4, 2, nullptr, 0, nullptr, nullptr));
    TakeLogEntries();
}

TEST(DevelopmentDriver, DeveloperRepairTestLeavesOnlyItsMarks)
{
    CInstalledDebugManager<> manager;
    SetKey("noCC");
    const uint16_t saved = debugValue[8];
    for (const int32_t value : {4, 16}) {
        SCOPED_TRACE(value);
        debugValue[8] = uint16_t(value);
        constexpr int32_t kWidth = 120, kHeight = 100;
        sFixture fixture(kWidth, kHeight);
        EXPECT_TRUE(RunDevelopment(fixture.fDevelopment, kSeeing));
        // A grey picture is repaired to its grey, give or take the rounding of the rebuilt
        // colour; what stays dark are the ends of the
        // horizontal runs past the repaired columns (10 columns x n pixels) and three black
        // pixels per pass.
        const int32_t n = value == 4 ? 2 : 4;
        int64_t zeros = 0, other = 0;
        for (uint16_t v : fixture.fOutput) {
            zeros += v == 0;
            other += v != 0 && (v < 995 || v > 1005);
        }
        EXPECT_EQ(other, 0);
        EXPECT_EQ(zeros, 2 * (10 * n + 3 * 3));
        const auto at = [&](int32_t x, int32_t y, int32_t k) {
            return fixture.fOutput[(size_t(y) * kWidth + x) * 3 + k];
        };
        EXPECT_EQ(at(kWidth / 2 - 20, kHeight / 2, 1), 0);
        EXPECT_EQ(at(kWidth / 2 + 21, kHeight / 2, 1), 0);
        EXPECT_EQ(at(kWidth - 31, kHeight / 2 - 10, 0), 0);   // run column 50 is even: red
        EXPECT_NEAR(at(kWidth - 41, kHeight / 2 - 10, 0), 1000, 5);
    }
    // Too small to hold the runs: nothing is touched.
    debugValue[8] = 4;
    sFixture small(40, 40);
    EXPECT_TRUE(RunDevelopment(small.fDevelopment, kSeeing));
    EXPECT_EQ(std::count(small.fOutput.begin(), small.fOutput.end(), 1000), int64_t(small.fOutput.size()));
    debugValue[8] = saved;
    TakeLogEntries();
}

TEST(DevelopmentDriver, GreenRowsBalanceByTheRectanglesOwnRows)
{
    // One row pair of a 4-column rectangle at each parity of its left and top edge.
    for (const int32_t left : {10, 11})
        for (const int32_t top : {20, 21}) {
            SCOPED_TRACE(testing::Message() << "left " << left << ", top " << top);
            const std::vector<uint16_t> row = {1000, 1000, 0xFFFF, 65534};
            std::vector<uint16_t> samples = row;
            samples.insert(samples.end(), row.begin(), row.end());
            sRawCrop crop;
            crop.fBuffer = samples.data();
            crop.fRawBufferRect = CXRect(left, top, left + 4, top + 2);
            crop.fWidth = 4;
            BalanceGreenRows(crop);
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = 0; x < 4; ++x) {
                    const bool green = ((left + x + top + y) & 1) == 1;
                    uint16_t expected = row[x];
                    if (green && row[x] != 0xFFFF) {
                        const uint32_t product = uint32_t(row[x]) * (y == 0 ? 33013u : 32284u);
                        expected = product >= 0x7FFF8000u ? 0xFFFE : uint16_t(product >> 15);
                    }
                    EXPECT_EQ(samples[size_t(y) * 4 + x], expected) << "row " << y << " column " << x;
                }
            const bool greenAt3Row0 = ((left + 3 + top) & 1) == 1;
            if (greenAt3Row0) {
                EXPECT_EQ(samples[3], 0xFFFE);   // 65534 on an even row
            }
            if (((left + 1 + top) & 1) == 1) {
                EXPECT_EQ(samples[1], 1007);   // 1000 x 33013 / 32768, truncated
            }
        }
}

TEST(DevelopmentDriver, DecimatedPreviewIsTheBlockMeansTurnedByTheOrientation)
{
    // A 4 x 4 mosaic at raw (2, 4) in a buffer starting at raw (0, 2), factor 2: 2 x 2 blocks.
    // Block means by hand with ISO gain 2: red 2 x R, green 2 x (G1 + G2) / 2, blue 2 x B.
    constexpr int32_t kBufferWidth = 8;
    std::vector<uint16_t> buffer(size_t(kBufferWidth) * 8, 0);
    sRawCrop crop;
    crop.fBuffer = buffer.data();
    crop.fWidth = kBufferWidth;
    crop.fRawBufferRect = CXRect(0, 2, kBufferWidth, 10);
    crop.fSensorRect = CXRect(2, 4, 6, 8);
    crop.fIsoGain = 2.0;
    crop.fShotCount = 1;
    // Block (r, c) holds red 100 (r * 2 + c + 1), greens 10 and 30, blue 7.
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 2; ++c) {
            const int32_t x = 2 + 2 * c, y = 4 + 2 * r;   // even: red at (x, y)
            uint16_t* at = &buffer[size_t(y - 2) * kBufferWidth + x];
            at[0] = uint16_t(100 * (r * 2 + c + 1));
            at[1] = 10;
            at[kBufferWidth] = 30;
            at[kBufferWidth + 1] = 7;
        }
    const auto block = [](int32_t r, int32_t c) {
        return std::vector<uint16_t>{uint16_t(200 * (r * 2 + c + 1)), 40, 14};
    };
    const struct {
        int16_t fOrientation;
        int32_t fWidth;
        int32_t fBlockAt[2][2];   // output index of block (r, c)
    } cases[] = {
        {0, 2, {{0, 1}, {2, 3}}},
        {90, 2, {{1, 3}, {0, 2}}},
        {180, 2, {{3, 2}, {1, 0}}},
        {270, 2, {{2, 0}, {3, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fOrientation);
        crop.fOrientation = c.fOrientation;
        std::vector<uint16_t> output(12, 0xABCD);
        ASSERT_TRUE(DecimateCropPreview(output.data(), 2, crop));
        for (int32_t r = 0; r < 2; ++r)
            for (int32_t col = 0; col < 2; ++col) {
                const int32_t at = c.fBlockAt[r][col];
                EXPECT_EQ(std::vector<uint16_t>(output.begin() + at * 3, output.begin() + at * 3 + 3), block(r, col))
                    << "block " << r << ", " << col;
            }
    }

    // Saturation, and merged RGB decimated as it lies.
    crop.fIsoGain = 1000.0;
    crop.fOrientation = 0;
    std::vector<uint16_t> output(12);
    ASSERT_TRUE(DecimateCropPreview(output.data(), 2, crop));
    EXPECT_EQ(output[0], 0xFFFF);
    std::vector<uint16_t> merged(size_t(4) * 4 * 3);
    for (size_t i = 0; i < merged.size(); ++i)
        merged[i] = uint16_t(i % 3 == 0 ? 100 : i % 3 == 1 ? 200 : 300);
    merged[0] = 500;
    sRawCrop rgb;
    rgb.fBuffer = merged.data();
    rgb.fWidth = 4;
    rgb.fRawBufferRect = CXRect(0, 0, 4, 4);
    rgb.fSensorRect = CXRect(0, 0, 4, 4);
    rgb.fIsoGain = 1.0;
    rgb.fShotCount = 4;
    rgb.fOrientation = 90;
    ASSERT_TRUE(DecimateCropPreview(output.data(), 2, rgb));
    EXPECT_EQ(std::vector<uint16_t>(output.begin(), output.begin() + 6),
              std::vector<uint16_t>({200, 200, 300, 100, 200, 300}));

    // Refused: a factor below 2, a sensor rectangle past the buffer.
    EXPECT_FALSE(DecimateCropPreview(output.data(), 1, rgb));
    rgb.fSensorRect = CXRect(0, 0, 6, 4);
    EXPECT_FALSE(DecimateCropPreview(output.data(), 2, rgb));
}

TEST(DevelopmentDriver, DecimatedPreviewOfSeparateShotsReadsShotZero)
{
    // Shot 0 holds the mosaic (red 100, green 200, blue 300); every other shot 9999.
    for (const int32_t components : {4, 6, 16}) {
        SCOPED_TRACE(testing::Message() << components << " shots");
        const int32_t positions = 4, scale = components >= 6 ? 2 : 1;
        std::vector<uint16_t> shots(size_t(positions) * positions * size_t(components), 9999);
        for (int32_t y = 0; y < positions; ++y)
            for (int32_t x = 0; x < positions; ++x)
                shots[(size_t(y) * positions + x) * size_t(components)] =
                    uint16_t((x & 1) != (y & 1) ? 200 : (y & 1) == 0 ? 100 : 300);
        sRawCrop crop;
        crop.fBuffer = shots.data();
        crop.fBufferComponents = components;
        crop.fShotCount = int16_t(components);
        crop.fWidth = positions;
        crop.fRawBufferRect = CXRect(0, 0, positions * scale, positions * scale);
        crop.fSensorRect = crop.fRawBufferRect;
        crop.fIsoGain = 1.0;
        crop.fOrientation = 90;
        std::vector<uint16_t> output(size_t(2) * 2 * 3, 7);
        ASSERT_TRUE(DecimateCropPreview(output.data(), 2 * scale, crop));
        for (size_t i = 0; i < output.size(); i += 3)
            EXPECT_EQ(std::vector<uint16_t>(output.begin() + long(i), output.begin() + long(i) + 3),
                      std::vector<uint16_t>({100, 200, 300}))
                << i / 3;
        if (scale == 2)
            EXPECT_FALSE(DecimateCropPreview(output.data(), 3, crop));     // odd: not whole positions
    }
}

TEST(DevelopmentDriver, DecimatedPreviewSizeOfATurnedSensorRectangle)
{
    // 6000 x 4000 at factor 8, orientation 90: 500 pixels a row, 750 rows.
    std::vector<uint16_t> buffer(size_t(6000) * 4000, 1000);
    sRawCrop crop;
    crop.fBuffer = buffer.data();
    crop.fWidth = 6000;
    crop.fRawBufferRect = CXRect(0, 0, 6000, 4000);
    crop.fSensorRect = crop.fRawBufferRect;
    crop.fIsoGain = 1.0;
    crop.fShotCount = 1;
    crop.fOrientation = 90;
    std::vector<uint16_t> output(size_t(500) * 750 * 3 + 3, 7);
    ASSERT_TRUE(DecimateCropPreview(output.data(), 8, crop));
    EXPECT_EQ(output[size_t(500) * 750 * 3 - 1], 1000);
    EXPECT_EQ(output[size_t(500) * 750 * 3], 7);
}

TEST(DevelopmentDriver, ProgressRelayAddsItsOffset)
{
    struct CRecordingProgress : CProgress {
        void SetValue(int32_t value) override { fValues.push_back(value); }
        void SetDetailText(const char* text) override { fMessage = text; }
        bool IsCancelled() override { return fCancel; }
        std::vector<int32_t> fValues;
        std::string fMessage = "old";
        bool fCancel = false;
    } progress;
    CProgressRelay relay(&progress);
    relay.SetValueClearMessage(300);
    relay.SetValue(10);
    EXPECT_EQ(progress.fValues, std::vector<int32_t>({300, 310}));
    EXPECT_EQ(progress.fMessage, "");
    relay.SetProgress(5, 50);
    EXPECT_EQ(progress.fValues.back(), 305);
    relay.Start(100, "Preview");
    relay.Sync();
    EXPECT_DOUBLE_EQ(progress.GetSubRangeStart(), 0.05);
    EXPECT_DOUBLE_EQ(progress.GetSubRangeEnd(), 0.5);
    const std::string longText(300, 'x');
    relay.SetMessage(longText.c_str());
    char copy[CProgressRelay::kMessageSize];
    relay.CopyMessage(copy);
    EXPECT_EQ(std::string(copy), std::string(255, 'x'));
    EXPECT_EQ(progress.fMessage, std::string(255, 'x'));
    EXPECT_FALSE(relay.IsCancelled());
    progress.fCancel = true;
    EXPECT_TRUE(relay.IsCancelled());

    // Without a progress only the values are kept.
    CProgressRelay alone(nullptr);
    int32_t current = -1, total = -1;
    alone.GetProgress(current, total);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(total, 2147483647);
    alone.SetProgress(7, 9);
    alone.SetValueClearMessage(300);
    alone.SetValue(1);
    alone.Sync();
    alone.GetProgress(current, total);
    EXPECT_EQ(current, 7);
    EXPECT_EQ(total, 9);
    EXPECT_FALSE(alone.IsCancelled());
    alone.SetMessage("kept?");
    alone.CopyMessage(copy);
    EXPECT_EQ(std::string(copy), "");
}
