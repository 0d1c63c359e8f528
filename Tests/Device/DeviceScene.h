#pragma once
// Simulated backs on a bus that a device manager starts, a camera with a small protocol object
// that answers identity queries from the backs it is attached to, and the catalogue texts of the
// device list, on the virtual clock in a private support folder.
#include "InstalledDebugManager.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UClock.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "UStream.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

inline uint32_t SceneTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// A generation driver in miniature: after the level-1 initialisation its device and back records
// hold what the attached back's identity pages carry (controller serial 7000 + back serial). It
// stands for the first generation's driver (device type 1), so that the controller keeps it for
// the first-generation backs of the scene instead of swapping in the real one.
class CIdentityDriver : public CCameraHW {
public:
    explicit CIdentityDriver(CCamera* camera, const std::map<uint64_t, CSimBack*>& backs)
        : CCameraHW(camera), fBacks(backs)
    {
        SetTimeSource(&SceneTicks);
        fDeviceType = 1;
    }

    sDeviceInfo* GetDeviceInfo() override { return &fDevice; }
    sBackInfo* GetBackInfo() override { return &fBack; }
    sPollRecord* GetPollRecord() override { return fWithPollRecord ? &fPoll : nullptr; }
    int32_t GetBackType() override { return fBack.fValid ? fBack.fBackProductCode : 0; }
    int32_t GetSensorType() override { return fSensorType; }
    int32_t InitCameraLevel1(uint32_t flags, int32_t tetherCode, bool* notReady) override
    {
        const int32_t result = CCameraHW::InitCameraLevel1(flags, tetherCode, notReady);
        const auto back = fInterface ? fBacks.find(fInterface->GetDeviceKey()) : fBacks.end();
        if (result == 0 && fConnectionMode == 1 && back != fBacks.end()) {
            fDevice.fValid = 1;
            fDevice.fControllerSerial = int32_t(7000 + back->second->BackSerial());
            fBack.fValid = 1;
            fBack.fBackSerial = int32_t(back->second->BackSerial());
            fBack.fBackProductCode = back->second->Config().fBackType;
            fSensorType = back->second->Config().fSensorType;
        }
        return result;
    }

    bool fWithPollRecord = false;
    sPollRecord fPoll;

private:
    const std::map<uint64_t, CSimBack*>& fBacks;
    sDeviceInfo fDevice;
    sBackInfo fBack;
    int32_t fSensorType = 0;
};

class CDeviceTestCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return SceneTicks(); }
    std::string GetHostVersion() override { return "1.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }

    void UseDriver(std::unique_ptr<CCameraHW> driver) { fHW = std::move(driver); }
    const std::string& Trace() const { return fInitDebug; }
    void ClearTrace() { fInitDebug.clear(); }
    // How often the text occurs in the connection trace.
    int32_t TraceCount(const std::string& text) const
    {
        int32_t count = 0;
        for (size_t at = fInitDebug.find(text); at != std::string::npos; at = fInitDebug.find(text, at + 1))
            ++count;
        return count;
    }
};

struct sDeviceScene {
    static constexpr const char* kNoBack = "No camera back";

    sDeviceScene()
    {
        fMessages.AddText("Device#0", kNoBack);
        fMessages.AddText("Camera#6", "Camera back without serial");
        fMessages.AddText("Camera#7", "Camera back in loader mode");
        CScsiTaskRegistry::Instance().Reset();
        fCamera.UseDriver(std::make_unique<CIdentityDriver>(&fCamera, fByGuid));
    }
    ~sDeviceScene()
    {
        fManager.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    sDeviceScene(const sDeviceScene&) = delete;
    sDeviceScene& operator=(const sDeviceScene&) = delete;

    // A back of this serial and back type on the bus; the answer is its service handle.
    uint64_t Plug(uint64_t guid, uint32_t serial, uint8_t backType = 1)
    {
        sSimBackConfig config;
        config.fBackSerial = serial;
        config.fBackType = backType;
        fBacks.push_back(std::make_unique<CSimBack>(config));
        fByGuid[guid] = fBacks.back().get();
        return fBus.Plug(*fBacks.back(), guid);
    }
    // The manager over the bus, which it starts.
    CDeviceManagerMac& Manager()
    {
        if (!fManager)
            fManager = std::make_unique<CDeviceManagerMac>(&fCamera, &fBus);
        return *fManager;
    }
    CIdentityDriver& Driver() { return static_cast<CIdentityDriver&>(*fCamera.GetHW()); }
    // The CDB log's lines from `from` on whose block starts with the opcode (two hex digits).
    int32_t CommandsSince(size_t from, const char* opcode)
    {
        int32_t count = 0;
        const std::vector<std::string> lines = fBus.Log().Lines();
        for (size_t i = from; i < lines.size(); ++i) {
            const size_t cdb = lines[i].find(' ', lines[i].find(' ') + 1) + 1;
            if (lines[i].compare(cdb, 2, opcode) == 0)
                ++count;
        }
        return count;
    }
    size_t LogSize() { return fBus.Log().Count(); }
    void ClearTraceAndLog()
    {
        fCamera.ClearTrace();
        fBus.Log().Clear();
    }

    CInstalledDebugManager<> fDebug;            // with the private support folder
    CTestMessageFactory fMessages;
    CScopedVirtualClock fClock;
    std::map<uint64_t, CSimBack*> fByGuid;
    std::vector<std::unique_ptr<CSimBack>> fBacks;   // before the bus: they outlive it
    CSimBus fBus;
    CDeviceTestCamera fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
};
