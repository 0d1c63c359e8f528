// The multi-shot sequence with recording stages: what the merge is set up with (positions,
// level tables, bad columns, sizes), who owns the buffer afterwards, the six-shot noise values,
// the noise, lens, recovery and sharpness stages by their switches, the output of the active
// area without sharpening, the green sharpening, and cancels at every check.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "ScopedDebugKey.h"
#include "UClarify.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UDevelopmentSequences.h"
#include "ULensInfo.h"
#include "UMultiShot.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "URGBNoiseReduction.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the merge looked like when the sequence handed it to the pre-processing.
struct sMergeSeen {
    // Starts at -1, which matches none of the kinds 1, 2 and 7 the tests expect, so a PreProcess
    // that did not run cannot pass for a right answer.
    int32_t fKind = -1, fWidth = 0, fHeight = 0;
    sShotPosition fShots[16];
    // Filled from entry 4 of the merge's level scales, in spite of the 0 in the name. The set-up
    // test plants a 3 at table index 64 + 4 and expects it to arrive here.
    int32_t fLevelScale0 = 0;
    bool fColumn80 = false;
    // True when the record's table pointer was still set as PreProcess ran. The tests expect that
    // for a table of the wrong size, while a table of 192 has left the record by then.
    bool fTableStillInRecord = false;
};

// Stands in for the image stages: each override copies what it was handed and adds its name to
// fOrder, so a test can check afterwards which stages ran, in which order and with what. No real
// image work happens; PreProcess and Sharpen write constants so that later steps on the output can
// be measured.
class CRecordingStages : public CMultiShotStages {
public:
    // Whether a black image is there has to be noted at this moment, because the sequence may
    // change the record before the test gets to look at it.
    void RepairHotPixels(sRawCrop& crop, CTaskQueues* queues) override
    {
        fHotPixelQueues = queues;
        fBlackImageAtHotPixels = crop.fBlackImage != nullptr;
        Note("HotPixels");
    }
    // The merge arrives by reference and is not kept; its values are copied out here so they can
    // be checked once Develop has returned. The stage also fills the output with 40000 and answers
    // with fPreProcessSucceeds.
    bool PreProcess(CMultiShot& merge, int32_t kind, uint16_t* output, int32_t width, int32_t height,
                    const sRawCrop& crop) override
    {
        fSeen.fKind = kind;
        fSeen.fWidth = width;
        fSeen.fHeight = height;
        std::copy(merge.fShots, merge.fShots + 16, fSeen.fShots);
        fSeen.fLevelScale0 = merge.fLevelScale[4];
        fSeen.fColumn80 = CMultiShot::TestBit(merge.fBadColumnBits, 80);
        fSeen.fTableStillInRecord = crop.fHsMulti != nullptr;
        // Writes fOutputFill samples whatever the width and height say. sRecord sets that to the
        // full 32 x 24 x 3 = 2304 samples, so `output` must have room for all of them; at the
        // default of 0 nothing is written.
        std::fill_n(output, fOutputFill, uint16_t(40000));
        Note("PreProcess");
        return fPreProcessSucceeds;
    }
    bool Finalize(CMultiShot&, int32_t kind, uint16_t*, sRawCrop& crop, CTaskQueues*) override
    {
        fFinalizeKind = kind;
        fFinalizeWidth = crop.fWidth;
        fBlemishesAtFinalize = crop.fBlemishList != nullptr;
        Note("Finalize");
        return true;
    }
    void SubtractOffset(uint16_t*, int64_t count, int32_t offset) override
    {
        fOffsetCount = count;
        fOffset = offset;
        Note("SubtractOffset");
    }
    bool ReduceNoise(const sRGBNrParams& params) override
    {
        // A copy by value, but fWhiteLevel in it stays a pointer, which lets a test check that it
        // points into the development.
        fNoise = params;
        Note("Noise");
        return true;
    }
    void RemoveDust(sRawCrop&) override { Note("Dust"); }
    // Shares fLensFrom and fLensTo with CorrectLens, so the rectangles alone do not tell which of
    // the two ran; the name in fOrder does.
    void CorrectLensTiltShift(sDevelopment&, const CXRect& from, const CXRect& to) override
    {
        fLensFrom = from;
        fLensTo = to;
        Note("LensMap");
    }
    void CorrectLens(sDevelopment&, const CXRect& from, const CXRect& to) override
    {
        fLensFrom = from;
        fLensTo = to;
        Note("Lens");
    }
    void FilterAdaptive(uint16_t*, int32_t, int32_t) override { Note("APFilter"); }
    void Recover(const double wb[3], sDevelopment&) override
    {
        std::copy_n(wb, 3, fRecoveryGains);
        Note("Recovery");
    }
    void ApplyClarity(sDevelopment&, const double gains[3]) override
    {
        std::copy_n(gains, 3, fClarityGains);
        Note("Clarity");
    }
    bool Sharpen(CMultiShot& merge, sDevelopment& development, const double gains[3]) override
    {
        std::copy_n(gains, 3, fSharpenGains);
        fSharpenKind = merge.fKind;
        const CXRect& crop = development.fCrop->fCropRect;
        // A flat 1000 over the crop rectangle makes any later scaling of the output visible:
        // multiplied by 0.5 it must read 500.
        std::fill_n(development.fOutput, size_t(crop.GetWidth()) * crop.GetHeight() * 3, uint16_t(1000));
        Note("Sharpen");
        return true;
    }
    // Joins the names with single spaces and puts none at either end. Tests compare the whole
    // string or search for a name with its spaces, so a renamed stage has to be changed there too.
    void Note(const char* stage)
    {
        fOrder += fOrder.empty() ? stage : std::string(" ") + stage;
    }

    std::string fOrder;
    CTaskQueues* fHotPixelQueues = nullptr;
    bool fBlackImageAtHotPixels = false;
    sMergeSeen fSeen;
    bool fPreProcessSucceeds = true;
    size_t fOutputFill = 0;
    int32_t fFinalizeKind = -1, fFinalizeWidth = 0;
    bool fBlemishesAtFinalize = false;
    int64_t fOffsetCount = 0;
    int32_t fOffset = 0;
    sRGBNrParams fNoise;
    CXRect fLensFrom, fLensTo;
    double fRecoveryGains[3] = {}, fClarityGains[3] = {}, fSharpenGains[3] = {};
    int32_t fSharpenKind = -1;
};

class CTestLens : public CLensInfo {
public:
    // Both kinds of lens have coefficients; the tilt-shift flag alone decides whether the tests
    // expect "LensMap" or "Lens".
    explicit CTestLens(bool tiltShift)
    {
        fHasCoefficients = true;
        fHasTiltShift = tiltShift;
    }
};

// Queues that answer a cancel from the n-th question on.
class CCancelFrom : public CTaskQueues {
public:
    explicit CCancelFrom(int32_t from) : CTaskQueues(nullptr), fFrom(from) {}
    // Counts the questions and keeps saying yes once the limit is reached. With fFrom = 3 the
    // first two calls return false, the third and all later ones true; with 1 the first call
    // already cancels.
    bool IsAborted() override { return ++fAsked >= fFrom; }
    int32_t fFrom;
    int32_t fAsked = 0;
};

// A 16 x 12 record of separate shots (or of merged RGB with 3 components), sensor type 6.
struct sRecord {
    // With `shots` left at 0 the count follows from the components: 3 stands for merged data of 4
    // shots, other values for as many shots as components. Passing both allows merged data of six
    // or nine shots.
    explicit sRecord(int32_t components, int16_t shots = 0)
        : fOutput(size_t(32) * 24 * 3, 0), fCorrection(6, 1, 0, 5000, 1)
    {
        sRawCrop& c = fCrop;
        c.fShotCount = shots != 0 ? shots : int16_t(components == 3 ? 4 : components);
        c.fBufferComponents = components;
        c.fCCDType = 6;
        // Six and more components are stored at half width: 8 x 12 x 6 = 576 samples for six shots
        // and 8 x 12 x 16 = 1536 for sixteen, against 16 x 12 x 4 = 768 for four.
        const bool halved = components >= 6;
        c.fRawBufferRect = CXRect(0, 0, 16, 12);
        c.fSensorRect = c.fRawBufferRect;
        c.fCropRect = c.fRawBufferRect;
        c.fOutputRect = c.fRawBufferRect;
        c.fWidth = halved ? 8 : 16;
        const size_t samples = size_t(c.fWidth) * 12 * size_t(std::max(components, 3));
        // Separate shots lie in a heap block the crop owns, since the sequence replaces that
        // buffer with the output. Merged data stays in the fMerged vector, which frees it itself,
        // so the ownership flag is not set for it.
        if (components >= 4) {
            c.fBuffer = new uint16_t[samples]();
            c.fOwnsBuffer = true;
        } else {
            fMerged.assign(samples, 0);
            c.fBuffer = fMerged.data();
        }
        c.fColorCorrection = &fCorrection;
        // Neutral gains, so the expected values depend on fGains and on what a test sets itself.
        c.fIsoGain = c.fSensitivityGain = c.fExposureGain = c.fAnalogGain = 1.0;
        c.fNoiseBlur = true;
        c.fGains[0] = 2.0;
        c.fGains[1] = 1.0;
        c.fGains[2] = 1.5;
        c.fStoredWidth = 16;
        c.fStoredHeight = 12;
        // The development and the crop point at members of this object. A copied or moved sRecord
        // would still refer to the old one, so build it in place and leave it there.
        fDevelopment.fOutput = fOutput.data();
        fDevelopment.fCrop = &c;
        fStages.fOutputFill = fOutput.size();
    }
    // Gives back what the sequence left in the crop. Tests can therefore hang tables made with
    // new[] on the record and need no delete of their own.
    ~sRecord()
    {
        ReleaseMultiShotTables(fCrop);
        ReleaseOwnedPointers(fCrop);
    }
    bool Develop() { return DevelopMultiShot(fDevelopment, fStages); }

    std::vector<uint16_t> fOutput;
    std::vector<uint16_t> fMerged;
    CRawColorCorrection fCorrection;
    sRawCrop fCrop;
    sDevelopment fDevelopment;
    CRecordingStages fStages;
};

// The shot table a merge of `kind` makes of raw positions.
std::vector<std::pair<int32_t, int32_t>> PositionsOf(int32_t kind, int8_t x[16], int8_t y[16], bool fixSix)
{
    // The expected positions come from the same merge class the sequence uses. The test thus pins
    // which list goes in and whether the six-shot fix is applied, and not the arithmetic of the
    // merge.
    CMultiShot merge(kind, false, false, 0, nullptr);
    if (fixSix)
        merge.FixSixShotPositions(x, y);
    // The arrays go in after the fix, so for six shots the table is built in the order the
    // sequence is expected to follow.
    merge.SetShotPositions(x, y, 16);
    std::vector<std::pair<int32_t, int32_t>> shots;
    for (int32_t i = 0; i < merge.fShotCount; ++i)
        shots.emplace_back(merge.fShots[i].fX, merge.fShots[i].fY);
    return shots;
}

// Brings the recorded shots into the form PositionsOf returns, so the two compare with ==. The
// record holds 16 entries, of which the first `count` are looked at.
std::vector<std::pair<int32_t, int32_t>> Seen(const sMergeSeen& seen, int32_t count)
{
    std::vector<std::pair<int32_t, int32_t>> shots;
    for (int32_t i = 0; i < count; ++i)
        shots.emplace_back(seen.fShots[i].fX, seen.fShots[i].fY);
    return shots;
}

}   // namespace

TEST(MultiShotSequence, TheMergeIsSetUpFromTheRecord)
{
    CInstalledDebugManager<> manager;
    // The positions expected when the record has no list of its own. A list overwrites just the
    // leading entries of the copies x and y, which is enough because four shots are compared in
    // that case.
    int8_t defaultX[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
    int8_t defaultY[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
    struct sCase {
        const char* fWhat;
        int32_t fComponents;
        int32_t fPositions;         // values in the record's list (0: none)
        // The size to be accepted is 192; 191 is one short and must be refused with a warning,
        // just like a missing table.
        uint32_t fTableSize;        // 0: none
        // Indices 65 and 1, which lie 64 apart, are both used with a table of 192, and both must
        // find the 3 planted at index 68.
        int32_t fStripIndex;
        bool fBlackImage;
    };
    const sCase cases[] = {
        {"four shots, default positions, no tables", 4, 0, 0, 0, false},
        {"four shots, 8 position values, a table of 192", 4, 8, 192, 65, true},
        {"six shots, positions fixed, a table of 191", 6, 0, 191, 3, true},
        {"sixteen shots", 16, 0, 192, 1, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sRecord record(c.fComponents);
        sRawCrop& crop = record.fCrop;
        crop.fStripIndex = c.fStripIndex;
        int8_t x[16], y[16];
        std::copy_n(defaultX, 16, x);
        std::copy_n(defaultY, 16, y);
        if (c.fPositions > 0) {
            auto* list = new int16_t[size_t(c.fPositions)];
            // The list alternates x and y, so 8 values give the four positions (0, -1), (1, -1),
            // (0, 0) and (1, 0). The y of -1 is stored as 0x07FF and must come back as a signed
            // byte.
            for (int32_t i = 0; i < c.fPositions / 2; ++i) {
                // High bytes are not part of a position.
                list[2 * i] = int16_t(0x0500 | (i % 2));
                list[2 * i + 1] = int16_t(0x0700 | uint8_t(i / 2 - 1));
                x[i] = int8_t(i % 2);
                y[i] = int8_t(i / 2 - 1);
            }
            crop.fMultiShotPosList = list;
            crop.fMultiShotPosListSize = uint32_t(c.fPositions);
        }
        if (c.fTableSize > 0) {
            auto* table = new int32_t[c.fTableSize];
            // All ones, the same scale that is expected without a table. A 1 seen by the merge
            // therefore shows that the 3 below was not used.
            std::fill_n(table, c.fTableSize, 1);
            table[64 + 4] = 3;          // the multiplier of shot 1, red
            crop.fHsMulti = reinterpret_cast<uint32_t*>(table);
            crop.fHsMultiCnt = c.fTableSize;
        }
        if (c.fBlackImage) {
            crop.fBlackImage = reinterpret_cast<uint16_t*>(new int16_t[4]());
            crop.fBlackImageSize = 4;
        }
        // Column 80 lies past the sensor's 16 columns but inside the stored width.
        crop.fStoredWidth = 100;
        crop.fMsMultiCol = new int32_t[1]{80};
        crop.fMsMultiColCnt = 1;
        crop.fBlemishList = new int16_t[2]();
        crop.fBlemishDataSize = 2;
        // A limit far beyond the questions asked here, so nothing is cancelled; the object is
        // needed because the test checks that the hot pixel stage gets this very pointer.
        CCancelFrom queues(1000);
        record.fDevelopment.fQueues = &queues;

        // Empties the log first, so a warning from the case before cannot satisfy the checks of
        // this one.
        TakeLogEntries();
        EXPECT_TRUE(record.Develop());
        const std::vector<std::string> log = TakeLogEntries();
        CRecordingStages& stages = record.fStages;
        // No lens, recovery or clarity is set, so those stages must be absent. SubtractOffset is
        // absent too: it is expected in place of the noise stage, when that is switched off.
        EXPECT_EQ(stages.fOrder, "HotPixels PreProcess Finalize Noise Dust Sharpen");
        EXPECT_EQ(stages.fHotPixelQueues, &queues);
        EXPECT_EQ(stages.fBlackImageAtHotPixels, c.fBlackImage);
        EXPECT_EQ(LogHas(log, "Warning: crop->fBlackImageSize=0"), !c.fBlackImage);
        // Four shots merge as kind 1, sixteen as kind 2 and six as kind 7.
        const int32_t kind = c.fComponents == 4 ? 1 : c.fComponents == 16 ? 2 : 7;
        EXPECT_EQ(stages.fSeen.fKind, kind);
        EXPECT_EQ(stages.fFinalizeKind, kind);
        EXPECT_TRUE(stages.fBlemishesAtFinalize);
        // Width and height in sensor positions: six and more components halve them.
        EXPECT_EQ(stages.fSeen.fWidth, c.fComponents >= 6 ? 8 : 16);
        EXPECT_EQ(stages.fSeen.fHeight, c.fComponents >= 6 ? 6 : 12);
        // For six and sixteen shots the record began with a width of 8, so the sequence must have
        // set it to the full 16 between PreProcess and Finalize.
        EXPECT_EQ(stages.fFinalizeWidth, 16);
        const int32_t shots = c.fComponents;
        // The six-shot fix is expected just when kind 7 has no position list of its own.
        EXPECT_EQ(Seen(stages.fSeen, shots), PositionsOf(kind, x, y, kind == 7 && c.fPositions == 0));
        EXPECT_EQ(stages.fSeen.fLevelScale0, c.fTableSize == 192 ? 3 : 1);
        // A refused table stays on the record through PreProcess, yet it must be released by the
        // end, as the null check on fHsMulti below demands.
        EXPECT_EQ(stages.fSeen.fTableStillInRecord, c.fTableSize == 191);
        EXPECT_EQ(LogHas(log, "Warning! HsMulti=NULL or HsMultiCnt=" + std::to_string(c.fTableSize) + " or "),
                  c.fTableSize != 192);
        EXPECT_TRUE(stages.fSeen.fColumn80);
        // The output is the record's buffer now, and never the record's to free.
        EXPECT_EQ(crop.fBuffer, record.fOutput.data());
        // The output belongs to a vector in the test; a crop that claimed it would have it freed
        // twice.
        EXPECT_FALSE(crop.fOwnsBuffer);
        EXPECT_EQ(crop.fHsMulti, nullptr);
        EXPECT_EQ(crop.fBlemishList, nullptr);
        EXPECT_EQ(crop.fMsMultiCol, nullptr);
        EXPECT_EQ(crop.fMultiShotPosList, nullptr);
        EXPECT_EQ(stages.fSharpenKind, kind);
    }
}

TEST(MultiShotSequence, StagesFollowTheirSwitches)
{
    CInstalledDebugManager<> manager;
    CTestLens plain(false), adapter(true);
    // Lives on the stack and is lent to two records one after the other, so it is declared out
    // here to outlive both.
    CClarifyMap map(8, 8);
    {
        // Six shots develop with the black deviation x 1.5 (rounded half away) and bias + 4.
        sRecord record(6);
        // 5 x 1.5 is 7.5, which must become 8; cutting off the fraction would give 7. The bias
        // goes from 0 to 4.
        record.fCrop.fBlackSD = 5;
        record.fCrop.fNoiseFilterBias = 0;
        record.fCrop.fInputBlackLevel = 256;
        record.fCrop.fExposureTimeMs = 125;
        record.fDevelopment.fEffectiveGain = 2.5;
        EXPECT_TRUE(record.Develop());
        const sRGBNrParams& p = record.fStages.fNoise;
        EXPECT_EQ(p.fCorrectedBlackStdDev, 8);
        EXPECT_EQ(p.fNoiseFilterBias, 4);
        EXPECT_EQ(p.fBlackOffset, 256);
        EXPECT_EQ(p.fIntegrationTimeMs, 125);
        EXPECT_EQ(p.fDigitalGain, 2.5);
        EXPECT_EQ(p.fWidth, 16);
        EXPECT_EQ(p.fHeight, 12);
        EXPECT_FALSE(p.fSignShiftHint);
        // Compares addresses: the noise stage must be given the development's own white level, not
        // a copy of it.
        EXPECT_EQ(p.fWhiteLevel, &record.fDevelopment.fWhiteLevel);
    }
    {
        // Nine shots: no development.
        sRecord record(3, 9);
        TakeLogEntries();
        EXPECT_FALSE(record.Develop());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "unknown Capture using 9 shots"));
    }
    {
        CScopedDebugKey noNr("noNr");
        sRecord record(3);
        record.fCrop.fInputBlackLevel = 300;
        EXPECT_TRUE(record.Develop());
        EXPECT_EQ(record.fStages.fOrder, "SubtractOffset Dust Sharpen");
        EXPECT_EQ(record.fStages.fOffset, 300);
        // The count is in samples, not pixels: 16 x 12 pixels of 3 samples make 576.
        EXPECT_EQ(record.fStages.fOffsetCount, 16 * 3 * 12);
    }
    // Lens branches: rectangles A and B, margins 2 (four shots) or 4.
    struct sLens {
        const char* fWhat;
        int32_t fComponents;
        int16_t fShots;
        CLensInfo* fLens;
        int32_t fFlags;
        std::string fStage;
        // For the "Lens" rows the target is the output rectangle grown by the margin: (2, 2, 14,
        // 10) becomes (0, 0, 16, 12) with 2 and (-2, -2, 18, 14) with 4. With the adapter and flag
        // 1 it stays ungrown. The source is the crop when the shots are merged here, and the raw
        // buffer for merged data.
        CXRect fFrom, fTo;
    };
    // Crop (1, 1, 15, 11), output (2, 2, 14, 10), raw buffer (0, 0, 16, 12).
    const sLens lenses[] = {
        {"merged here, adapter, flag 2", 4, 4, &adapter, 3, "LensMap", CXRect(1, 1, 15, 11), CXRect(0, 0, 16, 12)},
        {"merged here, adapter, flag 1", 4, 4, &adapter, 1, "LensMap", CXRect(1, 1, 15, 11), CXRect(2, 2, 14, 10)},
        {"merged data, adapter", 3, 6, &adapter, 3, "LensMap", CXRect(0, 0, 16, 12), CXRect(1, 1, 15, 11)},
        {"merged here, plain lens", 4, 4, &plain, 4, "Lens", CXRect(1, 1, 15, 11), CXRect(0, 0, 16, 12)},
        {"merged data, plain lens, six shots", 3, 6, &plain, 4, "Lens", CXRect(0, 0, 16, 12),
         CXRect(-2, -2, 18, 14)},
        {"no flags", 3, 4, &plain, 0, "", CXRect(), CXRect()},
    };
    for (const sLens& l : lenses) {
        SCOPED_TRACE(l.fWhat);
        sRecord record(l.fComponents, l.fShots);
        record.fCrop.fCropRect = CXRect(1, 1, 15, 11);
        record.fCrop.fOutputRect = CXRect(2, 2, 14, 10);
        record.fDevelopment.fLensInfo = l.fLens;
        record.fDevelopment.fLensFlags = l.fFlags;
        EXPECT_TRUE(record.Develop());
        const std::string& order = record.fStages.fOrder;
        // " Lens" also matches " LensMap", so a single search covers both stages, and the row
        // without flags must show neither.
        EXPECT_EQ(order.find(" Lens") != std::string::npos, !l.fStage.empty());
        if (!l.fStage.empty()) {
            // The space after the name keeps "Lens" from matching "LensMap", and the "Dust "
            // before it pins the stage directly behind dust removal.
            EXPECT_NE(order.find("Dust " + l.fStage + " "), std::string::npos) << order;
            EXPECT_TRUE(record.fStages.fLensFrom == l.fFrom);
            EXPECT_TRUE(record.fStages.fLensTo == l.fTo);
        }
    }
    {
        // Recovery with normalised gains; clarity then takes unit gains, the sharpness unit gains.
        sRecord record(3);
        // Gains of 4, 2 and 3 reach the recovery divided by 2, as 2, 1 and 1.5. Once they are
        // applied there, clarity and sharpening must not apply them again, hence the unit gains
        // below.
        record.fCrop.fGains[0] = 4;
        record.fCrop.fGains[1] = 2;
        record.fCrop.fGains[2] = 3;
        record.fCrop.fClarity = 10;
        record.fCrop.fClarifyMap = &map;
        record.fDevelopment.fRecoveryAmount = 50;
        record.fDevelopment.fEffectiveGain = 2;
        CScopedDebugKey ap("APFilter");
        EXPECT_TRUE(record.Develop());
        EXPECT_EQ(record.fStages.fOrder, "Noise Dust APFilter Recovery Clarity Sharpen");
        EXPECT_TRUE(record.fStages.fNoise.fSignShiftHint);
        EXPECT_EQ(std::vector<double>(record.fStages.fRecoveryGains, record.fStages.fRecoveryGains + 3),
                  std::vector<double>({2, 1, 1.5}));
        EXPECT_EQ(std::vector<double>(record.fStages.fClarityGains, record.fStages.fClarityGains + 3),
                  std::vector<double>({1, 1, 1}));
        EXPECT_EQ(std::vector<double>(record.fStages.fSharpenGains, record.fStages.fSharpenGains + 3),
                  std::vector<double>({1, 1, 1}));
    }
    {
        // Without recovery clarity takes the gains x the effective gain; the sharpness gains are
        // divided by the smallest below 1 and the output multiplied back.
        sRecord record(3);
        record.fCrop.fGains[0] = 0.5;
        record.fCrop.fGains[1] = 1;
        record.fCrop.fGains[2] = 2;
        // A shadow fill is enough to run the clarity stage, though this block sets no clarity. Had
        // the stage not run, its recorded gains would still be 0.
        record.fCrop.fShadowFill = 5;
        record.fCrop.fClarifyMap = &map;
        EXPECT_TRUE(record.Develop());
        EXPECT_EQ(std::vector<double>(record.fStages.fClarityGains, record.fStages.fClarityGains + 3),
                  std::vector<double>({0.5, 1, 2}));
        // Dividing by the smallest gain, 0.5, turns 0.5, 1 and 2 into 1, 2 and 4. The 1000 written
        // by Sharpen then has to come back as 1000 x 0.5 = 500.
        EXPECT_EQ(std::vector<double>(record.fStages.fSharpenGains, record.fStages.fSharpenGains + 3),
                  std::vector<double>({1, 2, 4}));
        EXPECT_EQ(record.fOutput[0], 500);
        // The last sample of the 16 x 12 crop, which shows that the scaling covers the whole
        // picture and not just its start.
        EXPECT_EQ(record.fOutput[size_t(16) * 12 * 3 - 1], 500);
    }
}

TEST(MultiShotSequence, OutputWithoutSharpeningAndGreenSharpening)
{
    CInstalledDebugManager<> manager;
    {
        // "NoMicroProcess", gains (2, 1, 1): a red of 40000 clips, a green of 40000 stays; the
        // active area (2, 1)-(14, 11) is packed into the output.
        CScopedDebugKey noMicro("NoMicroProcess");
        sRecord record(3);
        record.fCrop.fGains[2] = 1;
        // The active area is 12 x 10, so the output has rows of 12 pixels: output pixel 0 is (2,
        // 1) of the source and output pixel 12 is (2, 2).
        record.fCrop.fSensorRect = CXRect(2, 1, 14, 11);
        for (int32_t y = 0; y < 12; ++y)
            for (int32_t x = 0; x < 16; ++x)
                for (int32_t k = 0; k < 3; ++k)
                    record.fMerged[(size_t(y) * 16 + x) * 3 + k] = uint16_t(y == 1 && x == 2 ? 40000 : 100 * k + x);
        EXPECT_TRUE(record.Develop());
        EXPECT_EQ(record.fStages.fOrder.find("Sharpen"), std::string::npos);
        // 40000 x 2 = 80000 does not fit 16 bits and must stop at 65535 instead of wrapping round
        // to 14464.
        EXPECT_EQ(record.fOutput[0], 65535);
        EXPECT_EQ(record.fOutput[1], 40000);
        EXPECT_EQ(record.fOutput[2], 40000);
        EXPECT_EQ(record.fOutput[3], 2 * 3);          // pixel (3, 1): red 3 x 2
        EXPECT_EQ(record.fOutput[size_t(12) * 3 + 1], 100 + 2);      // pixel (2, 2): green
    }
    {
        // "GreenSharp": the border stays, a black pixel stays black, a strongly coloured pixel
        // keeps its colour, a pale one takes luma toward its green.
        CScopedDebugKey noMicro("NoMicroProcess"), green("GreenSharp");
        sRecord record(3);
        // Unit gains, so any difference between output and input comes from the sharpening.
        record.fCrop.fGains[0] = record.fCrop.fGains[2] = 1;
        std::fill(record.fMerged.begin(), record.fMerged.end(), uint16_t(20000));
        auto pixel = [&](int32_t x, int32_t y) { return &record.fMerged[(size_t(y) * 16 + x) * 3]; };
        std::fill_n(pixel(3, 3), 3, uint16_t(0));
        const uint16_t red[3] = {30000, 2000, 2000}, pale[3] = {10000, 12000, 10000};
        std::copy_n(red, 3, pixel(6, 6));
        std::copy_n(pale, 3, pixel(9, 6));
        // Taken before Develop because the crop points straight into fMerged; a sequence working
        // in place would otherwise change the expected values as well.
        const std::vector<uint16_t> merged = record.fMerged;
        EXPECT_TRUE(record.Develop());
        auto out = [&](int32_t x, int32_t y) { return &record.fOutput[(size_t(y) * 16 + x) * 3]; };
        for (int32_t x = 0; x < 16; ++x)
            for (int32_t y : {0, 11})
                EXPECT_EQ(std::vector<uint16_t>(out(x, y), out(x, y) + 3),
                          std::vector<uint16_t>(&merged[(size_t(y) * 16 + x) * 3], &merged[(size_t(y) * 16 + x) * 3] + 3));
        EXPECT_EQ(std::vector<uint16_t>(out(3, 3), out(3, 3) + 3), std::vector<uint16_t>({0, 0, 0}));
        for (int32_t k = 0; k < 3; ++k)
            EXPECT_NEAR(out(6, 6)[k], red[k], 1) << k;
        const double before = 0.2989 * pale[0] + 0.5866 * pale[1] + 0.1145 * pale[2];
        const double after = 0.2989 * out(9, 6)[0] + 0.5866 * out(9, 6)[1] + 0.1145 * out(9, 6)[2];
        // The luma before is 2989 + 7039.2 + 1145 = 11173.2. It has to rise by more than 500 but
        // stay within 1 of the green value 12000, which is the most it may move toward.
        EXPECT_GT(after, before + 500);
        EXPECT_LT(after, pale[1] + 1.0);
    }
}

TEST(MultiShotSequence, ACancelAtAnyCheckFailsTheDevelopment)
{
    CInstalledDebugManager<> manager;
    CTestLens plain(false);
    CClarifyMap map(8, 8);
    for (int32_t from = 1; from <= 6; ++from) {
        SCOPED_TRACE(testing::Message() << "cancel from question " << from);
        sRecord record(4);
        record.fCrop.fClarity = 10;
        record.fCrop.fClarifyMap = &map;
        // Lens and clarity are switched on so that their stages lie on the path being cancelled.
        record.fDevelopment.fLensInfo = &plain;
        record.fDevelopment.fLensFlags = 4;
        // Limits 1 and 2 must both stop before PreProcess, while from 3 to 6 it has run: the merge
        // needs two answers to go on.
        CCancelFrom queues(from);
        record.fDevelopment.fQueues = &queues;
        // A cancel is not reported by the return value, which stays true, but by fSuccess. This
        // differs from an unknown shot count, where Develop itself returns false.
        EXPECT_TRUE(record.Develop());
        EXPECT_FALSE(record.fDevelopment.fSuccess);
        const std::string& order = record.fStages.fOrder;
        // Dust and clarity are expected even after a cancel; sharpening is the stage that must be
        // left out.
        EXPECT_NE(order.find("Dust"), std::string::npos) << order;
        EXPECT_NE(order.find("Clarity"), std::string::npos) << order;
        EXPECT_EQ(order.find("Sharpen"), std::string::npos) << order;
        // The shots are merged only when the first question says go on.
        EXPECT_EQ(order.find("PreProcess") != std::string::npos, from > 2) << order;
        // Owning the output here would make ~sRecord free memory that belongs to the fOutput
        // vector.
        EXPECT_FALSE(record.fCrop.fOwnsBuffer && record.fCrop.fBuffer == record.fOutput.data());
    }
}

// The recovery of a merged 14-bit capture (white level 16383, black 256 taken off: its samples
// clip at 16127) with gains (1.96, 1, 1.5) at every amount: a position clipped in all three
// samples comes out neutral and, at amount 50 and below, white; a grey position below the clip
// stays grey. Left in the sensor's units no sample reached a clip limit or blend start, and the
// clipped white kept the gains as its colour (pink: about 1 : 0.51 : 0.77).
TEST(MultiShotSequence, RecoveryKeepsAWhiteClippedEverywhereNeutral)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 8, kHeight = 4, kClip = 16127;
    const double gains[3] = {1.96, 1.0, 1.5};
    for (const int32_t amount : {1, 50, 100}) {
        SCOPED_TRACE(testing::Message() << "amount " << amount);
        std::vector<uint16_t> samples(size_t(kWidth) * kHeight * 3);
        for (int32_t i = 0; i < kWidth * kHeight; ++i)
            for (int32_t c = 0; c < 3; ++c)   // the left half clipped, the right half a mid grey
                samples[size_t(i) * 3 + c] = uint16_t(i % kWidth < kWidth / 2 ? kClip : std::lround(2000 / gains[c]));
        sRawCrop crop;
        crop.fBuffer = samples.data();
        crop.fBufferComponents = 3;
        crop.fWidth = kWidth;
        crop.fRawBufferRect.Set(0, 0, kWidth, kHeight);
        // Maps the clip level to full scale: 65535 / 16127 is about 4.06, so a clipped sample of
        // 16127 lands on 65535.
        crop.fClipScale = 65535.0 / (16383 - 256);
        crop.fExposureGain = 1;
        sDevelopment development;
        development.fCrop = &crop;
        development.fEffectiveGain = 65536.0 / 16384;
        development.fRecoveryAmount = amount;
        // The real stages this time, called directly without the sequence. Recover works in place,
        // so the results are read from `samples`.
        CMultiShotStages stages;
        stages.Recover(gains, development);
        // Pixel 0 lies in the clipped half and pixel 7, the last of the first row, in the grey
        // half. The grey was stored as 1020, 2000 and 1333, which the gains bring back to about
        // 2000 each.
        const uint16_t* white = samples.data();
        const uint16_t* grey = samples.data() + size_t(kWidth - 1) * 3;
        EXPECT_NEAR(white[0], white[1], white[1] * 0.01);
        EXPECT_NEAR(white[2], white[1], white[1] * 0.01);
        // At amount 100 the clipped area may come out darker than white; the test then asks just
        // for a neutral colour.
        if (amount <= 50)
            EXPECT_GE(white[1], 65000);
        // The extra 2 leaves room for the rounding of the stored grey samples.
        EXPECT_NEAR(grey[0], grey[1], grey[1] * 0.01 + 2);
        EXPECT_NEAR(grey[2], grey[1], grey[1] * 0.01 + 2);
        // The vector stays the owner of the samples, so the crop lets go of them before either is
        // destroyed.
        crop.fBuffer = nullptr;
    }
}
