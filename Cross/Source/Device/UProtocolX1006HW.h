#pragma once
// The driver of device type 4, the newest generation of camera backs. These backs no longer serve
// the status and memory pages: clock, temperatures, level sensor, capture status, camera log,
// serial numbers, device values, the ISO list, the ADC settings and the body parameters and
// registers travel over the loop channel, two vendor commands (0xE8 read, 0xE9 write) that move
// small blocks addressed by a 16-bit loop address. The driver also checks the marker words at
// the start of every sensor readout line.
//
// Loop replies: a read receives a 2-byte reply header before its data, byte 0 the reply status
// (0 done, 1 busy, 2, 3, 4 failures), byte 1 the reply value (255: the data are ready). One
// process-wide busy flag remembers that the last reply of any driver of this generation was not
// done.
#include "UProtocolR36HW.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class ProtocolX1006HW : public CProtocolR36HW {
public:
    static constexpr int32_t kMaxLoopBlock = 1024;
    static constexpr uint32_t kLoopReadyLimitMs = 100;
    static constexpr uint32_t kLoopBusyWaitMs = 25;

    // Takes over the base part of the predecessor, which then releases nothing; the caller
    // deletes it. The first status poll reads the system status page at once.
    explicit ProtocolX1006HW(CCameraHW& predecessor);
    ~ProtocolX1006HW() override;

    // ---- The loop channel ----
    // Reads `n` bytes of loop `address` into `data`; `replyValue` (optional) gets the reply value.
    // 0, 2 (busy), -1 (no connection or the hardware lock not taken), -2, -3, -4 (n above 1024
    // or negative, nothing sent), -5.
    int32_t ReadLoopBlock(int32_t p1, int32_t p2, int32_t address, int32_t n, void* data, int32_t* replyValue) override;
    // Writes `n` bytes to loop `address`: 0, -1 (no connection or the lock not taken, nothing
    // written), -2, -4 (n above 1024 or negative, nothing sent).
    int32_t WriteLoopBlock(int32_t p1, int32_t p2, int32_t address, int32_t n, const void* data) override;
    // Repeats the block read until the reply value is 255 (0), the back answers busy (2, after a
    // further wait of half the limit), another failure, or more than `limitMs` passed (-5).
    int32_t ReadQuellmarinLoop(int32_t p1, int32_t p2, int32_t address, int32_t n, void* data, uint32_t limitMs);

    // Whether the last loop reply of any driver of this generation was not done.
    static bool IsLoopBusy() { return sLoopBusy.load(); }
    static void SetLoopBusy(bool busy) { sLoopBusy.store(busy); }

    // ---- Replaced operations, in slot order ----
    int32_t ReadBodyParameter(int32_t parameter, int32_t* value) override;
    int32_t WriteBodyParameter(int32_t parameter, int32_t value) override;
    int32_t ReadLevelSensor(double* x, double* y, double* z) override;
    int32_t ReadTemperature(double* values, int32_t* count) override;
    int32_t GetAccessoryFlags(uint32_t* flags) override;
    int32_t SetAccessoryFlags(uint32_t flags) override;
    int32_t GetCameraDateTime(CDateTime& dateTime) override;
    int32_t SetCameraDateTime(const CDateTime& dateTime) override;
    int32_t ReadDisplaySetup() override;
    int32_t Write4ADCs(const uint16_t* set1, const uint16_t* set2, const uint16_t* set3) override;
    int32_t Read4ADCs(uint16_t* set1, uint16_t* set2, uint16_t* set3) override;
    int32_t SetBodyMode(int32_t mode) override;
    int32_t GetBodyMode(int32_t* mode) override;
    bool IsCaptureComplete(bool checkInterval) override;
    int32_t ReadDeviceValues() override;
    int32_t ReadSerialNumbers(int32_t* serial, sUnitName* controllerSerial) override;
    int32_t WriteSerialNumber(const char* text, const sUnitName* identification) override;
    int32_t PrepareReadoutMarkers() override;
    bool CheckReadoutMarkers(const uint16_t* words, int32_t line) override;
    std::unique_ptr<char[]> ReadCameraLog(int32_t* length) override;
    int32_t WriteBodyData(const void* data, int32_t length) override;
    int32_t ReadStatusMeasurements(int32_t* status, int32_t* values, int32_t* count) override;
    int32_t GetSensorLimits(int32_t kind, int32_t* low, int32_t* high) override;
    bool SupportsRegisterAccess() override;
    int32_t ReadBodyRegisters(void* data, int32_t length, int32_t reg) override;
    int32_t WriteBodyRegisters(const void* data, int32_t length, int32_t reg) override;
    std::vector<double> GetIsoList() override;

    // The marker code PrepareReadoutMarkers chose (fReadoutMarkers); 0 none.
    uint32_t GetReadoutMarkerCode() const { return fReadoutMarkers; }
    void SetReadoutMarkerCode(uint32_t code) { fReadoutMarkers = code; }
    uint32_t GetAccessoryFlagsWord() const { return fAccessoryFlags; }

    // The wire position of channel value j of an ADC set on a back of the sensor type.
    static const uint8_t* AdcWireOrder(int32_t sensorType);

private:
    // The ISO values of the last display set-up read.
    int32_t fIsoCount = 0;
    std::unique_ptr<double[]> fIsoList;
    uint32_t fAccessoryFlags = 0;

    static std::atomic<bool> sLoopBusy;
};
