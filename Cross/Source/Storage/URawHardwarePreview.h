#pragma once
// Stand-in: InsertHardwarePreview keeps the record's preview in the buffer's preview and counts its calls; replaced by the HardwarePreview family.
//
// The record with which the camera controller hands a back's own preview of a capture to the raw
// buffer (CRawImageBuffer::InsertHardwarePreview), fields in the order the insertion reads them.
#include <cstdint>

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
