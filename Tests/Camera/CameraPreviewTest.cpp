// The camera controller's capture previews: the record a back's preview is inserted with (gains
// and their fallbacks, header, pixels, the calibration's tables), the raw buffer's insertion
// against a model of it, the walk over the fetched captures with its trace,
// the preview size, area and target, invalidated previews, and the live-video processor the
// controller makes for its device.
#include "UCamera.h"

#include "ExternalProgram.h"
#include "FetchedCaptures.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCalibrationBlockWriter.h"
#include "UCameraHW.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UCaptureManager.h"
#include "UHWInterface.h"
#include "UMorvaneCFCalibration.h"
#include "URawHardwarePreview.h"
#include "URawImageBuffer.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManagerMac.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

class CPresentInterface : public CHWInterface {
public:
    int16_t SendCommand(const uint8_t*, uint32_t, void*, bool) override { return 0; }
};

// A device of a connection mode, device type and sensor type, with an interface attached.
class CStreamingHW : public CCameraHW {
public:
    CStreamingHW(int32_t connectionMode, int32_t deviceType, int32_t sensorType) : fSensor(sensorType)
    {
        fConnectionMode = connectionMode;
        SetDeviceType(deviceType);
        SetInterface(&fInterface);
    }
    ~CStreamingHW() override { SetInterface(nullptr); }
    int32_t GetSensorType() override { return fSensor; }

private:
    CPresentInterface fInterface;
    int32_t fSensor;
};

class CPreviewCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return fNow; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }

    bool Allocate(int32_t width, int32_t height)
    {
        bool changed = false;
        return AllocateRawBuffer(width, height, changed);
    }
    void SetCameraRGBGain(double r, double g, double b)
    {
        fCameraRGBGain[0] = r;
        fCameraRGBGain[1] = g;
        fCameraRGBGain[2] = b;
    }
    const double* CameraRGBGain() const { return fCameraRGBGain; }
    void SetFetcher(std::unique_ptr<CCaptureFetcher> fetcher) { fCaptureFetcher = std::move(fetcher); }
    void SetManager(std::unique_ptr<CCaptureManager> manager) { fCaptureManager = std::move(manager); }
    CCaptureManager* Manager() const { return fCaptureManager.get(); }
    void SetHW(std::unique_ptr<CCameraHW> hw) { fHW = std::move(hw); }
    void SetCorrection(std::unique_ptr<CStreamedShotCorrection> correction)
    {
        fStreamedCorrection = std::move(correction);
    }
    void SetRemoteMode(int32_t mode) { fRemoteMode = mode; }
    void SetLastPreviewId(int32_t id) { fLastPreviewId = id; }
    void SetBackSerial(int32_t serial) { fBackSerial = serial; }

    uint32_t fNow = 1000;
};

CCaptureSettings Header(uint8_t kind, int32_t id, int32_t width, int32_t height, double r, double g, double b)
{
    CCaptureSettings header;
    header.fPreviewType = kind;
    header.fImageIdLow = uint32_t(id);
    header.fPreviewWidth = uint16_t(width);
    header.fPreviewHeight = uint16_t(height);
    header.fExtraDarkWidth = 3;
    header.fExtraDarkHeight = 2;
    header.fNeutralGains[0] = r;
    header.fNeutralGains[1] = g;
    header.fNeutralGains[2] = b;
    return header;
}

// A calibration with two defect columns (a kind the live video marks and one it does not).
std::unique_ptr<CStreamedShotCorrection> Calibrated()
{
    constexpr int32_t kWidth = 48, kHeight = 40;
    sCalibrationBlock b;
    b.fVersion = 10;
    b.fWidth = kWidth;
    b.fHeight = kHeight;
    b.fFrameRight = 64;
    b.fFrameBottom = 64;
    b.fImageLeft = 8;
    b.fImageTop = 8;
    b.fDarkRowsStart = 2;
    b.fFixedPointShift = 14;
    b.fChannelGainShift = 15;
    b.fChannelGain[0] = b.fChannelGain[1] = b.fChannelGain[2] = 32768;
    b.fDarkRows.assign(size_t(kWidth) * 4, 0);
    b.fPixelDark.assign(size_t(kWidth) * kHeight, 0);
    b.fPixelGain.assign(size_t(kWidth) * kHeight, 32768);
    b.fColumnOffsets.assign(kWidth, 0);
    b.fDiffusionLayout = eDiffusionLayout::kOld;
    b.fDiffusionPerRow = 15;
    b.fDiffusion.assign(size_t(kHeight) * 15, 0);
    b.fDefectPixels.assign(kHeight, {});
    b.fDefectColumns = {{20, 7, 0, 0}, {30, 4, 0, 0}};
    std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    auto correction = std::make_unique<CStreamedShotCorrection>();
    EXPECT_TRUE(correction->LoadCalibration(stream, false));
    EXPECT_NE(correction->GetCalibration(), nullptr);
    return correction;
}

// Collects what the raw buffer's preview callback receives.
struct sPreviewRecorder {
    int32_t fCalls = 0;
    int32_t fWidth = 0, fHeight = 0, fKind = 0;
    std::vector<uint16_t> fPixels;

    static void Receive(int32_t width, int32_t height, int32_t, int32_t, const uint16_t* pixels, void* data, double,
                        const sCaptureSettingsBlock*, int32_t kind)
    {
        auto* recorder = static_cast<sPreviewRecorder*>(data);
        ++recorder->fCalls;
        recorder->fWidth = width;
        recorder->fHeight = height;
        recorder->fKind = kind;
        recorder->fPixels.assign(pixels, pixels ? pixels + size_t(width) * size_t(height) * 3 : pixels);
    }
    void Attach(CRawImageBuffer& buffer)
    {
        sRawPreviewRequest request;
        request.fCallback = &Receive;
        request.fUserData = this;
        request.fBottom = buffer.GetHeight();
        request.fRight = buffer.GetWidth();
        buffer.SetupPreview(request);
    }
};

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}   // namespace

// The gains of the record: a 16-bit preview takes the camera's gains when usable, else the
// header's (kept as the camera's), else 1.0 with a log line; an 8-bit preview keeps the
// calibration's whatever the camera's gains are.
TEST(CameraPreview, RecordGainsFollowTheFallbacks)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        const char* fName;
        uint8_t fKind;
        double fCamera[3];
        double fHeader[3];
        double fGains[3];
        double fCameraAfter[3];
        bool fLogged;
    };
    const sCase cases[] = {
        {"16-bit, header gains 0, camera unset", 17, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, true},
        {"16-bit, header gains usable", 17, {0, 0, 0}, {2.0, 1.0, 1.5}, {2.0, 1.0, 1.5}, {2.0, 1.0, 1.5}, false},
        {"16-bit, camera gains usable", 17, {1.5, 1.0, 2.5}, {2.0, 1.0, 1.5}, {1.5, 1.0, 2.5}, {1.5, 1.0, 2.5}, false},
        {"16-bit, camera gain at the limit", 17, {100, 1, 1}, {2.0, 1.0, 1.5}, {2.0, 1.0, 1.5}, {2.0, 1.0, 1.5},
         false},
        {"16-bit, both at 0.01", 17, {0.01, 1, 1}, {1, 0.01, 1}, {1, 1, 1}, {0.01, 1, 1}, true},
        {"fast preview, header gains usable", 3, {0, 0, 0}, {1.25, 1.0, 1.75}, {1.25, 1.0, 1.75}, {1.25, 1.0, 1.75},
         false},
        {"8-bit, camera gains set", 16, {3, 3, 3}, {2.0, 1.0, 1.5}, {1, 1, 1}, {3, 3, 3}, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CPreviewCamera camera;
        camera.SetCameraRGBGain(c.fCamera[0], c.fCamera[1], c.fCamera[2]);
        const CCaptureSettings header = Header(c.fKind, 42, 4, 3, c.fHeader[0], c.fHeader[1], c.fHeader[2]);
        const std::vector<uint8_t> pixels(4 * 3 * 6, 7);
        TakeLogEntries();
        sHardwarePreview record;
        camera.ShowPreview(&header, 1, pixels.data(), nullptr, &record, false);
        const std::vector<std::string> log = TakeLogEntries();
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_DOUBLE_EQ(record.fGains[k], c.fGains[k]) << k;
            EXPECT_DOUBLE_EQ(camera.CameraRGBGain()[k], c.fCameraAfter[k]) << k;
        }
        EXPECT_EQ(LogHas(log, "CCamera::ShowPreviewStep1 - cameraRGBGain"), c.fLogged);
        EXPECT_TRUE(LogHas(log, "ShowPreview(42) 4 x 3 (3 x 2)"));
        EXPECT_EQ(record.fHeader, &header);
        EXPECT_EQ(record.fPixels, pixels.data());
        EXPECT_EQ(record.fValue, 1);
        EXPECT_EQ(camera.GetLastPreviewId(), 42);
        // Without a calibration nothing of one is handed on.
        EXPECT_EQ(record.fCompanion, nullptr);
        EXPECT_EQ(record.fGainMap, nullptr);
        EXPECT_EQ(record.fHalfGains[0], 0x8000);
        CCamera::DestroyPreviewRecord(record);
    }
}

// With a calibration: an 8-bit preview without a table of its own gets the calibration's tone
// table, owned by the record; the preview values and balance factors come along.
TEST(CameraPreview, CalibrationTablesReachTheRecord)
{
    CInstalledDebugManager<> debug;
    CPreviewCamera camera;
    std::unique_ptr<CStreamedShotCorrection> correction = Calibrated();
    ASSERT_NE(correction->GetCalibration(), nullptr);
    const int16_t* offsets = correction->GetCalibration()->GetPreviewOffsets();
    camera.SetCorrection(std::move(correction));
    const CCaptureSettings eightBit = Header(16, 5, 4, 3, 0, 0, 0);
    const std::vector<uint8_t> pixels(4 * 3 * 3, 9);
    sHardwarePreview record;
    camera.ShowPreview(&eightBit, 1, pixels.data(), nullptr, &record, false);
    ASSERT_NE(record.fOwnedBuffer, nullptr);
    EXPECT_EQ(record.fCompanion, record.fOwnedBuffer);
    EXPECT_EQ(record.fCompanionBytes, 768 * sizeof(uint16_t));
    EXPECT_EQ(record.fPixelBytes, pixels.size());
    const std::unique_ptr<uint16_t[]> curve = CMorvaneCFCalibration::GetPreviewToneCurve();
    EXPECT_EQ(std::memcmp(record.fCompanion, curve.get(), 768 * sizeof(uint16_t)), 0);
    EXPECT_EQ(record.fCalibrationValues, offsets);
    // Filling the record again frees the table it owned (the sanitizer sees a leak otherwise).
    const std::vector<uint16_t> table(768, 1);
    camera.ShowPreview(&eightBit, 1, pixels.data(), table.data(), &record, false, pixels.size(), 100);
    EXPECT_EQ(record.fOwnedBuffer, nullptr);
    EXPECT_EQ(record.fCompanion, table.data());
    // The counts its caller gives: a table of 100 bytes, which the insertion would refuse.
    EXPECT_EQ(record.fCompanionBytes, 100u);
    // A 16-bit preview gets no tone table.
    const CCaptureSettings sixteen = Header(17, 6, 4, 3, 0, 0, 0);
    camera.ShowPreview(&sixteen, 1, pixels.data(), nullptr, &record, false);
    EXPECT_EQ(record.fCompanion, nullptr);
    CCamera::DestroyPreviewRecord(record);
}

// The raw buffer receives the preview: without a record of the caller's it is inserted at once
// and the preview time noted; with one, only InsertPreview inserts it. The preview callback gets
// the pixels the insertion's model gives.
TEST(CameraPreview, InsertedPreviewMatchesTheModel)
{
    CInstalledDebugManager<> debug;
    CPreviewCamera camera;
    ASSERT_TRUE(camera.Allocate(64, 48));
    CRawImageBuffer* buffer = camera.GetRawBuffer();
    sPreviewRecorder shown;
    shown.Attach(*buffer);
    constexpr int32_t kW = 7, kH = 5;
    std::mt19937 random(3);
    std::vector<uint8_t> bytes(size_t(kW) * kH * 3);
    for (uint8_t& v : bytes)
        v = uint8_t(random() % 241);
    std::vector<uint16_t> table(768);
    for (uint16_t& v : table)
        v = uint16_t(random());

    CFixtureFolder folder;
    {
        std::ofstream(folder / "pixels.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::ofstream(folder / "table.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(table.data()), std::streamsize(table.size() * 2));
    }
    const sCommandResult run = RunCommand(std::string(kSystemPython) + " '" + ZR_HARDWARE_PREVIEW_MODEL + "' '" +
                                          folder.Path() + "' " + std::to_string(kW) + " " + std::to_string(kH));
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;
    const std::vector<uint8_t> expected = ReadFile(folder / "expected.bin");
    ASSERT_EQ(expected.size(), size_t(kW) * kH * 6);

    const CCaptureSettings eightBit = Header(16, 9, kW, kH, 0, 0, 0);
    camera.fNow = 2500;
    camera.ShowPreview(&eightBit, 1, bytes.data(), table.data(), nullptr, false);
    EXPECT_EQ(shown.fCalls, 1);
    EXPECT_EQ(camera.GetLastPreviewTime(), 2500u);
    ASSERT_EQ(shown.fWidth, kW);
    ASSERT_EQ(shown.fHeight, kH);
    EXPECT_EQ(buffer->GetPreviewRecord().GetRowsDone(), kH);
    ASSERT_EQ(shown.fPixels.size() * 2, expected.size());
    EXPECT_EQ(std::memcmp(shown.fPixels.data(), expected.data(), expected.size()), 0);

    // A 16-bit preview, filled into the caller's record and inserted by InsertPreview.
    std::vector<uint16_t> samples(size_t(kW) * kH * 3);
    for (uint16_t& v : samples)
        v = uint16_t(random() % 65531);   // values above 65530 would be shown white
    const CCaptureSettings sixteen = Header(17, 10, kW, kH, 2.0, 1.0, 1.5);
    sHardwarePreview record;
    camera.fNow = 3000;
    camera.ShowPreview(&sixteen, 1, reinterpret_cast<const uint8_t*>(samples.data()), nullptr, &record, false);
    EXPECT_EQ(shown.fCalls, 1);
    EXPECT_EQ(camera.GetLastPreviewTime(), 2500u);
    camera.InsertPreview(record, true);
    EXPECT_EQ(shown.fCalls, 2);
    EXPECT_EQ(shown.fKind, 2);
    EXPECT_EQ(camera.GetLastPreviewTime(), 2500u);
    EXPECT_EQ(shown.fPixels, samples);
    camera.InsertPreview(record, false);
    EXPECT_EQ(camera.GetLastPreviewTime(), 3000u);
    CCamera::DestroyPreviewRecord(record);
}

// The walk over the fetched captures from the one after the last shown, with its trace.
TEST(CameraPreview, FetchedPreviewsWalkTheCapturesAfterTheLastShown)
{
    CInstalledDebugManager<> debug;
    char text[200];
    {
        CPreviewCamera camera;
        EXPECT_EQ(camera.ShowFetchedPreviews(text, sizeof text, false), 0);
        EXPECT_STREQ(text, " prv 0/0");
    }
    {
        CPreviewCamera camera;
        ASSERT_TRUE(camera.Allocate(64, 48));
        sPreviewRecorder shown;
        shown.Attach(*camera.GetRawBuffer());
        camera.SetFetcher(FetcherWith({3, 4, 5}));
        EXPECT_EQ(camera.ShowFetchedPreviews(text, sizeof text, false), -1);
        EXPECT_STREQ(text, " ReqId=-1 (3) (4) (5) prv 3/3");
        EXPECT_EQ(camera.GetLastPreviewId(), 5);
        EXPECT_EQ(shown.fCalls, 3);
        for (int32_t id : {3, 4, 5})
            EXPECT_TRUE(camera.GetCaptureFetcher()->CaptureDataForID(id)->IsPreviewConsumed()) << id;
        // Nothing after the last one shown.
        EXPECT_EQ(camera.ShowFetchedPreviews(text, sizeof text, false), -1);
        EXPECT_STREQ(text, " prv 0/0");
    }
    {
        CPreviewCamera camera;
        camera.SetFetcher(FetcherWith({3, 4, 5}));
        camera.SetLastPreviewId(3);
        EXPECT_EQ(camera.ShowNextFetchedPreview(), -1);
        EXPECT_EQ(camera.GetLastPreviewId(), 4);
        EXPECT_EQ(camera.ShowFetchedPreviews(text, sizeof text, true), -1);
        EXPECT_STREQ(text, " ReqId=5 (5) B3 prv 2/2");
        EXPECT_FALSE(camera.GetCaptureFetcher()->CaptureDataForID(3)->IsPreviewConsumed());
    }
    {
        // In remote mode from the first capture, one at a time.
        CPreviewCamera camera;
        camera.SetFetcher(FetcherWith({3, 4}));
        camera.SetLastPreviewId(3);
        camera.SetRemoteMode(1);
        EXPECT_EQ(camera.ShowFetchedPreviews(text, 12, false), 0);
        EXPECT_STREQ(text, " ReqId=-1 (");   // cut to its size
        EXPECT_EQ(camera.GetLastPreviewId(), 3);
        camera.SetRemoteMode(1);
        EXPECT_EQ(camera.ShowFetchedPreviews(text, sizeof text, false), 0);
        EXPECT_STREQ(text, " ReqId=-1 (3) B2 prv 1/1");
    }
}

// The capture manager's instant preview is shown into the caller's record, not inserted.
TEST(CameraPreview, PendingPreviewFillsTheCallersRecord)
{
    CInstalledDebugManager<> debug;
    CTaskManagerMac tasks;
    CPreviewCamera camera;
    ASSERT_TRUE(camera.Allocate(64, 48));
    sPreviewRecorder shown;
    shown.Attach(*camera.GetRawBuffer());
    camera.SetFetcher(FetcherWith({3, 4}));
    CCaptureFetcher* fetcher = camera.GetCaptureFetcher();
    sHardwarePreview record;
    camera.ShowPendingPreview(record);   // no capture manager
    EXPECT_EQ(record.fHeader, nullptr);
    camera.SetManager(std::make_unique<CCaptureManager>(fetcher, 0, &tasks, [] { return uint32_t(0); }, nullptr,
                                                        nullptr));
    CCaptureManager* manager = camera.Manager();
    camera.ShowPendingPreview(record);   // no instant preview yet
    EXPECT_EQ(record.fHeader, nullptr);
    ASSERT_TRUE(manager->InstantPreviewAvailable(0, -1));
    const int32_t id = manager->GetInstantPreviewId();
    ASSERT_GT(id, 0);
    camera.ShowPendingPreview(record);
    const CCaptureHeader* header = fetcher->CaptureDataForID(id)->GetHeader();
    EXPECT_EQ(record.fHeader, &header->GetSettings());
    EXPECT_EQ(record.fPixels, header->GetPreviewData());
    EXPECT_EQ(camera.GetLastPreviewId(), id);
    EXPECT_TRUE(fetcher->CaptureDataForID(id)->IsPreviewConsumed());
    EXPECT_EQ(manager->GetShowingPreviewId(), -1);
    EXPECT_EQ(shown.fCalls, 0);
    CCamera::DestroyPreviewRecord(record);
}

TEST(CameraPreview, PreviewSizeStaysPendingOnceChanged)
{
    CPreviewCamera camera;
    EXPECT_FALSE(camera.IsPreviewSizeChanged());
    EXPECT_TRUE(camera.SetPreviewSize(320, 240));
    EXPECT_FALSE(camera.SetPreviewSize(320, 240));
    EXPECT_TRUE(camera.IsPreviewSizeChanged());
    EXPECT_FALSE(camera.SetPreviewSize(320, 240));
    EXPECT_TRUE(camera.IsPreviewSizeChanged());
}

TEST(CameraPreview, PreviewAreaTurnsWithTheRawBuffer)
{
    CPreviewCamera camera;
    int32_t width = -1, height = -1;
    camera.GetPreviewArea(width, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    ASSERT_TRUE(camera.Allocate(64, 48));
    camera.GetRawBuffer()->SetDefaultBorders();   // left 3, right 7, top 6, bottom 4
    for (int32_t angle : {0, 90, 180, 270}) {
        camera.GetRawBuffer()->SetRotation(angle);
        camera.GetPreviewArea(width, height);
        const bool turned = angle == 90 || angle == 270;
        EXPECT_EQ(width, turned ? 38 : 54) << angle;
        EXPECT_EQ(height, turned ? 54 : 38) << angle;
    }
}

// The target keeps the raw buffer's active area, the callback, its data, the reduction and the
// mode; the fetcher learns whether previews are wanted.
TEST(CameraPreview, PreviewTargetTellsTheFetcher)
{
    CPreviewCamera camera;
    ASSERT_TRUE(camera.Allocate(64, 48));
    camera.GetRawBuffer()->SetDefaultBorders();
    camera.SetFetcher(std::make_unique<CCaptureFetcher>());
    int data = 0;
    const tRawPreviewCallback callback = [](int32_t, int32_t, int32_t, int32_t, const uint16_t*, void*, double,
                                            const sCaptureSettingsBlock*, int32_t) {};
    for (int32_t mode : {1, 2, 3, 0}) {
        camera.SetPreviewTarget(callback, &data, 4, mode);
        EXPECT_EQ(camera.GetCaptureFetcher()->GetPreviewOption(), mode == 2 || mode == 3) << mode;
    }
    const sPreviewTarget& target = camera.GetPreviewTarget();
    EXPECT_EQ(target.fCallback, callback);
    EXPECT_EQ(target.fUserData, &data);
    EXPECT_EQ(target.fFactor, 4);
    EXPECT_EQ(target.fMode, 0);
    EXPECT_EQ(target.fTop, 6);
    EXPECT_EQ(target.fLeft, 3);
    EXPECT_EQ(target.fBottom, 44);
    EXPECT_EQ(target.fRight, 57);
}

// A capture whose read failed is reported once as unavailable, with the back's serial and
// reason 4.
TEST(CameraPreview, InvalidatedPreviewIsReportedUnavailable)
{
    CInstalledDebugManager<> debug;
    struct sReport {
        int32_t fId, fCameraValue, fKind;
    };
    static std::vector<sReport> reports;
    reports.clear();
    CPreviewCamera camera;
    camera.InvalidatePreview();   // no fetcher: nothing
    ASSERT_TRUE(camera.Allocate(64, 48));
    sRawPreviewRequest request;
    request.fCallback = [](int32_t, int32_t, int32_t, int32_t, const uint16_t*, void*, double,
                           const sCaptureSettingsBlock* header, int32_t kind) {
        reports.push_back({header->GetInt32(sCaptureSettingsBlock::kImageIdOffset),
                           header->GetInt32(sCaptureSettingsBlock::kCameraValueOffset), kind});
    };
    request.fRight = 64;
    request.fBottom = 48;
    camera.GetRawBuffer()->SetupPreview(request);
    camera.SetFetcher(std::make_unique<CCaptureFetcher>());
    camera.SetBackSerial(1234567);
    camera.InvalidatePreview();
    EXPECT_TRUE(reports.empty());
    camera.GetCaptureFetcher()->SetReadErrorId(7);
    camera.InvalidatePreview();
    camera.InvalidatePreview();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fId, 7);
    EXPECT_EQ(reports[0].fCameraValue, 1234567);
    EXPECT_EQ(reports[0].fKind, 4);
}

// Live video is made only for a device that can stream: in connection mode 1 with a calibration
// (which gives the processor its defect columns), or a device of type 4; sensor type 15 gets the
// CMOS processor.
TEST(CameraPreview, LiveVideoIsMadeForADeviceThatStreams)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        const char* fName;
        int32_t fMode, fDeviceType, fSensor;
        bool fCalibrated;
        bool fMade, fCMos;
    };
    const sCase cases[] = {
        {"mode 1 calibrated", 1, 0, 6, true, true, false},
        {"mode 1 without calibration", 1, 0, 6, false, false, false},
        {"mode 2 calibrated", 2, 0, 6, true, false, false},
        {"device type 4", 2, 4, 6, false, true, false},
        {"device type 4, sensor 15", 0, 4, 15, false, true, true},
        {"mode 1 calibrated, sensor 15", 1, 0, 15, true, true, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CPreviewCamera camera;
        ASSERT_TRUE(camera.Allocate(64, 48));   // the live video's active area
        camera.SetHW(std::make_unique<CStreamingHW>(c.fMode, c.fDeviceType, c.fSensor));
        if (c.fCalibrated)
            camera.SetCorrection(Calibrated());
        EXPECT_EQ(camera.GetLiveVideo(false), nullptr);
        CVideoCameraInterface* video = camera.GetLiveVideo(true);
        ASSERT_EQ(video != nullptr, c.fMade);
        if (!video)
            continue;
        EXPECT_EQ(camera.GetLiveVideo(true), video);
        EXPECT_EQ(video->IsCMos(), c.fCMos);
        EXPECT_FALSE(camera.IsLiveVideoRunning());
        EXPECT_TRUE(camera.SetBusy(true));
        if (auto* ccd = dynamic_cast<CVideoCamera*>(video)) {
            EXPECT_EQ(ccd->IsColumnDefective(20), c.fCalibrated);
            EXPECT_FALSE(ccd->IsColumnDefective(30));
        }
    }
}

// A four-quadrant back's preview shown by the camera: the preview target gets it with its colour
// spike clipped and its quadrant steps kept; "DoHwSplitCorrecion" levels the steps, measured in
// the middle of each half of a seam; "NoHwNoiseCorrecion" keeps the spike.
TEST(CameraPreview, FourQuadrantPreviewReachesTheTarget)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kW = 256, kH = 192;
    constexpr int32_t kLevels[4] = {200, 300, 350, 450};   // top left, top right, bottom left, bottom right
    std::vector<uint16_t> samples(size_t(kW) * kH * 3);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            for (int32_t c = 0; c < 3; ++c)
                samples[(size_t(y) * kW + size_t(x)) * 3 + size_t(c)] =
                    uint16_t(kLevels[(y >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0)]);
    const size_t spike = (size_t(10) * kW + 10) * 3;
    samples[spike] = 10000;
    CCaptureSettings header = Header(17, 12, kW, kH, 1, 1, 1);
    header.fCCDType = 12;
    auto at = [](const std::vector<uint16_t>& pixels, int32_t x, int32_t y) {
        return double(pixels[(size_t(y) * kW + size_t(x)) * 3 + 1]);
    };
    // The mean step over four neighbouring positions, which evens out the error diffusion.
    auto step = [&](const std::vector<uint16_t>& pixels, bool acrossRows, int32_t where) {
        double sum = 0;
        for (int32_t k = 0; k < 4; ++k)
            sum += acrossRows ? at(pixels, where + k, kH / 2) - at(pixels, where + k, kH / 2 - 1)
                              : at(pixels, kW / 2, where + k) - at(pixels, kW / 2 - 1, where + k);
        return sum / 4;
    };
    struct sCase {
        const char* fName;
        std::vector<const char*> fKeys;
        bool fSpikeKept;
        bool fLevelled;
    };
    const sCase cases[] = {{"by default", {}, false, false},
                           {"seams levelled", {"DoHwSplitCorrecion"}, false, true},
                           {"spike kept", {"NoHwNoiseCorrecion"}, true, false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        for (const char* key : c.fKeys) {
            std::string name = key;
            debug.fManager.SetKey(name, false, 1);
        }
        CPreviewCamera camera;
        ASSERT_TRUE(camera.Allocate(kW, kH));
        sPreviewRecorder shown;
        shown.Attach(*camera.GetRawBuffer());
        camera.ShowPreview(&header, 1, reinterpret_cast<const uint8_t*>(samples.data()), nullptr, nullptr, false);
        for (const char* key : c.fKeys) {
            std::string name = key;
            debug.fManager.RemoveKey(name, false);
        }
        ASSERT_EQ(shown.fCalls, 1);
        ASSERT_EQ(shown.fPixels.size(), samples.size());
        if (c.fSpikeKept)
            EXPECT_EQ(shown.fPixels[spike], 10000);
        else
            EXPECT_LT(shown.fPixels[spike], 1000);
        for (const int32_t where : {kW / 4 - 2, 3 * kW / 4 - 2}) {
            const double across = step(shown.fPixels, true, where);
            EXPECT_NEAR(across, c.fLevelled ? 0.0 : 150.0, c.fLevelled ? 1.5 : 0.0) << where;   // 1 % of 150
        }
        for (const int32_t where : {kH / 4 - 2, 3 * kH / 4 - 2}) {
            const double beside = step(shown.fPixels, false, where);
            EXPECT_NEAR(beside, c.fLevelled ? 0.0 : 100.0, c.fLevelled ? 1.0 : 0.0) << where;   // 1 % of 100
        }
    }
}
