/*
 * Exercises a cache of developed image tiles whose entries are found by a text key made from the
 * file path, the processing parameters, the adjustments and the rectangle. Requesting a tile
 * submits a crop job and leaves an empty entry in the cache, storing a result fills or drops that
 * entry and tells the listeners, and a lookup builds the same key again. The tests therefore check
 * the key text closely, then the path from request to result, then the removal of entries by file
 * or prefix. A flow that only records its jobs keeps development out of the tests, which store the
 * results themselves.
 */
#include "InstalledDebugManager.h"
#include "UCaptureFlow.h"
#include "UCaptureGenerator.h"
#include "UCurve.h"
#include "UCustomWhite.h"
#include "UDustPoint.h"
#include "UFileReference.h"
#include "UGeometry.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "URawImageFile.h"
#include "UProcessParams.h"
#include "UProcessedTileController.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <unistd.h>

namespace {
// A capture flow that records the jobs it is given instead of running them.
class CRecordingFlow : public CCaptureFlow {
public:
    CRecordingFlow() : CCaptureFlow(&fManager) {}

    // What is kept of a job after its context is gone. For a context that is not a crop job,
    // fParams holds defaults and fHasCorrection is false.
    struct sJob {
        int32_t fKind;
        std::string fText;
        int32_t fValue;
        bool fFinishedAtOnce;
        sProcessParams fParams;
        bool fHasCorrection;
    };
    // Takes ownership of the context, as it deletes it, and answers the number of jobs so far, so
    // the first job gets 1.
    int32_t SubmitJob(CTaskContext* context, const char* text, int32_t value, bool finishedAtOnce) override
    {
        // Null for other kinds of context, which are recorded without parameters.
        auto* crop = dynamic_cast<CTaskContextProcessCrop*>(context);
        // Everything needed is copied here, before the delete. For the correction only its
        // presence is noted, so no pointer into the context survives.
        fJobs.push_back({context->GetServerKind(), text, value, finishedAtOnce, crop ? crop->fParams : sProcessParams(),
                         crop && crop->fCorrection});
        delete context;
        return int32_t(fJobs.size());
    }
    // The image shown, with its adjustments (none unless a test gives them).
    CImageData* GetImageData() override { return fShowsImage ? &fImageData : nullptr; }
    CThumbnailHandler* GetThumbnailHandler() override { return fBrowser; }

    CTaskManagerMac fManager;
    std::vector<sJob> fJobs;
    // While false, GetImageData answers null, which the controller sees as no image being shown.
    bool fShowsImage = false;
    CImageDataMacNG fImageData{nullptr, nullptr, nullptr};
    // Borrowed from the test and not deleted here; null means that there is no browser model.
    CThumbnailHandler* fBrowser = nullptr;
};

const CFileSpec kFile("/Captures/A.vxf");
// Left, top, right and bottom, which makes a tile of 90 x 90 pixels.
const CXRect kRect(1200, 800, 1290, 890);

// Three 16-bit values per pixel, so kRect takes 90 * 90 * 3 = 24300 of them.
std::vector<uint16_t> Pixels(const CXRect& rect, uint16_t value)
{
    return std::vector<uint16_t>(size_t(rect.GetWidth()) * rect.GetHeight() * 3, value);
}
}   // namespace

// Spells out whole keys, so a change to the order, the number format or the separators shows up
// here.
TEST(ProcessedTileController, KeyText)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    sProcessParams params;
    // The path comes first, then the parameters separated by commas, then the rectangle. The last
    // field runs straight into the colour factor, which is why the text has 00.000000.
    EXPECT_EQ(
        controller.BuildKey(kFile, CXRect(1, 2, 3, 4), &params, false, nullptr),
        "/Captures/A.vxf_0.000000,0.000000,0.000000,0.000000,0,0,0,0,0,-1,0,0.000000,0,0,0,0,0,0,00.000000,_1,2,3,4");
    // A set pair is inserted as two more numbers, again with no separator before the colour
    // factor, so 0.500000 and 1.250000 run together. With the fourth argument true, the flag value
    // 2 leaves no trace in the key.
    params.fWorkflowPairSet = true;
    params.fWorkflowPair[1] = 0.5;
    params.fFlags = 2;
    params.fMicro.fColorFactor = 1.25;
    EXPECT_EQ(
        controller.BuildKey(kFile, CXRect(1, 2, 3, 4), &params, true, nullptr),
        "/Captures/A.vxf_0.000000,0.000000,0.000000,0.000000,0,0,0,0,0,-1,0,0.000000,0,0,0,0,0,0,0,0.000000,0.500000"
        "1.250000,_1,2,3,4");
    // Without parameters the key is just path and rectangle, and a negative coordinate keeps its
    // sign.
    EXPECT_EQ(controller.BuildKey(kFile, CXRect(-1, 0, 5, 6), nullptr, false, nullptr), "/Captures/A.vxf_-1,0,5,6");

    CImageCorrection correction;
    const std::string key = controller.BuildKey(kFile, kRect, nullptr, false, &correction);
    // rfind with position 0 tests for a prefix. The adjustments follow the path directly, without
    // an underscore before them.
    EXPECT_EQ(key.rfind("/Captures/A.vxf<corr:", 0), 0u) << key;
    EXPECT_NE(key.find(">_1200,800,1290,890"), std::string::npos) << key;
}

// A dust tile's key is the path, "_D" and the rectangle, whatever the other values are: the
// form stored in raw files.
TEST(ProcessedTileController, DustTileKey)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    sProcessParams params;
    // The value 1 selects the dust form. Gains, clarity and a dust point are set as well to show
    // that they leave this key unchanged while no image is shown.
    params.fFlags = 1;
    params.fWhiteGains = Matrix3x1(1.5, 1, 2);
    params.fClarity = 30;
    params.fDustPoints.resize(1);
    EXPECT_EQ(controller.BuildKey(kFile, kRect, &params, false, nullptr), "/Captures/A.vxf_D_1200,800,1290,890");
    // With an image shown, the dust points follow the rectangle.
    flow.fShowsImage = true;
    params.fDustPoints[0].X = 1;
    params.fDustPoints[0].Radius = 2.5;
    // Each point is written as X, Y, radius and amount with no separator between them: 1.000000,
    // 0.000000, 2.500000 and 0.000000, with an underscore at either end.
    EXPECT_EQ(controller.BuildKey(kFile, kRect, &params, false, nullptr),
              "/Captures/A.vxf_D_1200,800,1290,890_1.0000000.0000002.5000000.000000_");
}

// With the file in the browser model and an image shown with adjustments, the dust points go
// into the key as the development maps them into the tile's frame; a file the browser model does
// not hold keeps the stored frame.
TEST(ProcessedTileController, DustPointsInTheTilesFrame)
{
    CInstalledDebugManager<> debug;
    sCaptureParameters p;
    p.fSensorType = 6;   // a sensor mounted a quarter turn round
    p.fWidth = 400;
    p.fHeight = 300;
    p.fCalibration = "plain";
    sCaptureResult capture;
    std::string why;
    ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
    // The process id keeps test runs that go on at the same time from writing to each other's
    // file.
    const std::string path = testing::TempDir() + "/tile-dust-" + std::to_string(getpid()) + ".vxf";
    ASSERT_EQ(WriteFileAtomically(path, capture.fBytes), 0);
    const CFileSpec file(path.c_str());
    // Declared before the flow, which holds a bare pointer to it, so it is destroyed after the
    // flow.
    CThumbnailHandlerMacNG browser;
    auto* document = new CRawImageFile(file, false, 0);
    browser.AddFile(document);

    CRecordingFlow flow;
    CImageCorrection current;
    flow.fShowsImage = true;
    flow.fBrowser = &browser;
    flow.fImageData.SetImageCorrection(&current);
    CProcessedTileController controller(&flow);
    sProcessParams params;
    params.fDustPoints.resize(2);
    params.fDustPoints[0].X = 20;
    params.fDustPoints[0].Y = 30;
    params.fDustPoints[0].Radius = 5;
    params.fDustPoints[0].Amount = 1;
    params.fDustPoints[1].X = 250.5;
    params.fDustPoints[1].Y = 100;
    params.fDustPoints[1].Radius = 12;
    const CXRect tile(0, 0, 120, 90);
    int32_t width = 0, height = 0;
    document->GetImageSize(width, height);
    std::vector<CDustPoint> mapped;
    // The expected points come from the same mapping function, fed with the document's own
    // orientation, sensor type, shot count and size. The test thus checks that the controller
    // passes these values, not the arithmetic of the mapping.
    TransformDustPoints(mapped, nullptr, params.fDustPoints, tile, document->GetOrientation(), document->GetCCDType(),
                        document->GetShotCount(), width, height);
    // Formats points as the key does, so expected and actual text can be compared directly.
    const auto text = [](const std::vector<CDustPoint>& points) {
        std::string t;
        char piece[400];
        for (const CDustPoint& point : points) {
            std::snprintf(piece, sizeof piece, "_%f%f%f%f_", point.X, point.Y, point.Radius, point.Amount);
            t += piece;
        }
        return t;
    };
    // The rectangle and the points end the key, so comparing the tail is enough and the parameters
    // in front need not be repeated.
    const std::string shown = "_0,0,120,90" + text(mapped);
    const std::string key = controller.BuildKey(file, tile, &params, false, nullptr);
    // If the key were shorter, the unsigned subtraction below would wrap round and substr would
    // throw, so the test stops here instead.
    ASSERT_GE(key.size(), shown.size());
    EXPECT_EQ(key.substr(key.size() - shown.size()), shown);

    // Another file, or no adjustments shown: the points as they are stored.
    const std::string stored = "_0,0,120,90" + text(params.fDustPoints);
    // This path was not added to the browser, so there is no document to take a frame from.
    const std::string other = controller.BuildKey(CFileSpec("/Captures/B.vxf"), tile, &params, false, nullptr);
    EXPECT_EQ(other.substr(other.size() - stored.size()), stored);
    // The file is still in the browser, but the image shown has no adjustments now, and that alone
    // is enough to keep the stored points.
    flow.fImageData.SetImageCorrection(nullptr);
    const std::string plain = controller.BuildKey(file, tile, &params, false, nullptr);
    EXPECT_EQ(plain.substr(plain.size() - stored.size()), stored);
    std::remove(path.c_str());
}

// Parameters that differ in one key field give different keys; the same inputs the same key,
// whatever was asked before.
TEST(ProcessedTileController, EveryKeyFieldCounts)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    const sProcessParams base;
    const std::string baseKey = controller.BuildKey(kFile, kRect, &base, false, nullptr);
    // Each entry moves one field away from its default, so a key that comes out equal points to
    // the field that was left out.
    const std::vector<std::pair<const char*, std::function<void(sProcessParams&)>>> changes = {
        {"red gain", [](sProcessParams& p) { p.fWhiteGains[0] = 1; }},
        {"green gain", [](sProcessParams& p) { p.fWhiteGains[1] = 1; }},
        {"blue gain", [](sProcessParams& p) { p.fWhiteGains[2] = 1; }},
        {"exposure", [](sProcessParams& p) { p.fExposure = 1; }},
        {"custom white", [](sProcessParams& p) { p.fCustomWhite = new CCustomWhite; }},
        {"colour model", [](sProcessParams& p) { p.fColorModel = 3; }},
        {"lens correction", [](sProcessParams& p) { p.fLensCorrection = 2; }},
        {"vignetting", [](sProcessParams& p) { p.fVignetteAmount = 5; }},
        {"lens type", [](sProcessParams& p) { p.fLensType = 4; }},
        {"aperture", [](sProcessParams& p) { p.fLensAperture = 8; }},
        {"distance", [](sProcessParams& p) { p.fLensDistance = 1.5; }},
        {"moire", [](sProcessParams& p) { p.fMoireRemoval = 1; }},
        {"colour noise", [](sProcessParams& p) { p.fColorNoiseRadius = 1; }},
        {"noise bias", [](sProcessParams& p) { p.fNoiseFilterBias = 1; }},
        {"highlights", [](sProcessParams& p) { p.fHighlightRecovery = 1; }},
        {"shadows", [](sProcessParams& p) { p.fShadowFill = 1; }},
        {"clarity", [](sProcessParams& p) { p.fClarity = 1; }},
        {"fallback flag", [](sProcessParams& p) { p.fFlags = 2; }},
        {"pair", [](sProcessParams& p) { p.fWorkflowPairSet = true; }},
        {"colour factor", [](sProcessParams& p) { p.fMicro.fColorFactor = 0.5; }},
    };
    // Starts with the key of the defaults, so a changed key must differ from that one and from the
    // keys of all changes before it. insert reports false for a repeat.
    std::set<std::string> keys{baseKey};
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        sProcessParams params;
        change(params);
        const std::string key = controller.BuildKey(kFile, kRect, &params, false, nullptr);
        EXPECT_TRUE(keys.insert(key).second) << key;
        // A request in between shows that building a key does not depend on what was asked
        // earlier: the key of the defaults must come out the same afterwards.
        controller.RequestTile(kFile, params, nullptr);
        EXPECT_EQ(controller.BuildKey(kFile, kRect, &base, false, nullptr), baseKey);
    }

    // The custom white counts by its levels and switches.
    sProcessParams white;
    white.fCustomWhite = new CCustomWhite;
    const std::string plain = controller.BuildKey(kFile, kRect, &white, false, nullptr);
    // The same object is changed in place, so its address stays equal and the key can only differ
    // through what the object holds.
    white.fCustomWhite->SetGrid(2, 2, std::vector<uint16_t>(16, 100));
    const std::string levels = controller.BuildKey(kFile, kRect, &white, false, nullptr);
    white.fCustomWhite->fAdjustLight = true;
    const std::string light = controller.BuildKey(kFile, kRect, &white, false, nullptr);
    EXPECT_NE(plain, levels);
    EXPECT_NE(levels, light);

    // So do the adjustments that change pixels.
    const std::vector<std::pair<const char*, std::function<void(CImageCorrection&)>>> corrections = {
        {"curves off", [](CImageCorrection& c) { c.SetApplyCurves(!c.GetApplyCurves()); }},
        {"shadow", [](CImageCorrection& c) { c.SetShadow(0, 100); }},
        {"saturation", [](CImageCorrection& c) { c.SetSaturation(20); }},
        {"sharpening", [](CImageCorrection& c) { c.SetApplyUSM(!c.GetApplyUSM()); }},
        {"grey", [](CImageCorrection& c) { c.SetApplyGrayScale(!c.GetApplyGrayScale()); }},
        {"selective colour",
         [](CImageCorrection& c) {
             c.SetApplyCC(true);
             c.GetSelectiveColors().push_back(sSelectiveColorEntry(10.0, 0.5, 0.5f, 20.0f, 0.5f, 0.5f, 30.0f));
         }},
    };
    CImageCorrection plainCorrection;
    // The set starts afresh with untouched adjustments, so each change has to differ from default
    // adjustments and not merely from having none.
    keys = {controller.BuildKey(kFile, kRect, &base, false, &plainCorrection)};
    for (const auto& [what, change] : corrections) {
        SCOPED_TRACE(what);
        CImageCorrection correction;
        change(correction);
        EXPECT_TRUE(keys.insert(controller.BuildKey(kFile, kRect, &base, false, &correction)).second);
    }
}

// Keys are never cut: two paths that share their first 450 characters keep their own tiles.
TEST(ProcessedTileController, LongPathsKeepTheirOwnKeys)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    // The folder part has 452 characters and the paths first differ in the one after it, so a key
    // cut anywhere before that would be the same for both files.
    const std::string folder = "/" + std::string(450, 'f') + "/";
    const sProcessParams params;
    const std::string a = controller.BuildKey(CFileSpec((folder + "a.vxf").c_str()), kRect, &params, false, nullptr);
    const std::string b = controller.BuildKey(CFileSpec((folder + "b.vxf").c_str()), kRect, &params, false, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(folder + "a.vxf_", 0), 0u);
}

TEST(ProcessedTileController, RequestSubmitsOneCropJobAndMarksTheTilePending)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    sProcessParams params;
    params.fRect = kRect;
    params.fExposure = 1;
    CImageCorrection correction;
    // The rectangle is not an argument here but comes from params.fRect. The 1 is what the
    // recording flow answers for its first job.
    EXPECT_EQ(controller.RequestTile(kFile, params, &correction), 1);
    ASSERT_EQ(flow.fJobs.size(), 1u);
    const auto& job = flow.fJobs[0];
    EXPECT_EQ(job.fKind, kServerKindProcessCrop);
    // The job carries the tile's key as its text, the same one a lookup with these arguments
    // builds.
    EXPECT_EQ(job.fText, controller.BuildKey(kFile, kRect, &params, false, &correction));
    EXPECT_EQ(job.fValue, 1);
    EXPECT_FALSE(job.fFinishedAtOnce);
    EXPECT_EQ(job.fParams.fExposure, 1);
    EXPECT_TRUE(job.fHasCorrection);

    // Set to 9 first, so that the zeros must have been written by the call. A pending tile counts
    // as found but has width and height 0, which is how a caller tells it from a finished one.
    uint32_t width = 9, height = 9;
    EXPECT_TRUE(controller.GetTile(kFile, kRect, &width, &height, nullptr, &params, &correction));
    EXPECT_EQ(width + height, 0u);
}

TEST(ProcessedTileController, StoredTilesAndTheFallbackKey)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    sProcessParams simple;
    const std::vector<uint16_t> pixels = Pixels(kRect, 321);
    ASSERT_EQ(controller.PutTile(kFile, kRect, pixels.data(), 0, simple, nullptr), 0);

    sProcessParams asked;
    // The tile was stored with flags 0. Asking with the value 2 still finds it, as the lookup
    // falls back to the key without that flag.
    asked.fFlags = 2;
    std::vector<uint16_t> out(pixels.size());
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(controller.GetTile(kFile, kRect, &width, &height, out.data(), &asked, nullptr));
    EXPECT_EQ(width, 90u);
    EXPECT_EQ(height, 90u);
    EXPECT_EQ(out, pixels);
    // Without the flag there is no second lookup, so a different clarity simply misses.
    asked.fFlags = 0;
    asked.fClarity = 1;
    EXPECT_FALSE(controller.GetTile(kFile, kRect, &width, &height, nullptr, &asked, nullptr));

    // By key, as the tile store loads them.
    auto* adopted = new uint16_t[12]();
    // The cache takes over the buffer of 2 * 2 * 3 values and sets the caller's pointer to null,
    // so the test must not free it.
    ASSERT_EQ(controller.PutTileByKey("/Captures/A.vxf_D_0,0,2,2", 2, 2, &adopted, 0, 3, true), 0);
    EXPECT_EQ(adopted, nullptr);
    int32_t tag = -1;
    // Here 0 means found and -1 absent, unlike GetTile, which answers true or false. The outputs
    // may be null when they are not wanted, as the next call but one shows.
    EXPECT_EQ(controller.GetTileByKey("/Captures/A.vxf_D_0,0,2,2", &width, &height, nullptr, &tag), 0);
    EXPECT_EQ(width, 2u);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(controller.GetTileByKey("absent", &width, &height, nullptr, nullptr), -1);
}

namespace {
// Shared by both listeners through their data pointer, so the order of the calls can be read from
// one list.
struct sHeard {
    std::vector<std::pair<int, int32_t>> fCalls;   // listener, result
    CProcessedTileController* fController = nullptr;
    bool fCacheFree = false;
};
void FirstListener(const CFileSpec&, const CXRect&, const uint16_t*, int32_t result, const sProcessParams&,
                   const CImageCorrection*, void* data)
{
    auto* heard = static_cast<sHeard*>(data);
    heard->fCalls.emplace_back(1, result);
    // Another thread can use the cache while the listener runs: its lock is not held.
    std::atomic<bool> done{false};
    std::thread other([&] {
        heard->fController->GetTileByKey("x", nullptr, nullptr, nullptr, nullptr);
        done = true;
    });
    // Waits for two seconds at most, 200 times 10 ms, so a lock held during the call makes the
    // test fail and not hang.
    for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    heard->fCacheFree = done;
    // Joins only a thread that has finished. One still waiting for the lock could not end before
    // this listener returns, and joining it would block both for good.
    if (done)
        other.join();
    else
        other.detach();
}
void SecondListener(const CFileSpec&, const CXRect&, const uint16_t*, int32_t result, const sProcessParams&,
                    const CImageCorrection*, void* data)
{
    static_cast<sHeard*>(data)->fCalls.emplace_back(2, result);
}
}   // namespace

TEST(ProcessedTileController, FailedJobDropsThePendingTileAndListenersHearOfIt)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    sHeard heard;
    heard.fController = &controller;
    // Both are registered with the same data pointer, which matters for the removal below.
    controller.AddListener(FirstListener, &heard);
    controller.AddListener(SecondListener, &heard);
    sProcessParams params;
    params.fRect = kRect;
    controller.RequestTile(kFile, params, nullptr);
    // A negative result with no pixels reports a failed job, and the same code comes back.
    EXPECT_EQ(controller.PutTile(kFile, kRect, nullptr, -1, params, nullptr), -1);
    uint32_t width = 0, height = 0;
    // The pending entry is gone, so the lookup misses instead of answering an empty tile for ever.
    EXPECT_FALSE(controller.GetTile(kFile, kRect, &width, &height, nullptr, &params, nullptr));
    EXPECT_EQ(heard.fCalls, (std::vector<std::pair<int, int32_t>>{{1, -1}, {2, -1}}));
    EXPECT_TRUE(heard.fCacheFree);

    // Removal goes by the data pointer and takes out one registration, the first, although both
    // share that pointer. The next result therefore adds a single call, from the second listener,
    // which makes three in all.
    controller.RemoveListener(&heard);
    controller.PutTile(kFile, kRect, Pixels(kRect, 1).data(), 0, params, nullptr);
    EXPECT_EQ(heard.fCalls.back(), (std::pair<int, int32_t>{2, 0}));
    EXPECT_EQ(heard.fCalls.size(), 3u);
}

// A file's removal matches its keys' file part exactly; the prefix removals go by prefix.
TEST(ProcessedTileController, RemovalsGoByFileOrPrefix)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    const sProcessParams params;
    const CXRect rect(0, 0, 2, 2);
    const std::vector<uint16_t> pixels = Pixels(rect, 5);
    // The second path begins with the whole of the first, so a removal by plain prefix would take
    // its tile too.
    for (const char* path : {"/a/b.vxf", "/a/b.vxf2", "/a/c.vxf", "/d/e.vxf"})
        controller.PutTile(CFileSpec(path), rect, pixels.data(), 0, params, nullptr);
    uint32_t width = 0, height = 0;
    auto held = [&](const char* path) {
        return controller.GetTile(CFileSpec(path), rect, &width, &height, nullptr, &params, nullptr);
    };
    EXPECT_TRUE(controller.RemoveFileTiles(CFileSpec("/a/b.vxf")));
    EXPECT_FALSE(held("/a/b.vxf"));
    EXPECT_TRUE(held("/a/b.vxf2"));
    EXPECT_TRUE(held("/a/c.vxf"));
    // Keeping is the reverse of removing: what does not match goes, here the tile of /a/c.vxf.
    controller.KeepTilesByPrefixes("/d/", "");
    EXPECT_FALSE(held("/a/c.vxf"));
    EXPECT_TRUE(held("/d/e.vxf"));
    // The prefix need not end at a folder boundary. True means that something was removed.
    EXPECT_TRUE(controller.RemoveTilesByPrefix("/d"));
    // Puts a tile back first, so that the count of 0 shows that the cache was really emptied. The
    // capacity must not change with it.
    controller.PutTile(CFileSpec("/z"), rect, pixels.data(), 0, params, nullptr);
    controller.RemoveAllTiles();
    EXPECT_EQ(controller.GetCache().GetItemCount(), 0u);
    EXPECT_EQ(controller.GetCache().GetCapacity(), 0x1F400000u);
}

// Files whose paths begin alike keep their own tiles: removing or keeping one file's tiles, of
// every kind of key, touches no other file's.
TEST(ProcessedTileController, FileRemovalsMatchTheKeysFilePartExactly)
{
    CRecordingFlow flow;
    CProcessedTileController controller(&flow);
    // The last two names continue with an underscore, which is also what separates the path from
    // the rest of a key. The key /a/b.vxf_2_-4,0,2,2 thus begins like one of /a/b.vxf, and the
    // file part must be told apart by more than the first underscore.
    const char* const files[] = {"/a/b.vxf", "/a/b.vxf2", "/a/b.vxf_2", "/a/b.vxf_2_x"};
    // The negative left edge, like the negative gain below, puts a minus sign into the part after
    // the path, which must still be recognised as not belonging to the file name.
    const CXRect rect(-4, 0, 2, 2);
    sProcessParams plain, dust;
    plain.fWhiteGains = Matrix3x1{-1.5, 1, 1};
    dust.fFlags = CProcessedTileController::kDustTileFlag;
    CImageCorrection correction;
    struct sKind {
        const sProcessParams* fParams;
        const CImageCorrection* fCorrection;
    };
    // Bare, with parameters, as a dust tile, as a dust tile with adjustments, and with adjustments
    // alone: each gives the text after the path another shape.
    const sKind kinds[] = {{nullptr, nullptr}, {&plain, nullptr}, {&dust, nullptr}, {&dust, &correction},
                           {nullptr, &correction}};
    // Adds 4 * 5 = 20 entries without size or pixels, since only the keys matter here.
    auto fill = [&] {
        for (const char* path : files)
            for (const sKind& kind : kinds)
                controller.GetCache().AddItem(controller.BuildKey(CFileSpec(path), rect, kind.fParams, false,
                                                                  kind.fCorrection),
                                              0, 0, nullptr, 0, 0, false);
    };
    auto heldOf = [&](const char* path) {
        size_t held = 0;
        for (const sKind& kind : kinds)
            held += controller.GetCache().Contains(
                controller.BuildKey(CFileSpec(path), rect, kind.fParams, false, kind.fCorrection));
        return held;
    };
    for (const char* removed : files) {
        SCOPED_TRACE(removed);
        fill();
        EXPECT_TRUE(controller.RemoveFileTiles(CFileSpec(removed)));
        // The removed file must have lost its five entries while the others keep all of theirs.
        // The keep below expects the exact opposite.
        for (const char* path : files)
            EXPECT_EQ(heldOf(path), path == removed ? 0u : std::size(kinds)) << path;
        // Emptied before refilling, so the second half does not count entries left over from the
        // first.
        controller.RemoveAllTiles();
        fill();
        controller.KeepFileTiles(CFileSpec(removed).GetFullPath(), std::string());
        for (const char* path : files)
            EXPECT_EQ(heldOf(path), path == removed ? std::size(kinds) : 0u) << path;
        controller.RemoveAllTiles();
    }
    // The cache is empty by now, so there is nothing to remove and the answer is false.
    EXPECT_FALSE(controller.RemoveFileTiles(CFileSpec("/a/b.vxf")));
}
