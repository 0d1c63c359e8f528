#pragma once
// The camera body behind a simulated back, as the back relays it in page 0x25 (the CameraBody2
// layout), as long as the configuration says or, without a configured length, as long as the
// back's firmware revision made it.
//
// A write changes only the fields whose bits its command mask sets (mask 0x1 selects the body
// record by its index). After a write with mask 0x20 the reads report the lens and shutter ranges
// and the capabilities, after one with 0x1000 everything the body knows: ranges, capabilities and
// all its settings, until the next write. Otherwise a read reports the settings only while body
// events are pending (once a write with 0x10000 enabled them); a write acknowledges the events
// read before it. A setting changed on the body itself (ChangeOnBody) raises its event bit.
//
// The body's version word (Bv) and house code are those of the relay page (0x2D).

#include <cstdint>

class CSimBack;

// The camera body. Rationals are packed numerator << 16 | denominator.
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
    uint32_t fCameraCapabilities = 0x80006602;   // cCap: release, host aperture and shutter, both read back
    uint32_t fLiveVideoCapabilities = 1;         // lvCap
    uint32_t fFurtherCapabilities = 0;           // mCap
    // The camera-body table's family and body record counts, reported by every read.
    uint32_t fIdentification1 = 0;
    uint32_t fIdentification2 = 0;
    uint32_t fValue76 = 0;
    uint32_t fEvents = 0;               // pending body events
    uint32_t fExposureMode = 1;
    uint32_t fExposureCompensation = 0; // 1/12 EV, 16-bit two's complement
    uint32_t fLightMeterMode = 1;
    uint32_t fAutofocusMode = 1;
    uint32_t fBodyValue = 0;            // the light-meter range
    uint32_t fMirrorPosition = 0;
    uint32_t fCameraStep = 1;
    uint32_t fFurtherCapabilityBits = 0;   // the focus-mode mask
    bool fEventsEnabled = false;
    uint32_t fWrites = 0;               // pages taken
    uint32_t fLastMask = 0;             // the command mask of the last page taken

    bool operator==(const sSimCameraBody&) const = default;
};

// The settings a photographer changes on the body, in the bit order of the body's event word.
enum class eSimBodySetting : uint8_t {
    kExposureMode, kShutter, kAperture, kIso, kWhiteBalance, kLightMeterMode, kExposureCompensation,
    kAutofocusMode, kLightMeterRange, kMirrorPosition, kCameraStep
};

class CSimBody {
public:
    explicit CSimBody(CSimBack& back) : fBack(back) {}
    // Registers page 0x25 on the back.
    void Register();

    sSimCameraBody Settings() const;
    void SetSettings(const sSimCameraBody& body);
    // A setting changed on the body: its value and its bit in the event word. The ISO and the
    // white balance live in the back, so for them only the event is raised.
    void ChangeOnBody(eSimBodySetting setting, uint32_t value);
    // The body's version word and house code, reported by the relay page.
    void SetVersion(uint32_t version, uint16_t houseCode);
    // From now on the body answers nothing: every read and write of its page fails (not ready).
    void StopAnswering();

private:
    CSimBack& fBack;
};

// The body of a back, for tests written before the body had a class of its own.
sSimCameraBody SimCameraBody(CSimBack& back);
void SetSimCameraBody(CSimBack& back, const sSimCameraBody& body);
