#pragma once
// The back driver's picture of the camera body in front of it: which body it is, the status
// values the body reports, its exposure and focus settings and the nine system symbols. The
// driver owns one for its whole life and fills it through the setters; the camera controller and
// the proxy read the fields. With the debug key "SynchCamera" every setter logs what it stores,
// changed or not.
#include <cstdint>

class CCameraBodyStatus {
public:
    // No camera body is known; the settings are reset (with its log line).
    static constexpr int32_t kNoBody = 99;
    // The body whose settings the driver writes.
    static constexpr int32_t kWritableBody = 143;
    // A body the driver treats as a black box (calibration mode).
    static constexpr int32_t kBlackBoxBody = 250;
    // Exposure mode, mirror position, light-meter mode and focus mode not known.
    static constexpr int32_t kUnknown = 255;

    CCameraBodyStatus();

    // The body type becomes 143 (logged) and the settings go back to unknown; the status values
    // keep what they hold.
    void Reset();

    void SetType(int32_t type);
    void SetTetheredState(uint8_t state);
    void SetButtonState(uint8_t state);
    void SetBatteryState(uint8_t state);
    void SetErrorNo(uint16_t error);
    void SetIso(uint16_t iso);
    void SetColorTemp(uint16_t kelvin);
    void SetColorTint(int16_t tint);
    void SetTemperature(uint16_t temperature);
    void SetExposureMode(int32_t mode);
    void SetExposureModeRange(int32_t range);
    void SetMirroPosition(int32_t position);
    void SetStep(int32_t step);
    void SetLightmeterMode(int32_t mode);
    void SetLightmeterModeRange(int32_t range);
    void SetFocusMode(int32_t mode);
    void SetEvAdjust(double adjust);
    void SetOstraSymbols(bool flag1, bool flag2, bool flag3, bool flag4, bool flag5, int8_t value6, int8_t value7,
                         bool flag8, int8_t value9);

    int32_t fBodyType = kNoBody;
    // The status values the body reports.
    uint8_t fTetheredState = 255;
    uint8_t fButtonState = 0;
    uint8_t fBatteryState = 0;
    uint16_t fErrorNo = 0;
    uint16_t fIso = 0;
    uint16_t fColorTemp = 0;
    int16_t fColorTint = 0;
    uint16_t fTemperature = 0;
    // The body's settings. Of the step, bits 8 to 15 count twelfths of a stop.
    int32_t fExposureMode = kUnknown;
    int32_t fExposureModeRange = 0;
    int32_t fMirrorPosition = kUnknown;
    int32_t fStep = 0;
    int32_t fLightmeterMode = kUnknown;
    int32_t fLightmeterModeRange = 0;
    int32_t fFocusMode = kUnknown;
    double fEvAdjust = 0.0;
    bool fSymbolFlags[5] = {};                  // symbols 1 to 5
    int8_t fSymbolValue6 = -1;
    int8_t fSymbolValue7 = -1;
    bool fSymbolFlag8 = false;
    int8_t fSymbolValue9 = -1;
};
