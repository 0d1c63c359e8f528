#pragma once
// The platform's camera controller, the only concrete one: the millisecond clock, the host
// version text, the release of calibration streams, and the start-up state of the one camera
// (the plain protocol object with the platform clock, a raw buffer for CCD type 6 and the
// memory behind it) before any device is seen.
#include "UCamera.h"

#include <string>
#include <vector>

class CHWInterface;

class CCameraMac : public CCamera {
public:
    // The image data and progress objects are not owned; the application passes no hardware
    // interface.
    CCameraMac(CImageData* imageData, CHWInterface* hwInterface, CProgress* progress);
    ~CCameraMac() override;

    // The system's up-time in milliseconds, truncated to 32 bits (it wraps after 49.7 days).
    uint32_t GetMilliseconds() override;
    std::string GetHostVersion() override { return fVersionText; }
    // No second source for a missing calibration file exists on this platform.
    bool OpenFallbackCalibration(const char* name, CStream** stream) override;
    void ReleaseStream(CStream* stream) override;
    // The base lookup first; when it finds nothing, the component's file in the "Firmware" folder
    // of the application's resources, for the types that have one there (3 to 9 and 25).
    const std::vector<uint8_t>* GetFirmwareComponent(int32_t type) override;
    // The forced upload: untethers and closes the transport, sends the boot-state command 0xF1,
    // looks for the back's node on the FireWire bus and, when it is there, writes entry 85 of the
    // container (131,072 bytes, scrambled word by word) into its flash, resets the bus, reopens
    // the transport and tethers again. It reports on the standard error stream; an entry 85 that
    // is shorter or does not lie inside the block writes nothing, and the first register write
    // that fails ends the writing. It blocks for at least 5 seconds when it writes.
    void ForceFirmwareUpdate(const uint8_t* data, size_t length) override;
    // A boot image word as the back's flash takes it: XORed with the word key, bytes swapped.
    static uint16_t ScrambleUploadWord(uint16_t word);

    // The host version text of a build version: the version and " Mac", empty without a
    // version; a version is cut to 254 characters.
    static std::string MakeVersionText(const char* version);

private:
    std::string fVersionText;
    // What the resources' lookup found, by type.
    std::vector<uint8_t> fPlatformComponents[kFirmwareComponentTypes];
};
