#pragma once
// The header of an arriving or stored capture: a TIFF-structured block boiled down into a flat
// settings block with defaults for everything the header does not say.
// Stand-in: CCaptureHeader keeps default settings and reads nothing; replaced by the CaptureHeader family.
#include <cstdint>

class CStream;

struct CCaptureSettings {
    uint16_t fRawWidth = 0;
    uint16_t fRawHeight = 0;
    // The leading area of 16-bit samples that the device always sends uncompressed before the
    // raw image is the product of these two.
    int16_t fTopBlackSizeMax = 0;
    int16_t fTopBlackSizeMin = 0;
    uint8_t fRawIsJpeg = 0;
};

class CCaptureHeader {
public:
    // Binds the stream, which it does not own; the settings start at their defaults.
    explicit CCaptureHeader(CStream* stream);
    CCaptureHeader(const CCaptureHeader&) = delete;
    CCaptureHeader& operator=(const CCaptureHeader&) = delete;
    ~CCaptureHeader();

    CCaptureSettings& GetSettings() { return fSettings; }
    const CCaptureSettings& GetSettings() const { return fSettings; }

private:
    CStream* fStream;
    CCaptureSettings fSettings;
};
