// The capture flow's dust gain maps and image caches: the stages a dust point goes through on the
// flow's servers, the intakes' edge cases, the documents the caches follow, the memory they give
// back, the gain maps an import makes at once, and the raw rows a development reads from the cache.
#include "FixtureFolder.h"
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCameraImage.h"
#include "UCaptureFlow.h"
#include "UCaptureGenerator.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UDust2.h"
#include "UDustPoint.h"
#include "UGeometry.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UMetaCollection.h"
#include "UProcessParams.h"
#include "UProcessedTileController.h"
#include "URawCaptureInfo.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "USensorTables.h"
#include "UTask.h"
#include "UTaskContext.h"
#include "UTaskServer.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kFrameWidth = 100;
constexpr int32_t kFrameHeight = 50;

// A source record of a capture whose frame is kFrameWidth x kFrameHeight, not turned.
CSourceInfo FrameSource()
{
    CSourceInfo source;
    source.SetSourceType(1);
    source.GetCaptureInfo()->GetBufferInfo().SetGeometry(kFrameWidth, kFrameHeight, 0, 0, 0, 0);
    return source;
}

// The flow with its servers and caches (jobs are submitted but never polled, so none runs), what
// the front end hears, and the state the tests set.
class CDustFlow : public CCaptureFlow {
public:
    explicit CDustFlow(CImageData* imageData, CThumbnailHandler* browser)
        : CCaptureFlow(imageData, nullptr, nullptr, browser)
    {
        SetOwnedTaskManager(new COneProcessorManager);
        CreateCaches();
        StartServers();
    }
    void PreviewDustGainMapAvailable(const CFileSpec& file, int32_t index) override
    {
        fHeard.push_back("map " + file.ActualName(true) + " " + std::to_string(index));
    }
    void PreviewRawAvailable(const CFileSpec& file, int32_t value) override
    {
        fHeard.push_back("raw " + file.ActualName(true) + " " + std::to_string(value));
    }
    void PreviewTileAvailable(const CFileSpec& file, const CXRect&, int32_t value) override
    {
        fHeard.push_back("tile " + file.ActualName(true) + " " + std::to_string(value));
    }
    void MakeCurrent(const std::string& path)
    {
        fCurrentFileSpec = CFileSpec(path.c_str());
        fCurrentSource = std::make_unique<CSourceInfo>(FrameSource());
    }
    // The previewed file with its own adjustments holding the points.
    void MakePreviewed(const std::string& path, const std::vector<CDustPoint>& points)
    {
        fPreviewFileSpec = CFileSpec(path.c_str());
        fPreviewSource = std::make_unique<CSourceInfo>(FrameSource());
        fPreviewSetting = std::make_unique<CImageSetting>();
        fPreviewSetting->SetImageCorrection(new CImageCorrection);
        fPreviewSetting->GetImageCorrection()->GetDustPoints() = points;
    }
    sProcessParams& CurrentParams() { return fCurrentParams; }
    const CFileSpec& CurrentSpec() const { return fCurrentFileSpec; }
    std::vector<CTask*> Jobs(int32_t kind) { return GetTaskManager()->GetJobsOfKind(kind, false); }

    std::vector<std::string> fHeard;
};

// The image data showing adjustments with dust points, a browser model, and the flow.
struct sDustSetup {
    sDustSetup()
    {
        fImageData.SetImageCorrection(&fCorrection);
        fImageData.SetImageDescription(&fDescription);
        fCorrection.SetApplyDustRemoval(true);
    }
    std::vector<CDustPoint>& Points() { return fCorrection.GetDustPoints(); }
    // Raw data of the frame's size in the raw cache, as a finished read leaves it.
    void CacheRaw(const std::string& path)
    {
        std::vector<uint16_t> samples(size_t(kFrameWidth) * kFrameHeight, 1000);
        uint16_t* pixels = samples.data();
        fFlow.GetRawCache()->AddItem(CFileSpec(path.c_str()).GetFullPath(), kFrameWidth, kFrameHeight, &pixels, 0, 1,
                                     false);
    }
    const CTaskContextProcessCrop& CropContext(size_t index)
    {
        return *dynamic_cast<const CTaskContextProcessCrop*>(
            fFlow.Jobs(kServerKindProcessCrop).at(index)->GetContext());
    }

    CInstalledDebugManager<> fDebug;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fImageData;
    CThumbnailHandlerMacNG fBrowser;
    CDustFlow fFlow{&fImageData, &fBrowser};
};

std::vector<float> MapOf(const CDustPoint& point)
{
    uint32_t count = 0;
    const float* map = point.GetGainMap(count);
    return map ? std::vector<float>(map, map + count) : std::vector<float>();
}

CDustPoint WithMap(CDustPoint point, std::vector<float> map)
{
    point.SetGainMap(map.data(), uint32_t(map.size()));
    return point;
}

}   // namespace

// One point goes through the raw read, the crop of its tile and the gain-map job, each once and in
// that order; the map comes back to the point and the front end hears of it.
TEST(CaptureFlowDust, APointGoesThroughReadCropAndGainMapOnce)
{
    sDustSetup s;
    const std::string path = "/captures/a.vxf";
    const CDustPoint first(0, 30, 20, 3, 1);
    const CDustPoint second(0, 36, 20, 3, 1);   // overlaps the first
    s.Points() = {first, second};
    s.fFlow.MakeCurrent(path);
    s.fFlow.CurrentParams().fLensCorrection = 7;
    s.fFlow.CurrentParams().fClarity = 20;
    s.fFlow.CurrentParams().fHighlightRecovery = 30;
    s.fFlow.CurrentParams().fShadowFill = 40;

    // No raw data: one read, asked for once however often the maps are asked for.
    s.fFlow.UpdateCurrentGainMaps();
    s.fFlow.UpdateCurrentGainMaps();
    ASSERT_EQ(s.fFlow.Jobs(kServerKindImageFileReader).size(), 1u);
    EXPECT_TRUE(s.fFlow.Jobs(kServerKindProcessCrop).empty());

    // The read arrives: one crop job for each point, each record the point's gain-map tile.
    std::vector<uint16_t> raw(size_t(kFrameWidth) * kFrameHeight, 900);
    uint16_t* samples = raw.data();
    s.fFlow.RawBufferArrived(s.fFlow.CurrentSpec(), &samples, kFrameWidth, kFrameHeight, 1, 0, false);
    EXPECT_EQ(s.fFlow.fHeard, std::vector<std::string>{"raw a.vxf 0"});
    ASSERT_EQ(s.fFlow.Jobs(kServerKindProcessCrop).size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const sProcessParams& record = s.CropContext(i).fParams;
        EXPECT_EQ(record.fPurpose, sProcessParams::kPurposeGainMapTile);
        EXPECT_EQ(record.fFlags, CProcessedTileController::kDustTileFlag);
        EXPECT_EQ(record.fLensCorrection, 5);
        EXPECT_EQ(record.fClarity + record.fHighlightRecovery + record.fShadowFill, 0);
        EXPECT_EQ(record.fRect, s.Points()[i].GetBoundingRect());
        // The second carries the first, the first none.
        ASSERT_EQ(record.fDustPoints.size(), i);
        if (i == 1)
            EXPECT_EQ(record.fDustPoints[0].X, first.X);
    }
    // Tiles standing as empty entries are not asked for again.
    s.fFlow.UpdateCurrentGainMaps();
    EXPECT_EQ(s.fFlow.Jobs(kServerKindProcessCrop).size(), 2u);
    EXPECT_TRUE(s.fFlow.Jobs(kServerKindProcessBuffer).empty());

    // The first tile arrives: its gain-map job carries the tile and the point's index, and the
    // point is queued; asking again submits nothing more.
    const sProcessParams firstRecord(s.CropContext(0).fParams);
    const CXRect rect = firstRecord.fRect;
    std::vector<uint16_t> tile(size_t(rect.Area()) * 3);
    for (size_t i = 0; i < tile.size(); ++i)
        tile[i] = uint16_t(i * 7);
    s.fFlow.TileArrived(s.fFlow.CurrentSpec(), rect, tile.data(), 0, firstRecord, nullptr);
    ASSERT_EQ(s.fFlow.Jobs(kServerKindProcessBuffer).size(), 1u);
    const auto* job =
        dynamic_cast<const CTaskContextProcessBuffer*>(s.fFlow.Jobs(kServerKindProcessBuffer)[0]->GetContext());
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->fIndex, 0);
    EXPECT_EQ(job->fPixels, tile);
    EXPECT_EQ(s.fFlow.Jobs(kServerKindProcessBuffer)[0]->GetName(), "Process gainmap");
    EXPECT_TRUE(s.Points()[0].fGainMapPending);
    s.fFlow.UpdateCurrentGainMaps();
    EXPECT_EQ(s.fFlow.Jobs(kServerKindProcessBuffer).size(), 1u);

    // The map arrives with its index and goes to the point.
    s.fFlow.fHeard.clear();
    s.fFlow.GainMapArrived(s.fFlow.CurrentSpec(), WithMap(first, {0.5f, 1.5f}), 0);
    EXPECT_EQ(MapOf(s.Points()[0]), (std::vector<float>{0.5f, 1.5f}));
    EXPECT_FALSE(s.Points()[0].fGainMapPending);
    EXPECT_EQ(s.fFlow.fHeard, std::vector<std::string>{"map a.vxf 0"});

    // The second tile's crop fails: its entry goes, nothing is asked for at that stage.
    const sProcessParams secondRecord(s.CropContext(1).fParams);
    s.fFlow.TileArrived(s.fFlow.CurrentSpec(), secondRecord.fRect, nullptr, -5, secondRecord, nullptr);
    EXPECT_EQ(s.fFlow.Jobs(kServerKindProcessBuffer).size(), 1u);
    EXPECT_EQ(s.fFlow.Jobs(kServerKindProcessCrop).size(), 2u);
    uint32_t width = 1, height = 1;
    EXPECT_FALSE(s.fFlow.GetTile(s.fFlow.CurrentSpec(), secondRecord.fRect, &width, &height, nullptr, secondRecord));
}

// What an arriving gain map does to the lists the flow holds: the current and the previewed
// file's (each heard of, also without a map) and the tile document's.
TEST(CaptureFlowDust, ArrivingGainMapsGoOnlyToTheirOwnPoint)
{
    const CDustPoint point(0, 30, 20, 3, 1);
    const struct {
        const char* fName;
        CDustPoint fArriving;
        int32_t fIndex;
        bool fStored;
        std::vector<std::string> fHeard;
    } cases[] = {
        {"the same point", WithMap(point, {2.0f}), 0, true, {"map a.vxf 0", "map a.vxf 0"}},
        {"no map came", point, 0, false, {"map a.vxf 0", "map a.vxf 0"}},
        {"moved meanwhile", WithMap(CDustPoint(0, 31, 20, 3, 1), {2.0f}), 0, false, {}},
        {"resized meanwhile", WithMap(CDustPoint(0, 30, 20, 4, 1), {2.0f}), 0, false, {}},
        {"another amount", WithMap(CDustPoint(0, 30, 20, 3, 0.5), {2.0f}), 0, false, {}},
        {"an index past the list", WithMap(point, {2.0f}), 1, false, {}},
        {"a negative index", WithMap(point, {2.0f}), -1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sDustSetup s;
        s.Points() = {point};
        s.fFlow.MakeCurrent("/captures/a.vxf");
        s.fFlow.MakePreviewed("/captures/a.vxf", {point});
        s.fFlow.GainMapArrived(CFileSpec("/captures/a.vxf"), c.fArriving, c.fIndex);
        EXPECT_EQ(!MapOf(s.Points()[0]).empty(), c.fStored);
        EXPECT_EQ(!MapOf((*s.fFlow.GetPreviewDustPoints())[0]).empty(), c.fStored);
        EXPECT_EQ(s.fFlow.fHeard, c.fHeard);
        // Another file's map touches neither list.
        s.fFlow.fHeard.clear();
        s.fFlow.GainMapArrived(CFileSpec("/captures/b.vxf"), WithMap(point, {3.0f}), 0);
        EXPECT_TRUE(s.fFlow.fHeard.empty());
    }
    // A point with a map does not take another.
    sDustSetup s;
    s.Points() = {WithMap(point, {1.0f})};
    s.fFlow.MakeCurrent("/captures/a.vxf");
    s.fFlow.GainMapArrived(CFileSpec("/captures/a.vxf"), WithMap(point, {2.0f}), 0);
    EXPECT_EQ(MapOf(s.Points()[0]), std::vector<float>{1.0f});
    EXPECT_TRUE(s.fFlow.fHeard.empty());
}

// The edge cases of the requests and the intakes, each in a setup of its own.
TEST(CaptureFlowDust, EdgeCasesOfRequestsAndIntakes)
{
    const std::string a = "/captures/a.vxf";
    const struct {
        const char* fName;
        std::function<void(sDustSetup&)> fCall;
        std::function<void(sDustSetup&)> fCheck;
    } cases[] = {
        {"a centre on the frame's right edge is processed",
         [&](sDustSetup& s) {
             s.Points() = {CDustPoint(0, kFrameWidth, 20, 3, 1)};
             s.CacheRaw(a);
             s.fFlow.UpdateCurrentGainMaps();
         },
         [](sDustSetup& s) { EXPECT_EQ(s.fFlow.Jobs(kServerKindProcessCrop).size(), 1u); }},
        {"half a pixel past the edge is skipped",
         [&](sDustSetup& s) {
             s.Points() = {CDustPoint(0, kFrameWidth + 0.5, 20, 3, 1), CDustPoint(0, 20, -0.5, 3, 1)};
             s.CacheRaw(a);
             s.fFlow.UpdateCurrentGainMaps();
         },
         [](sDustSetup& s) {
             EXPECT_TRUE(s.fFlow.Jobs(kServerKindProcessCrop).empty());
             EXPECT_TRUE(s.fFlow.Jobs(kServerKindImageFileReader).empty());
         }},
        {"a point with a map asks for nothing",
         [&](sDustSetup& s) {
             s.Points() = {WithMap(CDustPoint(0, 20, 20, 3, 1), {1.0f})};
             s.fFlow.UpdateCurrentGainMaps();
         },
         [](sDustSetup& s) { EXPECT_TRUE(s.fFlow.Jobs(kServerKindImageFileReader).empty()); }},
        {"raw data of a file neither current, previewed nor the tile document",
         [&](sDustSetup& s) {
             s.Points() = {CDustPoint(0, 20, 20, 3, 1)};
             std::vector<uint16_t> raw(16, 5);
             uint16_t* samples = raw.data();
             s.fFlow.RawBufferArrived(CFileSpec("/captures/other.vxf"), &samples, 4, 4, 1, 0, true);
             EXPECT_EQ(samples, raw.data());
         },
         [](sDustSetup& s) {
             EXPECT_TRUE(s.fFlow.fHeard.empty());
             EXPECT_EQ(s.fFlow.GetRawCache()->GetItemCount(), 0u);
             EXPECT_TRUE(s.fFlow.Jobs(kServerKindProcessCrop).empty());
         }},
        {"raw data of a file cached already keeps the item and reports the result",
         [&](sDustSetup& s) {
             s.CacheRaw(a);
             std::vector<uint16_t> raw(16, 5);
             uint16_t* samples = raw.data();
             s.fFlow.RawBufferArrived(s.fFlow.CurrentSpec(), &samples, 4, 4, 1, 3, false);
         },
         [&](sDustSetup& s) {
             uint32_t width = 0, height = 0;
             EXPECT_TRUE(s.fFlow.CopyRaw(CFileSpec(a.c_str()), &width, &height, nullptr));
             EXPECT_EQ(width, uint32_t(kFrameWidth));
             EXPECT_EQ(s.fFlow.fHeard, std::vector<std::string>{"raw a.vxf 3"});
         }},
        {"a failed read is reported and asks for nothing",
         [&](sDustSetup& s) {
             s.Points() = {CDustPoint(0, 20, 20, 3, 1)};
             s.fFlow.RawBufferArrived(s.fFlow.CurrentSpec(), nullptr, 0, 0, 1, -9, false);
         },
         [](sDustSetup& s) {
             EXPECT_EQ(s.fFlow.fHeard, std::vector<std::string>{"raw a.vxf -9"});
             EXPECT_TRUE(s.fFlow.Jobs(kServerKindImageFileReader).empty());
             EXPECT_TRUE(s.fFlow.Jobs(kServerKindProcessCrop).empty());
         }},
        {"a preview tile that failed is still told",
         [&](sDustSetup& s) {
             sProcessParams record;
             record.fPurpose = sProcessParams::kPurposePreviewTile;
             record.fRect = CXRect(0, 0, 4, 4);
             s.fFlow.TileArrived(s.fFlow.CurrentSpec(), record.fRect, nullptr, -7, record, nullptr);
         },
         [](sDustSetup& s) { EXPECT_EQ(s.fFlow.fHeard, std::vector<std::string>{"tile a.vxf -7"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sDustSetup s;
        s.fFlow.MakeCurrent(a);
        c.fCall(s);
        c.fCheck(s);
    }
}

// Renamed and removed documents: the file specifications, the caches' items and the tiles follow.
TEST(CaptureFlowDust, CachesFollowRenamedAndRemovedDocuments)
{
    const std::string a = "/captures/a.vxf", renamed = "/captures/r.vxf";
    auto fill = [](sDustSetup& s, const std::string& path) {
        s.CacheRaw(path);
        std::vector<uint16_t> preview(12, 3);
        s.fFlow.StorePreview(CFileSpec(path.c_str()), 2, 2, preview.data(), 5);
        sProcessParams record;
        record.fRect = CXRect(0, 0, 2, 2);
        s.fFlow.GetTileController()->PutTile(CFileSpec(path.c_str()), record.fRect, preview.data(), 0, record, nullptr);
        return record;
    };
    auto held = [](sDustSetup& s, const std::string& path, const sProcessParams& record) {
        const CFileSpec file(path.c_str());
        uint32_t w = 0, h = 0;
        int32_t previewWidth = 0, previewHeight = 0, tag = 0;
        return std::vector<bool>{s.fFlow.CopyRaw(file, &w, &h, nullptr),
                                 s.fFlow.CopyCachedPreview(file, previewWidth, previewHeight, nullptr, tag),
                                 s.fFlow.GetTile(file, record.fRect, &w, &h, nullptr, record)};
    };
    const std::vector<bool> all{true, true, true}, none{false, false, false};

    sDustSetup s;
    CRawImageFileController notifier(nullptr);
    s.fFlow.SetDocumentNotifier(&notifier);
    s.fFlow.MakeCurrent(a);
    s.fFlow.MakePreviewed(a, {});
    const sProcessParams record = fill(s, a);
    fill(s, "/captures/b.vxf");
    CFileSpec to(renamed.c_str());
    notifier.NotifyListeners(CRawImageFileController::kEventRenamed, CFileSpec(a.c_str()), &to, nullptr);
    EXPECT_EQ(s.fFlow.GetCurrentFileSpec().GetPath(), renamed);
    EXPECT_EQ(s.fFlow.GetPreviewFileSpec().GetPath(), renamed);
    EXPECT_EQ(held(s, a, record), none);
    // The raw and preview items move; the old path's tiles go (their keys name the old path).
    EXPECT_EQ(held(s, renamed, record), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(held(s, "/captures/b.vxf", record), all);

    // Events the flow does not follow change nothing.
    notifier.NotifyListeners(CRawImageFileController::kEventCurrentSettingChanged, to, nullptr, nullptr);
    EXPECT_EQ(s.fFlow.GetCurrentFileSpec().GetPath(), renamed);

    notifier.NotifyListeners(CRawImageFileController::kEventRemovedFromBrowser, to, nullptr, nullptr);
    EXPECT_TRUE(s.fFlow.GetCurrentFileSpec().GetPath().empty());
    EXPECT_TRUE(s.fFlow.GetPreviewFileSpec().GetPath().empty());
    EXPECT_EQ(held(s, renamed, record), none);
    EXPECT_EQ(held(s, "/captures/b.vxf", record), all);

    // A flow gone is no listener any more.
    EXPECT_EQ(notifier.GetListenerCount(), 1u);
    s.fFlow.SetDocumentNotifier(nullptr);
    EXPECT_EQ(notifier.GetListenerCount(), 0u);
}

// Memory is freed step by step until enough is available: raw data, 16-bit previews, 8-bit
// previews, other files' tiles, then every tile unless they are to be kept; the current and
// previewed files' items last, and items a reader retains outlive every step.
TEST(CaptureFlowDust, CollectMemoryFreesInOrderUntilEnoughIsAvailable)
{
    const std::string current = "/captures/a.vxf", other = "/captures/b.vxf";
    constexpr double kFree = 1000000;
    struct sState {
        bool fOtherRaw, fOtherPreview, f8Bit, fOtherTile, fCurrentTile;
        bool operator==(const sState&) const = default;
    };
    const struct {
        const char* fName;
        double fExtraNeeded;   // beyond what is free, in items' bytes freed
        bool fKeepTiles;
        bool fAnswer;
        sState fAfter;
    } cases[] = {
        {"enough already", -1, false, true, {true, true, true, true, true}},
        {"the raw data suffices", 0.5, false, true, {false, true, true, true, true}},
        {"then the previews", 1.5, false, true, {false, false, true, true, true}},
        {"then the 8-bit previews", 2.5, false, true, {false, false, false, true, true}},
        {"then the other files' tiles", 3.5, false, true, {false, false, false, false, true}},
        {"then every tile", 4.5, false, true, {false, false, false, false, false}},
        {"tiles kept", 4.5, true, false, {false, false, false, false, true}},
    };
    // Every item takes the same bytes.
    constexpr int32_t kSide = 20;
    const double itemBytes = kSide * kSide * 3 * 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sDustSetup s;
        CRawImageFileController notifier(nullptr);
        s.fFlow.SetDocumentNotifier(&notifier);
        s.fFlow.MakeCurrent(current);
        std::vector<uint16_t> pixels(size_t(kSide) * kSide * 3, 8);
        sProcessParams record;
        record.fRect = CXRect(0, 0, kSide, kSide);
        for (const std::string& path : {current, other}) {
            uint16_t* raw = pixels.data();
            s.fFlow.GetRawCache()->AddItem(CFileSpec(path.c_str()).GetFullPath(), kSide, kSide, &raw, 0, 3, false);
            s.fFlow.StorePreview(CFileSpec(path.c_str()), kSide, kSide, pixels.data(), 0);
            s.fFlow.GetTileController()->PutTile(CFileSpec(path.c_str()), record.fRect, pixels.data(), 0, record,
                                                 nullptr);
        }
        std::vector<uint8_t> small(size_t(kSide) * kSide * 3 * 2, 1);
        uint8_t* bytes = small.data();
        notifier.GetPreviewCache().AddItem("/captures/c.vxf", kSide * 2, kSide, &bytes, 0, 3, false);
        const double held = s.fFlow.GetRawCache()->GetBytesInUse() + s.fFlow.GetPreviewCache()->GetBytesInUse() +
                            s.fFlow.GetTileController()->GetCache().GetBytesInUse() +
                            notifier.GetPreviewCache().GetBytesInUse();
        ASSERT_EQ(held, 7 * itemBytes);
        // A reader holds the other file's raw data through every step.
        uint32_t width = 0, height = 0;
        const uint16_t* retained = s.fFlow.RetainRaw(CFileSpec(other.c_str()), &width, &height);
        ASSERT_NE(retained, nullptr);
        // What is free: a base and every byte the caches gave back.
        s.fFlow.SetMemoryGauge([&] {
            return kFree + held -
                   (s.fFlow.GetRawCache()->GetBytesInUse() + s.fFlow.GetPreviewCache()->GetBytesInUse() +
                    s.fFlow.GetTileController()->GetCache().GetBytesInUse() +
                    notifier.GetPreviewCache().GetBytesInUse());
        });
        TakeLogEntries();
        EXPECT_EQ(s.fFlow.CollectMemory(c.fKeepTiles, kFree + c.fExtraNeeded * itemBytes), c.fAnswer);
        const CFileSpec b(other.c_str());
        int32_t w = 0, h = 0, tag = 0;
        const sState after{s.fFlow.CopyRaw(b, &width, &height, nullptr),
                           s.fFlow.CopyCachedPreview(b, w, h, nullptr, tag),
                           notifier.GetPreviewCache().Contains("/captures/c.vxf"),
                           s.fFlow.GetTile(b, record.fRect, &width, &height, nullptr, record),
                           s.fFlow.GetTile(CFileSpec(current.c_str()), record.fRect, &width, &height, nullptr, record)};
        EXPECT_EQ(after, c.fAfter);
        // The current file's raw data and preview stay in every case.
        EXPECT_TRUE(s.fFlow.CopyRaw(CFileSpec(current.c_str()), &width, &height, nullptr));
        EXPECT_TRUE(s.fFlow.CopyCachedPreview(CFileSpec(current.c_str()), w, h, nullptr, tag));
        EXPECT_EQ(retained[0], 8);   // still the reader's to read
        s.fFlow.ReleaseRaw(CFileSpec(other.c_str()).GetFullPath());
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_EQ(LogHas(log, "CCaptureFlow::CollectMemory ("), c.fExtraNeeded >= 0);
        EXPECT_EQ(LogHas(log, "CCaptureFlow::SaveFromKv memory freed. Before: "), c.fExtraNeeded >= 0);
        s.fFlow.SetDocumentNotifier(nullptr);
    }
    // Nothing needed: true at once, without a gauge.
    sDustSetup s;
    EXPECT_TRUE(s.fFlow.CollectMemory(false, 0));
}

namespace {

// A generated capture, not turned, with a soft dark spot under each dust disk, and its document.
struct sDustyCapture {
    explicit sDustyCapture(const std::vector<sGeneratorDust>& dust, int32_t width = 200, int32_t height = 150)
    {
        sCaptureParameters p;
        p.fSensorType = 15;
        p.fWidth = width;
        p.fHeight = height;
        p.fRotation = 0;
        p.fCalibration = "plain";
        p.fRawCorrectionFlags = 0x2000;
        p.fScene = eGeneratorScene::kFlat;
        p.fFlatScene = 3000;
        p.fDust = dust;
        std::string why;
        EXPECT_EQ(MakeCapture(p, fCapture, &why), 0) << why;
        fPath = fFolder / "CF0001.KVW";
        std::ofstream(fPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(fCapture.fBytes.data()), std::streamsize(fCapture.fBytes.size()));
        fDocument = std::make_unique<CRawImageFile>(CFileSpec(fPath.c_str()), false, 0);
    }
    const CRawCaptureInfo* Capture() const
    {
        CSourceInfo* source = fDocument->GetSourceInfo();
        return source ? source->GetCaptureInfo() : nullptr;
    }
    CFixtureFolder fFolder;
    sCaptureResult fCapture;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
};

// The gain map of the point, worked out the long way: the tile of its square (the centre turned
// into the raw frame) developed without clarity, highlight recovery, shadow fill and geometric
// lens correction, with the earlier points that overlap it removed.
std::vector<float> ExpectedMap(CCaptureFlow& flow, CCameraImage& image, sDustyCapture& capture,
                               CImageCorrection& correction, size_t index)
{
    const std::vector<CDustPoint> points = correction.GetDustPoints();
    sProcessParams record;
    flow.UpdateProcessParams(record, capture.fDocument->GetSourceInfo(), &correction, capture.fDocument->GetFileSpec(),
                             nullptr);
    record.fClarity = record.fHighlightRecovery = record.fShadowFill = 0;
    record.fLensCorrection &= ~2;
    record.fPurpose = sProcessParams::kPurposeGainMapTile;
    record.fDustPoints.clear();
    for (size_t j = 0; j < index; ++j)
        if (points[j].Overlaps(points[index]))
            record.fDustPoints.push_back(points[j]);
    const CRawCaptureInfo* info = capture.Capture();
    CTemplatePoint<double> centre(points[index].X, points[index].Y);
    centre.RotateInFrame(int32_t(info->GetRotation()) - SensorRotationForType(info->GetCCDType()),
                         info->GetImageWidth(), info->GetImageHeight());
    const int32_t half = int32_t(std::ceil(points[index].Radius)) + 10;
    record.fRect = CXRect(int32_t(centre.fX) - half, int32_t(centre.fY) - half, int32_t(centre.fX) + half,
                          int32_t(centre.fY) + half);
    std::vector<uint16_t> tile(size_t(record.fRect.Area()) * 3);
    EXPECT_TRUE(image.GetFullCrop(&flow, tile.data(), capture.fDocument.get(), record));
    std::vector<CDustPoint> one(1, points[index]);
    EXPECT_EQ(ComputeDustGainMaps({tile.data()}, one), 0);
    return MapOf(one[0]);
}

}   // namespace

// An import's gain maps: every point the development keeps gets the map of its own tile, also
// after a point the development drops (outside the frame); a point dropped gets none.
TEST(CaptureFlowDust, ImportMakesTheGainMapOfEachKeptPointFromItsOwnTile)
{
    CInstalledDebugManager<> debug;
    const std::vector<sGeneratorDust> dust = {
        {60, 50, 6, 0.3}, {68, 52, 6, 0.3}, {140, 100, 5, 0.25}, {40, 110, 4, 0.3}};
    sDustyCapture capture(dust);
    ASSERT_NE(capture.Capture(), nullptr);
    // The record's frame is the back's whole sensor; the capture is its top left corner.
    const int32_t frameWidth = capture.Capture()->GetImageWidth();
    ASSERT_GT(frameWidth, 200);
    CDustFlow flow(nullptr, nullptr);
    CCameraImage image;
    image.SetTaskManager(flow.GetTaskManager());

    CImageCorrection correction;
    correction.SetApplyDustRemoval(true);
    correction.SetDustSerialNumber(GetBackSerialNumberString(capture.Capture()));
    // The third lies outside the frame: the development drops it.
    correction.GetDustPoints() = {CDustPoint(0, 60, 50, 6, 1), CDustPoint(0, 68, 52, 6, 1),
                                  CDustPoint(0, frameWidth + 30, 40, 5, 1), CDustPoint(0, 140, 100, 5, 1),
                                  CDustPoint(0, 40, 110, 4, 1)};
    CImageCorrection untouched(correction);
    flow.BuildDustGainMaps(capture.fDocument.get(), &correction);
    const std::vector<CDustPoint>& points = correction.GetDustPoints();
    EXPECT_TRUE(MapOf(points[2]).empty());
    for (size_t i : {0u, 1u, 3u, 4u}) {
        SCOPED_TRACE(i);
        const std::vector<float> expected = ExpectedMap(flow, image, capture, untouched, i);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(MapOf(points[i]), expected);
    }
    // The maps differ from point to point: each came from its own spot.
    EXPECT_NE(MapOf(points[3]), MapOf(points[4]));

    // Points of another back, or with dust removal off, are all dropped: none gets a map.
    for (const bool otherBack : {true, false}) {
        CImageCorrection dropped(untouched);
        if (otherBack)
            dropped.SetDustSerialNumber("another back");
        else
            dropped.SetApplyDustRemoval(false);
        flow.BuildDustGainMaps(capture.fDocument.get(), &dropped);
        for (const CDustPoint& point : dropped.GetDustPoints())
            EXPECT_TRUE(MapOf(point).empty());
    }
}

// A development of a file whose raw data the flow holds reads its rectangle from the cache (the
// seam counted as corrected); with "ignoreRawBufferCache" it reads the file.
TEST(CaptureFlowDust, DevelopmentReadsCachedRawRows)
{
    CInstalledDebugManager<> debug;
    sDustyCapture capture({}, 64, 48);
    CDustFlow flow(nullptr, nullptr);
    CCameraImage image;
    image.SetTaskManager(flow.GetTaskManager());
    const CRawCaptureInfo* info = capture.Capture();
    ASSERT_NE(info, nullptr);

    auto load = [&](CCaptureFlow* from, uint16_t* status) {
        sRawCrop crop;
        crop.fCropRect = CXRect(8, 6, 40, 30);
        EXPECT_TRUE(image.LoadRawFromImageFile(capture.fDocument.get(), &crop, false, from, nullptr, 4, nullptr));
        const size_t count = size_t(crop.fWidth) * size_t(crop.fRawBufferRect.GetHeight());
        std::vector<uint16_t> samples(crop.fBuffer, crop.fBuffer + count);
        *status = uint16_t(crop.fStatus);
        ReleaseMultiShotTables(crop);
        ReleaseOwnedPointers(crop);
        return samples;
    };
    uint16_t status = 0;
    const std::vector<uint16_t> fromFile = load(nullptr, &status);
    EXPECT_EQ(status & 1, 0);

    // The raw data as a finished read caches it, each sample raised by one so that the source shows.
    int32_t count = 0;
    capture.fDocument->ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint16_t> raw(size_t(std::max(count, 0)));
    ASSERT_EQ(capture.fDocument->ReadRawData(raw.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr), count);
    const int32_t width = info->GetBufferInfo().GetWidth(), height = info->GetBufferInfo().GetHeight();
    ASSERT_EQ(size_t(width) * size_t(height), raw.size());
    for (uint16_t& sample : raw)
        ++sample;
    uint16_t* samples = raw.data();
    flow.GetRawCache()->AddItem(capture.fDocument->GetFileSpec().GetFullPath(), uint32_t(width), uint32_t(height),
                                &samples, 0, 1, false);

    const std::vector<uint16_t> fromCache = load(&flow, &status);
    EXPECT_EQ(status & 1, 1);
    ASSERT_EQ(fromCache.size(), fromFile.size());
    size_t raised = 0;
    for (size_t i = 0; i < fromFile.size(); ++i)
        raised += fromCache[i] == fromFile[i] + 1;
    EXPECT_EQ(raised, fromFile.size());

    std::string key = "ignoreRawBufferCache";
    gDebugManager->SetKey(key, false, 1);
    EXPECT_EQ(load(&flow, &status), fromFile);
    EXPECT_EQ(status & 1, 0);
    gDebugManager->RemoveKey(key, false);

    // A rectangle the cached item does not hold is no hit.
    std::vector<uint16_t> rows(16);
    EXPECT_FALSE(flow.CopyRawRows(capture.fDocument->GetFileSpec(), CXRect(width - 2, 0, width + 2, 4), rows.data()));
    EXPECT_TRUE(flow.CopyRawRows(capture.fDocument->GetFileSpec(), CXRect(width - 4, 0, width, 4), rows.data()));
}
