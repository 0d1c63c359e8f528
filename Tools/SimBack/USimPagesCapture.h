#pragma once
// The simulated back's capture page (0x23, in the Capture2 layout) and the camera body page it
// relays (0x25, in the CameraBody2 layout), each as long as the configuration says or, without a
// configured length, as long as the back's firmware revision made it.
//
// The capture page keeps the settings of the next capture that the host wrote, field by field
// as far as the written page reached, and reports the back's own values (the picture taken, the
// ISO range, the readout options it offers). The body page stands for a camera body behind the
// back: a write changes only the fields whose bits the command mask sets; after a write with mask
// 0x20 the reads report the lens and shutter ranges and the capabilities, after one with 0x1000
// all the body's settings, until the next write. Otherwise a read reports the settings only while
// body events are pending (once a write with 0x10000 enabled them); a write acknowledges the
// events read before it.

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

// The camera body behind the back. Rationals are packed numerator << 16 | denominator.
struct sSimCameraBody {
    uint32_t fLayoutVersion = 1;
    uint32_t fBodyIndex = 3;
    uint32_t fFamilyIndex = 1;
    uint32_t fAperture = 8u << 16 | 1;
    uint32_t fShutter = 1u << 16 | 125;
    uint32_t fValue28 = 0;
    uint32_t fSmallestAperture = 28u << 16 | 10;
    uint32_t fLargestAperture = 32u << 16 | 1;
    uint32_t fShortestShutter = 1u << 16 | 4000;
    uint32_t fLongestShutter = 32u << 16 | 1;
    uint32_t fShortestFocalLength = 80u << 16 | 1;
    uint32_t fLongestFocalLength = 80u << 16 | 1;
    uint32_t fTimeout = 0;              // units of 25 ms
    uint32_t fValue58 = 0;
    uint32_t fCameraCapabilities = 0x80006602;   // release, host aperture and shutter, both read back
    uint32_t fLiveVideoCapabilities = 1;
    uint32_t fFurtherCapabilities = 0;
    uint32_t fIdentification1 = 143;
    uint32_t fIdentification2 = 0;
    uint32_t fValue76 = 0;
    uint32_t fEvents = 0;               // pending body events
    uint32_t fExposureMode = 1;
    uint32_t fExposureCompensation = 0; // 1/12 EV, 16-bit two's complement
    uint32_t fLightMeterMode = 1;
    uint32_t fAutofocusMode = 1;
    uint32_t fBodyValue = 0;
    uint32_t fMirrorPosition = 0;
    uint32_t fCameraStep = 1;
    uint32_t fFurtherCapabilityBits = 0;
    bool fEventsEnabled = false;
    uint32_t fWrites = 0;               // pages taken
    uint32_t fLastMask = 0;             // the command mask of the last page taken

    bool operator==(const sSimCameraBody&) const = default;
};

// Registers pages 0x23 and 0x25 on a back.
void RegisterSimCapturePages(CSimBack& back);

sSimCaptureSettings SimCaptureSettings(CSimBack& back);
sSimCaptureReport SimCaptureReport(CSimBack& back);
void SetSimCaptureReport(CSimBack& back, const sSimCaptureReport& report);
sSimCameraBody SimCameraBody(CSimBack& back);
void SetSimCameraBody(CSimBack& back, const sSimCameraBody& body);

// What the capture page reports at a time on the clock: the hook may change the back's own values
// of each read (the picture model reports the picture it took once it is stored).
using SimCaptureReportHook = std::function<void(uint64_t now, sSimCaptureReport& report)>;
void SetSimCaptureReportHook(CSimBack& back, SimCaptureReportHook hook);
