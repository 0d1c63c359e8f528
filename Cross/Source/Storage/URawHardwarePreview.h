#pragma once
// The record with which the camera controller hands a back's own preview of a capture to the raw
// buffer (CRawImageBuffer::InsertHardwarePreview), fields in the order the insertion reads them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "URawImageBuffer.h"

struct CCaptureSettings;

struct sHardwarePreview {
    // Red, green and blue gains.
    double fGains[3] = {1.0, 1.0, 1.0};
    // The capture's header record: preview kind (16 an 8-bit RGB preview with a tone table,
    // 17 a 16-bit RGB preview, any other a fast preview), size, image id, gains.
    const CCaptureSettings* fHeader = nullptr;
    // The preview's pixels: width x height x 3 bytes for kind 16, else 16-bit values.
    const uint8_t* fPixels = nullptr;
    // The companion block: the tone table of an 8-bit preview (256 entries of red, green and
    // blue, interleaved) or a fast preview's second 16-bit block.
    const uint16_t* fCompanion = nullptr;
    // How many bytes may be read at fPixels and at fCompanion. The insertion refuses a preview
    // whose header asks for more than these hold.
    size_t fPixelBytes = 0;
    size_t fCompanionBytes = 0;
    // The back calibration's preview values (cross-talk at positions 4 and 5); optional.
    const int16_t* fCalibrationValues = nullptr;
    // The two half gains, 0x8000 meaning 1.0.
    uint16_t fHalfGains[2] = {0x8000, 0x8000};
    // The calibration's gain map for the preview size: three values a pixel, 16384 meaning 1.0;
    // optional.
    const int16_t* fGainMap = nullptr;
    // The tone table the record owns (freed with the record).
    uint16_t* fOwnedBuffer = nullptr;
    int32_t fValue = 0;
    // Set when the record also owns its gain map, header and pixels.
    bool fOwnsParts = false;
};

// A copy of each finished fast preview, for an owner that wants the last one at hand
// (CRawImageBuffer::SetPreviewCopy): its size, the raw area it covers, the pixels (three 16-bit
// values a pixel, grown when a larger preview comes), the capture's header block and the kind
// the preview callback got.
struct sPreviewCopy {
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fCoveredWidth = 0;
    int32_t fCoveredHeight = 0;
    int32_t fReserved = 0;
    std::unique_ptr<uint16_t[]> fPixels;
    size_t fCapacity = 0;   // values fPixels holds
    sCaptureSettingsBlock fHeader;
    int32_t fKind = 0;
};
