#pragma once
// The command transport to a camera back reached as a SCSI task device. The device is found in
// the process-wide registry by the interface's CDeviceID; its commands go through the device's
// pass-through, synchronously on the calling thread or asynchronously, with a time-out, a
// minimum gap between commands, automatic sense data and a log line for every failure.
//
// Asynchronous commands complete on the thread that asks IsCommandComplete: it polls the
// pass-through for a millisecond and runs the completion there.
#include <atomic>
#include <cstdint>
#include <memory>

#include "UHWInterface.h"

class IScsiPassThrough;
struct sScsiOutcome;

class CHWInterfaceSCSITaskMac : public CHWInterface {
public:
    static constexpr uint32_t kDefaultMaxTransfer = 2048000;
    static constexpr uint32_t kSenseLength = 18;

    CHWInterfaceSCSITaskMac();
    ~CHWInterfaceSCSITaskMac() override;

    int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async) override;
    bool IsCommandComplete() override;
    void SetDeviceLost(bool lost) override;
    bool IsDeviceLost() override;
    // Disconnects and moves to the registered device after this one; an id that is not
    // registered continues with the first device only when it is (5, 0). False at the end.
    bool NextDevice() override;
    uint32_t MaxTransferSize() override;
    bool Connect() override;
    bool Disconnect() override;
    bool DeviceRemoved(void* service) override;
    void RefreshDeviceKey() override;

    // The registered device's pass-through and service for this id; null when not registered.
    IScsiPassThrough* GetTaskDeviceInterface() const;
    void* GetService() const;
    // Forgets the commands in hand: a pending asynchronous command is aborted and never
    // completes.
    void ReleaseTasks();

    // The sense data of the last command that ended.
    const uint8_t* GetSense() const { return fSense; }
    // Bytes the last command that ended did not move.
    uint32_t GetLastResidual() const override { return fLastResidual; }

private:
    // Sense forcing check condition, the event of the sense key and code, the time of the end.
    void ProcessCompletion(const sScsiOutcome& outcome);
    // The asynchronous command ended.
    void CompleteAsync(const sScsiOutcome& outcome);
    void WaitForCommandGap();

    uint8_t fSense[kSenseLength] = {};
    uint32_t fMaxTransfer = kDefaultMaxTransfer;
    uint32_t fLastResidual = 0;
    std::atomic<uint8_t> fSyncBusy{0};          // a synchronous command is running
    std::atomic<uint8_t> fDeviceLost{0};        // the device said it is not there (status 4)
    int64_t fLastCompletion = 0;                // clock time at the end of the last command
    bool fCompletedOnce = false;                // fLastCompletion holds a time
    std::shared_ptr<IScsiPassThrough> fOpened;  // the device this interface opened
    uint64_t fConnectedService = 0;             // the service handle of that device
    std::shared_ptr<IScsiPassThrough> fAsyncDevice;   // where the pending asynchronous command runs
};
