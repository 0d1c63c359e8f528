// The seam interface over documents: which stored recipes may be applied, how a detected model
// becomes recipes and reaches the capture record, and when a buffer or crop is corrected with a
// stored recipe, detected again or left alone.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "SplitTestSupport.h"
#include "UMutex.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USensorArea.h"
#include "USplitCorrection.h"
#include "UStitchCorrection.h"
#include "UStitchInterface.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A document of a stitched capture: a small raw image, a source record with its capture record
// (or without one) and, when given, the maker note's stitch and split recipes.
class CSeamDocument {
public:
    CSeamDocument(int32_t ccdType, const std::vector<double>& stitch, const std::vector<double>& split,
                  bool captureRecord = true)
    {
        std::string pattern = testing::TempDir() + "/seams-XXXXXX";
        fFolder = mkdtemp(pattern.data()) ? pattern : std::string();
        CRawTiffHeader h;
        const std::vector<uint16_t> preview(4 * 3 * 3, 1000), raw(16 * 8, 500);
        EXPECT_TRUE(h.SetImageData(kIfd0, preview.data(), 16, 3, 4, 3, kSubfilePreview, true));
        EXPECT_TRUE(h.SetStringTag(kIfd0, kMake, "Quellmarin"));
        EXPECT_TRUE(h.SetImageData(kRawIfd, raw.data(), 16, 1, 16, 8, kSubfileFullImage, false));
        EXPECT_TRUE(CRawImageFileData::SetRawCrop(&h, CXRect(0, 0, 16, 8)));
        EXPECT_TRUE(h.SetExifVersion());
        EXPECT_TRUE(h.SetImageUniqueID(0x0000123400000007ull));
        EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, ccdType, kTiffTypeChoose));
        EXPECT_TRUE(h.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 20, kTiffTypeChoose));
        EXPECT_TRUE(CRawImageFileData::SetRawCorrectionFlags(&h, 0x2000));
        if (!stitch.empty())
            EXPECT_TRUE(h.SetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, stitch.data(),
                                            uint32_t(stitch.size()), kTiffTypeChoose));
        if (!split.empty())
            EXPECT_TRUE(h.SetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, split.data(), uint32_t(split.size()),
                                            kTiffTypeChoose));
        CSourceInfo record;
        record.SetSourceType(1);
        record.fHostVersion = "3.0.0";
        if (!captureRecord) {
            record.SetSourceType(2);   // a type that keeps no capture record
            record.SetCaptureInfo(nullptr);
        } else {
            CRawCaptureInfo& capture = *record.GetCaptureInfo();
            capture.fCCDType = ccdType;
            capture.GetBufferInfo().fInfoVersion = 5;
            capture.GetBufferInfo().fWidth = 16;
            capture.GetBufferInfo().fHeight = 8;
            capture.GetBufferInfo().fShotCount = 1;
        }
        {
            CMemoryFileStream stream(false);
            record.WriteToWithLength(stream);
            const std::vector<uint8_t> bytes = stream.Bytes();
            void* data = CRawTiffTag::NewData(bytes.size());
            std::memcpy(data, bytes.data(), bytes.size());
            EXPECT_TRUE(h.SetTagData(kIfd0, kTagSourceInfo, data, uint32_t(bytes.size()), true, eTiffByte));
        }
        CMemoryFileStream stream(false);
        EXPECT_TRUE(h.WriteAllButTo(stream, nullptr, false, false, 0, false));
        fPath = fFolder + "/seams.vxf";
        const std::vector<uint8_t> bytes = stream.Bytes();
        std::ofstream(fPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        fDocument = std::make_unique<CRawImageFile>(CFileSpec(fPath.c_str()), false, 0);
    }
    CSeamDocument(const CSeamDocument&) = delete;
    CSeamDocument& operator=(const CSeamDocument&) = delete;
    ~CSeamDocument()
    {
        fDocument.reset();
        std::system(("rm -rf '" + fFolder + "'").c_str());
    }
    CRawImageFile* operator->() const { return fDocument.get(); }
    CRawImageFile* Get() const { return fDocument.get(); }
    sStitchRecipe& CaptureRecipe() const { return fDocument->GetSourceInfo()->GetCaptureInfo()->GetStitchRecipe(); }

private:
    std::string fFolder;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
};

// The 51 values of a split tag: each part's strategy and, per channel, an order and three
// coefficients, every channel the same.
std::vector<double> SplitValues(const int32_t strategies[3], int32_t order, double c0, double c2)
{
    std::vector<double> values;
    for (int32_t part = 0; part < 3; ++part) {
        values.push_back(strategies[part]);
        for (int32_t c = 0; c < 4; ++c)
            values.insert(values.end(), {double(strategies[part] == 0 ? 0 : order), c0, 0, c2});
    }
    return values;
}

// A mosaic of a type-8 sensor from its corner, `rows` high and as wide as the sensor's halves,
// at one level.
std::vector<uint16_t> StitchedBuffer(int32_t rows, uint16_t level)
{
    return std::vector<uint16_t>(size_t(2 * CSensorArea::GetFirstStitchColumn(8)) * rows, level);
}

}   // namespace

TEST(StitchInterface, StoredStitchRecipesAreCheckedBeforeUse)
{
    CInstalledDebugManager<> debug;
    const double over = 130.0 / (1024.0 * 1024.0);   // order 2 worth 130 at 1024
    struct sCase {
        const char* name;
        std::vector<double> tag;
        std::vector<std::pair<const char*, double>> keys;
        bool applicable;
        uint8_t strategy;
        double captured = 0;   // without a tag: the capture record's offsets, when not 0
    };
    const sCase cases[] = {
        {"offsets of 128", {1, 128, -128, 0, 1}, {}, true, 1},
        {"an offset of 128.5", {1, 128.5, 0, 0, 0}, {}, false, 25},
        {"a value polynomial within 128", {2, 1, 100, 0.02}, {}, true, 2},
        {"a row polynomial worth 130 at 1024", {3, 2, 0, 0, over}, {}, false, 25},
        {"an offset that is not a number", {}, {}, false, 25, kNaN},
        {"an infinite offset", {}, {}, false, 25, std::numeric_limits<double>::infinity()},
        {"offsets of the capture record", {}, {}, true, 1, 5},
        {"marked for detection", {25}, {}, false, 25},
        {"marked, with NoAutoStitchDetect", {25}, {{"NoAutoStitchDetect", 1}}, true, 25},
        {"an unknown strategy", {7, 0, 0, 0, 0}, {}, false, 7},
        {"a strategy beyond every byte", {4e9, 0, 0, 0, 0}, {}, false, 255},
        {"a strategy of 257", {257, 0, 0, 0, 0}, {}, false, 255},
        {"no tag: the capture record's recipe", {}, {}, false, 25},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CScopedKeys keys(debug.fManager, c.keys);
        CSeamDocument document(9, c.tag, {});
        if (c.captured != 0) {
            document.CaptureRecipe().stitchStrategy = 1;
            std::fill_n(document.CaptureRecipe().offsets, 4, c.captured);
        }
        CStitchInterface seams;
        EXPECT_EQ(seams.ReadStoredCorrection(document.Get(), 9, true), c.applicable);
        ASSERT_NE(seams.fStitchRecipe, nullptr);
        EXPECT_EQ(seams.fStitchRecipe->stitchStrategy, c.strategy);
    }

    // The split limit is 512: the polynomial the stitch refused is taken, one of 600 is not and
    // marks its part for detection.
    const int32_t strategies[3] = {3, 0, 0};
    for (const double worth : {130.0, 600.0}) {
        SCOPED_TRACE(worth);
        CSeamDocument document(12, {}, SplitValues(strategies, 2, 0, worth / (1024.0 * 1024.0)));
        CStitchInterface seams;
        EXPECT_EQ(seams.ReadStoredSplit(document.Get(), 12, true), worth < 512);
        EXPECT_EQ(seams.fSplitRecipe->splitStrategy[0], worth < 512 ? 3 : 25);
        EXPECT_EQ(seams.fSplitRecipe->splitStrategy[1], 0);
    }

    // No capture record to read from, a sensor without a seam, a split tag of 40 values.
    CSeamDocument bare(9, {1, 2, 2, 2, 2}, {}, false);
    CStitchInterface seams;
    EXPECT_FALSE(seams.ReadStoredCorrection(bare.Get(), 9, true));
    EXPECT_EQ(seams.fStitchRecipe->stitchStrategy, 25);
    EXPECT_FALSE(seams.ReadStoredSplit(bare.Get(), 9, true));
    EXPECT_TRUE(seams.ReadStoredCorrection(nullptr, 6, true));
    EXPECT_EQ(seams.fStitchRecipe->stitchStrategy, 0);
    EXPECT_FALSE(seams.ReadStoredSplit(nullptr, 12, true));
    CSeamDocument forty(12, {}, std::vector<double>(40, 1.0));
    EXPECT_FALSE(seams.ReadStoredSplit(forty.Get(), 12, true));
    EXPECT_EQ(seams.fSplitRecipe->splitStrategy[2], 25);
}

TEST(StitchInterface, DetectedModelsBecomeRecipes)
{
    CInstalledDebugManager<> debug;
    sSplitCrop crop(16, 8, 0, 0, 12);
    CSplitCorrection split(crop.Crop(0, 0), "", false);
    const double offsets[4] = {1, 2, 3, 4};
    sPolynomialRecord tooHigh;
    tooHigh.order = 3;
    tooHigh.coefficients = {1, 2, 3, 4};
    split.SetSplitStrategy(0, 1, offsets);
    split.SetSplitStrategy(1, 2, &tooHigh);
    sStitchRecipe stitch;
    sSplitRecipe recipe;
    TakeLogEntries();
    EXPECT_FALSE(CStitchInterface::RetrieveCorrection(&split, &stitch, &recipe));
    EXPECT_EQ(recipe.splitStrategy[0], 1);
    EXPECT_EQ(recipe.poly[0][3].order, 0);
    EXPECT_EQ(recipe.poly[0][3].coefficients[0], 4.0);
    // Three places hold no order 3: the part is detected again.
    EXPECT_EQ(recipe.splitStrategy[1], 25);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! model=2 splitRecipe->poly[1][3].order=3 (MAXPOLYORDER=2) in "
                                         "CStitchInterface::RetrieveCorrection()"));
    EXPECT_EQ(recipe.splitStrategy[2], 0);
    EXPECT_EQ(stitch.stitchStrategy, 0);   // a split sensor's stitch is none

    sSplitCrop across(8, 2, 3271 - 4, 0, 8);
    CStitchCorrection model(across.Crop(3271 - 4, 0), "", false);
    model.fSelectedModel = 1;
    const double left[4] = {2, -1, 3, 0};
    std::copy(left, left + 4, model.fLeftOffset);
    EXPECT_TRUE(CStitchInterface::RetrieveCorrection(&model, &stitch, nullptr));
    EXPECT_EQ(stitch.stitchStrategy, 1);
    EXPECT_EQ(stitch.offsets[0], 4.0);
    EXPECT_EQ(stitch.offsets[1], -2.0);
    model.fSelectedModel = 3;
    model.fYCorrPoly.order = 1;
    model.fYCorrPoly.coefficients = {5, 0.5};
    EXPECT_TRUE(CStitchInterface::RetrieveCorrection(&model, &stitch, nullptr));
    EXPECT_EQ(stitch.stitchStrategy, 3);
    EXPECT_EQ(stitch.poly.order, 1);
    EXPECT_EQ(stitch.poly.coefficients[1], 0.5);
    EXPECT_FALSE(CStitchInterface::RetrieveCorrection(nullptr, &stitch, &recipe));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CStitchInterface::RetrieveCorrection() stitchCorrection=NULL"));
}

TEST(StitchInterface, RecipesReachTheCaptureRecord)
{
    CInstalledDebugManager<> debug;
    CSeamDocument document(9, {}, {});
    sStitchRecipe recipe;
    recipe.stitchStrategy = 1;
    recipe.offsets[2] = 6;
    EXPECT_TRUE(CStitchInterface::PrepareCorrectionforSaving(document.Get(), &recipe, nullptr, nullptr, true));
    EXPECT_EQ(document.CaptureRecipe().stitchStrategy, 1);
    EXPECT_EQ(document.CaptureRecipe().offsets[2], 6.0);
    for (const bool force : {true, false}) {
        EXPECT_FALSE(CStitchInterface::PrepareCorrectionforSaving(document.Get(), nullptr, nullptr, nullptr, force));
        EXPECT_EQ(document.CaptureRecipe().stitchStrategy, force ? 25 : 0);
        EXPECT_EQ(document.CaptureRecipe().poly.order, 255);
    }
    TakeLogEntries();
    EXPECT_FALSE(CStitchInterface::PrepareCorrectionforSaving(nullptr, &recipe, nullptr, nullptr, true));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CStitchInterface::PrepareCorrectionforSaving() RawImageFile=NULL"));
    CSeamDocument bare(9, {}, {}, false);
    EXPECT_FALSE(CStitchInterface::PrepareCorrectionforSaving(bare.Get(), &recipe, nullptr, nullptr, true));

    // A stored recipe read back from the capture record when the maker note has none.
    CStitchInterface seams;
    EXPECT_TRUE(CStitchInterface::PrepareCorrectionforSaving(document.Get(), &recipe, nullptr, nullptr, true));
    EXPECT_TRUE(seams.ReadStoredCorrection(document.Get(), 9, true));
    EXPECT_EQ(seams.fStitchRecipe->offsets[2], 6.0);
}

TEST(StitchInterface, CorrectionOffAndItsBuffer)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        std::vector<std::pair<const char*, double>> keys;
        int32_t ccdType;
        bool off;
    };
    const sCase cases[] = {
        {{}, 8, false},
        {{}, 6, true},   // no buffer for a sensor without a seam
        {{{"NostitchCorrection", 1}}, 8, true},
        {{{"nostitchcorrection", 1}}, 8, true},
        {{{"MarkStitch", 1}}, 13, true},
    };
    for (const sCase& c : cases) {
        CScopedKeys keys(debug.fManager, c.keys);
        CStitchInterface seams;
        std::unique_ptr<uint16_t[]> buffer(seams.AllocCorrectionBuffer(c.ccdType, 100));
        EXPECT_EQ(buffer != nullptr, CSensorArea::IsStitchedSensor(c.ccdType));
        EXPECT_EQ(seams.IsCorrectionOff(), c.off) << c.ccdType;
    }
    CStitchInterface seams;
    EXPECT_EQ(seams.AllocCorrectionBuffer(8, -1), nullptr);
    EXPECT_TRUE(seams.IsCorrectionOff());
}

TEST(StitchInterface, BackSpecificLimits)
{
    CInstalledDebugManager<> debug;
    sSplitCrop crop(8, 2, 3271 - 4, 0, 8);
    CStitchCorrection stitch(crop.Crop(3271 - 4, 0), "", false);
    CStitchInterface seams;
    TakeLogEntries();
    EXPECT_FALSE(seams.SetBackSpecificParams(8, &stitch));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning unknown BackModel in SetBackSpecificParams(8)"));
    seams.fBackModel = 50;
    EXPECT_TRUE(seams.SetBackSpecificParams(8, &stitch));
    EXPECT_EQ(stitch.fStitchLimLin, 2048);   // without "SplitUK" nothing changes
    {
        CScopedKeys keys(debug.fManager, {{"SplitUK", 1}});
        EXPECT_TRUE(seams.SetBackSpecificParams(8, &stitch));
        EXPECT_EQ(stitch.fStitchLimChan, 2048);
        EXPECT_EQ(stitch.fStitchLimLin, 4096);
        EXPECT_EQ(stitch.fStitchLimY, 805);
        EXPECT_EQ(stitch.fDiffmeandiffTHR, 32.0);
        EXPECT_FALSE(seams.SetBackSpecificParams(8, nullptr));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning stitchCorrection=NULL in SetBackSpecificParams(8)"));
    }
}

// Which correction a crop of each sensor gets, and whether it reads its recipe with warnings:
// the recipe of the correction in use warns when it is missing, the other is read silently.
TEST(StitchInterface, CropsTakeSplitOrStitchByTheirSensor)
{
    CInstalledDebugManager<> debug;
    const char* const stitchWarning = "Warning! stitchStrategy= FORCE_RE_DETECTION in CStitchInterface::ReadStoredCorrection()";
    const char* const splitWarning = "Warning! GetSplitRecipe() failed in ReadStoredSplit()";
    struct sCase {
        int32_t ccdType;
        std::vector<std::pair<const char*, double>> keys;
        bool splitWarned, stitchWarned;
    };
    const sCase cases[] = {
        {6, {}, false, false},   // nothing is built
        {12, {}, true, false},
        {13, {}, false, true},
        {13, {{"ForceSplitAlg", 1}}, true, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ccdType << (c.keys.empty() ? "" : " ForceSplitAlg"));
        CScopedKeys keys(debug.fManager, c.keys);
        CSeamDocument document(c.ccdType, {25}, {});
        sSplitCrop crop(16, 8, 0, 0, c.ccdType);
        CStitchInterface seams;
        TakeLogEntries();
        EXPECT_TRUE(seams.ConditionallyApply(crop.Crop(0, 0), 20, document.Get(), false));
        const auto log = TakeLogEntries();
        EXPECT_EQ(LogHas(log, splitWarning), c.splitWarned);
        EXPECT_EQ(LogHas(log, stitchWarning), c.stitchWarned);
        EXPECT_EQ(crop.fSamples, std::vector<uint16_t>(16 * 8, 300));
    }
}

TEST(StitchInterface, StoredOffsetsApplyWithoutDetection)
{
    CInstalledDebugManager<> debug;
    CSeamDocument document(8, {1, 4, -2, 6, 0}, {});
    const int32_t seam = CSensorArea::GetFirstStitchColumn(8);
    std::vector<uint16_t> samples = StitchedBuffer(4, 1000);
    const double deviations[1] = {20};
    CStitchInterface seams;
    seams.fRawImageFile = document.Get();
    bool detected = false;
    TakeLogEntries();
    EXPECT_TRUE(seams.ConditionallyApplyBuffer(samples.data(), 2 * seam, 4, 0, deviations, 20, 1, 1, 0, 8, 20,
                                               &detected));
    EXPECT_FALSE(detected);
    EXPECT_EQ(seams.fRawImageFile, nullptr);
    // Channels 0 and 1 on row 0, 2 and 3 on row 1; the seam column is odd.
    const int32_t left[4] = {2, -1, 3, 0};
    for (int32_t c = 0; c < 4; ++c) {
        const int32_t y = c / 2, x = c % 2;
        SCOPED_TRACE(c);
        EXPECT_EQ(samples[size_t(y) * 2 * seam + x] - 1000, left[c]);
        const int32_t right = seam + 1 + x;   // seam + 1 is an even column
        EXPECT_EQ(samples[size_t(y) * 2 * seam + right] - 1000, -left[c]);
    }
}

// Each form of the buffer call: what is detected, what reaches the capture record, and what the
// keys switch off.
TEST(StitchInterface, BufferDecisions)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 2 * CSensorArea::GetFirstStitchColumn(8);
    const double deviations[1] = {20};
    struct sCase {
        const char* name;
        std::vector<double> stitchTag;
        std::vector<std::pair<const char*, double>> keys;
        bool useStored;
        bool answer, detected, changed;
        uint8_t captureStrategy;   // the capture record's stitch recipe afterwards
        const char* logged;
    };
    const sCase cases[] = {
        {"conversion: always detects, keeps the record", {1, 4, -2, 6, 0}, {}, false, true, true, false, 25, nullptr},
        {"stored offsets", {1, 4, -2, 6, 0}, {}, true, true, false, true, 25, nullptr},
        {"forced detection", {1, 4, -2, 6, 0}, {{"ForceStitchDetection", 1}}, true, true, true, false, 0, nullptr},
        {"switched off", {1, 4, -2, 6, 0}, {{"NostitchCorrection", 1}}, true, false, false, false, 1, nullptr},
        {"marked for detection", {25}, {}, true, true, true, false, 0, nullptr},
        {"off, but marking", {1, 4, -2, 6, 0}, {{"NostitchCorrection", 1}, {"MarkStitch", 1}}, true, true, false,
         false, 25, "re-detection needed for marking stitch"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CScopedKeys keys(debug.fManager, c.keys);
        CSeamDocument document(8, c.stitchTag, {});
        std::vector<uint16_t> samples = StitchedBuffer(8, 1000);
        CStitchInterface seams;
        seams.fRawImageFile = document.Get();
        bool detected = false;
        TakeLogEntries();
        EXPECT_EQ(seams.ConditionallyApply(samples.data(), width, 8, 0, deviations, 20, 1, 1, 0, 8, c.useStored, 20,
                                           &detected),
                  c.answer);
        EXPECT_EQ(detected, c.detected);
        EXPECT_EQ(samples != StitchedBuffer(8, 1000), c.changed);
        EXPECT_EQ(document.CaptureRecipe().stitchStrategy, c.captureStrategy);
        EXPECT_EQ(seams.fRawImageFile, nullptr);
        if (c.logged) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.logged));
        }
    }

    // A split part marked for detection: all three are detected again.
    const int32_t strategies[3] = {1, 25, 0};
    CSeamDocument split(12, {}, SplitValues(strategies, 0, 3, 0));
    std::vector<uint16_t> samples(16 * 8, 700);
    CStitchInterface seams;
    seams.fRawImageFile = split.Get();
    bool detected = false;
    EXPECT_TRUE(seams.ConditionallyApplyBuffer(samples.data(), 16, 8, 0, deviations, 20, 1, 1, 0, 12, 20, &detected));
    EXPECT_TRUE(detected);
    EXPECT_NE(seams.fSplitRecipe->splitStrategy[1], 25);

    // No samples: false; a sensor without a seam: true and untouched.
    EXPECT_FALSE(seams.ConditionallyApplyBuffer(nullptr, 16, 8, 0, deviations, 20, 1, 1, 0, 8, 20, nullptr));
    EXPECT_TRUE(seams.ConditionallyApplyBuffer(samples.data(), 16, 8, 0, deviations, 20, 1, 1, 0, 6, 20, nullptr));
}

TEST(StitchInterface, CropKeysAndNarrowCrops)
{
    CInstalledDebugManager<> debug;
    const int32_t seam = CSensorArea::GetFirstStitchColumn(8);
    CSeamDocument document(8, {1, 4, -2, 6, 0}, {});
    {
        // Forced detection on a crop of 1,000 rows of a taller sensor: a warning, and the seam is
        // measured all the same (this crop is too narrow for its window).
        CScopedKeys keys(debug.fManager, {{"ForceStitchDetection", 1}});
        ASSERT_LT(1000, CSensorArea::GetRawHeight(8) / 2 + 1000);
        sSplitCrop crop(8, 1000, seam - 4, 0, 8);
        CStitchInterface seams;
        TakeLogEntries();
        EXPECT_TRUE(seams.ConditionallyApply(crop.Crop(seam - 4, 0), 20, document.Get(), true));
        const auto log = TakeLogEntries();
        EXPECT_EQ(LogHas(log, "Warning! sensorHeight=1000 too small for detection in ConditionallyApply()"),
                  1000 < CSensorArea::GetRawHeight(8) / 2);
        EXPECT_TRUE(LogHas(log, "Stitch Outside image"));
        EXPECT_EQ(crop.fSamples, std::vector<uint16_t>(8 * 1000, 300));
    }
    {
        // Switched off: nothing done, and a saving caller's record keeps the current recipe.
        CScopedKeys keys(debug.fManager, {{"NostitchCorrection", 1}});
        sSplitCrop crop(8, 4, seam - 4, 0, 8);
        CStitchInterface seams;
        EXPECT_FALSE(seams.ConditionallyApply(crop.Crop(seam - 4, 0), 20, document.Get(), true));
        EXPECT_EQ(crop.fSamples, std::vector<uint16_t>(8 * 4, 300));
        EXPECT_EQ(document.CaptureRecipe().stitchStrategy, 1);
    }
    // A stored recipe corrects a crop across the seam without detection.
    sSplitCrop crop(8, 2, seam - 4, 0, 8);
    crop.Fill([](int32_t, int32_t) { return uint16_t(1000); });
    CStitchInterface seams;
    EXPECT_TRUE(seams.ConditionallyApply(crop.Crop(seam - 4, 0), 20, document.Get(), false));
    EXPECT_EQ(crop.At(0, 0) + crop.At(4, 0), 2000);
    EXPECT_NE(crop.At(0, 0), 1000);
    EXPECT_FALSE(seams.ConditionallyApply(nullptr, 20, document.Get(), false));
}

// Several readers of one document at once: each holds the interface's lock across binding the
// document and the call, and every buffer comes out as a single reader's does.
TEST(StitchInterface, ReadersAtOnceShareTheDocumentsInterface)
{
    CInstalledDebugManager<> debug;
    CSeamDocument document(8, {25}, {});
    const int32_t width = 2 * CSensorArea::GetFirstStitchColumn(8), rows = 128;
    std::vector<uint16_t> source = StitchedBuffer(rows, 300);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = width / 2; x < width; ++x)
            source[size_t(y) * width + x] = uint16_t(312 + (x & 1) * 4 + (y * 7 + x * 13) % 5);
    const double deviations[1] = {3};
    CStitchInterface& seams = document->GetStitchInterface();
    const auto read = [&](std::vector<uint16_t>& samples) {
        CMutexProtector lock(seams.GetLock());
        seams.fRawImageFile = document.Get();
        return seams.ConditionallyApplyBuffer(samples.data(), width, rows, 0, deviations, 20, 1, 1, 0, 8, 20, nullptr);
    };
    std::vector<uint16_t> alone = source;
    ASSERT_TRUE(read(alone));
    std::vector<std::vector<uint16_t>> buffers(8, source);
    std::vector<std::thread> readers;
    std::atomic<int32_t> answered{0};
    for (auto& buffer : buffers)
        readers.emplace_back([&, pointer = &buffer] { answered += read(*pointer) ? 1 : 0; });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(answered.load(), 8);
    for (const auto& buffer : buffers)
        EXPECT_TRUE(buffer == alone);
    EXPECT_EQ(seams.fRawImageFile, nullptr);
}

// A file from before recipes were stored: its seam is detected on the first read, and the recipe
// then kept with its capture record serves the second read, which comes out the same.
TEST(StitchInterface, OldFilesDetectOnceAndReadAlike)
{
    CInstalledDebugManager<> debug;
    CSeamDocument document(8, {}, {});
    const int32_t width = 2 * CSensorArea::GetFirstStitchColumn(8), rows = 256;
    std::vector<uint16_t> source = StitchedBuffer(rows, 300);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < width; ++x)
            source[size_t(y) * width + x] = uint16_t(300 + (x >= width / 2 ? 10 : 0) + (y * 7 + x * 13) % 5);
    const double deviations[1] = {3};
    std::vector<std::vector<uint16_t>> reads(2, source);
    for (int32_t i = 0; i < 2; ++i) {
        CStitchInterface& seams = document->GetStitchInterface();
        seams.fRawImageFile = document.Get();
        bool detected = false;
        ASSERT_TRUE(seams.ConditionallyApplyBuffer(reads[size_t(i)].data(), width, rows, 0, deviations, 20, 1, 1, 0, 8,
                                                   20, &detected));
        EXPECT_EQ(detected, i == 0);
    }
    const uint8_t kept = document.CaptureRecipe().stitchStrategy;
    EXPECT_TRUE(kept >= 1 && kept <= 3) << int32_t(kept);
    EXPECT_TRUE(reads[0] == reads[1]);
    EXPECT_FALSE(reads[0] == source);
}
