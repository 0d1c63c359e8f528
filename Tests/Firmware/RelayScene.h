#pragma once
// A simulated back with the camera body behind its relay, on the virtual clock, and a camera whose
// protocol object reaches it: what the package library and the relay link are tested against.
// Every scene checks when it ends that the camera body's flash and EEPROM are as they were.
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UClock.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UMutex.h"
#include "UProgress.h"
#include "USimCameraBody.h"
#include "USimPagesAux.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace relay_scene {

inline uint32_t Ticks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// The protocol object: a back in its normal firmware (connection mode 1) or in its loader (2).
class CRelayHW : public CCameraHW {
public:
    CRelayHW(CCamera* camera, CHWInterface* transport, int32_t connectionMode) : CCameraHW(camera)
    {
        SetTimeSource(&Ticks);
        SetHWMutex(NewMutex());
        SetInterface(transport);
        fConnectionMode = connectionMode;
        fDeviceType = 1;
    }
    sPollRecord* GetPollRecord() override { return &fPoll; }
    int32_t MaxBlockSize() override { return fMaxBlockSize; }
    void ReconnectCameraBody() override { ++fReconnects; }
    // The progress object the waits advance.
    CProgress* InstalledProgress() const { return fProgress; }

    sPollRecord fPoll;
    int32_t fMaxBlockSize = 1024;
    int32_t fReconnects = 0;
};

class CRelayCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return Ticks(); }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    void SetHW(std::unique_ptr<CCameraHW> hw) { fHW = std::move(hw); }
};

// A progress object that reports a cancel from the given question on (0: never).
class CCancellingProgress : public CProgress {
public:
    bool IsCancelled() override { return fCancelFrom != 0 && ++fQuestions >= fCancelFrom; }
    int32_t fCancelFrom = 0;
    int32_t fQuestions = 0;
};

// A back of the later page layouts, or of the first ones.
inline sSimBackConfig LaterBack()
{
    sSimBackConfig config;
    config.fFirmwareRevision = 140;
    return config;
}
inline sSimBackConfig FirstLayoutBack()
{
    sSimBackConfig config;
    config.fFirmwareRevision = kSimFirstLayoutsBelowRevision - 1;
    return config;
}

struct sRelayScene {
    explicit sRelayScene(const sSimBackConfig& config = LaterBack(), int32_t connectionMode = 1) : fSim(config)
    {
        fTransport.SetDeviceID(CDeviceID(9, 0));
        fTransport.Connect();
        auto hw = std::make_unique<CRelayHW>(&fCamera, &fTransport, connectionMode);
        fHW = hw.get();
        fCamera.SetHW(std::move(hw));
        fFlash = Body().FlashChecksum();
        fEEPROM = Body().EEPROMChecksum();
    }
    ~sRelayScene()
    {
        EXPECT_EQ(Body().FlashChecksum(), fFlash) << "the camera body's flash was written";
        EXPECT_EQ(Body().EEPROMChecksum(), fEEPROM) << "the camera body's EEPROM was written";
    }

    CSimBack& Back() { return fSim.Back(); }
    CSimCameraBody& Body() { return fSim.Back().Relay(); }
    sSimRelay& Relay() { return SimAux(fSim.Back()).fRelay; }
    uint64_t Now() { return uint64_t(fSim.Clock().Peek()); }

    // The transfers the back saw, with the clock at each: "R<page>" for a page read, "W<length>"
    // for a page write (the whole transfer), "D<selector>:<length>" for a vendor data write,
    // "Z<code>" for a reset. The status polls that follow a write are left out.
    struct sTransfer {
        std::string fWhat;
        uint64_t fMs;
    };
    std::vector<sTransfer> TimedTransfers()
    {
        std::vector<sTransfer> out;
        for (const std::string& line : fSim.Log().Lines()) {
            std::istringstream in(line);
            uint64_t ms = 0;
            std::string kind, cdb, direction;
            uint32_t length = 0;
            in >> ms >> kind >> cdb >> direction >> length;
            const std::string op = cdb.substr(0, 2);
            std::string what;
            if (op == "5A")
                what = "R" + cdb.substr(4, 2);
            else if (op == "55")
                what = "W" + std::to_string(length);
            else if (op == "2A")
                what = "D" + std::to_string(std::stoi(cdb.substr(4, 2), nullptr, 16)) + ":" + std::to_string(length);
            else if (op == "D0")
                what = "Z" + cdb.substr(6, 2);
            else if (op == "DF")
                continue;
            else
                what = op;
            out.push_back({what, ms});
        }
        return out;
    }
    std::vector<std::string> Transfers()
    {
        std::vector<std::string> out;
        for (const sTransfer& t : TimedTransfers())
            out.push_back(t.fWhat);
        return out;
    }

    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fTransport;
    CRelayCamera fCamera;
    CRelayHW* fHW = nullptr;
    CProgress fProgress;
    uint32_t fFlash = 0;
    uint32_t fEEPROM = 0;
};

// A relay message with its check byte and end marker.
inline std::vector<uint8_t> Framed(std::vector<uint8_t> message)
{
    uint8_t check = 0;
    for (uint8_t byte : message)
        check ^= byte;
    message.push_back(check);
    message.push_back(0xFF);
    return message;
}

}   // namespace relay_scene
