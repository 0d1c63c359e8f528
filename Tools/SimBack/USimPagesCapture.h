#pragma once
// The simulated back's capture page (0x23, in the Capture2 layout), as long as the configuration
// says or, without a configured length, as long as the back's firmware revision made it; and the
// lengths of the camera body page (0x25, USimBody.h) by firmware revision.
//
// The capture page keeps the settings of the next capture that the host wrote, field by field
// as far as the written page reached, and reports the back's own values (the picture taken, the
// ISO range, the readout options it offers).

#include "USimBody.h"

#include <cstdint>
#include <functional>

class CSimBack;

// The page lengths (whole page with its 3-byte header) a back of a firmware revision sends when
// the configuration names none.
uint32_t SimCapture2PageLength(uint16_t firmwareRevision);
uint32_t SimCameraBody2PageLength(uint16_t firmwareRevision);

// The settings of the next capture, as the host last wrote them to page 0x23.
struct sSimCaptureSettings {
    uint32_t fWrites = 0;           // pages taken
    uint32_t fCaptureMode = 0;
    uint32_t fExposureTime = 1000;  // ms
    uint32_t fIso = 100;
    uint32_t fValue48 = 0;
    uint32_t fCaptureFlags = 0x5FE;
    uint32_t fShotKind = 1;
    uint32_t fShotParameter = 0;
    uint32_t fFileType = 0;
    uint32_t fFileValue1 = 0;
    uint32_t fFileValue2 = 0;
    uint32_t fStorageTarget = 0x1000;
    uint32_t fShotInterval = 0;     // ms
    uint32_t fHostValue = 0;
    uint32_t fOrientationOption = 0;
    uint32_t fValue70 = 0;
    uint32_t fSkipVerticalShift = 0;
    uint32_t fSelectedOutput = 16;
    uint32_t fFlushMode = 1;
    uint32_t fVerticalClockScale = 0;
    uint32_t fHorizontalClockScale = 5;
    uint32_t fTimingWord1 = 0;
    uint32_t fTimingWord2 = 0;
    uint32_t fReadoutMode = 0;

    bool operator==(const sSimCaptureSettings&) const = default;
};

// What the back itself reports on page 0x23.
struct sSimCaptureReport {
    uint32_t fLayoutVersion = 2;
    uint32_t fPictureDimension1 = 0;    // of the last picture
    uint32_t fPictureDimension2 = 0;
    uint32_t fPictureDataSize = 0;      // bytes
    uint32_t fBaseIso = 50;
    uint32_t fIsoFactor = 16;
    uint32_t fSupportedOutputs = 0x70;  // outputs 16, 32 and 64
    uint32_t fSupportedFlushModes = 3;  // continuous and pulsed

    bool operator==(const sSimCaptureReport&) const = default;
};

// Registers page 0x23 on a back (the body page is the body's, USimBody.h).
void RegisterSimCapturePages(CSimBack& back);

sSimCaptureSettings SimCaptureSettings(CSimBack& back);
sSimCaptureReport SimCaptureReport(CSimBack& back);
void SetSimCaptureReport(CSimBack& back, const sSimCaptureReport& report);

// What the capture page reports at a time on the clock: the hook may change the back's own values
// of each read (the picture model reports the picture it took once it is stored).
using SimCaptureReportHook = std::function<void(uint64_t now, sSimCaptureReport& report)>;
void SetSimCaptureReportHook(CSimBack& back, SimCaptureReportHook hook);

// Called (under the back's lock) after each page 0x23 the host wrote, with the settings it left:
// the picture model tells the settings of a release from the capture flags and the reset.
using SimCaptureWriteHook = std::function<void(const sSimCaptureSettings& settings)>;
void SetSimCaptureWriteHook(CSimBack& back, SimCaptureWriteHook hook);
