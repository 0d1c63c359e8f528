#pragma once
// A correlation demosaic over buffers the test owns, with every input named.
#include "UDebugPrint.h"
#include "UDemosaicCorrelat.h"
#include "UGeometry.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sCorrelatSetup {
    int32_t fBayerWidth = 48, fBayerHeight = 40;
    int32_t fWidth = 40, fHeight = 32;   // of the RGB image
    int32_t fLeft = 0, fTop = 0;         // of the RGB rectangle
    int32_t fXOffset = 4, fYOffset = 4;
    double fTotalGain = 1.0;
    double fBlackSD = 10;
    int32_t fRotation = 0;
    int32_t fMoireLevel = 0;
    double fGains[3] = {1, 1, 1};
    int32_t fHighlightLevel = 0;
    int32_t fClipLevel = -1;
    CHighlightRecoverer* fRecoverer = nullptr;
    bool fMoireSimd = false;
    CTaskQueues* fQueues = nullptr;
    bool fNoMosaic = false, fNoRgb = false;

    std::vector<uint16_t> fMosaic, fRgb;

    // Fills the mosaic with `sample` (unless filled already) and the RGB buffer with `sentinel`.
    std::unique_ptr<CDemosaicCorrelat> Make(uint16_t sample = 1000, uint16_t sentinel = 7)
    {
        if (fMosaic.size() != size_t(fBayerWidth) * fBayerHeight)
            fMosaic.assign(size_t(fBayerWidth) * fBayerHeight, sample);
        fRgb.assign(size_t(std::max(fWidth, 0)) * std::max(fHeight, 0) * 3, sentinel);
        const CXRect rect(fLeft, fTop, fLeft + fWidth, fTop + fHeight);
        return std::make_unique<CDemosaicCorrelat>(fBayerWidth, fBayerHeight, fNoMosaic ? nullptr : fMosaic.data(),
                                                   rect, fXOffset, fTotalGain, fBlackSD, fYOffset, fRotation,
                                                   fMoireLevel, fGains, fNoRgb ? nullptr : fRgb.data(), fHighlightLevel,
                                                   fClipLevel, fRecoverer, fMoireSimd, fQueues);
    }
    uint16_t& At(int32_t row, int32_t column) { return fMosaic[size_t(row) * fBayerWidth + column]; }
    const uint16_t* Pixel(int32_t row, int32_t column) const { return &fRgb[(size_t(row) * fWidth + column) * 3]; }
};

// A grey zone plate, mosaiced red-first: enough moire for a mask.
inline std::vector<uint16_t> ZonePlate(int32_t n)
{
    std::vector<uint16_t> mosaic(size_t(n) * n);
    const double k = 0.5 * M_PI / (n / 2.0);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const double r2 = (x - n / 2.0) * (x - n / 2.0) + (y - n / 2.0) * (y - n / 2.0);
            mosaic[size_t(y) * n + x] = uint16_t(std::lround((0.5 + 0.4 * std::cos(k * r2)) * 60000));
        }
    return mosaic;
}

// Collects the diagnostic lines while it lives (install the debug manager first).
inline std::vector<std::string>& CorrelatPrinted()
{
    static std::vector<std::string> lines;
    return lines;
}
struct sCorrelatLog {
    sCorrelatLog()
    {
        CorrelatPrinted().clear();
        SetDebugPrintHook([](const char* text) { CorrelatPrinted().emplace_back(text); });
    }
    ~sCorrelatLog() { SetDebugPrintHook(nullptr); }
    int32_t Count(const std::string& part) const
    {
        int32_t n = 0;
        for (const std::string& line : CorrelatPrinted())
            n += line.find(part) != std::string::npos;
        return n;
    }
};
