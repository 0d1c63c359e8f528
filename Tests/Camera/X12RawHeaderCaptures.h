#pragma once
// Small upright captures of the generator (sensor type 6, no calibration block) as file bytes.
#include <cstdint>
#include <vector>

struct sStorageCaptureValues {
    int32_t fWidth = 64, fHeight = 48;
    int32_t fPreviewWidth = 24, fPreviewHeight = 18;
    uint32_t fExposureNumerator = 1, fExposureDenominator = 125;
    uint32_t fSerial = 1001;
};

struct sStorageCapture {
    std::vector<uint8_t> fBytes;
    uint32_t fPreviewOffset = 0, fPreviewByteCount = 0;   // IFD0's 8-bit preview strip
    uint64_t fCaptureId = 0;
};

sStorageCapture MakeStorageCapture(const sStorageCaptureValues& wanted);
