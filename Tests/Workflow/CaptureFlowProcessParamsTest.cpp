// The capture flow's processing-parameter records: filled from a source record, the open document
// and the adjustments; white from temperature and back; the clarity maps; and the queries about
// the current capture. The flow's state is set through a subclass, as switching files would.
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "UCamera.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlow.h"
#include "UClarify.h"
#include "UColorTempConversion.h"
#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UMetaCollection.h"
#include "UMosaicImage.h"
#include "UProcessedTileController.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The flow with the current and previewed file's state within reach.
class CParamsFlow : public CCaptureFlow {
public:
    CParamsFlow(CTaskManager* tasks, CImageData* imageData, CThumbnailHandler* browser)
        : CCaptureFlow(tasks, imageData, browser)
    {
        // The caches are made at construction so that a test can reach them at once: the clarity
        // map test puts its preview into GetPreviewCache() without loading a file first.
        CreateCaches();
    }
    // Takes ownership of the source and frees the one held before, so a raw pointer kept from an
    // earlier call dangles afterwards. The path, source and kind change together, while the white
    // gains stay as they were. Kind 1 stands for a raw file here; the foreign file in the queries
    // test passes 4.
    void SetCurrent(const std::string& path, CSourceInfo* source, int32_t kind = 1)
    {
        fCurrentFileSpec = CFileSpec(path.c_str());
        fCurrentSource.reset(source);
        fCurrentFileKind = kind;
    }
    // Both the source and the correction belong to the flow after this call. A test may keep its
    // raw correction pointer to read back what the flow wrote into it, but must not delete it, and
    // it lasts only until the next call replaces the setting.
    void SetPreviewed(const std::string& path, CSourceInfo* source, CImageCorrection* correction)
    {
        fPreviewFileSpec = CFileSpec(path.c_str());
        fPreviewSource.reset(source);
        fPreviewSetting = std::make_unique<CImageSetting>(correction, new CImageDescription);
    }
    // The conditional yields a reference to one of the two members, so the assignment lands in the
    // chosen slot and leaves the other alone.
    void SetWhiteGains(bool previewed, const Matrix3x1& gains)
    {
        (previewed ? fPreviewWhiteGains : fCurrentWhiteGains) = gains;
    }
    // The tint is given as a slider position, not as a tint value; the flow converts it when it
    // applies the white. The defaults are owned from here on, and a null pointer empties the slot.
    void SetForeignWhite(bool platform, int32_t temperature, int32_t tintSlider, CImageSetting* defaults)
    {
        fPlatformWhiteBalance = platform;
        fCurrentColorTemperature = temperature;
        fCurrentTint = tintSlider;
        fDefaultSetting.reset(defaults);
    }
    CImageSetting* DefaultSetting() const { return fDefaultSetting.get(); }
    // Hands out the flow's own record by reference, so a test sees what a refresh wrote in place
    // and needs no copy.
    sProcessParams& Params(bool previewed) { return previewed ? fPreviewParams : fCurrentParams; }
    // The pointer is borrowed from the slot and is good only until the flow puts another map
    // there.
    CClarifyMap* Map(bool previewed) const { return previewed ? fPreviewClarifyMap.get() : fCurrentClarifyMap.get(); }
};

// A capture record of a sensor type on an image area of width x height (no borders).
CSourceInfo* Capture(int32_t ccd, float rotation = 0, int32_t irFilter = 1, int32_t filmCurve = 2, int32_t width = 100,
                     int32_t height = 60)
{
    auto* capture = new CRawCaptureInfo;
    capture->fCCDType = ccd;
    capture->fRotation = rotation;
    capture->fIRFilter = irFilter;
    capture->fFilmCurve = filmCurve;
    // Any back serial would do as long as its string form is not empty, because an empty serial on
    // the adjustments matches every back.
    capture->fBackSerial = 4711;
    capture->GetBufferInfo().SetGeometry(width, height, 0, 0, 0, 0);
    capture->GetBufferInfo().SetShotCount(1);
    // This gain comes back as the ISO gain of 2.5, both in the fall-back record and in the gains
    // of the clarity map.
    capture->GetBufferInfo().fChannelGains[0] = 2.5;
    auto* source = new CSourceInfo;
    // The source takes the capture record, and the caller owns the returned source: tests either
    // hold it in a unique_ptr or give it to the flow.
    source->SetCaptureInfo(capture);
    return source;
}

CDustPoint Point(double x, double y)
{
    CDustPoint point;
    point.X = x;
    point.Y = y;
    return point;
}

// How many log entries carry the text.
size_t CountOf(const std::vector<std::string>& log, const std::string& text)
{
    // Entries are counted, not occurrences, so an entry that holds the text twice still counts
    // once.
    return size_t(std::count_if(log.begin(), log.end(),
                                [&](const std::string& entry) { return entry.find(text) != std::string::npos; }));
}

// Reduces points to their X values, in order, so that two lists can be compared with a plain ==.
// Two points with the same X still show in the length: keeping both (50, 60) and (50, 60.5) would
// give 50 twice.
std::vector<double> XsOf(const std::vector<CDustPoint>& points)
{
    std::vector<double> xs;
    for (const CDustPoint& point : points)
        xs.push_back(point.X);
    return xs;
}

class CaptureFlowProcessParams : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X's, so the pattern has to be a writable
        // array. On failure it returns null, the folder becomes empty, and the assertion below
        // keeps the test body from running.
        char pattern[] = "/tmp/zr-flowparams-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        // The hub works on the fixture's own objects, not on copies: what the flow changes through
        // it can be read from fCorrection, and a change to fCorrection is seen by the next fill.
        fHub.SetImageCorrection(&fCorrection);
        fHub.SetImageDescription(&fDescription);
        fCorrection.SetApplyEV(true);
        // A temperature other than 0 counts as a white already set. Tests that want the as-shot
        // white to be worked out put it back to 0 themselves.
        fCorrection.SetColorTemperature(5000);
    }
    void TearDown() override { fs::remove_all(fFolder); }

    // A VXF held by the browser model, with an ISO gain of 4, 8 ms of integration and a black
    // deviation of 12.
    CRawImageFile* HeldVxf(const std::string& name)
    {
        sMiniVxf vxf;
        vxf.fWhiteLevel = 16383;
        vxf.fExtraTags = [](CRawTiffHeader& header) {
            // The first entry is the integration time in milliseconds and is read back as
            // fIntegrationMs; the other six stay zero.
            const int32_t timing[7] = {8, 0, 0, 0, 0, 0, 0};
            CRawImageFileData::SetExposureTimingVariables(&header, timing);
            CRawImageFileData::SetBlackStandardDeviation(&header, 12);
        };
        const std::vector<uint8_t> bytes = vxf.Build();
        const std::string path = fFolder + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // file is therefore complete on disk before CRawImageFile is given its path below.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // The browser takes the new file, and callers get the pointer it finds again by path. They
        // must not delete it, and they check it for null before use.
        fBrowser.AddFile(new CRawImageFile(CFileSpec(path.c_str()), false, 0));
        return fBrowser.FindFile(CFileSpec(path.c_str()), true);
    }

    // Members are destroyed in reverse order, so the flow goes first and the browser, the hub, the
    // adjustments and the task manager it was given outlive it. Keep fFlow last and fCorrection
    // and fDescription ahead of fHub.
    std::string fFolder;
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CTaskManagerMac fTasks;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fHub;
    CThumbnailHandlerMacNG fBrowser;
    CParamsFlow fFlow{&fTasks, &fHub, &fBrowser};
};

// ---- Filling a record ----

TEST_F(CaptureFlowProcessParams, TheRecordFollowsTheAdjustmentsAndTheCaptureRecord)
{
    // Film curve 4 gives way to the curve of the capture record: 4 with a capture of curve 6
    // becomes 6, and stays 4 when there is no capture record. Curves 5 and 2 are kept although the
    // same capture says 6.
    struct sCase {
        const char* name;
        bool capture;
        int32_t filmCurve;
        bool applyEV;
        bool noiseFilter;
        int32_t expectedFilmCurve;
    };
    const sCase cases[] = {
        {"capture curve", true, 4, true, true, 6},
        {"no capture record", false, 4, true, true, 4},
        {"a curve of its own", true, 5, true, false, 5},
        {"exposure off", true, 2, false, true, 2},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageCorrection correction;
        correction.SetFilmCurve(c.filmCurve);
        correction.SetApplyEV(c.applyEV);
        correction.SetEV(1.5);
        correction.SetHighlightRecovery(30);
        correction.SetShadowFill(20);
        correction.SetClarity(10);
        correction.SetApplyCNFilter(c.noiseFilter);
        // The bias has a switch of its own, turned off here, yet -4 is expected whenever the
        // colour noise filter is on. The record follows SetApplyCNFilter() for moire, radius and
        // bias alike.
        correction.SetApplyNoiseFilterBias(false);
        correction.SetMoireRemoval(2);
        correction.SetColorNoiseRadius(5);
        correction.SetNoiseFilterBias(-4);
        correction.SetApplyLensCorrection(true);
        correction.SetLensCorrection(6);
        correction.SetVignetteAmount(40);
        correction.SetVLensType(3);
        correction.SetLensAperture(11);
        correction.SetVLensDistance(2.5);
        correction.SetColorWorkingSpace(2);
        correction.SetColorTemperature(6500);
        correction.SetTint(0.01);
        // In the case without a capture the pointer is null, so the fill has to cope with no
        // source record at all, not just with one that is empty.
        const std::unique_ptr<CSourceInfo> source(c.capture ? Capture(4, 90.0f, 1, 6) : nullptr);

        sProcessParams record;
        fFlow.UpdateProcessParams(record, source.get(), &correction, CFileSpec("/captures/a.vxf"), nullptr);

        EXPECT_EQ(record.fFileSpec.GetPath(), "/captures/a.vxf");
        EXPECT_EQ(record.fFilmCurve, c.expectedFilmCurve);
        // With exposure switched off the stored 1.5 is ignored and the record gets the neutral
        // factor 1.0, not 0. Highlight recovery, shadow fill and clarity hang on the same switch
        // and fall to 0.
        EXPECT_EQ(record.fExposure, c.applyEV ? 1.5 : 1.0);
        EXPECT_EQ(record.fHighlightRecovery, c.applyEV ? 30 : 0);
        EXPECT_EQ(record.fShadowFill, c.applyEV ? 20 : 0);
        EXPECT_EQ(record.fClarity, c.applyEV ? 10 : 0);
        EXPECT_EQ(record.fMoireRemoval, c.noiseFilter ? 2 : 0);
        EXPECT_EQ(record.fColorNoiseRadius, c.noiseFilter ? 5 : 0);
        EXPECT_EQ(record.fNoiseFilterBias, c.noiseFilter ? -4 : 0);
        // No case sets a colour model, so 3 is what the record gets from adjustments that were
        // left alone in this respect.
        EXPECT_EQ(record.fColorModel, 3);
        EXPECT_EQ(record.fWorkingSpace, 2);
        EXPECT_EQ(record.fLensCorrection, 6);
        EXPECT_EQ(record.fVignetteAmount, 40);
        EXPECT_EQ(record.fLensType, 3);
        EXPECT_EQ(record.fLensAperture, 11);
        EXPECT_EQ(record.fLensDistance, 2.5);
        // The gains of the capture's sensor and filter, else of the absent camera's (type 0).
        const Matrix3x1 expected = TemperatureToGainsForCamera(c.capture ? 4 : 0, c.capture ? 1 : 0, 6500, 0.01);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(record.fWhiteGains[i], expected[i]);
    }
}

// The browser model does not hold the file: the log says so and the record takes the fall-backs,
// the capture's ISO gain when it has a capture record.
TEST_F(CaptureFlowProcessParams, AFileTheBrowserDoesNotHoldTakesTheFallBacks)
{
    for (const bool withCapture : {true, false}) {
        SCOPED_TRACE(withCapture ? "capture record" : "no source record");
        const std::unique_ptr<CSourceInfo> source(withCapture ? Capture(0) : nullptr);
        sProcessParams record;
        // Taking the entries first discards what was logged before, so the count of one below
        // belongs to this fill alone.
        TakeLogEntries();
        fFlow.UpdateProcessParams(record, source.get(), &fCorrection, CFileSpec("/nowhere/b.vxf"), nullptr);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_EQ(CountOf(log, "raw NULL in CCaptureFlow::UpdateProcessParams()"), 1u);
        // The capture's first channel gain, 2.5, stands in for the document's ISO gain. With no
        // source record there is nothing to read it from and the gain is 1.0. The other three
        // fall-backs do not depend on the capture record.
        EXPECT_EQ(record.fIsoGain, withCapture ? 2.5 : 1.0);
        EXPECT_EQ(record.fAnalogGain, 1.0);
        EXPECT_EQ(record.fIntegrationMs, 1000.0);
        EXPECT_EQ(record.fBlackNoise, 25.0);
    }
}

TEST_F(CaptureFlowProcessParams, AHeldDocumentGivesItsLevels)
{
    CRawImageFile* document = HeldVxf("held.vxf");
    ASSERT_NE(document, nullptr);
    sProcessParams record;
    TakeLogEntries();
    // The source comes from the held document itself, and the file spec is the key by which the
    // flow finds that document in the browser. With another path the levels below would be the
    // fall-backs.
    fFlow.UpdateProcessParams(record, document->GetSourceInfo(), &fCorrection, document->GetFileSpec(), nullptr);
    EXPECT_FALSE(LogHas(TakeLogEntries(), "raw NULL"));
    EXPECT_DOUBLE_EQ(record.fIsoGain, 4.0);
    EXPECT_DOUBLE_EQ(record.fIntegrationMs, 8.0);
    EXPECT_EQ(record.fBlackNoise, 12.0);
    EXPECT_EQ(record.fAnalogGain, document->GetAnalogGain());
}

// The export's record and the flow's agree on every field both fill, for one setting.
TEST_F(CaptureFlowProcessParams, TheExportAndTheFlowFillTheSameValues)
{
    CRawImageFile* document = HeldVxf("both.vxf");
    ASSERT_NE(document, nullptr);
    CImageCorrection correction;
    correction.SetApplyEV(true);
    correction.SetEV(0.8);
    correction.SetApplyCM(true);
    correction.SetColorModel(3);
    correction.SetFilmCurve(4);
    correction.SetColorWorkingSpace(1);
    correction.SetApplyLensCorrection(true);
    correction.SetLensCorrection(3);
    correction.SetVignetteAmount(25);
    correction.SetVLensType(2);
    correction.SetLensAperture(8);
    correction.SetVLensDistance(1.25);
    correction.SetApplyCNFilter(true);
    correction.SetMoireRemoval(1);
    correction.SetColorNoiseRadius(4);
    correction.SetNoiseFilterBias(-10);
    correction.SetHighlightRecovery(50);
    correction.SetShadowFill(15);
    correction.SetClarity(5);
    correction.SetColorTemperature(5500);
    correction.SetApplyDustRemoval(true);
    // Both points lie inside the 32 x 24 rectangle handed to the export, so its bounds give no
    // reason to drop either.
    correction.GetDustPoints() = {Point(5, 5), Point(10, 12)};

    sProcessParams flow;
    // The flow's record has to be filled first, because its white gains are an input of the
    // export's fill. The gains compared below thus show that the export passes them on unchanged,
    // not that it works them out the same way.
    fFlow.UpdateProcessParams(flow, document->GetSourceInfo(), &correction, document->GetFileSpec(), nullptr);
    sProcessParams job;
    FillProcessParams(job, correction, fDescription, *document, flow.fWhiteGains, CXRect(0, 0, 32, 24));

    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(job.fWhiteGains[i], flow.fWhiteGains[i]);
    EXPECT_EQ(job.fExposure, flow.fExposure);
    EXPECT_EQ(job.fColorModel, flow.fColorModel);
    EXPECT_EQ(job.fFilmCurve, flow.fFilmCurve);
    EXPECT_EQ(job.fWorkingSpace, flow.fWorkingSpace);
    EXPECT_EQ(job.fLensCorrection, flow.fLensCorrection);
    EXPECT_EQ(job.fVignetteAmount, flow.fVignetteAmount);
    EXPECT_EQ(job.fLensType, flow.fLensType);
    EXPECT_EQ(job.fLensAperture, flow.fLensAperture);
    EXPECT_EQ(job.fLensDistance, flow.fLensDistance);
    EXPECT_EQ(job.fMoireRemoval, flow.fMoireRemoval);
    EXPECT_EQ(job.fColorNoiseRadius, flow.fColorNoiseRadius);
    EXPECT_EQ(job.fNoiseFilterBias, flow.fNoiseFilterBias);
    EXPECT_EQ(job.fBlackNoise, flow.fBlackNoise);
    EXPECT_EQ(job.fIntegrationMs, flow.fIntegrationMs);
    EXPECT_EQ(job.fIsoGain, flow.fIsoGain);
    EXPECT_EQ(job.fAnalogGain, flow.fAnalogGain);
    EXPECT_EQ(job.fHighlightRecovery, flow.fHighlightRecovery);
    EXPECT_EQ(job.fShadowFill, flow.fShadowFill);
    EXPECT_EQ(job.fClarity, flow.fClarity);
    EXPECT_EQ(XsOf(job.fDustPoints), XsOf(flow.fDustPoints));
    // These adjustments carry no scene calibration, so neither record may hold a custom white.
    EXPECT_EQ(job.fCustomWhite, nullptr);
    EXPECT_EQ(flow.fCustomWhite, nullptr);
}

// Dust points are kept inside the frame as the capture was turned against the sensor's mounting
// (types 4 and 6 are mounted at 90 degrees); the turn is truncated, never rounded down.
TEST_F(CaptureFlowProcessParams, DustPointsAreKeptOnTheTurnedFrame)
{
    // The edges case fixes the limits on a 100 x 60 frame: X = 100 and Y = 60 lie on the border
    // and are kept, while X = -0.5 and Y = 60.5 are just outside and dropped.
    struct sCase {
        const char* name;
        int32_t ccd;
        float rotation;
        std::vector<CDustPoint> points;
        std::vector<double> kept;
    };
    // The capture is 100 x 60; its image size reads 60 x 100 when it was turned by 90 or 270.
    const sCase cases[] = {
        {"edges", 0, 0.0f, {Point(100, 30), Point(-0.5, 30), Point(50, 60), Point(50, 60.5)}, {100, 50}},
        {"90 on a turned sensor is upright", 4, 90.0f, {Point(80, 10), Point(10, 80)}, {10}},
        {"-90 on type 0 is 270", 0, -90.0f, {Point(80, 10), Point(10, 80)}, {10}},
        {"89.9999 on a turned sensor is upright", 4, 89.9999f, {Point(80, 10), Point(10, 80)}, {80}},
        {"90 on type 0", 0, 90.0f, {Point(80, 10), Point(10, 80)}, {80}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CSourceInfo> source(Capture(c.ccd, c.rotation));
        CImageCorrection correction;
        correction.SetApplyDustRemoval(true);
        correction.GetDustPoints() = c.points;
        sProcessParams record;
        fFlow.UpdateProcessParams(record, source.get(), &correction, CFileSpec("/a.vxf"), nullptr);
        // The X that is left tells which frame was used. On 60 x 100, (80, 10) is out because 80 >
        // 60, which leaves 10; on 100 x 60, (10, 80) is out because 80 > 60, which leaves 80. For
        // 89.9999 on type 4 the turn is 89.9999 - 90 = -0.0001, which truncates to 0; rounded down
        // it would be -1 and no longer upright.
        EXPECT_EQ(XsOf(record.fDustPoints), c.kept);
    }
}

TEST_F(CaptureFlowProcessParams, DustPointsBelongToTheirBack)
{
    const std::unique_ptr<CSourceInfo> source(Capture(0));
    // The serial is made from the capture by the same function the flow's callers can use, so the
    // cases do not depend on how the string is formatted.
    const std::string back = GetBackSerialNumberString(source->GetCaptureInfo());
    // An empty string here would turn the case of this back into the case of any back, and the two
    // could not be told apart.
    ASSERT_FALSE(back.empty());
    struct sCase {
        const char* name;
        bool apply;
        std::string serial;
        bool withCapture;
        size_t kept;
    };
    const sCase cases[] = {
        {"this back", true, back, true, 1},          {"any back", true, "", true, 1},
        {"another back", true, back + "9", true, 0}, {"removal off", false, "", true, 0},
        {"no capture record", true, "", false, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageCorrection correction;
        correction.SetApplyDustRemoval(c.apply);
        correction.SetDustSerialNumber(c.serial);
        correction.GetDustPoints() = {Point(10, 10)};
        sProcessParams record;
        // Two old points against at most one new one: a fill that appended would leave two or
        // three. The list must also be emptied when removal is off, the back differs or there is
        // no capture record.
        record.fDustPoints = {Point(1, 1), Point(2, 2)};   // what an earlier fill left
        fFlow.UpdateProcessParams(record, c.withCapture ? source.get() : nullptr, &correction, CFileSpec("/a.vxf"),
                                  nullptr);
        EXPECT_EQ(record.fDustPoints.size(), c.kept);
    }
}

TEST_F(CaptureFlowProcessParams, SimpleAdjustmentsLetCachedTilesStandIn)
{
    // The gains are judged by their average and the limit is exclusive: (1.9 + 1.0 + 2.9) / 3 =
    // 1.93 is flagged although one gain is 2.9, while three gains of 2.0 average exactly 2 and are
    // not. An exposure of 1.0 still passes and 1.01 does not. Bias, shadow fill and clarity must
    // be 0.
    struct sCase {
        const char* name;
        Matrix3x1 gains;
        double exposure;
        int32_t bias;
        int32_t shadowFill;
        int32_t clarity;
        int32_t highlight;
        bool flagged;
    };
    const sCase cases[] = {
        {"gains averaging 1.93", Matrix3x1(1.9, 1.0, 2.9), 1.0, 0, 0, 0, 0, true},
        {"gains averaging 2", Matrix3x1(2.0, 2.0, 2.0), 1.0, 0, 0, 0, 0, false},
        {"exposure above 1", Matrix3x1(1, 1, 1), 1.01, 0, 0, 0, 0, false},
        {"noise-filter bias", Matrix3x1(1, 1, 1), 1.0, 1, 0, 0, 0, false},
        {"shadow fill", Matrix3x1(1, 1, 1), 1.0, 0, 5, 0, 0, false},
        {"clarity", Matrix3x1(1, 1, 1), 1.0, 0, 0, 5, 0, false},
        {"highlight recovery does not count", Matrix3x1(1, 1, 1), 1.0, 0, 0, 0, 50, true},
    };
    const CImageCorrection linear;
    // The flagged rows depend on a linear tone, so this is checked first; with a curved default
    // tone they would fail for a reason that has nothing to do with their own values.
    ASSERT_TRUE(linear.IsToneNearLinear());
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sProcessParams record;
        record.fWhiteGains = c.gains;
        record.fExposure = c.exposure;
        record.fNoiseFilterBias = c.bias;
        record.fShadowFill = c.shadowFill;
        record.fClarity = c.clarity;
        record.fHighlightRecovery = c.highlight;
        EXPECT_EQ(CCaptureFlow::TileFlagsFor(record, linear), c.flagged ? CProcessedTileController::kFallbackFlag : 0);
    }
    // A curved tone never lets another adjustment's tile stand in.
    CImageCorrection curved;
    // The record below would be flagged on a linear tone, with gains of 1, exposure 1 and no other
    // adjustment, so the contrast alone decides this result.
    curved.SetContrast(20);
    sProcessParams record;
    record.fWhiteGains = Matrix3x1(1, 1, 1);
    record.fExposure = 1;
    EXPECT_EQ(CCaptureFlow::TileFlagsFor(record, curved), 0);

    // The fill sets the flags anew: a neutral white of exposure 1 on a linear tone.
    CImageCorrection neutral;
    neutral.SetApplyEV(true);
    neutral.SetEV(1.0);
    record.fFlags = 1;
    fFlow.UpdateProcessParams(record, nullptr, &neutral, CFileSpec("/a.vxf"), nullptr);
    EXPECT_EQ(record.fFlags, CProcessedTileController::kFallbackFlag);
}

// The custom white of a scene calibration is the record's own, with its two switches from the
// adjustments, and brings a copy of the seam crops the process holds.
TEST_F(CaptureFlowProcessParams, ASceneCalibrationBringsItsCustomWhite)
{
    // The holder is a process-wide global that has to exist before the crops can be hung into it
    // below.
    CreateCwSmlHolder();
    auto* crops = new sCwSmlData;
    // The trailing parentheses set every pointer to null, so the crops that are not made can be
    // told from the one that is.
    crops->fImages = new CMosaicImage*[sCwSmlData::kCropCount]();
    crops->fImages[0] = new CMosaicImage(4, 2, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, 8, 1);
    gCwSmlHolder->fCwSmlData = crops;
    struct sCase {
        const char* name;
        bool calibration;
        bool cast;
        bool equalize;
        bool made;
    };
    const sCase cases[] = {
        {"cast correction", true, true, false, true},
        {"equalization", true, false, true, true},
        {"neither switch", true, false, false, false},
        {"calibration off", false, true, true, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImageCorrection correction;
        auto white = std::make_unique<CCustomWhite>();
        // Sixteen values for a 2 x 2 grid, which makes four for each node.
        white->SetGrid(2, 2, std::vector<uint16_t>(16, 1234));
        correction.SetCustomWhite(std::move(white));
        // A custom white is made when calibration is on and at least one of its two switches is
        // on. The third case has calibration without a switch and the fourth has both switches
        // without calibration; neither makes one.
        correction.SetApplySceneCalibration(c.calibration);
        correction.SetApplySceneCastCorrection(c.cast);
        correction.SetApplySceneEqualization(c.equalize);
        sProcessParams record;
        fFlow.UpdateProcessParams(record, nullptr, &correction, CFileSpec("/a.vxf"), nullptr);
        // A fatal assertion is needed here because the custom white is dereferenced further down.
        ASSERT_EQ(record.fCustomWhite != nullptr, c.made);
        ASSERT_EQ(record.fMicro.fCustomWhiteData != nullptr, c.made);
        // A custom white keeps tiles of other adjustments from standing in.
        EXPECT_EQ(record.fFlags, c.made ? 0 : CProcessedTileController::kFallbackFlag);
        if (!c.made)
            continue;
        // The record holds its own object, so the switches set on it in the next two checks do not
        // reach the custom white of the adjustments. The crops are likewise a copy and not the
        // holder's.
        EXPECT_NE(record.fCustomWhite, correction.GetCustomWhite());
        EXPECT_EQ(record.fCustomWhite->fAdjustColors, c.cast);
        EXPECT_EQ(record.fCustomWhite->fAdjustLight, c.equalize);
        EXPECT_NE(record.fMicro.fCustomWhiteData, crops);
        // A refill without a calibration drops the custom white and keeps the crops it had.
        const sCwSmlData* kept = record.fMicro.fCustomWhiteData;
        correction.SetApplySceneCalibration(false);
        fFlow.UpdateProcessParams(record, nullptr, &correction, CFileSpec("/a.vxf"), nullptr);
        EXPECT_EQ(record.fCustomWhite, nullptr);
        EXPECT_EQ(record.fMicro.fCustomWhiteData, kept);
    }
    // The holder is global, so it is removed to keep later fills in the same process from finding
    // crops.
    DeleteCwSmlHolder();
}

// The given map is copied (never shared) and the record's own map may be handed in.
TEST_F(CaptureFlowProcessParams, TheRecordOwnsACopyOfTheClarityMap)
{
    CClarifyMap map(10, 10, 2, 2, 4);
    // One marked gain is enough to show that the contents were copied, since the pointer check
    // alone would also pass for a fresh, empty map.
    map.fGains[3] = 0.75f;
    sProcessParams record;
    fFlow.UpdateProcessParams(record, nullptr, &fCorrection, CFileSpec("/a.vxf"), &map);
    ASSERT_NE(record.fClarifyMap, nullptr);
    EXPECT_NE(record.fClarifyMap, &map);
    EXPECT_EQ(record.fClarifyMap->fGains[3], 0.75f);
    // Here the argument is the very map the fill is about to replace. It has to be copied before
    // the old one is released, or the copy would read freed memory.
    fFlow.UpdateProcessParams(record, nullptr, &fCorrection, CFileSpec("/a.vxf"), record.fClarifyMap);
    ASSERT_NE(record.fClarifyMap, nullptr);
    EXPECT_EQ(record.fClarifyMap->fGains[3], 0.75f);
    fFlow.UpdateProcessParams(record, nullptr, &fCorrection, CFileSpec("/a.vxf"), nullptr);
    EXPECT_EQ(record.fClarifyMap, nullptr);
}

TEST_F(CaptureFlowProcessParams, RefreshFillsTheSlotsRecordAsAPreviewTile)
{
    auto* previewed = new CImageCorrection;
    previewed->SetApplyEV(true);
    previewed->SetEV(0.5);
    // The two slots get different exposures, 0.25 and 0.5, so a refresh that read the wrong slot's
    // adjustments would show.
    fCorrection.SetEV(0.25);
    // Without a source record nothing changes.
    fFlow.RefreshProcessParams(false);
    EXPECT_EQ(fFlow.Params(false).fPurpose, 0);
    EXPECT_TRUE(fFlow.Params(false).fFileSpec.GetPath().empty());

    fFlow.SetCurrent("/captures/current.vxf", Capture(0));
    fFlow.SetPreviewed("/captures/previewed.vxf", Capture(0), previewed);
    fFlow.RefreshProcessParams(false);
    fFlow.RefreshProcessParams(true);
    EXPECT_EQ(fFlow.Params(false).fPurpose, sProcessParams::kPurposePreviewTile);
    EXPECT_EQ(fFlow.Params(false).fFileSpec.GetPath(), "/captures/current.vxf");
    EXPECT_EQ(fFlow.Params(false).fExposure, 0.25);
    EXPECT_EQ(fFlow.Params(true).fPurpose, sProcessParams::kPurposePreviewTile);
    EXPECT_EQ(fFlow.Params(true).fFileSpec.GetPath(), "/captures/previewed.vxf");
    EXPECT_EQ(fFlow.Params(true).fExposure, 0.5);

    // The purpose travels with a copy and stays out of the tile cache's key.
    const sProcessParams copy(fFlow.Params(false));
    EXPECT_EQ(copy.fPurpose, sProcessParams::kPurposePreviewTile);
    sProcessParams other(copy);
    // The purpose is now the one difference between the two records, so equal keys prove that it
    // is not part of the key.
    other.fPurpose = sProcessParams::kPurposeGainMapTile;
    CProcessedTileController tiles(&fFlow);
    const CXRect rect(0, 0, 16, 16);
    EXPECT_EQ(tiles.BuildKey(copy.fFileSpec, rect, &copy, false, nullptr),
              tiles.BuildKey(other.fFileSpec, rect, &other, false, nullptr));
}

// ---- White from temperature and back ----

TEST_F(CaptureFlowProcessParams, AnUnknownFilterOnALaterSensorIsLoggedOnce)
{
    // Filter code 0 means unknown. On sensor type 12 that is worth a warning, on type 7 it is not;
    // in both cases the gains are still calculated, with code 0.
    const std::unique_ptr<CSourceInfo> coded(Capture(12, 0, 0));
    TakeLogEntries();
    const Matrix3x1 gains = fFlow.CalculatedGain(coded.get(), fCorrection);
    std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(CountOf(log, "Warning! IRFilter is Unknown in CCaptureFlow::CalculatedGain() ccd=12"), 1u);
    const Matrix3x1 expected = TemperatureToGainsForCamera(12, 0, 5000, 0);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(gains[i], expected[i]);

    // An earlier sensor without a code is no news.
    const std::unique_ptr<CSourceInfo> early(Capture(7, 0, 0));
    // The returned gains are ignored, since just the log matters here. The previous entries were
    // already taken, so an earlier warning cannot be mistaken for a new one.
    fFlow.CalculatedGain(early.get(), fCorrection);
    EXPECT_FALSE(LogHas(TakeLogEntries(), "IRFilter"));

    // Temperature 0 is what makes VerifyColorTemperature() work out a white. With the 5000 from
    // SetUp() it would return false without a conversion.
    fCorrection.SetColorTemperature(0);
    fFlow.SetCurrent("/a.vxf", Capture(12, 0, 0));
    EXPECT_TRUE(fFlow.VerifyColorTemperature(false));
    log = TakeLogEntries();
    EXPECT_EQ(CountOf(log, "Warning! IRFilter is Unknown in CCaptureFlow::VerifyColorTemperature() ccd=12"), 1u);
}

TEST_F(CaptureFlowProcessParams, VerifyColorTemperatureSetsTheAsShotWhiteOnce)
{
    const Matrix3x1 asShot(1.8, 1.0, 1.4);
    fFlow.SetWhiteGains(false, asShot);
    // Without a source record nothing changes.
    fCorrection.SetColorTemperature(0);
    EXPECT_FALSE(fFlow.VerifyColorTemperature(false));
    EXPECT_EQ(fCorrection.GetColorTemperature(), 0);

    fFlow.SetCurrent("/a.vxf", Capture(4, 0, 1));
    // A temperature already present is the user's or an earlier result and must survive with its
    // tint. The return value says whether the adjustments were changed, hence false.
    fCorrection.SetColorTemperature(5000);
    fCorrection.SetTint(0.02);
    EXPECT_FALSE(fFlow.VerifyColorTemperature(false));
    EXPECT_EQ(fCorrection.GetColorTemperature(), 5000);
    EXPECT_EQ(fCorrection.GetTint(), 0.02);

    fCorrection.SetColorTemperature(0);
    EXPECT_TRUE(fFlow.VerifyColorTemperature(false));
    int32_t temperature = 0;
    double tint = 0;
    // The expected values come from the same conversion, given the sensor type and filter of the
    // capture, 4 and 1, and the as-shot gains set at the start.
    GainsToTemperatureForCamera(4, 1, asShot, temperature, tint, false);
    EXPECT_EQ(fCorrection.GetColorTemperature(), temperature);
    EXPECT_DOUBLE_EQ(fCorrection.GetTint(), tint);
    // The result must be above 0, as 0 would read as no white yet and the next call would work it
    // out again.
    EXPECT_GT(temperature, 0);

    // The previewed file's own adjustments and gains.
    auto* previewed = new CImageCorrection;
    // The new correction has not been given a temperature, which is why the call below has a white
    // to fill in. It writes into this object, so the raw pointer can be used to check it.
    fFlow.SetPreviewed("/b.vxf", Capture(0, 0, 1), previewed);
    fFlow.SetWhiteGains(true, Matrix3x1(1.2, 1.0, 2.2));
    EXPECT_TRUE(fFlow.VerifyColorTemperature(true));
    GainsToTemperatureForCamera(0, 1, Matrix3x1(1.2, 1.0, 2.2), temperature, tint, false);
    EXPECT_EQ(previewed->GetColorTemperature(), temperature);
}

TEST_F(CaptureFlowProcessParams, AForeignFilesWhiteGoesIntoAReferenceWithoutOne)
{
    // Two conditions are needed for a change: the file has a platform white balance and the
    // reference has no temperature yet. A stored 4000 stays, and a capture leaves the 0 alone even
    // though 6100 was offered.
    struct sCase {
        const char* name;
        bool platform;
        int32_t stored;
        int32_t expected;
    };
    const sCase cases[] = {
        {"foreign, none stored", true, 0, 6100},
        {"foreign, one stored", true, 4000, 4000},
        {"a capture", false, 0, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* reference = new CImageSetting(new CImageCorrection, new CImageDescription);
        reference->GetImageCorrection()->SetColorTemperature(c.stored);
        // The flow frees the reference of the previous case and takes this one, so the pointer is
        // valid for the rest of this pass only.
        fFlow.SetForeignWhite(c.platform, 6100, 30, reference);
        fFlow.ApplyForeignColorTemperature();
        EXPECT_EQ(reference->GetImageCorrection()->GetColorTemperature(), c.expected);
        // Tint and temperature are written together or not at all: the slider value 30 is
        // converted when 6100 is taken, and otherwise the tint stays 0.
        EXPECT_DOUBLE_EQ(reference->GetImageCorrection()->GetTint(), c.expected == 6100 ? TintFromSliderValue(30) : 0);
    }
    // Without a reference setting nothing happens.
    fFlow.SetForeignWhite(true, 6100, 30, nullptr);
    fFlow.ApplyForeignColorTemperature();
    EXPECT_EQ(fFlow.DefaultSetting(), nullptr);
}

// ---- Clarity maps ----

TEST_F(CaptureFlowProcessParams, TheClarityMapIsBuiltFromTheCachedPreview)
{
    constexpr int32_t kWidth = 50, kHeight = 30;
    std::vector<uint16_t> preview(size_t(kWidth) * kHeight * 3);
    // The pattern varies from sample to sample and stays between 1000 and 40999, so it fits in 16
    // bits and has no zeros.
    for (size_t i = 0; i < preview.size(); ++i)
        preview[i] = uint16_t((i * 977) % 40000 + 1000);
    CSourceInfo* source = Capture(0);
    source->GetCaptureInfo()->SetSensitivityGain(1.5f);
    // The flow owns the source from here on, and the raw pointer stays usable because this test
    // sets no other current file.
    fFlow.SetCurrent("/captures/c.vxf", source);
    const Matrix3x1 gains(2.0, 1.0, 1.5);
    float scaleX = 0, scaleY = 0;
    int32_t blockWidth = 0, blockHeight = 0;
    Matrix3x1 outGains;

    // Without the preview cached the slot's map comes back as it was.
    auto* held = new CClarifyMap(4, 4);
    fFlow.SetCurrentClarifyMap(held);
    fFlow.SetCurrentClarifyMap(held);   // the same map again is kept, not freed
    EXPECT_EQ(fFlow.BuildClarifyMap(source, &fCorrection, false, gains, scaleX, scaleY, 40, 20, blockWidth, blockHeight,
                                    outGains),
              held);
    // Nor without a capture record.
    CSourceInfo bare;
    EXPECT_EQ(fFlow.BuildClarifyMap(&bare, &fCorrection, false, gains, scaleX, scaleY, 40, 20, blockWidth, blockHeight,
                                    outGains),
              held);

    for (const int32_t tag : {0, 1}) {
        SCOPED_TRACE(tag ? "preview carries the ISO gain" : "ungained preview");
        // Each pass hands the cache a fresh copy and keeps the vector for itself, because the
        // reference map below is built from the same pixels. The second pass stores the same path
        // again with the other tag.
        uint16_t* pixels = new uint16_t[preview.size()];
        std::copy(preview.begin(), preview.end(), pixels);
        ASSERT_EQ(fFlow.GetPreviewCache()->AddItem("/captures/c.vxf", kWidth, kHeight, &pixels, tag, 3, true), 0);
        delete[] pixels;

        fCorrection.SetApplyEV(true);
        fCorrection.SetEV(1.2);
        fCorrection.SetHighlightRecovery(0);
        CClarifyMap* map = fFlow.BuildClarifyMap(source, &fCorrection, false, gains, scaleX, scaleY, 40, 20, blockWidth,
                                                 blockHeight, outGains);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map, fFlow.Map(false));
        // The numbers agree with blocks of 20 x 20 pixels counted up to the edge: 50 / 20 = 2.5
        // gives 3 across and 30 / 20 = 1.5 gives 2 down. Each scale is that count over the
        // preview's size, so it turns a pixel position into a block position.
        EXPECT_FLOAT_EQ(scaleX, 3.0f / 50.0f);
        EXPECT_FLOAT_EQ(scaleY, 2.0f / 30.0f);
        EXPECT_EQ(blockWidth, 20);
        EXPECT_EQ(blockHeight, 20);
        // The gains over their smallest, times exposure, calibration and ISO gain (2.5).
        const double t = 1.2 * 1.5 * 2.5;
        const Matrix3x1 mapGains = Matrix3x1(2.0, 1.0, 1.5) * t;
        // The leading colons pick the free function that does the bare calculation, which takes
        // the finished gains instead of deriving them from the adjustments as the flow's method
        // does.
        const std::unique_ptr<CClarifyMap> reference(
            ::BuildClarifyMap(preview.data(), kWidth, kHeight, mapGains, 40, 20));
        ASSERT_NE(reference, nullptr);
        EXPECT_EQ(map->fGains, reference->fGains);
        EXPECT_EQ(map->fNodesX, reference->fNodesX);
        // The map is the same for both tags, but the gains handed back are not. With the tag set
        // they are 9, 4.5 and 6.75; without it the ISO gain is left out, 4.5 / 2.5 = 1.8, which
        // gives 3.6, 1.8 and 2.7.
        const Matrix3x1 expectedOut = tag ? mapGains : Matrix3x1(2.0, 1.0, 1.5) * (t / 2.5);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(outGains[i], expectedOut[i]);
    }

    // With highlight recovery the map is built on recovered pixels with neutral gains.
    fCorrection.SetHighlightRecovery(60);
    ASSERT_NE(fFlow.BuildClarifyMap(source, &fCorrection, false, gains, scaleX, scaleY, 40, 20, blockWidth, blockHeight,
                                    outGains),
              nullptr);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(outGains[i], 1.0);
}

// ---- The current capture ----

TEST_F(CaptureFlowProcessParams, QueriesAboutTheCurrentCapture)
{
    // No current file: the film curve as shot is 2, and no size comes out.
    EXPECT_EQ(fFlow.GetCaptureFilmCurve(), 2);
    // Values that no real size can have show whether a failed query leaves its outputs alone.
    int32_t width = -1, height = -1, bytes = -1;
    EXPECT_FALSE(fFlow.GetCurrentRawSize(width, height, bytes));
    EXPECT_EQ(width, -1);
    EXPECT_TRUE(fFlow.IsNoiseBlurFree());
    EXPECT_EQ(fFlow.GetColorTempConversion(), nullptr);
    // Nothing is checked after this call; it is enough that it returns when there is no lens
    // correction object.
    fFlow.UpdateLensCorrection(2, 8, 1.5);   // no lens correction: nothing to do

    // A four-shot capture: its image in three planes, 6 bytes a pixel.
    CSourceInfo* four = Capture(0, 0, 1, 6);
    // The shot count is what separates this capture from the next: four shots give three planes of
    // 2 bytes each, so 100 x 60 x 6 = 36000 bytes.
    four->GetCaptureInfo()->GetBufferInfo().SetShotCount(4);
    fFlow.SetCurrent("/captures/four.vxf", four);
    ASSERT_TRUE(fFlow.GetCurrentRawSize(width, height, bytes));
    EXPECT_EQ(width, 100);
    EXPECT_EQ(height, 60);
    EXPECT_EQ(bytes, 100 * 60 * 6);
    EXPECT_EQ(fFlow.GetCaptureFilmCurve(), 6);
    EXPECT_TRUE(fFlow.IsNoiseBlurFree());

    // A one-shot capture: its bounding box, 2 bytes a pixel; the noise blur's mark.
    CSourceInfo* one = Capture(0);
    // The borders take 4 + 6 = 10 off each direction, so 110 x 70 shrinks to 100 x 60. The size
    // must come from the area inside them; the full area would give 110 and 70.
    one->GetCaptureInfo()->GetBufferInfo().SetGeometry(110, 70, 4, 6, 6, 4);
    // This shot flag marks the noise blur, and it is the reason IsNoiseBlurFree() turns false
    // below although the file does have a capture record.
    one->GetCaptureInfo()->SetShotFlags(0x1000);
    fFlow.SetCurrent("/captures/one.vxf", one);
    ASSERT_TRUE(fFlow.GetCurrentRawSize(width, height, bytes));
    EXPECT_EQ(width, 100);
    EXPECT_EQ(height, 60);
    EXPECT_EQ(bytes, 100 * 60 * 2);
    EXPECT_FALSE(fFlow.IsNoiseBlurFree());

    // A raw file without a capture record: no size, not blur-free, curve 2.
    fFlow.SetCurrent("/captures/bare.vxf", new CSourceInfo);
    // The previous query wrote 100 here, so the value is reset to show that the failing one does
    // not touch it.
    width = -1;
    EXPECT_FALSE(fFlow.GetCurrentRawSize(width, height, bytes));
    EXPECT_EQ(width, -1);
    EXPECT_FALSE(fFlow.IsNoiseBlurFree());
    EXPECT_EQ(fFlow.GetCaptureFilmCurve(), 2);

    // A foreign current file: blur-free, curve 2, no raw size.
    fFlow.SetCurrent("/pictures/a.jpg", Capture(0, 0, 1, 6), 4);
    EXPECT_TRUE(fFlow.IsNoiseBlurFree());
    EXPECT_EQ(fFlow.GetCaptureFilmCurve(), 2);
    EXPECT_FALSE(fFlow.GetCurrentRawSize(width, height, bytes));
}

}   // namespace

namespace {

// A camera proxy whose attached back has the sensor type and variant given.
class CIdentifiedProxy : public CCameraProxyDirect {
public:
    // The base gets a new test camera and no other helpers. The identity is written straight into
    // its fields and marked valid, so the type and variant can be chosen without any exchange with
    // a camera.
    CIdentifiedProxy(int32_t sensorType, int32_t variant) : CCameraProxyDirect(new CFlowTestCamera, nullptr, nullptr, 0)
    {
        fIdentity.fSensorType = sensorType;
        fIdentity.fSensorVariant = variant;
        fIdentityValid = true;
    }
};

// Without a capture record the camera's sensor and its variant choose the colour table, with no
// warning about the filter.
TEST(CaptureFlowProcessParamsCamera, WithoutACaptureRecordTheCamerasSensorDecides)
{
    CInstalledDebugManager<> debug;
    CImageCorrection correction;
    correction.SetColorTemperature(3200);
    correction.SetTint(-0.01);
    CImageDescription description;
    CImageDataMacNG hub;
    hub.SetImageCorrection(&correction);
    hub.SetImageDescription(&description);
    // Type 12 with code 0 is the very pair that logs a warning when it comes from a capture
    // record. Here the 0 is the camera's sensor variant, so silence is expected.
    CIdentifiedProxy proxy(12, 0);
    // The flow keeps no ownership of the proxy or the hub, which are locals declared before it and
    // so outlive it.
    CCaptureFlow flow(&hub, nullptr, &proxy, nullptr);
    // The earlier flow, built without a camera, returns null here; the conversion exists because
    // of the attached proxy.
    EXPECT_NE(flow.GetColorTempConversion(), nullptr);
    CSourceInfo bare;
    TakeLogEntries();
    // A null source and one without a capture record must take the same path to the camera's
    // sensor. The casts give both entries one type, without which the braced list could not be
    // deduced.
    for (const CSourceInfo* source :
         {static_cast<const CSourceInfo*>(nullptr), static_cast<const CSourceInfo*>(&bare)}) {
        const Matrix3x1 gains = flow.CalculatedGain(source, correction);
        const Matrix3x1 expected = TemperatureToGainsForCamera(12, 0, 3200, -0.01);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(gains[i], expected[i]);
    }
    // Checked after the loop, so that it covers both kinds of missing capture record at once.
    EXPECT_FALSE(LogHas(TakeLogEntries(), "IRFilter"));
}

}   // namespace
