// The direct camera proxy on the roads the workflow drives it on, over simulated backs on the
// virtual clock: an image of the back's card transferred into a file, the capture flow polling
// the proxy on the main loop's tick and taking a capture from the host and one released on the
// body, and the platform camera brought up with a device on the bus and without one.
#include "../Device/DriverTestSupport.h"
#include "BackCalibrationTestSupport.h"
#include "ConvertedCapture.h"
#include "CountingTaskManager.h"
#include "FixtureFolder.h"
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "SimCaptureSceneSupport.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFetcher.h"
#include "UCaptureFlow.h"
#include "UCaptureManager.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UMorvaneCFCalibration.h"
#include "UPreferences.h"
#include "URawImageFile.h"
#include "UScsiTaskRegistry.h"
#include "USensorTables.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimPictures.h"
#include "USimRemoteCaptures.h"
#include "USimStorage.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "UWorkerTasks.h"
#include "UThumbnailHandlerMacNG.h"
#include "VirtualClockCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int64_t kTick = 300;   // the main loop's poll interval
constexpr int32_t kSensorType = 10;

// The proxy over a camera whose raw buffer a test lays out for its small captures: the flow's
// geometry update before a capture keeps it (the back's sensor type would make a full-size one).
class CRoadProxy : public CCameraProxyDirect {
public:
    using CCameraProxyDirect::CCameraProxyDirect;
    bool UpdateSensorGeometry(int32_t captureType) override
    {
        return fKeepGeometry || CCameraProxyDirect::UpdateSensorGeometry(captureType);
    }
    int32_t WriteKV(const CFileSpec& file) override
    {
        const int32_t answer = CCameraProxyDirect::WriteKV(file);
        fWrites.push_back(file.GetPath() + " " + std::to_string(answer));
        return answer;
    }
    bool fKeepGeometry = false;
    std::vector<std::string> fWrites;   // each write's file and answer
};

// ---- The card ----

// A back whose card holds small scene captures of sensor type 6.
sSimBackConfig CardConfig()
{
    sSimBackConfig config;
    config.fSensorType = 6;
    sCaptureParameters& p = config.fScene.Parameters();
    p.fWidth = 240;
    p.fHeight = 160;
    p.fCalibration = "rows";
    p.fPreviewWidth = 24;
    p.fPreviewHeight = 16;
    p.fEncoding = 1;
    return config;
}

}   // namespace

// An image of the back's card becomes a VXF whose raw samples are those the file road's
// conversion makes of the same capture; without a camera nothing is read or written (-4).
TEST(CameraProxyRoadSim, AStorageImageTransferredThroughTheProxyEqualsTheFileRoad)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> debug;
    sDefaultPreferences preferences;
    CFixtureFolder folder;
    CSimFixture sim(CardConfig());
    CHWInterfaceSCSITaskMac hw;
    auto* camera = new CDriverCamera;
    CRoadProxy proxy(camera, nullptr, nullptr, 0);
    CAttachableQuellmarinHW* driver = InstallDriver<CAttachableQuellmarinHW>(*camera, hw);
    driver->Attach(1, 170);
    sim.Back().SetFirmwareRevision(170);
    CSimStorage& storage = sim.Back().Storage();
    storage.SetFiles({});
    storage.AddSceneImages(0, 2);

    for (const uint32_t index : {1u, 0u}) {
        SCOPED_TRACE(index);
        const std::string path = folder.Path("S" + std::to_string(index) + ".vxf");
        ASSERT_EQ(proxy.TransferFromCameraStorage(CFileSpec(path.c_str()), int32_t(index), nullptr, -1), 0);
        std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(storage.ImageData(index));
        ASSERT_NE(expected, nullptr);
        const std::vector<uint16_t> want = DecodedMosaic(*expected);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(RawSamplesOf(path) == want);
        CRawImageFile written(CFileSpec(path.c_str()), false, 0);
        EXPECT_EQ(written.GetCaptureSource(), 4);
        EXPECT_EQ(written.GetImageUniqueID(), storage.ImageUniqueId(index));
    }
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"S0.vxf", "S1.vxf"}));

    CRoadProxy none(nullptr, nullptr, nullptr, 0);
    const size_t commands = sim.Bus().Log().Count();
    EXPECT_EQ(none.TransferFromCameraStorage(CFileSpec(folder.Path("N.vxf").c_str()), 0, nullptr, -1), -4);
    EXPECT_EQ(sim.Bus().Log().Count(), commands);
    EXPECT_FALSE(fs::exists(folder.Path("N.vxf")));
}

namespace {

// ---- The capture flow ----

// The global preferences of a test.
class CScopedPreferences {
public:
    CScopedPreferences() : fSaved(gPreferences) { gPreferences = &fPreferences; }
    ~CScopedPreferences() { gPreferences = fSaved; }
    CPreferences fPreferences;

private:
    CPreferences* fSaved;
};

// The first-generation driver of a back attached in normal mode, reading its pictures whole.
class CRoadDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    void Prepare()
    {
        Attach(1, 200);
        fBackInfo.fSensorType = kSensorType;
        fPartialRead = 0;
        fStorage.fHeaderSize = 65536;
    }
};

// The platform camera with what capture initialisation would have made for the scene's captures.
class CRoadCamera : public CDriverCamera {
public:
    bool PrepareCaptures(const sCaptureResult& capture)
    {
        fSensorType = kSensorType;
        bool changed = false;
        if (!AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed))
            return false;
        fStreamedCorrection = StreamedCorrectionOfBlock(capture.fCalibrationBlock);
        if (!fStreamedCorrection)
            return false;
        fBackInitialised = true;
        fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady | kBackInitialised);
        return true;
    }
    void SetState(int32_t state) { fCameraState = state; }
    void PutPipeline(CCaptureFetcher* fetcher, CCaptureManager* manager)
    {
        fCaptureFetcher.reset(fetcher);
        fCaptureManager.reset(manager);
    }
    // As while the pipeline fetches captures released on the body: a capture's raw data go to
    // the background writer.
    bool FetchesThroughPipeline() override { return fFetching || CDriverCamera::FetchesThroughPipeline(); }
    // What the camera's end does with a job still at the writer.
    void EndWriter() { EndRawDataWriter(); }
    // The writer's thread ended as a crash of it would end it: nothing posted later is answered.
    void EndWriterThread()
    {
        CThreadMessage quit(kMessageQuit);
        fRawDataWriter->PostToThread(quit);
    }
    bool HasWriter() const { return fRawDataWriter != nullptr; }
    bool fFetching = false;
};

// The browser model of the capture folder, recording the thumbnails the flow asks for.
class CRoadBrowser : public CThumbnailHandlerMacNG {
public:
    void SetFolder(const std::string& path) { fCurrentFolder = CFileSpec(path.c_str()); }
    int64_t GetFolderFreeSpace() override { return 50000000; }
    void UpdateThumbnail(const CFileSpec& spec, bool, bool) override { fThumbnails.push_back(spec.GetPath()); }
    std::vector<std::string> fThumbnails;
};

// The flow's progress. The application's event poll keeps the driver's image table while a
// capture's script waits; a capture that never ends is cancelled rather than hanging the test.
class CRoadProgress : public CProgress {
public:
    bool IsCancelled() override
    {
        if (fDriver)
            fDriver->PollForRemoteExposures(true, nullptr);
        return ++fQuestions > 5000;
    }
    CRoadDriver* fDriver = nullptr;
    int32_t fQuestions = 0;
};

// The flow with its caches; the files it opens are recorded.
class CRoadFlow : public CCaptureFlow {
public:
    CRoadFlow(CImageData* imageData, CCameraProxy* proxy, CThumbnailHandler* browser)
        : CCaptureFlow(imageData, nullptr, proxy, browser)
    {
        SetOwnedTaskManager(new COneProcessorManager);
        CreateCaches();
        SetProgress(&fOwnProgress);
        browser->SetCaptureFlow(this);
    }
    ~CRoadFlow() override { SetProgress(nullptr); }
    bool CanShowCaptureAlert() override { return false; }
    void OpenFile(const CFileSpec& file) override { fOpened.push_back(file.GetPath()); }
    void RefreshBrowser(int32_t, bool) override {}
    const CFileSpec& CaptureSpec() const { return fCaptureSpec; }

    std::vector<std::string> fOpened;
    CRoadProgress fOwnProgress;
};

// A small-capture back on the bus with the first-generation driver, the proxy over the platform
// camera, and the flow over the proxy. Once the proxy is ready a test lays out the camera's raw
// buffer and calibration for the scene's small captures, as capture initialisation would for a
// back of their size.
struct sFlowRoad {
    sFlowRoad() : fSim(SmallCaptureBackConfig(kSensorType))
    {
        fCamera = new CRoadCamera;
        fProxy = std::make_unique<CRoadProxy>(fCamera, nullptr, nullptr, 0);
        fProxy->fKeepGeometry = true;
        fDriver = InstallDriver<CRoadDriver>(*fCamera, fHw);
        fDriver->Prepare();
        fPictures = ReadySimBackForCaptures(fSim);
        fSim.Clock().Advance(1000);
        fImageData.SetImageCorrection(&fCorrection);
        fImageData.SetImageDescription(&fDescription);
        fImageData.CreatePreviewBuffer();
        fBrowser.SetFolder(fFolder.Path());
        // A body the back releases from the host.
        fPreferences.fPreferences.SetCameraType(143);
        fFlow = std::make_unique<CRoadFlow>(&fImageData, fProxy.get(), &fBrowser);
        fFlow->fOwnProgress.fDriver = fDriver;
    }
    ~sFlowRoad()
    {
        fFlow.reset();
        fImageData.SetCameraPixelCorrection(nullptr);
    }
    sFlowRoad(const sFlowRoad&) = delete;
    sFlowRoad& operator=(const sFlowRoad&) = delete;

    // The main loop's ticks until the ready event, at most `count`.
    bool PollUntilReady(int32_t count)
    {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t event = fFlow->PollCamera();
            fSim.Clock().Advance(kTick);
            if (event == 18)
                return true;
        }
        return false;
    }

    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fCameraPreferences;
    CScopedPreferences fPreferences;
    CTestMessageFactory fMessages;
    CFixtureFolder fFolder;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CTaskManagerMac fTasks;   // the pipeline's, outliving the camera
    CRoadCamera* fCamera = nullptr;   // the proxy's
    std::unique_ptr<CRoadProxy> fProxy;
    CRoadDriver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fImageData;
    CRoadBrowser fBrowser;
    std::unique_ptr<CRoadFlow> fFlow;
};

}   // namespace

// Polled on the tick, the proxy opens its gate; a capture from the host goes through the proxy
// and the flow completes its file, which holds the samples of the picture the back served; the
// camera writing no KV file of its own (no capture manager), the flow opens it only for its
// preview.
TEST(CameraProxyRoadSim, AHostCaptureReachesTheFlowsArrival)
{
    sFlowRoad road;
    ASSERT_TRUE(road.PollUntilReady(6));
    ASSERT_TRUE(road.fProxy->IsCameraReady());
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(road.fPictures->Parameters(0, 1000, 1), capture), 0);
    ASSERT_TRUE(road.fCamera->PrepareCaptures(capture));
    road.fCamera->SetState(18);

    bool shown = true;
    TakeLogEntries();
    ASSERT_EQ(road.fFlow->Capture(0, &shown), 0) << testing::PrintToString(TakeLogEntries());
    const std::string path = road.fFlow->CaptureSpec().GetPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(road.fPictures->Taken().size(), 1u);
    std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(road.fPictures->Capture(0).fBytes);
    ASSERT_NE(expected, nullptr);
    const std::vector<uint16_t> want = DecodedMosaic(*expected);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(RawSamplesOf(path) == want);
    EXPECT_NE(std::find(road.fBrowser.fThumbnails.begin(), road.fBrowser.fThumbnails.end(), path),
              road.fBrowser.fThumbnails.end());
    EXPECT_EQ(road.fProxy->fWrites, (std::vector<std::string>{path + " " + std::to_string(0x00C80005)}));
    // Opened once, for the preview the camera did not hide, not as a KV file.
    EXPECT_EQ(road.fFlow->fOpened, (std::vector<std::string>{path}));
}

// A capture from the host while the pipeline fetches, on two processors and without a capture
// manager: the camera's background writer writes the raw data. The flow completes the file under
// its name (its setting, preview and metadata), and nothing the writer finishes later takes the
// name from it: after the camera's end the file holds the picture's samples and the flow's
// setting, the flow opened it once, and the folder holds nothing else. A capture whose raw data
// no writer writes (its thread gone) fails with -23 and leaves no file.
TEST(CameraProxyRoadSim, AHostCaptureWhoseRawDataTheWriterWritesKeepsTheFlowsCompletion)
{
    CCountingTaskManager tasks(2);   // outlives the camera and its writer
    sFlowRoad road;
    ASSERT_TRUE(road.PollUntilReady(6));
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(road.fPictures->Parameters(0, 1000, 1), capture), 0);
    ASSERT_TRUE(road.fCamera->PrepareCaptures(capture));
    road.fCamera->SetState(18);
    road.fCamera->SetTaskManager(&tasks);
    road.fCamera->fFetching = true;
    const int32_t started = tasks.fStarted;

    bool shown = true;
    TakeLogEntries();
    ASSERT_EQ(road.fFlow->Capture(0, &shown), 0) << testing::PrintToString(TakeLogEntries());
    EXPECT_EQ(tasks.fStarted, started + 1);   // the writer's thread
    const std::string path = road.fFlow->CaptureSpec().GetPath();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(road.fCamera->HasWriter());
    road.fCamera->EndWriterThread();
    EXPECT_EQ(road.fFlow->Capture(0, &shown), -23);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "the writer ended before it wrote"));
    road.fCamera->EndWriter();

    std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(road.fPictures->Capture(0).fBytes);
    ASSERT_NE(expected, nullptr);
    const std::vector<uint16_t> want = DecodedMosaic(*expected);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(RawSamplesOf(path) == want);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    EXPECT_NE(document.GetSetting(0), nullptr);
    EXPECT_EQ(road.fFolder.Names(), (std::vector<std::string>{fs::path(path).filename().string()}));
    EXPECT_EQ(road.fFlow->fOpened, (std::vector<std::string>{path}));
}

// A picture released on the body and converted by the capture manager's slot: the flow's capture
// takes it over without an exposure, the proxy's write has the manager save it under the flow's
// name and answers 0x00C80004, and the flow opens that file, which holds the samples of the
// capture the body released.
TEST(CameraProxyRoadSim, ARemoteCapturesFileIsWrittenByTheManagerUnderTheFlowsName)
{
    sFlowRoad road;
    ASSERT_TRUE(road.PollUntilReady(6));
    sSimRemoteCaptureSpec spec;
    spec.fImageId = 500;
    spec.fSensorType = kSensorType;
    spec.fCompressed = false;
    sSimRemoteCapture remote;
    ASSERT_TRUE(MakeSimRemoteCapture(spec, remote));
    sCaptureResult file;
    ASSERT_EQ(MakeCapture(SimRemoteCaptureParameters(spec), file), 0);
    std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibrationOfCapture(file.fCalibrationBlock, file.fBytes);
    ASSERT_NE(calibration, nullptr);
    ASSERT_TRUE(road.fCamera->PrepareCaptures(file));

    auto* fetcher = new CCaptureFetcher(road.fDriver, &road.fTasks);
    auto* manager = new CCaptureManager(fetcher, 1, &road.fTasks, &DriverTicks, nullptr, nullptr);
    manager->SetCalibration(calibration.get());
    road.fCamera->PutPipeline(fetcher, manager);
    ASSERT_TRUE(ScriptSimRemoteBurst(road.fSim.Back(), uint64_t(road.fSim.Clock().Peek()) + 10, 0, 0, {remote}));
    ASSERT_TRUE(RunSlotsUntilACaptureIsFinished(*road.fDriver, *fetcher, *manager));
    road.fCamera->SetState(1);
    const size_t taken = road.fPictures->Taken().size();

    bool shown = true;
    TakeLogEntries();
    ASSERT_EQ(road.fFlow->Capture(0, &shown), 0) << testing::PrintToString(TakeLogEntries());
    EXPECT_EQ(road.fPictures->Taken().size(), taken);
    const std::string path = road.fFlow->CaptureSpec().GetPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(road.fProxy->fWrites, (std::vector<std::string>{path + " " + std::to_string(0x00C80004)}));
    ASSERT_FALSE(road.fFlow->fOpened.empty());
    EXPECT_EQ(road.fFlow->fOpened.front(), path);
    uint32_t written = 0;
    manager->WaitForWrite(&written, nullptr, nullptr, true);
    ASSERT_TRUE(fs::exists(path));
    std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(file.fBytes);
    ASSERT_NE(expected, nullptr);
    EXPECT_TRUE(RawSamplesOf(path) == DecodedMosaic(*expected));
}

// Two pictures released on the body, both converted before the flow takes the first over: the
// manager would leave the first one's raw data to its writer (the second waits), while the flow
// completes the file under its name. Each capture ends as one file under the flow's name, holding
// its own samples and the flow's setting; the folder holds nothing else.
TEST(CameraProxyRoadSim, TwoRemoteCapturesInFlightEachEndWholeUnderTheirNames)
{
    sFlowRoad road;
    ASSERT_TRUE(road.PollUntilReady(6));
    std::vector<sSimRemoteCapture> remotes(2);
    std::vector<std::vector<uint16_t>> wanted;
    std::unique_ptr<CMorvaneCFCalibration> calibration;
    std::vector<uint8_t> backBlock;
    for (uint32_t k = 0; k < 2; ++k) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = 500 + k;
        spec.fSensorType = kSensorType;
        spec.fCompressed = false;
        sCaptureResult file;
        ASSERT_TRUE(MakeSimRemoteCapture(spec, remotes[k], &file));
        if (k == 0) {
            calibration = BackCalibrationOfCapture(file.fCalibrationBlock, file.fBytes);
            ASSERT_NE(calibration, nullptr);
            ASSERT_TRUE(road.fCamera->PrepareCaptures(file));
            backBlock = file.fCalibrationBlock;
        }
        // The generator gives each capture a calibration of its own; the slots convert with the
        // back's, the first capture's, which takes its place in the file road's conversion.
        auto own = std::search(file.fBytes.begin(), file.fBytes.end(), file.fCalibrationBlock.begin(),
                               file.fCalibrationBlock.end());
        ASSERT_TRUE(own != file.fBytes.end() && file.fCalibrationBlock.size() == backBlock.size());
        std::copy(backBlock.begin(), backBlock.end(), own);
        std::unique_ptr<CRawTiffHeader> converted = ConvertedInMemory(file.fBytes);
        ASSERT_NE(converted, nullptr);
        wanted.push_back(DecodedMosaic(*converted));
        ASSERT_FALSE(wanted.back().empty());
    }
    ASSERT_NE(wanted[0], wanted[1]);

    auto* fetcher = new CCaptureFetcher(road.fDriver, &road.fTasks);
    auto* manager = new CCaptureManager(fetcher, 2, &road.fTasks, &DriverTicks, nullptr, nullptr);
    manager->SetCalibration(calibration.get());
    road.fCamera->PutPipeline(fetcher, manager);
    ASSERT_TRUE(ScriptSimRemoteBurst(road.fSim.Back(), uint64_t(road.fSim.Clock().Peek()) + 10, 0, 0, remotes));
    // Both slots finished, as when the main loop comes to the first capture late.
    auto bothReady = [manager] {
        for (int32_t i = 0; i < manager->GetSlotCount(); ++i)
            if (manager->GetSlot(i)->IsIdle() || !manager->GetSlot(i)->IsReady(0))
                return false;
        return true;
    };
    for (int32_t round = 0; round < 200000 && !bothReady(); ++round) {
        if (!fetcher->IsFetchBusy()) {
            int32_t count = 0;
            if (road.fDriver->PollForRemoteExposures(false, &count) && count > 0)
                fetcher->StartFetch(nullptr);
        }
        manager->CaptureAvailable(nullptr, false);
        std::this_thread::yield();
    }
    ASSERT_TRUE(bothReady());
    const size_t taken = road.fPictures->Taken().size();

    std::vector<std::string> paths;
    for (int32_t k = 0; k < 2; ++k) {
        road.fCamera->SetState(1);
        bool shown = true;
        TakeLogEntries();
        ASSERT_EQ(road.fFlow->Capture(0, &shown), 0) << testing::PrintToString(TakeLogEntries());
        paths.push_back(road.fFlow->CaptureSpec().GetPath());
    }
    EXPECT_EQ(road.fPictures->Taken().size(), taken);
    uint32_t written = 0;
    manager->WaitForWrite(&written, nullptr, nullptr, true);
    ASSERT_NE(paths[0], paths[1]);
    std::vector<std::string> names;
    for (int32_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(paths[size_t(k)]);
        names.push_back(fs::path(paths[size_t(k)]).filename().string());
        EXPECT_TRUE(RawSamplesOf(paths[size_t(k)]) == wanted[size_t(k)]);
        CRawImageFile document(CFileSpec(paths[size_t(k)].c_str()), false, 0);
        EXPECT_EQ(uint32_t(document.GetImageUniqueID()), 500u + uint32_t(k));
        EXPECT_NE(document.GetSetting(0), nullptr);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(road.fFolder.Names(), names);
}

// A picture released on the body and fetched: the camera's poll reports its instant preview (16)
// to the flow, which has the proxy insert it. The preview reaches the camera's raw buffer as the
// capture's, and the poll goes on to the capture itself (1) instead of reporting the same preview
// again.
TEST(CameraProxyRoadSim, AnInstantPreviewIsInsertedThroughTheProxy)
{
    sFlowRoad road;
    ASSERT_TRUE(road.PollUntilReady(6));
    sSimRemoteCaptureSpec spec;
    spec.fImageId = 700;
    spec.fSensorType = kSensorType;
    spec.fCompressed = false;
    sSimRemoteCapture remote;
    sCaptureResult file;
    ASSERT_TRUE(MakeSimRemoteCapture(spec, remote, &file));
    std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibrationOfCapture(file.fCalibrationBlock, file.fBytes);
    ASSERT_NE(calibration, nullptr);
    ASSERT_TRUE(road.fCamera->PrepareCaptures(file));
    // The slots the camera's poll would make for a back in normal mode.
    auto* fetcher = new CCaptureFetcher(road.fDriver, &road.fTasks);
    auto* manager = new CCaptureManager(fetcher, 3, &road.fTasks, &DriverTicks, nullptr, nullptr);
    manager->SetCalibration(calibration.get());
    road.fCamera->PutPipeline(fetcher, manager);
    ASSERT_TRUE(ScriptSimRemoteBurst(road.fSim.Back(), uint64_t(road.fSim.Clock().Peek()) + 10, 0, 0, {remote}));
    for (int32_t round = 0; round < 200000 && fetcher->NextAvailableCapture(-1) <= 0; ++round) {
        if (!fetcher->IsFetchBusy()) {
            int32_t count = 0;
            if (road.fDriver->PollForRemoteExposures(false, &count) && count > 0)
                fetcher->StartFetch(nullptr);
        }
        std::this_thread::yield();
    }
    ASSERT_GT(fetcher->NextAvailableCapture(-1), 0);

    // The main loop's ticks until `wanted`; the slot's conversion runs on its own thread meanwhile.
    auto pollUntil = [&road](int32_t wanted) {
        std::vector<int32_t> events;
        for (int32_t i = 0; i < 1000 && (events.empty() || events.back() != wanted); ++i) {
            events.push_back(road.fFlow->PollCamera());
            road.fSim.Clock().Advance(kTick);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return events;
    };
    ASSERT_EQ(road.fCamera->GetLastPreviewTime(), 0u);
    std::vector<int32_t> events = pollUntil(16);
    ASSERT_EQ(events.back(), 16) << testing::PrintToString(events);
    EXPECT_EQ(road.fCamera->GetLastPreviewId(), 700);
    EXPECT_NE(road.fCamera->GetLastPreviewTime(), 0u);   // inserted
    events = pollUntil(1);
    EXPECT_EQ(events.back(), 1) << testing::PrintToString(events);
    EXPECT_EQ(std::count(events.begin(), events.end(), 16), 0) << testing::PrintToString(events);
}

// The platform camera built over a back's device on the bus: the device is attached first (the
// back is asked and its generation's driver swapped in), that driver then runs on the platform
// clock, the start time is read after the attachment, and the camera initialises with the device
// and carries the host version. Built without a device it keeps the plain protocol object and
// the type-6 start-up state, and the proxy over it answers no camera once, then nothing.
TEST(CameraProxyRoadSim, ThePlatformCameraStartsWithADeviceOnTheBusAndWithoutOne)
{
    CInstalledDebugManager<> debug;
    sDefaultPreferences preferences;
    CTestMessageFactory messages;
    messages.AddText("Device#0", "No camera back");
    CScopedVirtualClock clock;
    CScsiTaskRegistry::Instance().Reset();
    const std::string version = CCameraMac::MakeVersionText(ZR_APPLICATION_VERSION);
    ASSERT_FALSE(version.empty());
    {
        sSimBackConfig config;
        config.fBackSerial = 1234;
        config.fDeviceValues[2] = 1;
        config.fSystemStatusPage = false;
        CSimBack back(config);
        CSimBus bus;
        const uint64_t guid = 0x0050C50000004002ull;
        bus.Plug(back, guid);
        CVirtualClockCamera lister;
        auto manager = std::make_unique<CDeviceManagerMac>(&lister, &bus);
        manager->Rescan(false, nullptr);
        CHWInterface* device = nullptr;
        for (int32_t i = 0; i < manager->DeviceCount(); ++i)
            if (CHWInterface* candidate = manager->GetDevice(i)->GetInterface();
                candidate && candidate->GetDeviceKey() == guid)
                device = candidate;
        ASSERT_NE(device, nullptr);
        const size_t before = bus.Log().Count();
        const uint32_t clockBefore = uint32_t(clock->Peek());
        {
            CCameraMac camera(nullptr, device, nullptr);
            CCameraHW* hw = camera.GetHW();
            EXPECT_GT(bus.Log().Count(), before);
            EXPECT_FALSE(hw->IsBaseDriver());
            EXPECT_EQ(hw->GetInterface(), device);
            EXPECT_EQ(hw->GetDeviceType(), 1);
            EXPECT_EQ(hw->GetTimeSource(), &ClockMilliseconds);
            // The start time is read after the attachment, whose commands took the clock on (by far
            // more than a few readings), and before the initialisation.
            EXPECT_GT(camera.GetStartTime() - clockBefore, 20u);
            EXPECT_LT(camera.GetStartTime(), uint32_t(clock->Peek()) - 20);
            EXPECT_NE(camera.GetRawBuffer(), nullptr);
            EXPECT_EQ(camera.GetHostVersion(), version);
            // Initialised with the device: the back's geometry replaced the type-6 start-up one.
            EXPECT_EQ(camera.GetSensorType(), hw->GetSensorType());
            EXPECT_NE(camera.GetSensorType(), 6);
            EXPECT_EQ(camera.GetRawBuffer()->GetWidth(), SensorWidthForType(camera.GetSensorType(), true));
        }
        manager.reset();
        bus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }

    auto* camera = new CCameraMac(nullptr, nullptr, nullptr);
    EXPECT_TRUE(camera->GetHW()->IsBaseDriver());
    EXPECT_EQ(camera->GetHW()->GetTimeSource(), &ClockMilliseconds);
    EXPECT_EQ(camera->GetSensorType(), 6);
    EXPECT_NE(camera->GetRawBuffer(), nullptr);
    EXPECT_EQ(camera->GetHostVersion(), version);
    CRoadProxy proxy(camera, nullptr, nullptr, 0);
    EXPECT_EQ(proxy.GetVersionString(), version);
    EXPECT_EQ(proxy.PollEvent(), 6);
    clock->Advance(kTick);
    EXPECT_EQ(proxy.PollEvent(), 0);
    bool dontDraw = false;
    EXPECT_EQ(proxy.Capture(0, CFileSpec("/tmp/x.kvw"), &dontDraw, nullptr, 0, nullptr), -1);
}
