#pragma once
// The driver of the maker's second generation of camera backs (device type 3, sensor types 8 to
// 15). It keeps the first generation's behaviour and replaces what this generation does
// differently: the CCD readout options of host captures (output selection, clock scales, flush
// and readout modes), an image download that learns the final image size while the data arrive,
// live-video windows that respect the sensor's stitch row, and its own use of the back EEPROM.
// The camera controller swaps to it when the identification reports device type 3; the newest
// generation derives from it.
#include "UQuellmarinHW.h"

#include <cstdint>
#include <memory>

class CProtocolR36HW : public CQuellmarinHW {
public:
    static constexpr int32_t kTextSize = 200;

    // Takes over the base part of the predecessor (see CQuellmarinHW) and identifies as "R36".
    explicit CProtocolR36HW(CCameraHW& predecessor);
    ~CProtocolR36HW() override;

    // ---- Identity and feature answers ----
    bool GetReadStatusText(char* text, int32_t capacity) override;
    int32_t GetLinkSpeed() override;
    int32_t GetInquiryCode(bool flag) override;
    int32_t GetSensorFamily() override;
    double GetSensorTypeFactor() override;
    int32_t GetLiveVideoSupport() override;
    bool CheckBackTypeClass(int32_t backType) override;
    bool GetPendingMessage(char* text, int32_t size) override;
    bool SupportsPreviewStream() override;

    // ---- CCD readout options of host captures ----
    // Each keeps its value for the next host capture. -3 when the capture page cannot be read or
    // lacks the field (or the sensor type has no such option), -4 for a value the back cannot take.
    int32_t SetFlushMode(int32_t mode) override;
    int32_t GetFlushMode() override;
    // The ratio as the nearest fraction p/q (both 1..254), kept as p << 8 | q; 1 and <= 0 give 0.
    int32_t SetVerticalClockScale(double ratio) override;
    int32_t SetHorizontalClockScale(int32_t scale) override;
    int32_t SetReadoutMode(int32_t mode) override;
    int32_t GetReadoutMode() override;

    // ---- Back EEPROM ----
    int32_t WriteBackSetting(int32_t value) override;
    int32_t WriteGainSettings(uint16_t gainWordB, uint16_t gainWordA) override;
    int32_t WriteBackEEPROM(const uint64_t* date, int32_t backType, int32_t sensorType, int32_t variant,
                            const sUnitName* unitName, uint8_t reset, const uint32_t* counters,
                            const sEEPROMShiftTable* shiftTable, uint16_t closingValue) override;
    int32_t WriteSerialNumber(const char* text, const sUnitName* identification) override;
    int32_t ReadBackInfo() override;

    // ---- Pictures, data and live video ----
    int32_t TakePicture(int32_t type, int32_t hostValue, int32_t shotParameter, int32_t shotCount,
                        int32_t interval, bool skipWait) override;
    bool PictureReady(int32_t& status, int32_t& percent) override;
    int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview) override;
    int32_t WriteLiveVideoParameters(sLiveVideoParameters& parameters) override;
    std::unique_ptr<char[]> ReadCameraLog(int32_t* length) override;

    // No caller: with the flag set sensor type 12 counts as 14 (and back when it is cleared).
    // 0, or non-zero on a driver that is not of this generation.
    int32_t SetAlternateSensorType(bool flag);

    // For tests and readers of the driver's state.
    uint32_t GetReadoutMarkers() const { return fReadoutMarkers; }
    uint16_t GetVerticalClockScale() const { return fVerticalClockScale; }

protected:
    uint32_t fReadoutMarkers = 0;           // readout marker code; set by the newest generation
    uint16_t fFlushMode = 0;                // 0 undefined, 1 continuous, 2 pulsed
    uint16_t fVerticalClockScale = 0;       // numerator << 8 | denominator; 0 none
    uint16_t fReadoutMode = 0;
    char fReadStatusText[kTextSize] = {};   // status text of the last image read
    char fReadTrace[kTextSize] = {};        // rolling trace of image reads

private:
    // The pieces of ReadData by data source.
    int32_t ReadLogData(void* buffer, int32_t* length, bool async);
    int32_t ReadVideoData(void* buffer, int32_t* length, bool first, bool* last, bool async);
    int32_t ReadImageData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview);
    // The image-read trace: drops its first 50 characters when longer than 150, then appends.
    void AppendReadTrace(const char* text);
    // The live-video windows of sensor types 12, 14 and 15.
    int32_t WriteStitchedLiveVideo(sLiveVideoParameters& parameters);
};
