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
#include "UDebugManager.h"
#include "UDust2.h"
#include "UDustPoint.h"
#include "UGeometry.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UProcessParams.h"
#include "UProcessedTileController.h"
#include "URawCaptureInfo.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "UTask.h"
#include "UTaskContext.h"
#include "UTaskServer.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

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
        return *dynamic_cast<const CTaskContextProcessCrop*>(fFlow.Jobs(kServerKindProcessCrop).at(index)->GetContext());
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
    const auto* job = dynamic_cast<const CTaskContextProcessBuffer*>(
        s.fFlow.Jobs(kServerKindProcessBuffer)[0]->GetContext());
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
        s.fFlow.GetTileController()->PutTile(CFileSpec(path.c_str()), record.fRect, preview.data(), 0, record,
                                             nullptr);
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
