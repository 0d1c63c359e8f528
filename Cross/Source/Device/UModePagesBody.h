#pragma once
// The camera body page 0x25: the camera body on which the back sits, relayed through the back.
// CModePageCameraBody2 is the layout of the backs of the first generation and their successors;
// a command mask in the page tells the back which fields a write is meant to change, so a driver
// sets one field and its bit and writes the page. CModePageCameraBody is the layout of the first
// firmware camera link; CModePageLeicaBody that of another camera system, whose exposure
// conversions other code uses.
//
// Positions are page bytes (the page code is byte 0), little-endian. Rationals are packed as
// numerator << 16 | denominator.

#include "UModePage.h"

#include <cstdint>

class CModePageCameraBody2 : public CModePage {
public:
    static constexpr uint8_t kPageCode = 0x25;
    static constexpr uint32_t kLength = 140;

    // Command mask bits (bytes 4-7): the fields a write changes, or what the back is asked for.
    static constexpr uint32_t kMaskBodyIndex = 0x1;
    static constexpr uint32_t kMaskApertureRequested = 0x2;
    static constexpr uint32_t kMaskShutterRequested = 0x4;
    static constexpr uint32_t kMaskReportAperture = 0x8;
    static constexpr uint32_t kMaskReportShutter = 0x10;
    static constexpr uint32_t kMaskReportRanges = 0x20;
    static constexpr uint32_t kMaskBodyTimeout = 0x80;
    static constexpr uint32_t kMaskReportSettings = 0x1000;
    static constexpr uint32_t kMaskExposureMode = 0x2000;
    static constexpr uint32_t kMaskShutter = 0x4000;
    static constexpr uint32_t kMaskAperture = 0x8000;
    static constexpr uint32_t kMaskBodyEvents = 0x10000;
    static constexpr uint32_t kMaskLightMeterMode = 0x20000;
    static constexpr uint32_t kMaskExposureCompensation = 0x40000;
    static constexpr uint32_t kMaskAutofocusMode = 0x80000;
    static constexpr uint32_t kMaskMirrorPosition = 0x100000;
    static constexpr uint32_t kMaskCameraStep = 0x200000;

    // With the flag the page is 140 bytes (settings are pushed so), else it takes the device's
    // length at each read.
    explicit CModePageCameraBody2(bool fixedLength);

    uint8_t GetLayoutVersion() const;
    uint32_t GetCommandMask() const;
    void SetCommandMask(uint32_t mask);
    // The body record of the camera-body table; written to select the body.
    uint16_t GetBodyIndex() const;
    void SetBodyIndex(uint16_t index);
    uint16_t GetFamilyIndex() const;
    void SetApertureRequested(uint32_t rational);
    void SetShutterRequested(uint32_t rational);
    uint32_t GetApertureReported() const;
    uint32_t GetShutterReported() const;
    uint32_t GetValue28() const;
    uint32_t GetSmallestAperture() const;
    uint32_t GetLargestAperture() const;
    uint32_t GetShortestShutter() const;
    uint32_t GetLongestShutter() const;
    uint32_t GetShortestFocalLength() const;
    uint32_t GetLongestFocalLength() const;
    // In units of 25 milliseconds; the caller scales.
    void SetBodyTimeout(uint16_t units);
    uint8_t GetValue58() const;
    uint32_t GetCameraCapabilities() const;
    uint32_t GetLiveVideoCapabilities() const;
    uint32_t GetFurtherCapabilities() const;
    uint16_t GetBodyIdentification1() const;
    uint16_t GetBodyIdentification2() const;
    uint32_t GetValue76() const;
    uint32_t GetBodyEvents() const;
    uint32_t GetShutterTime() const;
    void SetShutterTime(uint32_t rational);
    uint32_t GetAperture() const;
    void SetAperture(uint32_t rational);
    uint16_t GetExposureMode() const;
    void SetExposureMode(uint16_t mode);

    // The fields the firmware added, each present from the used length its comment gives.
    // EV, kept in twelfths: the setter rounds half away from zero.
    double GetExposureCompensation() const;            // 104; 0.0 when absent
    void SetExposureCompensation(double ev);
    uint32_t GetLightMeterMode() const;                // 108
    void SetLightMeterMode(uint32_t mode);
    uint32_t GetAutofocusMode() const;                 // 112
    void SetAutofocusMode(uint32_t mode);
    // Answered with bit 7 set, which marks the field as present.
    uint16_t GetBodyValue() const;                     // 115
    void SetBodyValue(uint16_t value);
    uint16_t GetMirrorPosition() const;                // 117
    void SetMirrorPosition(uint16_t position);
    uint16_t GetCameraStep() const;                    // 119
    void SetCameraStep(uint16_t step);
    uint32_t GetFurtherCapabilityBits() const;
};

// 34 bytes. The fields marked "from layout 2" read 0 on an older page, and their setters act only
// on a page of layout 2 or later; there a change records itself in the change bits of bytes 4-5.
class CModePageCameraBody : public CModePage {
public:
    static constexpr uint8_t kPageCode = 0x25;
    static constexpr uint32_t kLength = 34;

    static constexpr uint16_t kChangedValue6 = 0x1;
    static constexpr uint16_t kChangedValue7 = 0x2;
    static constexpr uint16_t kChangedValue9 = 0x4;

    CModePageCameraBody();

    uint8_t GetLayoutVersion() const;
    uint16_t GetChangeBits() const;                    // from layout 2
    void SetChangeBits(uint16_t bits);                 // from layout 2
    uint8_t GetBodyValue() const;
    void SetBodyValue(uint8_t value);
    uint16_t GetValue7() const;                        // from layout 2
    // From layout 2, and only while the aperture step mode is not 0.
    void SetValue7(uint16_t value);
    uint32_t GetValue9() const;                        // from layout 2
    // From layout 2, and only while the shutter step mode is not 0.
    void SetValue9(uint32_t value);
    uint16_t GetValue13() const;                       // from layout 2
    uint16_t GetValue15() const;                       // from layout 2
    uint16_t GetValue17() const;                       // from layout 2
    uint8_t GetApertureStepMode() const;
    uint32_t GetValue20() const;                       // from layout 2
    uint32_t GetValue24() const;                       // from layout 2
    uint32_t GetValue28() const;                       // from layout 2
    uint8_t GetShutterStepMode() const;
    uint8_t GetValue33() const;

    // Conversions of apertures (f-number in tenths) and exposure times for this body.
    // 1/1 below 11 tenths, 90/1 above 899, else tenths / 10.
    static uint32_t ApertureTenthsToRational(int32_t tenths);
    // Tenths of an aperture value: 0 below 11 tenths, 130 above 899.
    static int32_t ApertureTenthsToCode(int32_t tenths);
    // Back from such a code (a byte, so that the power stays within range) to the f-number in
    // tenths, in the steps of the aperture step mode.
    int32_t ApertureCodeToTenths(uint8_t code) const;
    // A packed rational in tenths, rounded; 0 for a denominator of 0.
    static int32_t RationalToTenths(uint32_t rational);
    // The exposure code (tens per stop from 1/8000 s) of a time in microseconds, in the steps of
    // the shutter step mode.
    int32_t ExposureMicrosecondsToCode(uint32_t microseconds) const;
};

// 18 bytes.
class CModePageLeicaBody : public CModePage {
public:
    static constexpr uint8_t kPageCode = 0x25;
    static constexpr uint32_t kLength = 18;
    static constexpr uint8_t kNoExposureCode = 254;

    CModePageLeicaBody();

    uint8_t GetLayoutVersion() const;
    // The exposure code of bytes 4-7 (numerator and denominator in seconds).
    uint8_t GetExposureCode(double* seconds = nullptr) const;
    // The aperture code of bytes 8-9 (f-number in tenths).
    uint8_t GetApertureCode() const;
    uint16_t GetValue10() const;
    // Bytes 12-13 in tenths.
    double GetValue12() const;
    uint16_t GetValue14() const;
    uint8_t GetValue16() const;
    uint8_t GetValue17() const;
    void SetValue17(uint8_t value);

    // 0 to 180 in steps of 10 by the time numerator / denominator seconds, or 254 for a
    // denominator of 0 or a time of 45 s and more. `seconds` receives the time (0 without one).
    static uint8_t ExposureTimeToCode(uint16_t numerator, uint16_t denominator, double* seconds = nullptr);
    // 0 to 135 in steps of 5 by the f-number in tenths.
    static uint8_t ApertureToCode(int16_t tenths);
};
