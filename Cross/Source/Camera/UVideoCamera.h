#pragma once
// The block of live-video parameters sent to the device and filled in by it: the windows to read
// (set by the live-video processor), the row zones they merge into, and what the device reports
// about the frames it will send. The camera owns one live-video processor while live video is
// wanted and asks it whether it runs.
// Stand-in: CVideoCameraInterface never runs, ignores geometry changes and the apertures it is given, and answers aperture 0; replaced by the VideoCamera family.
#include <cstdint>

struct sLiveVideoParameters {
    int32_t fWindowCount = 0;           // 1 to 3
    int32_t fWindowTops[3] = {};
    int32_t fWindowLefts[3] = {};
    int32_t fWindowHeights[3] = {};
    int32_t fWindowWidths[3] = {};
    int32_t fZoneCount = 0;             // the windows' row ranges merged in order of their tops
    int32_t fZoneStarts[3] = {};
    int32_t fZoneEnds[3] = {};
    int32_t fFirstSamplingFactor = 0;
    int32_t fSamplingFactor = 1;        // 1 in detail mode; odd in overview
    int32_t fResamplingWord = 0;
    int32_t fReserved1 = 0;
    int32_t fFrameKind = 0;
    int32_t fFrameBytes = 0;
    int32_t fRowWidth = 0;
    int32_t fRowCount = 0;
    int32_t fDeviceValue = 0;
    int32_t fFirstImageRow = 0;
    uint8_t fReservedByte = 0;
    uint8_t fDeviceFlags = 0;
    int32_t fReadoutPattern = 0;
    int32_t fReferenceRowCount = 0;
    int32_t fSensorGeometry[4] = {};
    int32_t fSplitPosition = 0;
    int32_t fSensorGeometry5 = 0;
    int32_t fQuadrantSplitRow = 0;
    int32_t fReserved2 = 0;
    int32_t fPhaseFlags = 0;
    int32_t fReserved3 = 0;
    int32_t fVerticalTrim = 0;
    int32_t fReserved4 = 0;
    int32_t fInterval = 0;              // ms per frame
};

// The live-video processor of a camera back.
class CVideoCameraInterface {
public:
    CVideoCameraInterface() = default;
    CVideoCameraInterface(const CVideoCameraInterface&) = delete;
    CVideoCameraInterface& operator=(const CVideoCameraInterface&) = delete;
    virtual ~CVideoCameraInterface() = default;

    virtual bool IsRunning() { return false; }
    // The aperture of the current mode (a packed rational).
    virtual uint32_t GetAperture() { return 0; }
    // Takes the aperture while it runs (a packed rational).
    virtual void SetAperture(uint32_t) {}
    // Reads the sensor geometry again after the camera changed it.
    virtual void ResetGeometry(int32_t) {}
    // Stops the live video before the camera leaves tethered operation.
    virtual void Stop() {}
};
