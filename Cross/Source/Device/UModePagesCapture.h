#pragma once
// The capture page 0x23 in its three layouts. CModePageCapture2 is the one the backs of the first
// generation and their successors use: the settings of the next capture and, after it, the size
// of the picture taken. It grew with the firmware, so every field after page byte 50 exists only
// when the back sent a page long enough to hold it; an absent field reads as its default and its
// setter does nothing. CModePageCapture and CModePageLeicaCapture are layouts of other back
// generations and camera systems, read and written on their bytes only.
//
// Positions are page bytes (the page code is byte 0), little-endian.

#include "UModePage.h"

#include <cstdint>

class CModePageCapture2 : public CModePage {
public:
    static constexpr uint8_t kPageCode = 0x23;
    static constexpr uint32_t kLength = 51;

    // The capture flag word a back without the field stands for when a capture mode is set.
    static constexpr uint32_t kDefaultCaptureFlags = 0x5FE;
    static constexpr uint8_t kNoShotKind = 0xFF;
    static constexpr uint16_t kNoWord = 0xFFFF;

    // With the flag the page takes its length from the device at each read, else it is 51 bytes.
    explicit CModePageCapture2(bool lengthFromDevice);

    uint8_t GetLayoutVersion() const;
    // The capture mode (0, 1, 2, 3 or 0x8001) without bit 15, and whole.
    uint16_t GetCaptureMode() const;
    uint16_t GetCaptureModeWord() const;
    void SetCaptureMode(uint16_t mode);
    uint16_t GetPictureDimension1() const;
    uint16_t GetPictureDimension2() const;
    uint32_t GetPictureDataSize() const;
    uint8_t GetValue16() const;
    uint16_t GetValue18() const;
    uint16_t GetValue20() const;
    // Milliseconds.
    uint32_t GetExposureTime() const;
    void SetExposureTime(uint32_t milliseconds);
    uint32_t GetValue26() const;
    // Bytes 30-33 as the result; 34-37, 38-41 and 42-45 through the outputs given.
    uint32_t GetValues30(uint32_t* value34 = nullptr, uint32_t* value38 = nullptr,
                         uint32_t* value42 = nullptr) const;
    uint16_t GetIso() const;
    void SetIso(uint16_t iso);
    uint16_t GetValue48() const;
    void SetValue48(uint16_t value);

    // The fields the firmware added, each present from the used length its comment gives.
    uint32_t GetCaptureFlags() const;                  // 63; default 0x5FE with a capture mode, else 0
    void SetCaptureFlags(uint32_t flags);
    uint8_t GetShotKind() const;                       // 64; default 0xFF
    void SetShotKind(uint8_t kind);
    void SetShotParameter(uint8_t parameter);          // 65
    // Bytes 57 (type, 66), 58-59 (value 1, 68) and 60-61 (value 2, 70), each only when present.
    void SetFileType(uint8_t type, uint16_t value1, uint16_t value2);
    void SetStorageTarget(uint16_t target);            // 72
    uint16_t GetShotInterval() const;                  // 74; milliseconds
    void SetShotInterval(uint16_t milliseconds);
    void SetHostValue(uint16_t value);                 // 76
    // The quadrant code of an angle in degrees into bytes 68-69 (80).
    void SetOrientationOption(int32_t degrees);
    void SetValue70(uint8_t value);                    // 80; byte 71 written 0
    uint16_t GetBaseIso() const;                       // 82
    uint16_t GetIsoFactor() const;                     // 84
    uint16_t GetSkipVerticalShift() const;             // 86
    void SetSkipVerticalShift(uint16_t flag);
    uint16_t GetSupportedOutputs() const;              // 88
    uint16_t GetSelectedOutput() const;                // 90
    void SetSelectedOutput(uint16_t output);
    uint16_t GetSupportedFlushModes() const;           // 92
    uint16_t GetFlushMode() const;                     // 94; 1 continuous, 2 pulsed, 0 undefined
    void SetFlushMode(uint16_t mode);
    // Clock scales: numerator in the high byte, denominator in the low one; 0xFFFF when absent.
    uint16_t GetVerticalClockScale() const;            // 96
    void SetVerticalClockScale(uint16_t scale);
    uint16_t GetHorizontalClockScale() const;          // 98
    void SetHorizontalClockScale(uint16_t scale);
    uint16_t GetTimingWord1() const;                   // 100; 0xFFFF when absent
    void SetTimingWord1(uint16_t word);
    uint16_t GetTimingWord2() const;                   // 102; 0xFFFF when absent
    void SetTimingWord2(uint16_t word);
    uint16_t GetReadoutMode() const;                   // 104
    void SetReadoutMode(uint8_t mode);

    // The quadrant code of an angle: 0 below 0 and from 315 on, 1 below 45, 2 below 135, 3 below
    // 225, 4 below 315.
    static uint16_t OrientationCode(int32_t degrees);
    // The shot kind for `count` shots: 4 or 7 for sixteen, 8 or 9 for six, 3 or 6 for four (the
    // first with the shift flag), else 2 for a capture that carries a host value and 1 otherwise.
    static uint8_t ShotKind(int32_t count, bool shift, bool carriesHostValue);
    // The clock-scale fraction of a ratio: p << 8 | q, the closest p / q over q = 1..254 with
    // p = round(ratio q) in 1..254, the smallest q winning ties; 0 for a ratio of 1 or not above
    // 0. False when no such fraction exists (the ratio is too small or too large).
    static bool ClockScaleFraction(double ratio, uint16_t& scale);
};

// 42 bytes; the meaning of its values lies with the device.
class CModePageCapture : public CModePage {
public:
    static constexpr uint8_t kPageCode = 0x23;
    static constexpr uint32_t kLength = 42;

    CModePageCapture();

    uint8_t GetLayoutVersion() const;
    uint32_t GetValue4() const;
    void SetValue4(uint32_t value);
    uint8_t GetValue8() const;
    void SetValue8(uint8_t value);
    uint8_t GetValue9() const;
    void SetValue9(uint8_t value);
    uint16_t GetValue10() const;
    void SetValue10(uint16_t value);
    uint16_t GetValue12() const;
    void SetValue12(uint16_t value);
    uint16_t GetValue14() const;
    void SetValue14(uint16_t value);
    uint16_t GetValue16() const;
    void SetValue16(uint16_t value);
    uint16_t GetValue18() const;
    uint16_t GetValue20() const;
    uint16_t GetValue22() const;
    uint16_t GetValue24() const;
    // Bytes 18-25 in one.
    void SetValues18(uint16_t value18, uint16_t value20, uint16_t value22, uint16_t value24);
    uint16_t GetValue26() const;
    void SetValue26(uint16_t value);
    uint16_t GetValue28() const;
    void SetValue28(uint16_t value);
    uint8_t GetValue30() const;
    void SetValue30(uint8_t value);
    uint8_t GetValue31() const;
    void SetValue31(uint8_t value);
    uint16_t GetValue32() const;
    uint16_t GetValue34() const;
    // Bytes 32-35 in one.
    void SetValues32(uint16_t value32, uint16_t value34);
    uint16_t GetValue36() const;
    void SetValue36(uint16_t value);
    uint32_t GetValue38() const;
};

// 53 bytes: the leading fields of CModePageCapture2 at the same places, and two setters of its own.
class CModePageLeicaCapture : public CModePage {
public:
    static constexpr uint8_t kPageCode = 0x23;
    static constexpr uint32_t kLength = 53;

    CModePageLeicaCapture();

    uint8_t GetLayoutVersion() const;
    uint16_t GetCaptureMode() const;                   // bit 15 cleared
    uint16_t GetCaptureModeWord() const;
    uint16_t GetPictureDimension1() const;
    uint16_t GetPictureDimension2() const;
    uint32_t GetPictureDataSize() const;
    uint8_t GetValue16() const;
    uint16_t GetValue18() const;
    uint16_t GetValue20() const;
    uint32_t GetExposureTime() const;
    void SetExposureTime(uint32_t exposure);
    uint32_t GetValue26() const;
    uint32_t GetValues30(uint32_t* value34 = nullptr, uint32_t* value38 = nullptr,
                         uint32_t* value42 = nullptr) const;
    uint16_t GetIso() const;
    void SetIso(uint16_t iso);

    // Mode and exposure always; the ISO only when it is not 0.
    void SetModeExposureIso(uint16_t mode, uint32_t exposure, uint16_t iso);
    // Mode and exposure; bytes 26-29 = a from mode 2 on, else 0; the ISO from mode 1 on; from
    // mode 2 on also bytes 48-51 = b and byte 52 = c.
    void SetCapture(uint16_t mode, uint32_t exposure, uint32_t a, uint16_t b, uint16_t iso, uint8_t c);
};
