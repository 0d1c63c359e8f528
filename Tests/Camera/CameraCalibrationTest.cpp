// The back's calibration files and capture initialisation: the files of the calibration folder,
// the calibration read from a simulated back or from its cached copy, the update offer answered
// from a script on the virtual clock, and the calibration block the job servers share.
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "ScopedEnvironment.h"
#include "TemporarySupportFolder.h"
#include "TestMessageFactory.h"
#include "UCalibrationBlockWriter.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCaptureFetcher.h"
#include "UCaptureManager.h"
#include "UClock.h"
#include "UDebugManager.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimLoopChannel.h"
#include "USimReads.h"
#include "USimStatusModel.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManagerMac.h"
#include "UTaskServer.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kGuid = 0x0050C50000007001ull;
constexpr const char* kQuestion = "Do you want to update back calibration info?";

uint32_t Ticks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

void Advance(int64_t ms)
{
    CurrentClock().Sleep(ms);
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

void SetWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    std::memcpy(bytes.data() + at, &value, 4);
}

// A small whole calibration of the back: its serial, and a red gain that tells blocks apart.
std::vector<uint8_t> Block(uint32_t serial, uint16_t redGain)
{
    sCalibrationBlock block;
    block.fSerial = serial;
    block.fWidth = 64;
    block.fHeight = 48;
    block.fChannelGain[0] = redGain;
    block.fChannelGain[1] = 4096;
    block.fChannelGain[2] = 4096;
    block.fDarkRows.assign(64 * 8, 300);
    block.fPixelDark.assign(64 * 48, 2);
    block.fPixelGain.assign(64 * 48, 4096);
    return WriteCalibrationBlock(block);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> Contents(CStream* stream)
{
    std::vector<uint8_t> bytes(stream->GetSize());
    stream->ReadAt(bytes.data(), int32_t(bytes.size()), 0);
    return bytes;
}

void SetHostCorrectionKey()
{
    std::string name = "RawCorrectInZevrin";
    gDebugManager->SetKey(name, false, 1);
}

class CCalibrationCamera : public CCamera {
public:
    CCalibrationCamera() { fHW->SetTimeSource(&Ticks); }
    uint32_t GetMilliseconds() override { return Ticks(); }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char* name, CStream** stream) override
    {
        fFallbackNames.push_back(name);
        if (fFallback.empty())
            return false;
        auto* memory = new CStreamDirectMemory(nullptr, uint32_t(fFallback.size()));
        std::memcpy(memory->GetBlock(), fFallback.data(), fFallback.size());
        *stream = memory;
        return true;
    }
    void ReleaseStream(CStream* stream) override { delete stream; }

    // The poll's ready event, after which capture initialisation runs.
    void SetReadyState() { fCameraState = 18; }
    void SetState(int32_t state) { fCameraState = state; }
    void ClearCaptureReady() { fCaptureStatus = uint16_t(fCaptureStatus & ~kCaptureReady); }
    const std::string& InitDebug() const { return fInitDebug; }
    void SetRawCorrectionJob(int32_t id) { fRawCorrectionJob = id; }
    int32_t RawCorrectionJob() const { return fRawCorrectionJob; }
    uint16_t RedGainOfCorrection()
    {
        CStreamedShotCorrection* correction = GetStreamedCorrection(GetBackSerial());
        const sCalibrationHeader* header =
            correction && correction->GetCalibration() ? correction->GetCalibration()->GetHeader() : nullptr;
        return header ? header->ChannelGain(0) : 0;
    }

    void SetPipeline(std::unique_ptr<CCaptureFetcher> fetcher, std::unique_ptr<CCaptureManager> manager)
    {
        fCaptureManager = std::move(manager);
        fCaptureFetcher = std::move(fetcher);
    }
    void DropPipeline()
    {
        fCaptureManager.reset();
        fCaptureFetcher.reset();
    }
    int32_t PendingFetchId() const { return fPendingFetchId; }
    int32_t AttachedBackSerial() const { return fBackSerial; }
    void SetAttachedBackSerial(int32_t serial) { fBackSerial = serial; }

    std::vector<uint8_t> fFallback;
    std::vector<std::string> fFallbackNames;
};

// A first-generation back on the simulated bus, attached to the camera as the device list
// attaches it, with a private application-support folder, a volumes root and a calibration
// folder of its own.
struct sCalibrationScene {
    explicit sCalibrationScene(uint32_t serial = 1001, const std::vector<uint8_t>& block = {}, int32_t sensorType = 8,
                               uint16_t firmwareRevision = 140,
                               eSimGeneration generation = eSimGeneration::kFirstGeneration)
    {
        fMessages.AddText("Camera#15", "Calibration updated");
        CScsiTaskRegistry::Instance().Reset();
        CCamera::ForgetSeenBacks();
        fVolumes = fSupport.Path() + "/Volumes";
        std::filesystem::create_directories(fVolumes);
        fEnvironment.Set("ZR_VOLUMES_ROOT", fVolumes.c_str());
        fCalibrationFolder = fSupport.Path() + "/Devices/Back";
        std::filesystem::create_directories(fCalibrationFolder);
        gUserInterface = &fUser;

        sSimBackConfig config;
        config.fBackSerial = serial;
        config.fSensorType = sensorType;
        config.fFirmwareRevision = firmwareRevision;
        config.fGeneration = generation;
        fBack = std::make_unique<CSimBack>(config);
        if (!block.empty())
            fBack->Reads().SetCalibration(block);
        if (generation == eSimGeneration::kX1006) {
            // The newest generation reports its serials over its loop channel: the product serial
            // text and the controller serial (little-endian, then its kind).
            const std::string text = std::to_string(40000000u + serial);
            fBack->LoopChannel().Set(0, std::vector<uint8_t>(text.begin(), text.end()));
            fBack->LoopChannel().Set(11, std::vector<uint8_t>{uint8_t(serial), uint8_t(serial >> 8), 0x47, 0, 0, 0, 0, 0});
        }
        fBack->Status().FollowModel(true);
        fBus.Plug(*fBack, kGuid);
        fManager = std::make_unique<CDeviceManagerMac>(&fCamera, &fBus);
        fManager->Rescan(false, nullptr);
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (fManager->GetDevice(i)->GetInterface())
                fManager->SelectIndex(i);
        fCamera.SetCalibrationFileSpec(CFileSpec(fCalibrationFolder.c_str()));
        fCamera.SetupSensorGeometry(2, 0);
        fCamera.SetReadyState();
        // The ready event comes with a later poll, once the back's status has been read anew.
        Advance(1000);
    }
    ~sCalibrationScene()
    {
        gUserInterface = nullptr;
        fManager.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    sCalibrationScene(const sCalibrationScene&) = delete;
    sCalibrationScene& operator=(const sCalibrationScene&) = delete;

    // Calibration reads of the bus log (selectors 10 and 138) from line `from` on.
    size_t CalibrationReads(size_t from = 0)
    {
        const std::vector<std::string> lines = fBus.Log().Lines();
        size_t count = 0;
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(" 28000A") != std::string::npos || lines[i].find(" 28008A") != std::string::npos)
                ++count;
        return count;
    }
    size_t LogLines() { return fBus.Log().Lines().size(); }
    std::string UpdatePath() const { return fVolumes + "/CalUpdate/UpdatedCalFile.ccd"; }
    // The back's status word without its ready bit (bit 40 of the remote status).
    void ClearReadyBit() { fBack->Status().Script(0, 0); }
    bool Ready() { return fCamera.GetCaptureStatusBits() & CCamera::kCaptureReady; }

    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CScopedVirtualClock fClock;
    CInstalledStreamFactory fFactory;
    CTemporarySupportFolder fSupport;
    CScopedEnvironment fEnvironment;
    CUserInterfaceHeadless fUser{false};
    std::string fVolumes, fCalibrationFolder;
    std::unique_ptr<CSimBack> fBack;   // before the bus: it outlives it
    CSimBus fBus;
    CCalibrationCamera fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
};

}  // namespace

TEST(CameraCalibration, ReadFromTheBackAtTheReadyEvent)
{
    const std::vector<uint8_t> block = Block(1001, 5000);
    sCalibrationScene scene(1001, block);
    ASSERT_EQ(scene.fCamera.GetHW()->GetConnectionMode(false), 1);
    // Nothing before the ready event.
    scene.fCamera.SetState(6);
    scene.fCamera.InitCapture();
    EXPECT_FALSE(scene.Ready());
    EXPECT_EQ(scene.CalibrationReads(), 0u);

    scene.fCamera.SetState(18);
    scene.fCamera.InitCapture();
    EXPECT_TRUE(scene.Ready());
    EXPECT_GE(scene.CalibrationReads(), 1u);
    EXPECT_EQ(scene.fCamera.RedGainOfCorrection(), 5000);
    EXPECT_NEAR(scene.fCamera.GetCalibrationGain(0), 5000.0 / 4096.0, 1e-12);
    EXPECT_NE(scene.fCamera.InitDebug().find(" 1001 T T)"), std::string::npos) << scene.fCamera.InitDebug();
    // The kept block: a copy whose length word is its size.
    std::vector<uint8_t> copy{1, 2, 3};
    EXPECT_TRUE(scene.fCamera.CopyCalibrationData(copy));
    ASSERT_GE(copy.size(), 512u);
    EXPECT_EQ(Word(copy, 4), copy.size());
    EXPECT_EQ(Word(copy, 12), 1001u);

    // Once per back: a second ready event reads nothing.
    const size_t lines = scene.LogLines();
    scene.fCamera.InitCapture();
    EXPECT_EQ(scene.CalibrationReads(lines), 0u);
}

TEST(CameraCalibration, SerialZeroCompletesWithoutReading)
{
    sCalibrationScene scene(0, Block(0, 5000));
    scene.fCamera.InitCapture();
    EXPECT_TRUE(scene.Ready());
    EXPECT_EQ(scene.CalibrationReads(), 0u);
    EXPECT_EQ(scene.fCamera.GetStreamedCorrection(scene.fCamera.GetBackSerial()), nullptr);
}

TEST(CameraCalibration, HostCorrectionBelowFirmware344)
{
    const struct {
        int32_t fSensorType;
        uint16_t fRevision;
        bool fHost;
    } cases[] = {{12, 343, true}, {12, 344, false}, {14, 200, true}, {8, 200, false}};
    for (const auto& c : cases) {
        sCalibrationScene scene(1001, {}, c.fSensorType, c.fRevision);
        EXPECT_EQ(scene.fCamera.NeedsHostRawCorrection(), c.fHost) << c.fSensorType << " " << c.fRevision;
    }
    sCalibrationScene scene;
    EXPECT_FALSE(scene.fCamera.NeedsHostRawCorrection());
    SetHostCorrectionKey();
    EXPECT_TRUE(scene.fCamera.NeedsHostRawCorrection());
}

// The cached copy of the host's own correction is believed only when its length word fits the
// file, the buffer and the smallest block; otherwise the back is asked.
TEST(CameraCalibration, DamagedCachedCopiesAreReadFromTheBack)
{
    const std::vector<uint8_t> good = Block(1001, 6000);
    std::vector<uint8_t> shortWord = good, beyondFile = good, wildImages = good;
    SetWord(shortWord, 4, 300);
    SetWord(beyondFile, 4, uint32_t(good.size()) + 1);
    SetWord(wildImages, 92, 0xFFFFFFF0u);
    const struct {
        const char* fName;
        const std::vector<uint8_t>& fFile;
        bool fFromFile;
    } cases[] = {
        {"whole", good, true},
        {"length below 512", shortWord, false},
        {"length beyond the file", beyondFile, false},
        {"images beyond the block", wildImages, true},
    };
    for (const auto& c : cases) {
        sCalibrationScene scene(1001, Block(1001, 5000));
        SetHostCorrectionKey();
        const std::string name = scene.fCamera.GetCalibrationFileName(CCamera::kCalibrationCacheFile, 1001);
        EXPECT_EQ(name, "Back_1001_" + std::to_string(scene.fCamera.GetHW()->GetBackCalibrationIndex()) + ".ccd");
        WriteFile(scene.fCalibrationFolder + "/" + name, c.fFile);
        scene.fCamera.InitCapture();
        EXPECT_TRUE(scene.Ready()) << c.fName;
        EXPECT_EQ(scene.CalibrationReads() == 0, c.fFromFile) << c.fName;
        EXPECT_EQ(scene.fCamera.RedGainOfCorrection(), c.fFromFile ? 6000 : 5000) << c.fName;
    }
    // A length word beyond a given buffer.
    sCalibrationScene scene(1001, Block(1001, 5000));
    SetHostCorrectionKey();
    WriteFile(scene.fCalibrationFolder + "/" + scene.fCamera.GetCalibrationFileName(CCamera::kCalibrationCacheFile, 1001),
              good);
    scene.fCamera.InitCapture();
    EXPECT_EQ(scene.CalibrationReads(), 0u);
    std::vector<uint8_t> buffer(good.size() - 1);
    scene.fCamera.LoadBackCalibration(&buffer, nullptr, nullptr);
    EXPECT_GE(scene.CalibrationReads(), 1u);
}

TEST(CameraCalibration, FilesOfEveryKind)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    CTemporarySupportFolder support;
    CCalibrationCamera camera;
    camera.SetupSensorGeometry(2, 0);        // a buffer of 3120 x 2060; type 2 has no borders
    const std::string folder = support.Path() + "/cal";
    camera.SetCalibrationFileSpec(CFileSpec(folder.c_str()));
    const int32_t index = camera.GetHW()->GetBackCalibrationIndex();
    const std::string back = "Back_77_" + std::to_string(index);
    const struct {
        int32_t fKind;
        std::string fName;
        const char* fType;
    } cases[] = {
        {0, back + ".pix", "pix"},       {1, back + ".ccd", "ccd"},       {2, back + ".blk", "blk"},
        {3, "MV00000077.ccd", "ccd"},    {4, "MV00000077.cvb", "blk"},    {5, "MV00000077.xml", "xml"},
        {6, "ShortBlack.raw", "raw"},
    };
    for (const auto& c : cases) {
        std::string type;
        EXPECT_EQ(camera.GetCalibrationFileName(c.fKind, 77, &type), c.fName);
        EXPECT_EQ(type, c.fType);
        bool fallback = true;
        EXPECT_EQ(camera.OpenCalibrationFile(c.fKind, fallback, 0, 77), nullptr) << c.fName;
        EXPECT_FALSE(fallback);
        const std::vector<uint8_t> bytes(100 + size_t(c.fKind), uint8_t(c.fKind + 1));
        WriteFile(folder + "/" + c.fName, bytes);
        std::unique_ptr<CStream> stream(camera.OpenCalibrationFile(c.fKind, fallback, 0, 77));
        ASSERT_NE(stream, nullptr) << c.fName;
        EXPECT_EQ(Contents(stream.get()), bytes) << c.fName;
    }

    // With the flag, a block file is kept only at the raw buffer's size x 2 + 256.
    CRawImageBuffer* raw = camera.GetRawBuffer();
    ASSERT_NE(raw, nullptr);
    const size_t needed = size_t(raw->GetWidth()) * size_t(raw->GetHeight()) * 2 + 256;
    bool fallback = false;
    WriteFile(folder + "/" + back + ".blk", std::vector<uint8_t>(needed - 1, 9));
    EXPECT_EQ(camera.OpenCalibrationFile(2, fallback, 2, 77), nullptr);
    WriteFile(folder + "/" + back + ".blk", std::vector<uint8_t>(needed, 9));
    std::unique_ptr<CStream> kept(camera.OpenCalibrationFile(2, fallback, 2, 77));
    EXPECT_NE(kept, nullptr);
    // Any other kind found is dropped; flag 1 asks the platform for the cached copy.
    EXPECT_EQ(camera.OpenCalibrationFile(3, fallback, 1, 77), nullptr);
    EXPECT_TRUE(camera.fFallbackNames.empty());
    camera.fFallback = {1, 2, 3};
    std::unique_ptr<CStream> second(camera.OpenCalibrationFile(1, fallback, 1, 77));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(fallback);
    EXPECT_EQ(camera.fFallbackNames, std::vector<std::string>{back + ".ccd"});
    EXPECT_EQ(Contents(second.get()), camera.fFallback);
}

TEST(CameraCalibration, AnotherBacksCorrectionFromItsFolder)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    CTemporarySupportFolder support;
    CCalibrationCamera camera;
    // No file: none.
    EXPECT_EQ(camera.GetStreamedCorrection(1234), nullptr);
    WriteFile(support.Path() + "/Devices/C MV00001234/MV00001234.ccd", Block(1234, 7000));
    std::unique_ptr<CStreamedShotCorrection> correction(camera.GetStreamedCorrection(1234));
    ASSERT_NE(correction, nullptr);
    ASSERT_NE(correction->GetCalibration()->GetHeader(), nullptr);
    EXPECT_EQ(correction->GetCalibration()->GetHeader()->ChannelGain(0), 7000);
    EXPECT_EQ(camera.GetCalibrationFolderSpec().GetPath(), support.Path() + "/Devices/C MV00001234");
    // Not the controller's own: the caller has a new object each time.
    std::unique_ptr<CStreamedShotCorrection> again(camera.GetStreamedCorrection(1234));
    EXPECT_NE(again.get(), correction.get());
    EXPECT_EQ(camera.GetStreamedCorrection(-1), nullptr);

    std::vector<uint8_t> foreign = Block(1235, 7000);
    std::memcpy(foreign.data(), "HAIN", 4);
    WriteFile(support.Path() + "/Devices/C MV00001235/MV00001235.ccd", foreign);
    EXPECT_EQ(camera.GetStreamedCorrection(1235), nullptr);
}

// The update offer: never for a back the run sees for the first time, nor again within 15 s.
TEST(CameraCalibration, UpdateOfferedOnlyForABackSeenBefore)
{
    sCalibrationScene scene(1001, Block(1001, 5000));
    scene.ClearReadyBit();
    WriteFile(scene.UpdatePath(), Block(1001, 6000));

    scene.fCamera.InitCapture();          // first seen
    EXPECT_TRUE(scene.fMessages.fQuestions.empty());
    EXPECT_FALSE(scene.Ready());
    Advance(10000);
    scene.fCamera.InitCapture();          // within the window
    EXPECT_TRUE(scene.fMessages.fQuestions.empty());
    Advance(16000);
    scene.fUser.AddAnswer(false);
    scene.fCamera.InitCapture();
    EXPECT_EQ(scene.fMessages.fQuestions, std::vector<std::string>{kQuestion});
    // "No" changes nothing on the back; the calibration it holds is used.
    EXPECT_TRUE(scene.fBack->Reads().Uploaded().empty());
    EXPECT_TRUE(scene.fBack->ResetCodes().empty());
    EXPECT_TRUE(scene.Ready());
    EXPECT_EQ(scene.fCamera.RedGainOfCorrection(), 5000);
}

class CRecordingProgress : public CProgress {
public:
    bool IsCancelled() override
    {
        fValues.push_back(GetLastValue());
        fTimes.push_back(Ticks());
        if (fOnLook)
            fOnLook();
        return fCancelAfter >= 0 && int32_t(fValues.size()) > fCancelAfter;
    }
    std::vector<double> fValues;
    std::vector<uint32_t> fTimes;
    int32_t fCancelAfter = -1;
    std::function<void()> fOnLook;
};

// A file that is a whole calibration of this back is offered; "yes" uploads it, reboots the
// back, waits for it and reads back what it holds.
TEST(CameraCalibration, UpdateUploadsRebootsAndWaits)
{
    const std::vector<uint8_t> update = Block(1001, 6000);
    sCalibrationScene scene(1001, Block(1001, 5000));
    scene.ClearReadyBit();
    WriteFile(scene.UpdatePath(), update);
    scene.fCamera.InitCapture();
    Advance(20000);

    scene.fUser.AddAnswer(true);
    CRecordingProgress progress;
    progress.Start(1000, "", false, false);
    std::FILE* file = std::fopen(scene.UpdatePath().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const uint32_t start = Ticks();
    EXPECT_TRUE(scene.fCamera.LoadBackCalibration(nullptr, &progress, file));
    std::fclose(file);
    EXPECT_EQ(scene.fMessages.fQuestions.size(), 1u);
    const std::vector<uint8_t> uploaded = scene.fBack->Reads().Uploaded();
    ASSERT_GE(uploaded.size(), update.size());
    EXPECT_TRUE(std::equal(update.begin(), update.end(), uploaded.begin()));
    EXPECT_EQ(scene.fBack->ResetCodes(), std::vector<uint8_t>{0});
    // The wait: 30 s of the clock, the progress moving through the last part of its range.
    EXPECT_GE(Ticks() - start, CCamera::kCalibrationRebootWait);
    ASSERT_GE(progress.fValues.size(), 10u);
    EXPECT_GE(progress.fTimes.back() - progress.fTimes.front(), CCamera::kCalibrationRebootWait - 1000);
    EXPECT_TRUE(std::is_sorted(progress.fValues.begin(), progress.fValues.end()));
    EXPECT_GT(progress.fValues.back(), 950.0);
    EXPECT_EQ(scene.fMessages.fAlerts, std::vector<std::string>{"Calibration updated"});
    // The back's new calibration is the one in use.
    EXPECT_EQ(scene.fCamera.RedGainOfCorrection(), 6000);

    // Cancelled, the wait ends early.
    sCalibrationScene second(1001, Block(1001, 5000));
    second.ClearReadyBit();
    WriteFile(second.UpdatePath(), update);
    second.fCamera.InitCapture();
    second.fUser.AddAnswer(true);
    CRecordingProgress cancelled;
    cancelled.fCancelAfter = 3;
    file = std::fopen(second.UpdatePath().c_str(), "rb");
    const uint32_t begun = Ticks();
    second.fCamera.LoadBackCalibration(nullptr, &cancelled, file);
    std::fclose(file);
    EXPECT_EQ(cancelled.fValues.size(), 4u);
    EXPECT_LT(Ticks() - begun, CCamera::kCalibrationRebootWait);
}

// A back of each generation takes an update: read at capture initialisation, offered once, uploaded
// whole, rebooted, and read anew. (The newest generation's blocks carry its product serial.)
TEST(CameraCalibration, EachGenerationTakesAnUpdate)
{
    for (eSimGeneration generation : {eSimGeneration::kFirstGeneration, eSimGeneration::kR36, eSimGeneration::kOstra,
                                      eSimGeneration::kX1006}) {
        SCOPED_TRACE(int32_t(generation));
        const uint32_t serial = generation == eSimGeneration::kX1006 ? 40001001 : 1001;
        const std::vector<uint8_t> update = Block(serial, 6000);
        sCalibrationScene scene(1001, Block(serial, 5000), 8, 140, generation);
        scene.fCamera.InitCapture();
        EXPECT_TRUE(scene.Ready());
        EXPECT_EQ(scene.fCamera.RedGainOfCorrection(), 5000);
        scene.ClearReadyBit();
        WriteFile(scene.UpdatePath(), update);
        Advance(20000);
        scene.fUser.AddAnswer(true);
        std::FILE* file = std::fopen(scene.UpdatePath().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(scene.fCamera.LoadBackCalibration(nullptr, nullptr, file));
        std::fclose(file);
        EXPECT_EQ(scene.fMessages.fQuestions.size(), 1u);
        const std::vector<uint8_t> uploaded = scene.fBack->Reads().Uploaded();
        ASSERT_GE(uploaded.size(), update.size());
        EXPECT_TRUE(std::equal(update.begin(), update.end(), uploaded.begin()));
        EXPECT_EQ(scene.fBack->ResetCodes(), std::vector<uint8_t>{0});
        EXPECT_EQ(scene.fMessages.fAlerts, std::vector<std::string>{"Calibration updated"});
        EXPECT_EQ(scene.fCamera.RedGainOfCorrection(), 6000);
    }
}

// Files that are not a whole calibration of this back are never offered; the update is
// compared after the reboot.
TEST(CameraCalibration, UpdateFilesCheckedBeforeAndAfter)
{
    const std::vector<uint8_t> good = Block(1001, 6000);
    std::vector<uint8_t> otherSerial = Block(1002, 6000), claimsMore = good, badMagic = good, oldVersion = good,
                         byte33 = good, tooShort = good;
    SetWord(claimsMore, 4, uint32_t(good.size()) + 1);
    std::memcpy(badMagic.data(), "GAIX", 4);
    oldVersion[32] = 5;
    byte33[33] = 1;
    SetWord(tooShort, 4, 400);
    const std::vector<std::vector<uint8_t>*> refused = {&otherSerial, &claimsMore, &badMagic, &oldVersion, &byte33,
                                                        &tooShort};
    for (const std::vector<uint8_t>* bytes : refused) {
        sCalibrationScene scene(1001, Block(1001, 5000));
        scene.ClearReadyBit();
        WriteFile(scene.UpdatePath(), *bytes);
        scene.fCamera.InitCapture();      // the back is known, its update file left alone
        scene.fUser.AddAnswer(true);
        std::FILE* file = std::fopen(scene.UpdatePath().c_str(), "rb");
        scene.fCamera.LoadBackCalibration(nullptr, nullptr, file);
        std::fclose(file);
        EXPECT_TRUE(scene.fMessages.fQuestions.empty()) << bytes - refused[0];
        EXPECT_TRUE(scene.fBack->Reads().Uploaded().empty());
        EXPECT_TRUE(scene.fMessages.fAlerts.empty());
    }

    // The back holds something else after its reboot: an alert says so.
    sCalibrationScene scene(1001, Block(1001, 5000));
    scene.ClearReadyBit();
    WriteFile(scene.UpdatePath(), good);
    scene.fCamera.InitCapture();
    scene.fUser.AddAnswer(true);
    CRecordingProgress progress;
    progress.fOnLook = [&] { scene.fBack->Reads().SetCalibration(Block(1001, 4000)); };
    std::FILE* file = std::fopen(scene.UpdatePath().c_str(), "rb");
    scene.fCamera.LoadBackCalibration(nullptr, &progress, file);
    std::fclose(file);
    ASSERT_EQ(scene.fMessages.fAlerts.size(), 1u);
    EXPECT_NE(scene.fMessages.fAlerts[0], "Calibration updated");
}

namespace {

class CIdleServer : public CTaskServer {
public:
    explicit CIdleServer(int32_t kind) : CTaskServer(kind, "calibration reader") {}
    void RunTask() override { FinishJob(0); }
};

}  // namespace

// Every load hands the export and reader servers the new block; a server still reading the old
// one keeps it alive.
TEST(CameraCalibration, ServersShareTheBlockAcrossReloads)
{
    sCalibrationScene scene(1001, Block(1001, 5000));
    CTaskManagerMac manager;
    auto* exporter = new CIdleServer(4);
    auto* reader = new CIdleServer(5);
    auto* other = new CIdleServer(6);
    ASSERT_NE(manager.AddTask(exporter), 0);
    ASSERT_NE(manager.AddTask(reader), 0);
    ASSERT_NE(manager.AddTask(other), 0);
    scene.fCamera.SetTaskManager(&manager);

    ASSERT_TRUE(scene.fCamera.LoadBackCalibration(nullptr, nullptr, nullptr));
    ASSERT_NE(exporter->GetCalibrationData(), nullptr);
    EXPECT_EQ(exporter->GetCalibrationData(), scene.fCamera.GetCalibrationData());
    EXPECT_EQ(reader->GetCalibrationData(), scene.fCamera.GetCalibrationData());
    EXPECT_EQ(other->GetCalibrationData(), nullptr);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sums{0};
    std::thread job([&] {
        while (!stop) {
            std::shared_ptr<const std::vector<uint8_t>> block = exporter->GetCalibrationData();
            if (!block)
                continue;
            uint64_t sum = 0;
            for (uint8_t byte : *block)
                sum += byte;
            sums += sum != 0;
        }
    });
    for (int i = 0; i < 20; ++i)
        scene.fCamera.LoadBackCalibration(nullptr, nullptr, nullptr);
    stop = true;
    job.join();
    EXPECT_GT(sums.load(), 0u);

    // A load that keeps no block takes the servers' references too.
    scene.fBack->Reads().SetCalibration(std::vector<uint8_t>(256, 0));
    EXPECT_FALSE(scene.fCamera.LoadBackCalibration(nullptr, nullptr, nullptr));
    EXPECT_EQ(exporter->GetCalibrationData(), nullptr);
    EXPECT_EQ(reader->GetCalibrationData(), nullptr);
    scene.fCamera.SetTaskManager(nullptr);
}

// Developer value 38 keeps what the back sent in "dbgcal1.ccd"; with either low bit a calibration
// that is not usable is reported.
TEST(CameraCalibration, DeveloperValue38KeepsAndReports)
{
    struct sRestore {
        ~sRestore() { debugValue[38] = 0; }
    } restore;
    std::vector<uint8_t> foreign = Block(1001, 5000);
    std::memcpy(foreign.data(), "HAIN", 4);     // read from the back, but no calibration of ours
    sCalibrationScene scene(1001, foreign);
    debugValue[38] = 4;
    EXPECT_FALSE(scene.fCamera.LoadBackCalibration(nullptr, nullptr, nullptr));
    EXPECT_TRUE(scene.fMessages.fAlerts.empty());
    std::ifstream kept(scene.fSupport.Path() + "/dbgcal1.ccd", std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()};
    ASSERT_GE(bytes.size(), 512u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), foreign.begin()));

    debugValue[38] = 1;
    EXPECT_FALSE(scene.fCamera.LoadBackCalibration(nullptr, nullptr, nullptr));
    EXPECT_EQ(scene.fMessages.fAlerts, std::vector<std::string>{"Invalid Calibration data"});
    EXPECT_EQ(scene.fCamera.GetStreamedCorrection(scene.fCamera.GetBackSerial()), nullptr);
}

// Capture initialisation of another back empties the capture manager's slots (of the same back
// it keeps them) and lets the fetcher accept the ids it gave up on the last back again (the new
// back numbers its captures from 1), and takes over the capture whose read failed, reported once
// the calibration is in; a load that fails leaves the manager no calibration to start captures on.
TEST(CameraCalibration, CaptureInitialisationTellsThePipelineOfANewBack)
{
    CTaskManagerMac tasks;
    sCalibrationScene scene(1001, Block(1001, 5000));
    // A fetcher that gives an id up as a capture of it read whole and let go would.
    class CGivingUpFetcher : public CCaptureFetcher {
    public:
        using CCaptureFetcher::CCaptureFetcher;
        void GiveUp(int32_t id) { fLowestAcceptedId = std::max(fLowestAcceptedId, id + 1); }
    };
    auto fetcher = std::make_unique<CGivingUpFetcher>(scene.fCamera.GetHW(), nullptr);
    auto manager = std::make_unique<CCaptureManager>(fetcher.get(), 2, &tasks, &Ticks, nullptr, nullptr);
    CGivingUpFetcher* const fetcherSeen = fetcher.get();
    CCaptureManager* const managerSeen = manager.get();
    scene.fCamera.SetPipeline(std::move(fetcher), std::move(manager));
    auto runSlots = [&](uint32_t count) {
        for (int32_t i = 0; i < managerSeen->GetSlotCount(); ++i)
            managerSeen->GetSlot(i)->fCount = count;
    };
    struct sStep {
        const char* fName;
        uint32_t fSeenBefore;
        uint32_t fSlotCountAfter;
        int32_t fLowestAcceptedAfter;
    };
    scene.fCamera.InitCapture();
    ASSERT_TRUE(scene.Ready());
    ASSERT_EQ(scene.fCamera.AttachedBackSerial(), 1001);
    const sStep steps[] = {{"the same back again", 1001, 3, 6}, {"after another back", 2002, 0, 0}};
    for (const sStep& step : steps) {
        SCOPED_TRACE(step.fName);
        // The controller last saw the back of this serial.
        scene.fCamera.SetAttachedBackSerial(int32_t(step.fSeenBefore));
        scene.fCamera.ClearCaptureReady();
        runSlots(3);
        // Capture 5 of the back seen before was given up.
        fetcherSeen->GiveUp(5);
        ASSERT_EQ(fetcherSeen->GetLowestAcceptedId(), 6);
        fetcherSeen->SetReadErrorId(7);
        scene.fCamera.InitCapture();
        ASSERT_TRUE(scene.Ready());
        EXPECT_EQ(scene.fCamera.AttachedBackSerial(), 1001);
        for (int32_t i = 0; i < managerSeen->GetSlotCount(); ++i)
            EXPECT_EQ(managerSeen->GetSlot(i)->fCount, step.fSlotCountAfter);
        EXPECT_EQ(fetcherSeen->GetLowestAcceptedId(), step.fLowestAcceptedAfter);
        EXPECT_EQ(scene.fCamera.PendingFetchId(), 7);
        EXPECT_EQ(fetcherSeen->GetReadErrorId(), -1);
        CStreamedShotCorrection* correction = scene.fCamera.GetStreamedCorrection(scene.fCamera.GetBackSerial());
        ASSERT_NE(correction, nullptr);
        EXPECT_EQ(managerSeen->GetCalibration(), correction->GetCalibration());
    }
    scene.fBack->Reads().SetCalibration(std::vector<uint8_t>(256, 0));
    EXPECT_FALSE(scene.fCamera.LoadBackCalibration(nullptr, nullptr, nullptr));
    EXPECT_EQ(managerSeen->GetCalibration(), nullptr);
    scene.fCamera.DropPipeline();
}
