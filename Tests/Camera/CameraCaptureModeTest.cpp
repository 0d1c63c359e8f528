// The camera's capture control: whether a capture type can be taken now (with the exact trace of
// the decision), the multi-shot capture policy, and the camera-storage (remote) mode with its
// tether hand-over, against scripted devices on the virtual clock and the simulated
// first-generation back whose calibration record the checks read.
#include "../Device/DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureFetcherKvw.h"
#include "UCaptureFlow.h"
#include "UCaptureHeader.h"
#include "UClock.h"
#include "UHWInterface.h"
#include "UImageDataMacNG.h"
#include "UMutex.h"
#include "URawImageFile.h"
#include "USimSlots.h"
#include "USimTetheredBack.h"
#include "UStream.h"
#include "UTokenNameHandler.h"
#include "UX12_ImageDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// An interface that is connected and answers every command; the status poll (0xDF) says busy
// while `fBusy` is set.
class CAnsweringInterface : public CHWInterface {
public:
    CAnsweringInterface() { SetConnected(true); }
    int16_t SendCommand(const uint8_t* cdb, uint32_t, void* buffer, bool) override
    {
        if (cdb[0] == 0xDF && buffer)
            static_cast<uint8_t*>(buffer)[0] = fBusy ? 8 : 0;
        return 0;
    }
    bool fBusy = true;
};

struct sTetherCall {
    int32_t fCode;
    bool fFlag;
    uint32_t fTime;
};

// A normal-mode device whose answers the test sets: the shooting check (which writes "A " into the
// trace), the back calibration record, the shift table, pending images, the preview mode, the back
// information and the tether.
class CScriptedCheckHW : public CCameraHW {
public:
    CScriptedCheckHW(CCamera* camera, CHWInterface* hwInterface) : CCameraHW(camera)
    {
        fInterface = hwInterface;
        fIdentified = true;
        fConnectionMode = 1;
        fDeviceType = 3;
        fBackInfo.fValid = 1;
        SetTimeSource(&DriverTicks);
    }
    void SetConnectionMode(int32_t mode) { fConnectionMode = mode; }
    void SetDeviceKind(int32_t type) { fDeviceType = type; }

    bool AbleToShoot(int32_t type, bool lightmeter, char* text, int32_t size, int32_t dCheck) override
    {
        fAbleType = type;
        fAbleQuiet = lightmeter;
        fAbleCheck = dCheck;
        fAbleSpace = size;
        if (text && size > 2) {
            text[0] = 'A';
            text[1] = ' ';
            text[2] = 0;
        }
        return fAble;
    }
    bool GetBackCalibrationRecord(sBackCalibrationRecord* record, bool) override
    {
        if (fRecordReadable)
            *record = fRecord;
        return fRecordReadable;
    }
    bool HasShiftTable() override { return fShiftTable; }
    int32_t CountRemoteImages(bool, int32_t*, int32_t*) override { return fPendingImages; }
    bool SupportsPreviewMode(int32_t) override { return fPreviewMode; }
    sBackInfo* GetBackInfo() override { return fHasBackInfo ? &fBackInfo : nullptr; }
    sPollRecord* GetPollRecord() override { return &fPoll; }
    int32_t Tether(int32_t code, bool flag) override
    {
        fTetherCalls.push_back({code, flag, Now()});
        int32_t result = 0;
        if (!fTetherResults.empty()) {
            result = fTetherResults.front();
            fTetherResults.pop_front();
        }
        if (result == 0 || result == -5)
            fPoll.fTetherMode = uint32_t(code) & 7;
        return result;
    }

    CX12_ImageDirectory* GetImageDirectory() override { return fDirectory; }
    void DeleteImage(int32_t first, int32_t second) override
    {
        fStorageCalls.push_back("delete " + std::to_string(first) + " " + std::to_string(second));
    }
    void SetImageAttribute(int32_t index, int32_t attribute) override
    {
        fStorageCalls.push_back("attribute " + std::to_string(index) + " " + std::to_string(attribute));
    }

    // The first two shift positions in full and in the short table, and the piezo mode word.
    void SetPositions(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1)
    {
        fRecord.SetFirstTriple(0, int16_t(x0), int16_t(y0), 0);
        fRecord.SetFirstTriple(1, int16_t(x1), int16_t(y1), 0);
        fRecord.fShift[0][0] = uint8_t(x0);
        fRecord.fShift[0][1] = uint8_t(y0);
        fRecord.fShift[1][0] = uint8_t(x1);
        fRecord.fShift[1][1] = uint8_t(y1);
    }

    bool fAble = true;
    int32_t fAbleType = -1, fAbleCheck = -1, fAbleSpace = 0;
    bool fAbleQuiet = false;
    bool fRecordReadable = true;
    sBackCalibrationRecord fRecord;
    bool fShiftTable = true;
    int32_t fPendingImages = 0;
    bool fPreviewMode = false;
    bool fHasBackInfo = true;
    sBackInfo fBackInfo;
    sPollRecord fPoll;
    std::deque<int32_t> fTetherResults;
    std::vector<sTetherCall> fTetherCalls;
    CX12_ImageDirectory* fDirectory = nullptr;
    std::vector<std::string> fStorageCalls;
};

// A fetcher that holds the captures the test gives it.
// A capture's stream that only knows its file.
class CNamedStream : public CStream {
public:
    explicit CNamedStream(std::string path) : fPath(std::move(path)) {}
    int32_t ReadBytes(void*, int32_t) override { return 0; }
    int16_t WriteBytes(const void*, int32_t) override { return 0; }
    void SetPosition(uint32_t) override {}
    uint32_t GetPosition() override { return 0; }
    void Flush() override {}
    CFileSpec GetFileSpec() const override { return CFileSpec(fPath.c_str()); }
    uint32_t GetSize() override { return 0; }
    void SetSize(uint32_t) override {}

private:
    std::string fPath;
};

// A fetcher (plain or KVW) holding finished captures.
template <class Fetcher>
class CHolding : public Fetcher {
public:
    using Fetcher::Fetcher;
    // An available capture whose data lies in the file `path`.
    void Hold(int32_t id, const std::string& path)
    {
        auto* capture = new CCaptureData(id, new CNamedStream(path), 0);
        capture->SetHeader(new CCaptureHeader(nullptr));
        capture->SetAvailable(true);
        this->fCaptures[id] = capture;
    }
    int32_t Count() const { return int32_t(this->fCaptures.size()); }
};

class CHeldFetcher : public CHolding<CCaptureFetcher> {
public:
    CHeldFetcher() : CHolding<CCaptureFetcher>(nullptr, nullptr) {}
};

class CCheckCamera : public CDriverCamera {
public:
    using CCamera::fBodyType;
    using CCamera::fBusy;
    using CCamera::fCameraState;
    using CCamera::fCaptureFetcher;
    using CCamera::fCaptureStatus;
    using CCamera::fInitDebug;
    using CCamera::fMicroShotReady;
    using CCamera::fImageData;
    using CCamera::fRemoteMode;
};

struct sCheckScene {
    sCheckScene()
    {
        auto hw = std::make_unique<CScriptedCheckHW>(&fCamera, &fInterface);
        fHW = hw.get();
        fCamera.SetHW(std::move(hw));
        fCamera.fBodyType = 143;
        fCamera.fCameraState = 18;
        CCamera::ForgetCaptureTypeHistory();
        TakeLogEntries();
    }
    ~sCheckScene() { CCamera::ForgetCaptureTypeHistory(); }

    CScopedVirtualClock fClock;
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CAnsweringInterface fInterface;
    CCheckCamera fCamera;
    CScriptedCheckHW* fHW = nullptr;
};

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace

// One table over body type, camera state, capture type, connection mode, fetcher, the shooting
// check, shift table, pending images, the calibration record and the preview mode: the answer and
// the exact trace a refusal logs.
TEST(CameraCaptureMode, CaptureTypeDecisionAndItsTrace)
{
    enum eRecord { kNoRecord, kGrid, kSameFirstPair, kYDiffers, kLowBytesEqual, kLowByteYDiffers, kZeroWord };
    const struct {
        int32_t fBody, fState, fType;
        bool fQuiet;
        int32_t fMode;              // connection mode
        bool fFetcher, fAble, fShiftTable;
        int32_t fPending;
        eRecord fRecord;
        bool fPreviewMode, fInitialised, fWithoutDevice;
        bool fAnswer;
        const char* fTrace;         // logged; empty: nothing logged
    } cases[] = {
        // Bodies that release by themselves: a single shot while a capture waits, nothing else.
        {125, 1, 0, false, 1, false, true, true, 0, kGrid, false, false, false, true, ""},
        {99, 18, 0, false, 1, false, true, true, 0, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Single,F) Camera=99 Stat=18 F"},
        {124, 1, 1, false, 1, false, true, true, 0, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Multi,F) Camera=124 Stat=1 F"},
        {125, 1, 1, true, 1, false, true, true, 0, kGrid, false, false, false, false, ""},
        // A single shot of a fetching back, whatever the device says.
        {143, 1, 0, false, 1, true, false, true, 0, kGrid, false, false, false, true, ""},
        {143, 6, 0, false, 1, true, false, true, 0, kGrid, false, false, false, true, ""},
        // No camera: the preferences decide.
        {143, 6, 1, false, 1, true, true, true, 0, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Multi,F) Camera=143 Stat=6 F"},
        {143, 6, 1, false, 1, false, true, true, 0, kGrid, false, false, true, true, ""},
        {143, 2, 0, false, 1, false, true, true, 0, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Single,F) Camera=143 Stat=2 F"},
        // The device's shooting check.
        {143, 18, 0, false, 1, false, false, true, 0, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Single,F) Camera=143 Stat=18 A F"},
        {143, 18, 0, false, 1, false, true, true, 0, kGrid, false, false, false, true, ""},
        {143, 18, 3, false, 1, false, true, true, 0, kGrid, false, false, false, true, ""},
        {143, 18, 4, false, 1, false, true, true, 0, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(4,F) Camera=143 Stat=18 A F"},
        {143, 1, 8, false, 1, false, true, true, 0, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(8,F) Camera=143 Stat=1 A F"},
        // Multi-shot outside connection mode 1: a readable record with a first word.
        {143, 18, 1, false, 2, false, true, false, 3, kYDiffers, false, false, false, true, ""},
        {143, 18, 2, false, 2, false, true, false, 0, kZeroWord, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Micro,F) Camera=143 Stat=18 A F"},
        {143, 18, 7, false, 2, false, true, true, 0, kNoRecord, false, false, false, false,
         "CCamera::CanDoThisCaptureType(6shot,F) Camera=143 Stat=18 A F"},
        // In connection mode 1: shift table, no pending images, a readable record, and the
        // positions the type needs.
        {143, 18, 1, false, 1, false, true, true, 0, kGrid, false, false, false, true, ""},
        {143, 18, 1, false, 1, false, true, false, 0, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Multi,F) Camera=143 Stat=18 A F"},
        {143, 18, 1, false, 1, false, true, true, 1, kGrid, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Multi,F) Camera=143 Stat=18 A F"},
        {143, 18, 1, false, 1, false, true, true, 0, kNoRecord, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Multi,F) Camera=143 Stat=18 A F"},
        {143, 18, 1, false, 1, false, true, true, 0, kSameFirstPair, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Multi,F) Camera=143 Stat=18 A F"},
        {143, 18, 1, false, 1, false, true, true, 0, kYDiffers, false, false, false, true, ""},
        {143, 18, 2, false, 1, false, true, true, 0, kLowBytesEqual, false, false, false, false,
         "CCamera::CanDoThisCaptureType(Micro,F) Camera=143 Stat=18 A F"},
        {143, 18, 7, false, 1, false, true, true, 0, kLowBytesEqual, false, false, false, false,
         "CCamera::CanDoThisCaptureType(6shot,F) Camera=143 Stat=18 A F"},
        {143, 18, 2, false, 1, false, true, true, 0, kLowByteYDiffers, false, false, false, true, ""},
        {143, 18, 7, false, 1, false, true, true, 0, kYDiffers, false, false, false, true, ""},
        // A back that streams its calibration waits for capture initialisation.
        {143, 18, 0, false, 1, false, true, true, 0, kGrid, true, false, false, false,
         "CCamera::CanDoThisCaptureType(Single,F) Camera=143 Stat=18 A I=F F"},
        {143, 18, 0, false, 1, false, true, true, 0, kGrid, true, true, false, true, ""},
        {143, 18, 1, false, 1, false, true, true, 0, kYDiffers, true, true, false, true, ""},
        // Initialisation never makes a refused type possible.
        {143, 18, 4, false, 1, false, true, true, 0, kGrid, true, true, false, false,
         "CCamera::CanDoThisCaptureType(4,F) Camera=143 Stat=18 A I=T F"},
        {143, 18, 1, false, 1, false, true, true, 1, kYDiffers, true, true, false, false,
         "CCamera::CanDoThisCaptureType(Multi,F) Camera=143 Stat=18 A I=T F"},
        // Quiet refusals log nothing.
        {143, 18, 1, true, 1, false, true, false, 0, kGrid, false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        sCheckScene scene;
        CScriptedCheckHW& hw = *scene.fHW;
        scene.fCamera.fBodyType = c.fBody;
        scene.fCamera.fCameraState = c.fState;
        scene.fPreferences.fPreferences.fWorkWithoutDevice = c.fWithoutDevice;
        hw.SetConnectionMode(c.fMode);
        if (c.fFetcher)
            scene.fCamera.fCaptureFetcher = std::make_unique<CHeldFetcher>();
        hw.fAble = c.fAble;
        hw.fShiftTable = c.fShiftTable;
        hw.fPendingImages = c.fPending;
        hw.fRecordReadable = c.fRecord != kNoRecord;
        switch (c.fRecord) {
        case kNoRecord: break;
        case kGrid: hw.SetPositions(0, 0, 256, 0); break;                 // low bytes all 0
        case kSameFirstPair: hw.SetPositions(512, 256, 512, 256); break;
        case kYDiffers: hw.SetPositions(256, 256, 256, 300); break;
        case kLowBytesEqual: hw.SetPositions(0, 0, 256, 512); break;
        case kLowByteYDiffers: hw.SetPositions(0, 0, 256, 1); break;
        case kZeroWord: hw.SetPositions(0, 5, 7, 9); break;
        }
        hw.fPreviewMode = c.fPreviewMode;
        scene.fCamera.fCaptureStatus = c.fInitialised ? CCamera::kCaptureReady : 0;

        const std::string label = std::to_string(c.fBody) + " " + std::to_string(c.fState) + " " +
                                  std::to_string(c.fType) + " mode " + std::to_string(c.fMode) + " record " +
                                  std::to_string(c.fRecord) + (c.fPreviewMode ? " preview" : "");
        EXPECT_EQ(scene.fCamera.CanDoThisCaptureType(c.fType, c.fQuiet, true), c.fAnswer) << label;
        const std::vector<std::string> log = TakeLogEntries();
        if (*c.fTrace) {
            ASSERT_EQ(log.size(), 1u) << label << "\n" << Joined(log);
            EXPECT_EQ(log[0], c.fTrace) << label;
        } else {
            EXPECT_TRUE(log.empty()) << label << "\n" << Joined(log);
        }
    }
}

// The device is asked with the type, the quiet flag, the trace's remaining room and the log
// flag, which multi-shot types never pass on.
TEST(CameraCaptureMode, ShootingCheckGetsTheTraceAndTheLogFlag)
{
    const struct {
        int32_t fType;
        bool fQuiet, fWithLog;
        int32_t fCheck;
    } cases[] = {{0, false, true, 1}, {3, true, true, 1}, {0, false, false, 0},
                 {1, false, true, 0}, {2, true, true, 0},  {7, false, true, 0}};
    for (const auto& c : cases) {
        sCheckScene scene;
        scene.fHW->SetPositions(0, 0, 256, 1);
        scene.fCamera.CanDoThisCaptureType(c.fType, c.fQuiet, c.fWithLog);
        EXPECT_EQ(scene.fHW->fAbleType, c.fType);
        EXPECT_EQ(scene.fHW->fAbleQuiet, c.fQuiet) << c.fType;
        EXPECT_EQ(scene.fHW->fAbleCheck, c.fCheck) << c.fType;
        // The room left after "CCamera::CanDoThisCaptureType(Single,F) Camera=143 Stat=18 ".
        const std::string head = std::string("CCamera::CanDoThisCaptureType(") +
                                 (c.fType == 0 ? "Single" : c.fType == 1 ? "Multi" : c.fType == 2 ? "Micro" :
                                  c.fType == 7 ? "6shot" : "3") +
                                 "," + (c.fQuiet ? "T" : "F") + ") Camera=143 Stat=18 ";
        EXPECT_GT(scene.fHW->fAbleSpace, 0) << c.fType;
        EXPECT_EQ(size_t(scene.fHW->fAbleSpace) + head.size(), 320u) << c.fType;
    }
}

// The first refused four-shot after an accepted one is written to the log once more, once per
// run, even when the question was quiet.
TEST(CameraCaptureMode, FirstFourShotRefusalAfterSuccessIsLoggedOncePerRun)
{
    sCheckScene scene;
    CScriptedCheckHW& hw = *scene.fHW;
    const std::string refusal = "CCamera::CanDoThisCaptureType(Multi,T) Camera=143 Stat=18 A F";
    hw.SetPositions(0, 0, 0, 0);
    // A refusal before any success is not logged when quiet.
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(1, true, false));
    EXPECT_TRUE(TakeLogEntries().empty());
    // Other types' answers do not count.
    hw.SetPositions(0, 0, 256, 1);
    EXPECT_TRUE(scene.fCamera.CanDoThisCaptureType(2, true, false));
    hw.SetPositions(0, 0, 0, 0);
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(1, true, false));
    EXPECT_TRUE(TakeLogEntries().empty());

    hw.SetPositions(0, 0, 256, 0);
    EXPECT_TRUE(scene.fCamera.CanDoThisCaptureType(1, true, false));
    hw.SetPositions(0, 0, 0, 0);
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(1, true, false));
    EXPECT_EQ(TakeLogEntries(), std::vector<std::string>{refusal});
    // Never again in this run, after another success either.
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(1, true, false));
    hw.SetPositions(0, 0, 256, 0);
    EXPECT_TRUE(scene.fCamera.CanDoThisCaptureType(1, true, false));
    hw.SetPositions(0, 0, 0, 0);
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(1, true, false));
    EXPECT_TRUE(TakeLogEntries().empty());
    // A loud refusal logs its own trace only.
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(1, false, false));
    EXPECT_EQ(TakeLogEntries(),
              std::vector<std::string>{"CCamera::CanDoThisCaptureType(Multi,F) Camera=143 Stat=18 A F"});
}

// Without a device the camera state is 6: the preferences' "work without device" answers, off by
// default, and without preferences no type is possible.
TEST(CameraCaptureMode, WithoutDeviceThePreferencesAnswer)
{
    CScopedVirtualClock clock;
    CInstalledDebugManager<> debug;
    CCheckCamera camera;
    camera.fBodyType = 143;
    EXPECT_EQ(camera.GetCameraState(), CCamera::kStateNoCamera);
    {
        sDefaultPreferences preferences;
        EXPECT_FALSE(camera.CanDoThisCaptureType(0, false, true));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCamera::CanDoThisCaptureType(Single,F) Camera=143 Stat=6 F"));
        preferences.fPreferences.fWorkWithoutDevice = true;
        EXPECT_TRUE(camera.CanDoThisCaptureType(0, false, true));
        EXPECT_TRUE(camera.CanDoThisCaptureType(1, false, true));
    }
    CCameraPreferences* saved = gCameraPreferences;
    gCameraPreferences = nullptr;
    EXPECT_FALSE(camera.CanDoThisCaptureType(0, true, true));
    gCameraPreferences = saved;
}

// The multi-shot capture policy: the piezo mode word of the calibration record and the back's
// product code decide six shots.
TEST(CameraCaptureMode, CapturePolicyFromThePiezoModeAndTheProductCode)
{
    const struct {
        int32_t fType;
        bool fNoPolicyKey, fReadable, fBackInfo;
        uint16_t fPiezo;
        int32_t fProduct;
        bool fAnswer;
        const char* fLog;   // empty: nothing logged
    } cases[] = {
        {0, false, false, true, 0, 0, true, ""},
        {1, false, false, true, 0, 0, true, ""},
        {2, false, true, true, 0x03, 32, false, ""},
        {2, true, true, true, 0x03, 32, true, ""},
        {7, true, false, true, 0, 0, true, ""},
        {3, false, true, true, 0, 0, true, "No CapturePolicy for capture type 3"},
        {5, false, true, true, 0, 0, true, "No CapturePolicy for capture type 5"},
        {7, false, false, true, 0x03, 32, false, "Unable to read Piezo params"},
        {7, false, true, true, 0x08, 32, false, "Piezo ModeBits=8 (calibrated for 4 shots Only)"},
        {7, false, true, true, 0x0B, 52, false, "Piezo ModeBits=b (calibrated for 4 shots Only)"},
        {7, false, true, true, 0x03, 32, true, "Piezo ModeBits=3 (calibrated for 16 shots with temperature Correction)"},
        {7, false, true, true, 0x03, 52, true, "Piezo ModeBits=3 (calibrated for 16 shots with temperature Correction)"},
        {7, false, true, true, 0x03, 31, false, "Piezo ModeBits=3 (calibrated for 16 shots with temperature Correction)"},
        {7, false, true, false, 0x03, 32, false, "Piezo ModeBits=3 (calibrated for 16 shots with temperature Correction)"},
        {7, false, true, true, 0x01, 32, true, "Piezo ModeBits=1 (calibrated for 16 shots WITHOUT temperature Correction)"},
        {7, false, true, true, 0x01, 52, true, "Piezo ModeBits=1 (calibrated for 16 shots WITHOUT temperature Correction)"},
        {7, false, true, true, 0x01, 31, false, "Piezo ModeBits=1 (calibrated for 16 shots WITHOUT temperature Correction)"},
        {7, false, true, true, 0x00, 32, false, "Piezo ModeBits=0 (No Pizeo calibration - Inconsistent ?)"},
        {7, false, true, true, 0x30, 52, false, "Piezo ModeBits=30 (No Pizeo calibration - Inconsistent ?)"},
    };
    for (const auto& c : cases) {
        sCheckScene scene;
        if (c.fNoPolicyKey)
            SetDebugKey(scene.fDebug.fManager, "NoCapturePolicy");
        scene.fHW->fRecordReadable = c.fReadable;
        scene.fHW->fRecord.fFurther3 = int16_t(c.fPiezo);
        scene.fHW->fHasBackInfo = c.fBackInfo;
        scene.fHW->fBackInfo.fBackProductCode = c.fProduct;
        const std::string label = std::to_string(c.fType) + " bits " + std::to_string(c.fPiezo) + " product " +
                                  std::to_string(c.fProduct);
        EXPECT_EQ(scene.fCamera.CheckCapturePolicy(c.fType), c.fAnswer) << label;
        const std::vector<std::string> log = TakeLogEntries();
        if (*c.fLog)
            EXPECT_EQ(log, std::vector<std::string>{c.fLog}) << label;
        else
            EXPECT_TRUE(log.empty()) << label << "\n" << Joined(log);
    }
}

namespace {

// The simulated first-generation back with the shift table in its EEPROM, attached in connection
// mode 1 and its back information read from the back.
struct sSimCheckScene {
    explicit sSimCheckScene(const sSimBackConfig& config) : fSim(config)
    {
        fDriver = InstallDriver<CAttachableQuellmarinHW>(fCamera, fHw);
        fDriver->Attach(1, 200);
        fRead = fDriver->ReadBackInfo();
        fCamera.fBodyType = 143;
        fCamera.fCameraState = 18;
        fCamera.fCaptureStatus = CCamera::kCaptureReady;
        CCamera::ForgetCaptureTypeHistory();
        TakeLogEntries();
    }
    ~sSimCheckScene() { CCamera::ForgetCaptureTypeHistory(); }
    static sSimBackConfig Config(uint8_t backType)
    {
        sSimBackConfig config;
        config.fFirmwareRevision = 200;
        config.fSystemStatusPage = false;
        config.fBackType = backType;
        return config;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CCheckCamera fCamera;
    CAttachableQuellmarinHW* fDriver = nullptr;
    int32_t fRead = -1;
};

} // namespace

// The checks read what the simulated back's EEPROM holds: its first two shift positions, their
// low bytes and the piezo mode word, and its back type as the product code.
TEST(CameraCaptureMode, SimulatedBackServesTheWordsTheChecksRead)
{
    using tPositions = std::vector<std::pair<uint16_t, uint16_t>>;
    const struct {
        uint8_t fBackType;
        tPositions fPositions;
        bool fMicroShotReady;
        int32_t fPiezo;
        bool fFour, fMicro, fSix, fPolicy;
    } cases[] = {
        // The grid: positions 256 apart, equal in their low bytes; four shots only.
        {32, {}, false, -1, true, false, false, false},
        // A back ready for micro-steps: a quarter step off the grid, piezo mode 3.
        {32, {}, true, -1, true, true, true, true},
        {52, {}, true, -1, true, true, true, true},
        {31, {}, true, -1, true, true, true, false},
        {32, {}, true, 0x08, true, true, true, false},
        {32, {}, true, 0x01, true, true, true, true},
        // Positions set one by one.
        {32, {{100, 200}, {100, 200}}, false, 0x02, false, false, false, true},
        {32, {{100, 200}, {100, 456}}, false, 0x02, true, false, false, true},
        {32, {{100, 200}, {101, 200}}, false, 0x02, true, true, true, true},
        // A back type without multi-shot has no shift table.
        {1, {}, true, -1, false, false, false, false},
    };
    for (const auto& c : cases) {
        sSimBackConfig config = sSimCheckScene::Config(c.fBackType);
        config.fFirstShiftPositions = c.fPositions;
        config.fMicroShotReady = c.fMicroShotReady;
        config.fPiezoModeWord = c.fPiezo;
        sSimCheckScene scene(config);
        const std::string label = std::to_string(c.fBackType) + " positions " + std::to_string(c.fPositions.size()) +
                                  (c.fMicroShotReady ? " micro" : "") + " piezo " + std::to_string(c.fPiezo);
        ASSERT_EQ(scene.fRead, 0) << label;
        EXPECT_EQ(scene.fCamera.CanDoThisCaptureType(0, true, false), true) << label;
        EXPECT_EQ(scene.fCamera.CanDoThisCaptureType(1, true, false), c.fFour) << label;
        EXPECT_EQ(scene.fCamera.CanDoThisCaptureType(2, true, false), c.fMicro) << label;
        EXPECT_EQ(scene.fCamera.CanDoThisCaptureType(7, true, false), c.fSix) << label;
        EXPECT_EQ(scene.fCamera.CheckCapturePolicy(7), c.fPolicy) << label;
    }
}

// Capture initialisation makes the camera ready for micro-steps when the back's positions allow
// them and its piezo calibration and product code allow six shots.
TEST(CameraCaptureMode, CaptureInitialisationSetsMicroShotReadiness)
{
    const struct {
        uint8_t fBackType;
        bool fMicroShotReady;
        int32_t fPiezo;
        bool fReady;
    } cases[] = {
        {32, true, -1, true}, {52, true, 0x01, true}, {32, false, -1, false},
        {31, true, -1, false}, {32, true, 0x08, false}, {32, true, 0x00, false},
    };
    for (const auto& c : cases) {
        sSimBackConfig config = sSimCheckScene::Config(c.fBackType);
        // A sensor whose back streams no calibration: initialisation completes without a read.
        config.fSensorType = 10;
        config.fMicroShotReady = c.fMicroShotReady;
        config.fPiezoModeWord = c.fPiezo;
        sSimCheckScene scene(config);
        // A raw buffer of the smallest sensor (its type has no border layout of its own).
        scene.fCamera.SetupSensorGeometry(2, 0);
        ASSERT_NE(scene.fCamera.GetRawBuffer(), nullptr);
        scene.fCamera.fCaptureStatus = 0;
        scene.fCamera.fMicroShotReady = !c.fReady;
        scene.fCamera.InitCapture();
        const std::string label = std::to_string(c.fBackType) + (c.fMicroShotReady ? " micro" : "") + " piezo " +
                                  std::to_string(c.fPiezo);
        EXPECT_TRUE(scene.fCamera.GetCaptureStatusBits() & CCamera::kCaptureReady) << label;
        EXPECT_EQ(scene.fCamera.fMicroShotReady, c.fReady) << label;
    }
}

// The shift pattern the host reads from a multi-shot back's EEPROM names, for each entry, the stop
// the simulated exposure samples the scene at (its table in the picture's axes), whatever the
// sensor's orientation, and the second position's quarter step stays within its stop. Either
// fault merges a shot where the sensor never stood: a colour of some sites black, or every shot
// mirrored.
TEST(CameraCaptureMode, TheShiftPatternReadFromTheEepromIsTheOneTheSimulatedBackExposes)
{
    for (const int32_t sensor : {8, 10, 15})
        for (const bool sixteen : {false, true}) {
            sSimBackConfig config = sSimCheckScene::Config(32);
            config.fSensorType = sensor;
            config.fShiftTable = SimSeriesShiftTable(sixteen);
            config.fMicroShotReady = true;
            sSimCheckScene scene(config);
            const std::string label = "sensor " + std::to_string(sensor) + (sixteen ? " sixteen" : " four");
            ASSERT_EQ(scene.fRead, 0) << label;
            uint8_t first[16] = {}, second[16] = {};
            ASSERT_TRUE(scene.fDriver->GetShiftPattern(first, second)) << label;
            const auto& table = config.fShiftTable;
            auto stop = [&table](size_t i, bool x) {
                int32_t minimum = INT32_MAX, maximum = INT32_MIN;
                for (const auto& entry : table) {
                    minimum = std::min<int32_t>(minimum, x ? entry.first : entry.second);
                    maximum = std::max<int32_t>(maximum, x ? entry.first : entry.second);
                }
                return ((x ? table[i].first : table[i].second) - minimum) / ((maximum - minimum) / 3);
            };
            for (size_t i = 0; i < 16; ++i) {
                EXPECT_EQ(first[i], stop(i, true)) << label << " entry " << i;
                EXPECT_EQ(second[i], stop(i, false)) << label << " entry " << i;
            }
            EXPECT_TRUE(scene.fCamera.CanDoThisCaptureType(2, true, false)) << label;
        }
}

// Images waiting on the back make every multi-shot type impossible until they are fetched; a
// single shot stays possible.
TEST(CameraCaptureMode, PendingImagesOnTheBackHoldMultiShotBack)
{
    sSimBackConfig config = sSimCheckScene::Config(32);
    config.fMicroShotReady = true;
    sSimCheckScene scene(config);
    scene.fSim.Back().Slots().SetSlotCount(4);
    ASSERT_TRUE(scene.fCamera.CanDoThisCaptureType(1, true, false));
    scene.fSim.Back().Slots().ScriptRemoteExposure(SimClockNow(), 4096, 0);
    scene.fSim.Clock().Advance(100);
    scene.fDriver->PollForRemoteExposures(true, nullptr);
    ASSERT_GT(scene.fDriver->CountRemoteImages(false, nullptr, nullptr), 0);
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(1, false, false));
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(2, true, false));
    EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(7, true, false));
    EXPECT_TRUE(scene.fCamera.CanDoThisCaptureType(0, true, false));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCamera::CanDoThisCaptureType(Multi,F) Camera=143 Stat=18 AbleToShoot() MS=T "));
}

// ---- The camera-storage mode ----

namespace {

std::string Calls(const std::vector<sTetherCall>& calls)
{
    std::string text;
    for (const sTetherCall& call : calls)
        text += std::to_string(call.fCode) + (call.fFlag ? "T " : "F ");
    return text;
}

int32_t CountEvent(CCamera& camera, int32_t event)
{
    int32_t count = 0;
    for (int32_t i = 0; i < std::min(camera.GetEventCount(), 8); ++i)
        count += camera.GetRingEvent(i) == event ? 1 : 0;
    return count;
}

} // namespace

// A mode change on a tethered back: the back leaves its tether (event 17, then a wait of 100 ms
// on the clock for the back), a leave that timed out goes on, any other failure restores the
// tether and refuses; afterwards devices of type 2 and below are connected anew and the others
// tethered again with target 2 in the camera-storage mode and 1 otherwise.
TEST(CameraCaptureMode, RemoteModeChangeHandsTheTetherOver)
{
    const struct {
        int32_t fDeviceType, fFrom, fTo, fTether;   // fTether: the poll record's tether target
        bool fConnected;
        int32_t fLeaveResult;
        bool fAnswer;
        const char* fCalls;
        bool fEvent17, fWaited, fReconnected;
        const char* fLog;
    } cases[] = {
        {3, 0, 1, 1, true, 0, true, "1T 2F ", true, true, false, ""},
        {4, 1, 0, 2, true, 0, true, "2T 1F ", true, true, false, ""},
        {1, 0, 1, 1, true, 0, true, "1T 2T ", true, true, true, ""},
        {2, 1, 0, 2, true, 0, true, "2T 1T ", true, true, true, ""},
        {3, 0, 1, 1, true, -5, true, "1T 2F ", false, false, false, ""},
        {3, 0, 1, 1, true, -2, false, "1T 1F ", true, false, false,
         "CCamera::SetRemoteKVWMode( 1 ), DisableCapture failed -2"},
        {4, 1, 0, 2, true, -1, false, "2T 2F ", true, false, false,
         "CCamera::SetRemoteKVWMode( 0 ), DisableCapture failed -1"},
        // Not tethered: nothing to leave and nothing to tether again.
        {3, 0, 1, 0, true, 0, true, "", false, false, false, ""},
        // The same mode: no leave, the tether is set for the mode again.
        {3, 0, 0, 1, true, 0, true, "1F ", false, false, false, ""},
        {3, 1, 1, 1, true, 0, true, "2F ", false, false, false, ""},
        // No connected interface: the mode alone changes.
        {3, 0, 1, 1, false, 0, true, "", false, false, false, ""},
    };
    for (const auto& c : cases) {
        sCheckScene scene;
        CScriptedCheckHW& hw = *scene.fHW;
        hw.SetDeviceKind(c.fDeviceType);
        hw.fPoll.fTetherMode = uint32_t(c.fTether);
        hw.fTetherResults = {c.fLeaveResult};
        scene.fInterface.SetConnected(c.fConnected);
        scene.fCamera.fRemoteMode = c.fFrom;
        scene.fCamera.fInitDebug.clear();
        const int32_t events = scene.fCamera.GetEventCount();
        int marker = 0;
        const std::string label = "type " + std::to_string(c.fDeviceType) + " " + std::to_string(c.fFrom) + "->" +
                                  std::to_string(c.fTo) + " leave " + std::to_string(c.fLeaveResult);

        EXPECT_EQ(scene.fCamera.SetRemoteKVWMode(c.fTo, [](void*, bool) {}, &marker), c.fAnswer) << label;
        EXPECT_EQ(Calls(hw.fTetherCalls), c.fCalls) << label;
        EXPECT_EQ(scene.fCamera.GetRemoteMode(), c.fAnswer ? c.fTo : c.fFrom) << label;
        EXPECT_EQ(scene.fCamera.GetEventCount() - events, c.fEvent17 ? 1 : 0) << label;
        if (c.fEvent17)
            EXPECT_EQ(CountEvent(scene.fCamera, 17), 1) << label;
        if (c.fWaited) {
            // The wait for the back, busy throughout, on the virtual clock.
            ASSERT_GE(hw.fTetherCalls.size(), 2u) << label;
            const uint32_t waited = hw.fTetherCalls[1].fTime - hw.fTetherCalls[0].fTime;
            EXPECT_GE(waited, 100u) << label;
            EXPECT_LT(waited, 200u) << label;
        } else if (hw.fTetherCalls.size() >= 2) {
            EXPECT_LT(hw.fTetherCalls[1].fTime - hw.fTetherCalls[0].fTime, 100u) << label;
        }
        const bool reconnected = scene.fCamera.fInitDebug.find(" Disconnect(") != std::string::npos &&
                                 scene.fCamera.fInitDebug.find(" Connect(") != std::string::npos;
        EXPECT_EQ(reconnected, c.fReconnected) << label << " " << scene.fCamera.fInitDebug;
        const std::vector<std::string> log = TakeLogEntries();
        if (*c.fLog)
            EXPECT_TRUE(LogHas(log, c.fLog)) << label << "\n" << Joined(log);
        else
            EXPECT_FALSE(LogHas(log, "DisableCapture failed")) << label;
    }
}

// The mode is refused while a capture is available or the fetcher holds one, and nothing is sent.
TEST(CameraCaptureMode, RemoteModeRefusedWhileCapturesAreHeld)
{
    sCheckScene scene;
    CScriptedCheckHW& hw = *scene.fHW;
    hw.fPoll.fTetherMode = 1;
    scene.fCamera.fBusy = true;
    EXPECT_FALSE(scene.fCamera.SetRemoteKVWMode(1, nullptr, nullptr));
    scene.fCamera.fBusy = false;
    auto fetcher = std::make_unique<CHeldFetcher>();
    fetcher->Hold(5, "/tmp/held.kvw");
    scene.fCamera.fCaptureFetcher = std::move(fetcher);
    EXPECT_FALSE(scene.fCamera.SetRemoteKVWMode(1, nullptr, nullptr));
    EXPECT_TRUE(hw.fTetherCalls.empty());
    EXPECT_EQ(scene.fCamera.GetRemoteMode(), 0);
    EXPECT_NE(scene.fCamera.GetCaptureFetcher(), nullptr);
}

// A changed mode drops the fetcher so that the poll builds one of the new kind; the same mode
// keeps it. The remote callback hears the negation of "fetching" from a KVW fetcher only.
TEST(CameraCaptureMode, RemoteModeStateAndFetchNotice)
{
    sCheckScene scene;
    scene.fCamera.fCaptureFetcher = std::make_unique<CHeldFetcher>();
    scene.fCamera.SetRemoteModeState(0);
    EXPECT_NE(scene.fCamera.GetCaptureFetcher(), nullptr);
    scene.fCamera.SetRemoteModeState(1);
    EXPECT_EQ(scene.fCamera.GetCaptureFetcher(), nullptr);
    EXPECT_EQ(scene.fCamera.GetRemoteMode(), 1);

    struct sHeard {
        std::vector<std::pair<void*, bool>> fCalls;
    } heard;
    const auto callback = [](void* data, bool stopped) {
        static_cast<sHeard*>(data)->fCalls.emplace_back(data, stopped);
    };
    scene.fHW->fPoll.fTetherMode = 0;
    ASSERT_TRUE(scene.fCamera.SetRemoteKVWMode(1, callback, &heard));
    // A plain fetcher: no notice.
    scene.fCamera.fCaptureFetcher = std::make_unique<CHeldFetcher>();
    scene.fCamera.NotifyRemoteFetch(true);
    EXPECT_TRUE(heard.fCalls.empty());
    scene.fCamera.fCaptureFetcher =
        std::make_unique<CCaptureFetcherKvw>(scene.fHW, nullptr, false, nullptr, nullptr);
    scene.fCamera.NotifyRemoteFetch(true);
    scene.fCamera.NotifyRemoteFetch(false);
    ASSERT_EQ(heard.fCalls.size(), 2u);
    EXPECT_EQ(heard.fCalls[0], std::make_pair(static_cast<void*>(&heard), false));
    EXPECT_EQ(heard.fCalls[1], std::make_pair(static_cast<void*>(&heard), true));
    // Without a callback nothing is told.
    ASSERT_TRUE(scene.fCamera.SetRemoteKVWMode(1, nullptr, nullptr));
    scene.fCamera.NotifyRemoteFetch(true);
    EXPECT_EQ(heard.fCalls.size(), 2u);
}

// The save of a remote capture follows its code table, and hands over the file of the first
// available capture, which leaves the fetcher.
TEST(CameraCaptureMode, SaveRemoteCaptureCodes)
{
    const struct {
        int32_t fRemoteMode;
        bool fFetcher;
        int32_t fConnectionMode, fState;
        bool fCapture, fLockedElsewhere;
        int32_t fAnswer;
    } cases[] = {
        {0, true, 1, 1, true, false, CCamera::kRemoteSaveRefused},
        {1, false, 1, 1, true, false, CCamera::kRemoteSaveRefused},
        {1, true, 2, 1, true, false, CCamera::kRemoteSaveRefused},
        {1, true, 1, 18, true, false, CCamera::kRemoteSaveNothing},
        {1, true, 1, 1, true, true, CCamera::kRemoteSaveNothing},
        {1, true, 1, 1, false, false, CCamera::kRemoteSaveNothing},
        {1, true, 1, 1, true, false, CCamera::kRemoteSaveDone},
    };
    EXPECT_EQ(CCamera::kRemoteSaveRefused, int32_t(0x80DB0002u));
    EXPECT_EQ(CCamera::kRemoteSaveNothing, 0x00DB0001);
    EXPECT_EQ(CCamera::kRemoteSaveDone, 0x00DB0003);
    for (const auto& c : cases) {
        sCheckScene scene;
        scene.fHW->SetConnectionMode(c.fConnectionMode);
        scene.fCamera.fRemoteMode = c.fRemoteMode;
        scene.fCamera.fCameraState = c.fState;
        CHeldFetcher* fetcher = nullptr;
        if (c.fFetcher) {
            auto held = std::make_unique<CHeldFetcher>();
            fetcher = held.get();
            if (c.fCapture) {
                held->Hold(7, "/tmp/remote/CF000007.kvw");
                held->Hold(9, "/tmp/remote/CF000009.kvw");
            }
            scene.fCamera.fCaptureFetcher = std::move(held);
        }
        const std::string label = "mode " + std::to_string(c.fRemoteMode) + " conn " +
                                  std::to_string(c.fConnectionMode) + " state " + std::to_string(c.fState) +
                                  (c.fLockedElsewhere ? " locked" : "");
        CFileSpec file;
        int32_t answer = 0;
        if (c.fLockedElsewhere) {
            // Another thread holds the fetcher's lock while the save asks without waiting.
            std::mutex gate;
            std::condition_variable changed;
            int step = 0;
            std::thread holder([&] {
                std::unique_ptr<CMutexProtector> lock = scene.fCamera.LockFetcher();
                std::unique_lock<std::mutex> wait(gate);
                step = 1;
                changed.notify_all();
                changed.wait(wait, [&] { return step == 2; });
                CCamera::ReleaseLock(lock);
                EXPECT_FALSE(lock);
            });
            {
                std::unique_lock<std::mutex> wait(gate);
                changed.wait(wait, [&] { return step == 1; });
            }
            answer = scene.fCamera.SaveRemoteCapture(file, false);
            {
                std::lock_guard<std::mutex> wait(gate);
                step = 2;
            }
            changed.notify_all();
            holder.join();
        } else {
            answer = scene.fCamera.SaveRemoteCapture(file, true);
        }
        EXPECT_EQ(answer, c.fAnswer) << label;
        if (answer == CCamera::kRemoteSaveDone) {
            EXPECT_EQ(file.GetPath(), "/tmp/remote/CF000007.kvw") << label;
            EXPECT_EQ(fetcher->Count(), 1) << label;
            EXPECT_EQ(fetcher->NextAvailableCapture(-1), 9) << label;
        } else {
            EXPECT_TRUE(file.GetPath().empty()) << label;
            if (fetcher && c.fCapture)
                EXPECT_EQ(fetcher->Count(), 2) << label;
        }
    }
}

// A remote capture the KVW fetcher saved tells the capture flow how far the fetcher's file names
// have counted; a plain fetcher's save tells it nothing.
TEST(CameraCaptureMode, ASavedRemoteCaptureTellsTheFlowTheSaveCount)
{
    for (const bool kvw : {true, false}) {
        SCOPED_TRACE(kvw ? "KVW fetcher" : "plain fetcher");
        sCheckScene scene;
        CImageDataMacNG imageData;
        CCaptureFlow flow(nullptr, &imageData);
        imageData.fCaptureFlow = &flow;
        scene.fCamera.fImageData = &imageData;
        scene.fCamera.fRemoteMode = 1;
        scene.fCamera.fCameraState = 1;
        if (kvw) {
            auto fetcher = std::make_unique<CHolding<CCaptureFetcherKvw>>(scene.fHW, nullptr, false, nullptr, nullptr);
            CCaptureNameHandler names;
            names.fSequenceNumber = 41;
            fetcher->SetOutput(names, CFileSpec(), false);
            fetcher->Hold(7, "/tmp/remote/CF000041.kvw");
            scene.fCamera.fCaptureFetcher = std::move(fetcher);
        } else {
            auto fetcher = std::make_unique<CHeldFetcher>();
            fetcher->Hold(7, "/tmp/remote/CF000041.kvw");
            scene.fCamera.fCaptureFetcher = std::move(fetcher);
        }
        CFileSpec file;
        EXPECT_EQ(scene.fCamera.SaveRemoteCapture(file, true), CCamera::kRemoteSaveDone);
        EXPECT_EQ(file.GetPath(), "/tmp/remote/CF000041.kvw");
        EXPECT_EQ(flow.GetRemoteSaveCount(), kvw ? 41 : 0);
        // Nothing more to save: the flow keeps what it was told.
        EXPECT_EQ(scene.fCamera.SaveRemoteCapture(file, true), CCamera::kRemoteSaveNothing);
        EXPECT_EQ(flow.GetRemoteSaveCount(), kvw ? 41 : 0);
        scene.fCamera.fImageData = nullptr;
    }
}

// Clearing saves every available capture in turn, logging each id; it needs a fetcher of a
// normal-mode back in state 1.
TEST(CameraCaptureMode, ClearAllAvailableCaptureSavesEachInTurn)
{
    const struct {
        int32_t fConnectionMode, fState, fRemoteMode, fCaptures;
        bool fAnswer;
        int32_t fLeft;
    } cases[] = {
        {1, 1, 1, 3, true, 0},
        {1, 1, 1, 0, false, 0},
        // Outside the camera-storage mode the saves refuse: the ids are still gone through.
        {1, 1, 0, 2, true, 2},
        {2, 1, 1, 2, false, 2},
        {1, 18, 1, 2, false, 2},
    };
    for (const auto& c : cases) {
        sCheckScene scene;
        scene.fHW->SetConnectionMode(c.fConnectionMode);
        scene.fCamera.fCameraState = c.fState;
        scene.fCamera.fRemoteMode = c.fRemoteMode;
        auto held = std::make_unique<CHeldFetcher>();
        CHeldFetcher* fetcher = held.get();
        for (int32_t i = 0; i < c.fCaptures; ++i)
            held->Hold(3 + 2 * i, "/tmp/remote/CF" + std::to_string(3 + 2 * i) + ".kvw");
        scene.fCamera.fCaptureFetcher = std::move(held);
        const std::string label = "conn " + std::to_string(c.fConnectionMode) + " state " +
                                  std::to_string(c.fState) + " remote " + std::to_string(c.fRemoteMode);
        EXPECT_EQ(scene.fCamera.ClearAllAvailableCapture(true), c.fAnswer) << label;
        EXPECT_EQ(fetcher->Count(), c.fLeft) << label;
        const std::vector<std::string> log = TakeLogEntries();
        for (int32_t i = 0; i < c.fCaptures; ++i)
            EXPECT_EQ(LogHas(log, "CCamera::ClearAllAvailableCapture, id: " + std::to_string(3 + 2 * i)), c.fAnswer)
                << label << " " << i;
    }
    // Without a fetcher there is nothing to clear, and no lock to take.
    sCheckScene scene;
    scene.fCamera.fCameraState = 1;
    EXPECT_FALSE(scene.fCamera.ClearAllAvailableCapture(true));
    EXPECT_FALSE(scene.fCamera.LockFetcher());
}

// A document's image on the back's storage is found by its image unique id, else by its file
// name, and given an attribute at its place on the card (a file that is no picture is first
// there). Its removal reads the card back first: this scripted back serves no card to read, so
// nothing is deleted (the deletes themselves are tested on the simulated back's card).
TEST(CameraCaptureMode, StorageImageOfADocumentRemovedOrMarked)
{
    sCheckScene scene;
    CScriptedCheckHW& hw = *scene.fHW;
    std::vector<sStorageFileEntry> entries(3);
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string name = "CF00000" + std::to_string(i + 1) + ".KVW";
        std::copy(name.begin(), name.end(), entries[i].fPath);
        entries[i].fIdLow = 11 + i;
        entries[i].fIdHigh = 1;
        entries[i].fFATPosition = i + 1;
    }
    CX12_ImageDirectory directory(&scene.fCamera, "CARD");
    directory.SetEntries(3, entries.data());

    CRawImageFile second(nullptr, "/nonexistent/other-name.kvw", 0);
    second.SetImageUniqueID(uint64_t(1) << 32 | 12);
    CRawImageFile third(nullptr, "/nonexistent/CF000003.KVW", 0);
    CRawImageFile unknown(nullptr, "/nonexistent/CF000009.KVW", 0);
    unknown.SetImageUniqueID(uint64_t(2) << 32 | 12);

    // Without a directory nothing happens.
    scene.fCamera.MarkStorageImage(&second, 5, false);
    scene.fCamera.RemoveStorageImage(&second, 0, false);
    EXPECT_TRUE(hw.fStorageCalls.empty());

    hw.fDirectory = &directory;
    scene.fCamera.MarkStorageImage(&second, 5, false);
    scene.fCamera.MarkStorageImage(&unknown, 5, false);
    scene.fCamera.MarkStorageImage(nullptr, 5, false);
    scene.fCamera.RemoveStorageImage(&second, 0, false);
    scene.fCamera.RemoveStorageImage(&unknown, 0, false);
    scene.fCamera.RemoveStorageImage(&third, 0, false);
    EXPECT_EQ(directory.GetCount(), 3);
    EXPECT_EQ(hw.fStorageCalls, (std::vector<std::string>{"attribute 2 5"}));
}

// On the simulated first-generation back (device type 1), tethered for the host: the change
// sends the tether leave with its target and the confirmation flag, waits for the back, and
// connects anew, which tethers the back for the camera's storage.
TEST(CameraCaptureMode, RemoteModeChangeOnTheSimulatedBack)
{
    sSimCheckScene scene(sSimCheckScene::Config(32));
    ASSERT_EQ(scene.fDriver->Tether(1, true), 0);
    ASSERT_EQ(scene.fDriver->GetTetherMode(), 1);
    scene.fSim.Log().Clear();
    const int32_t events = scene.fCamera.GetEventCount();
    ASSERT_TRUE(scene.fCamera.SetRemoteKVWMode(1, nullptr, nullptr));
    // The tether commands (0xD1 with the target and the confirmation flag) and the status polls,
    // with their times.
    std::vector<std::pair<std::string, uint64_t>> tethers, polls;
    for (const std::string& line : scene.fSim.Log().Lines()) {
        const uint64_t time = std::stoull(line.substr(0, line.find(' ')));
        if (const size_t cdb = line.find(" S D1"); cdb != std::string::npos)
            tethers.emplace_back(line.substr(cdb + 3, 12), time);
        if (line.find(" S DF") != std::string::npos)
            polls.emplace_back("DF", time);
    }
    ASSERT_EQ(tethers.size(), 2u);
    EXPECT_EQ(tethers[0].first, "D10000010100");   // leave: target 1, flag 1
    EXPECT_EQ(tethers[1].first, "D10000020100");   // connected anew for the camera's storage
    EXPECT_EQ(scene.fCamera.GetRemoteMode(), 1);
    ASSERT_EQ(scene.fCamera.GetEventCount() - events, 1);
    const int32_t last = scene.fCamera.GetEventCount() - 1;
    EXPECT_EQ(scene.fCamera.GetRingEvent(last), 17);
    // After the leave's event the back is asked whether it is ready before it is tethered again.
    const uint64_t stamped = scene.fCamera.GetRingTime(last);
    EXPECT_GT(stamped, tethers[0].second);
    EXPECT_TRUE(std::any_of(polls.begin(), polls.end(), [&](const auto& poll) {
        return poll.second > stamped && poll.second < tethers[1].second;
    }));
    EXPECT_EQ(scene.fSim.Back().Tether().fCode, 2);
}
