// The output stage of a conversion on small target headers: the preview size, the default crop
// repair, the thumbnail's lower bound, the preview copy and the seam decision with a seam
// interface that reports the correction on and records what it is handed.
#include "UCameraData.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UImageFileDirectory.h"
#include "UPreferences.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStitchInterface.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A header with a raw size and a default crop over all of it.
std::unique_ptr<CRawTiffHeader> Target(int32_t width, int32_t height)
{
    auto header = std::make_unique<CRawTiffHeader>();
    EXPECT_TRUE(CRawImageFileData::SetRawSize(header.get(), width, height));
    EXPECT_TRUE(CRawImageFileData::SetRawCrop(header.get(), CXRect(0, 0, width, height)));
    return header;
}

// Preferences with the preview size index while it lives.
class CPreviewPreference {
public:
    explicit CPreviewPreference(int32_t index) : fSaved(gPreferences)
    {
        fPreferences.SetNewPreviewSize25(index);
        gPreferences = &fPreferences;
    }
    CPreviewPreference(const CPreviewPreference&) = delete;
    CPreviewPreference& operator=(const CPreviewPreference&) = delete;
    ~CPreviewPreference() { gPreferences = fSaved; }

private:
    CPreferences fPreferences;
    CPreferences* fSaved;
};

// A seam interface that reports the correction on, records the hand-over and answers with
// recipes of its own.
class CRecordingSeams : public CStitchInterface {
public:
    bool ConditionallyApply(uint16_t* samples, int32_t width, int32_t height, int32_t phase,
                            const double* blackDeviations, double temperature, double gain, int32_t deviationCount,
                            int32_t blackLevel, int32_t ccdType, bool useStored, int32_t backModel,
                            bool* detected) override
    {
        ++fCalls;
        fSamples = samples;
        fWidth = width;
        fHeight = height;
        fPhase = phase;
        fDeviation = deviationCount > 0 ? blackDeviations[0] : -1;
        fTemperature = temperature;
        fGain = gain;
        fDeviationCount = deviationCount;
        fBlackLevel = blackLevel;
        fCcdType = ccdType;
        fUseStored = useStored;
        fBackModel = backModel;
        fDetectedGiven = detected != nullptr;
        if (fStitchRecipe) {
            fStitchRecipe->stitchStrategy = 1;
            for (int32_t i = 0; i < 4; ++i)
                fStitchRecipe->offsets[i] = 1.5 + i;
        }
        if (!fSplitRecipe)
            fSplitRecipe = new sSplitRecipe;
        fSplitRecipe->splitStrategy[0] = 2;
        fSplitRecipe->poly[0][0] = {1, {3.0, 0.25, 0}};
        return fAnswer;
    }
    bool IsCorrectionOff() const override { return false; }

    bool fAnswer = true;
    int32_t fCalls = 0;
    uint16_t* fSamples = nullptr;
    int32_t fWidth = 0, fHeight = 0, fPhase = -1, fDeviationCount = 0, fBlackLevel = -1, fCcdType = 0,
            fBackModel = 0;
    double fDeviation = 0, fTemperature = 0, fGain = 0;
    bool fUseStored = true, fDetectedGiven = true;
};

class CSeamCameraData : public CCameraData {
public:
    using CCameraData::CCameraData;
    CStitchInterface* SeamInterface() override { return &fSeams; }
    CRecordingSeams fSeams;
};

class CameraDataOutput : public testing::Test {
protected:
    CInstalledDebugManager<> fDebug;
};

}   // namespace

TEST_F(CameraDataOutput, ThePreviewSizeDividesTheVisibleSizeNearestToTheStep)
{
    const struct {
        int32_t fPreference, fWidth, fHeight, fRotation;
        int32_t fPreviewWidth, fPreviewHeight;
    } cases[] = {
        {1, 7000, 4000, 0, 1000, 571},      // k = 7 (1,000) rather than 6 (1,166)
        {1, 1999, 1000, 0, 999, 500},       // k = 2
        {1, 999, 600, 0, 499, 300},         // smaller than the step: still whole Bayer quads, k = 2
        {2, 5000, 4000, 90, 1000, 1250},    // turned: the visible size is 4000 x 5000, k = 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fPreference << " " << c.fWidth << " x " << c.fHeight);
        CPreviewPreference preference(c.fPreference);
        auto header = Target(c.fWidth, c.fHeight);
        if (c.fRotation) {
            ASSERT_TRUE(header->SetIntegerTag(kIfd0, kOrientation, CRawImageFileData::RotationToOrientation(c.fRotation),
                                              eTiffShort));
        }
        CCameraData data(nullptr, nullptr, false, header.get());
        ASSERT_TRUE(data.SetPreviewDimensions());
        int32_t w = 0, h = 0;
        ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageWidth, w));
        ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageLength, h));
        EXPECT_EQ(w, c.fPreviewWidth);
        EXPECT_EQ(h, c.fPreviewHeight);
    }
    // No visible size, no preview size.
    CRawTiffHeader empty;
    CCameraData data(nullptr, nullptr, false, &empty);
    EXPECT_FALSE(data.SetPreviewDimensions());
}

TEST_F(CameraDataOutput, ADefaultCropThatLeavesTheImageIsReset)
{
    const struct {
        const char* fWhat;
        std::vector<int32_t> fOrigin, fSize;
        bool fReset;
    } cases[] = {
        {"origin moved, raw size", {10, 10}, {400, 300}, true},
        {"negative origin", {-2, 0}, {100, 100}, true},
        {"inside", {10, 10}, {380, 280}, false},
        {"one value", {10}, {400, 300}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawTiffHeader header;
        ASSERT_TRUE(CRawImageFileData::SetRawSize(&header, 400, 300));
        ASSERT_TRUE(header.SetMultiIntegerTag(kRawIfd, kDNGDefaultCropOrigin, c.fOrigin.data(),
                                              uint32_t(c.fOrigin.size()), kTiffTypeChoose));
        ASSERT_TRUE(header.SetMultiIntegerTag(kRawIfd, kDNGDefaultCropSize, c.fSize.data(), uint32_t(c.fSize.size()),
                                              kTiffTypeChoose));
        EXPECT_EQ(RepairDefaultCrop(&header), c.fReset);
        int32_t origin[2] = {-1, -1}, size[2] = {-1, -1};
        uint32_t n = 2, m = 2;
        ASSERT_TRUE(header.GetMultiIntegerTag(kRawIfd, kDNGDefaultCropOrigin, origin, n));
        ASSERT_TRUE(header.GetMultiIntegerTag(kRawIfd, kDNGDefaultCropSize, size, m));
        if (c.fReset) {
            EXPECT_EQ(origin[0], 0);
            EXPECT_EQ(origin[1], 0);
            EXPECT_EQ(size[0], 400);
            EXPECT_EQ(size[1], 300);
        } else {
            EXPECT_EQ(origin[0], c.fOrigin[0]);
            EXPECT_EQ(size[0], c.fSize[0]);
        }
    }
}

// The thumbnail is 300 pixels on its larger side, the preview's own shape, also from a preview
// smaller than that (a small capture's).
TEST_F(CameraDataOutput, TheThumbnailIsThreeHundredPixelsOnItsLargerSide)
{
    for (const int32_t side : {299, 300, 601, 1601}) {
        SCOPED_TRACE(side);
        auto header = Target(side, 200);
        std::vector<uint16_t> mosaic(size_t(side) * 200);
        for (size_t i = 0; i < mosaic.size(); ++i)
            mosaic[i] = uint16_t((i * 37) & 0xFFF);
        CCameraData data(nullptr, nullptr, false, header.get());
        data.SetCorrectedBuffer(nullptr, side, 200);
        EXPECT_EQ(data.SaveAgain(kRawFormatMosaic), false);   // nothing kept
        data.SetCorrectedBuffer(mosaic.data(), side, 200);
        ASSERT_TRUE(data.SaveAgain(kRawFormatMosaic));
        int32_t pw = 0, ph = 0;
        ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageWidth, pw));
        ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageLength, ph));
        const CRawTiffBuffer* block = header->FindBuffer(kIfd0, kTagThumbnailV3);
        ASSERT_NE(block, nullptr);
        const int32_t tw = block->GetData()[1], th = block->GetData()[2];
        EXPECT_EQ(block->GetData()[0], 3);
        EXPECT_EQ(tw, 300);
        EXPECT_EQ(th, ph * 300 / pw);
        EXPECT_EQ(block->GetLength(), uint32_t(6 + tw * th * 3));
        // The corrected mosaic was stored as it was.
        const CRawTiffBuffer* raw = header->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(std::memcmp(raw->GetData(), mosaic.data(), mosaic.size() * 2), 0);
    }
}

TEST_F(CameraDataOutput, APreviewCopyIntoASmallerDestinationTakesTheUpperLeftPart)
{
    auto header = Target(400, 300);
    std::vector<uint16_t> preview(size_t(8) * 5 * 3);
    for (size_t i = 0; i < preview.size(); ++i)
        preview[i] = uint16_t(i);
    CCameraData data(nullptr, nullptr, false, header.get());
    TakeLogEntries();
    EXPECT_FALSE(data.GetPreviewCopy(nullptr, 0, 0));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraData::GetPreviewCopy() "));
    ASSERT_TRUE(header->SetImageData(kIfd0, preview.data(), 16, 3, 8, 5, 0, false));
    std::vector<uint16_t> copy(size_t(3) * 2 * 3, 0xFFFF);
    ASSERT_TRUE(data.GetPreviewCopy(copy.data(), 3, 2));
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 9; ++x)
            EXPECT_EQ(copy[size_t(y * 9 + x)], preview[size_t(y * 24 + x)]) << y << " " << x;
    // Width and height 0 take the preview's own.
    std::vector<uint16_t> whole(preview.size());
    ASSERT_TRUE(data.GetPreviewCopy(whole.data(), 0, 0));
    EXPECT_TRUE(whole == preview);
}

// The seam decision: skipped (a success) when already decided or for a sensor without a seam;
// a failure without exposure data; on success bit 17 and the recipes in the document.
TEST_F(CameraDataOutput, TheSeamDecisionHandsTheMosaicOverAndKeepsTheRecipes)
{
    const int32_t exposure[7] = {250, 0, 0, 0, 0, 0, 20 * 256};
    const struct {
        const char* fWhat;
        int32_t fCcd;
        uint64_t fFlags;
        bool fDocument, fTiming;
        bool fResult;
        int32_t fCalls;
    } cases[] = {
        {"already decided", 8, 0x20000, false, true, true, 0},
        {"not stitched", 6, 0, false, true, true, 0},
        {"no exposure data", 8, 0, false, false, false, 0},
        {"from the timing values", 9, 0, false, true, true, 1},
        {"with a document", 11, 0, true, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        auto header = Target(64, 48);
        ASSERT_TRUE(header->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, c.fCcd, kTiffTypeChoose));
        ASSERT_TRUE(header->SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 21, kTiffTypeChoose));
        ASSERT_TRUE(CRawImageFileData::SetRawCorrectionFlags(header.get(), c.fFlags));
        ASSERT_TRUE(CRawImageFileData::SetBlackStandardDeviation(header.get(), 12.5));
        ASSERT_TRUE(CRawImageFileData::SetWhiteLevel(header.get(), 16383));
        if (c.fTiming) {
            ASSERT_TRUE(CRawImageFileData::SetExposureTimingVariables(header.get(), exposure));
        }
        std::unique_ptr<CRawImageFile> document;
        CRawTiffHeader* target = header.get();
        if (c.fDocument) {
            document = std::make_unique<CRawImageFile>(CFileSpec("/nonexistent/seams.vxf"), true, 0);
            document->SetRawTiffHeader(header.release());
        }
        std::vector<uint16_t> mosaic(64 * 48, 100);
        CSeamCameraData data(document.get(), nullptr, false, target);
        testing::internal::CaptureStderr();
        EXPECT_EQ(data.ApplySeamCorrection(mosaic.data()), c.fResult);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(data.fSeams.fCalls, c.fCalls);
        const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(target);
        EXPECT_EQ((flags & 0x20000) != 0, (c.fFlags & 0x20000) != 0 || (c.fCalls > 0 && c.fResult));
        if (c.fCalls == 0)
            continue;
        // The hand-over: the buffer, its size, phase 0, the noise, temperature, white scale,
        // black level, sensor, no stored recipe, the back model and no detected flag.
        EXPECT_EQ(data.fSeams.fSamples, mosaic.data());
        EXPECT_EQ(data.fSeams.fWidth, 64);
        EXPECT_EQ(data.fSeams.fHeight, 48);
        EXPECT_EQ(data.fSeams.fPhase, 0);
        // The per-channel tag comes first; a single deviation stands there as an integer.
        EXPECT_DOUBLE_EQ(data.fSeams.fDeviation, 12.0);
        EXPECT_EQ(data.fSeams.fDeviationCount, 1);
        EXPECT_DOUBLE_EQ(data.fSeams.fGain, 65536.0 / 16384.0);
        EXPECT_EQ(data.fSeams.fBlackLevel, 0);
        EXPECT_EQ(data.fSeams.fCcdType, c.fCcd);
        EXPECT_FALSE(data.fSeams.fUseStored);
        EXPECT_EQ(data.fSeams.fBackModel, 21);
        EXPECT_FALSE(data.fSeams.fDetectedGiven);
        if (!c.fDocument) {
            EXPECT_DOUBLE_EQ(data.fSeams.fTemperature, 20.0);
            continue;
        }
        // With a document: its recipes are stored.
        sStitchRecipe stitch;
        ASSERT_TRUE(document->GetStitchRecipe(stitch));
        EXPECT_EQ(stitch.stitchStrategy, 1);
        EXPECT_DOUBLE_EQ(stitch.offsets[2], 3.5);
        sSplitRecipe split;
        document->GetSplitRecipe(&split);
        EXPECT_EQ(split.splitStrategy[0], 2);
        ASSERT_NE(data.fSplitRecipe, nullptr);
        EXPECT_EQ(data.fSplitRecipe->splitStrategy[0], 2);
        EXPECT_EQ(data.fSeams.fStitchRecipe, nullptr);   // the recipe was only lent
    }

    // A correction that fails leaves the seam undecided.
    auto header = Target(64, 48);
    ASSERT_TRUE(header->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 8, kTiffTypeChoose));
    ASSERT_TRUE(CRawImageFileData::SetExposureTimingVariables(header.get(), exposure));
    std::vector<uint16_t> mosaic(64 * 48, 100);
    CSeamCameraData data(nullptr, nullptr, false, header.get());
    data.fSeams.fAnswer = false;
    EXPECT_FALSE(data.ApplySeamCorrection(mosaic.data()));
    EXPECT_EQ(CRawImageFileData::GetRawCorrectionFlags(header.get()) & 0x20000, 0u);

    // The system's own interface: with "nostitchCorrection" a stitched capture keeps its seam
    // for development and the save goes on; without it the seam is decided (a flat mosaic has
    // none to correct).
    for (const bool off : {true, false}) {
        SCOPED_TRACE(off ? "switched off" : "decided");
        std::string key = "nostitchCorrection";
        if (off)
            fDebug.fManager.SetKey(key, false, 1);
        auto plain = Target(64, 48);
        ASSERT_TRUE(plain->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 12, kTiffTypeChoose));
        ASSERT_TRUE(CRawImageFileData::SetExposureTimingVariables(plain.get(), exposure));
        ASSERT_TRUE(CRawImageFileData::SetBlackStandardDeviation(plain.get(), 12.5));
        std::vector<uint16_t> flat(64 * 48, 100);
        CCameraData real(nullptr, nullptr, false, plain.get());
        EXPECT_TRUE(real.ApplySeamCorrection(flat.data()));
        EXPECT_EQ((CRawImageFileData::GetRawCorrectionFlags(plain.get()) & 0x20000) != 0, !off);
        EXPECT_EQ(flat, std::vector<uint16_t>(64 * 48, 100));
        if (off)
            fDebug.fManager.RemoveKey(key, false);
    }
}

// A new target document has no raw header: asking for an empty one gives one, and the
// conversion writes into it.
TEST_F(CameraDataOutput, ATargetDocumentWithoutAHeaderGetsAnEmptyOne)
{
    CRawImageFile document(CFileSpec("/nonexistent/target.vxf"), true, 0);
    EXPECT_EQ(document.GetRawHeader(), nullptr);
    CRawTiffHeader* made = document.SetRawTiffHeader(nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(document.GetRawHeader(), made);
    CRawImageFile fresh(CFileSpec("/nonexistent/fresh.vxf"), true, 0);
    CCameraData data(&fresh, nullptr, false, nullptr);
    ASSERT_NE(data.fRawFileRaw, nullptr);
    EXPECT_EQ(data.fRawFileRaw, fresh.GetRawHeader());
}
