#pragma once
// The camera-body relay link: switches the digital back and the camera body into relay mode and
// moves relay messages between the host and the camera body's bus through the back's mode pages
// (camera body 0x25, display setup 0x2C, relay 0x2D, status 0x21, and for the later form the
// identity page 0x20). CQPKMorvane speaks to backs whose pages have their first layouts;
// CQPKMorvane2 to backs in their normal firmware, whose relay can also take a whole image and
// program the camera body by itself.
//
// Results are the package library's error numbers (UQPKLib.h) or the device layer's transfer
// results passed on unchanged; -6 reports a cancel during a reboot. The message, wake-up and bulk
// operations answer kNotConnected until Connect succeeded. Deleting a link does not leave relay
// mode.
#include "UModePagesAux.h"
#include "UModePagesBody.h"
#include "UModePagesEEPROM.h"
#include "UModePagesIdentity.h"
#include "UModePagesStatus.h"
#include "UQPKLib.h"

#include <cstdint>

class CCamera;
class CCameraHW;
class CProgress;

class CQPKMorvane {
public:
    static constexpr uint32_t kSwitchWaitMs = 3000;
    static constexpr uint32_t kReconnectWaitMs = 1000;
    static constexpr uint32_t kSentTimeoutMs = 101;
    static constexpr uint16_t kStatusSending = 0x100;
    static constexpr uint8_t kRelayBodyValue = 0x80;
    static constexpr uint16_t kRelayBodyIndex = 28;
    static constexpr uint8_t kBackResetCode = 4;
    static constexpr int32_t kRebootCancelled = -6;
    // Bulk programming: the header's selector, the first and the following pieces', the piece
    // granularity and the waits.
    static constexpr uint8_t kBulkHeaderSelector = 20;
    static constexpr uint8_t kBulkFirstSelector = 13;
    static constexpr uint8_t kBulkNextSelector = 14;
    static constexpr uint32_t kBulkGranule = 512;
    static constexpr uint32_t kBulkPieceWaitMs = 200;
    static constexpr uint32_t kBulkEndWaitMs = 300;

    // The progress object is required by Connect; the camera carries the protocol object.
    CQPKMorvane(CProgress* progress, CCamera* camera, tQPKLogProc log);
    CQPKMorvane(const CQPKMorvane&) = delete;
    CQPKMorvane& operator=(const CQPKMorvane&) = delete;
    virtual ~CQPKMorvane();

    virtual int32_t Connect();
    virtual int32_t Disconnect();
    virtual bool IsConnected() { return fConnected; }
    virtual int32_t Reboot();
    // The message holds its header and payload (payload length at byte 2); the check byte and the
    // end marker are added here.
    virtual int32_t SendMessage(const uint8_t* message);
    virtual int32_t WaitSent();
    virtual int32_t ReceiveMessage(CQPKLib::tMessage& buffer);
    // Asserts (on) or releases the camera body's wake-up line.
    virtual int32_t SetWakeUp(bool on);
    virtual uint8_t GetOwnAddress() { return CQPKLib::kOwnAddress; }
    virtual bool SupportsBulkDownload() { return false; }
    virtual int32_t BulkDownload(const uint8_t* block, uint32_t size);
    virtual int32_t GetBulkStatus(uint8_t& status, uint8_t& progress);

    // kNoDeviceSelected without a progress object, kUserAborted after a cancel, else 0.
    int32_t CheckCancel();

protected:
    CCameraHW* HW() const;
    CHWInterface* Transport() const;
    void Log(const char* line) const;
    // Asks the progress object before a page access: false without one or after a cancel.
    bool MayGoOn();
    // Sets the relay enabled and the option, then reads the page again; false when a step fails.
    template <class RelayPage>
    bool SwitchRelayOn(RelayPage& relay);
    template <class RelayPage>
    int32_t SendThrough(RelayPage& relay, const uint8_t* message);
    template <class StatusPage>
    int32_t WaitSentThrough(StatusPage& status);
    template <class RelayPage>
    int32_t ReceiveThrough(RelayPage& relay, CQPKLib::tMessage& buffer);
    template <class RelayPage>
    int32_t SetWakeUpThrough(RelayPage& relay, bool on);
    template <class RelayPage>
    void SwitchRelayOff(RelayPage& relay);
    // The end of a successful or failed connect.
    int32_t Connected(bool relayPresent);

    tQPKLogProc fLog = nullptr;
    bool fConnected = false;
    CCamera* fCamera = nullptr;
    CProgress* fProgress = nullptr;

private:
    CModePageBackEEPROM fEEPROMPage;
    CModePageStatus fStatusPage{true};
    CModePageDisplaySetup fDisplayPage;
    CModePageCameraBody fBodyPage;
    CModePageI2Crelay fRelayPage;
};

class CQPKMorvane2 : public CQPKMorvane {
public:
    CQPKMorvane2(CProgress* progress, CCamera* camera, tQPKLogProc log);
    ~CQPKMorvane2() override;

    int32_t Connect() override;
    int32_t Disconnect() override;
    // Not connected (1) when the back has gone from the bus.
    int32_t Reboot() override;
    int32_t SendMessage(const uint8_t* message) override;
    int32_t WaitSent() override;
    int32_t ReceiveMessage(CQPKLib::tMessage& buffer) override;
    int32_t SetWakeUp(bool on) override;
    bool SupportsBulkDownload() override { return fBulkCapable; }
    int32_t BulkDownload(const uint8_t* block, uint32_t size) override;
    int32_t GetBulkStatus(uint8_t& status, uint8_t& progress) override;

private:
    CModePageDeviceID2 fDeviceIDPage;
    CModePageStatus2 fStatusPage2{true};
    CModePageCameraBody2 fBodyPage2{false};
    CModePageI2Crelay2 fRelayPage2{false};
    bool fBulkCapable = false;
};
