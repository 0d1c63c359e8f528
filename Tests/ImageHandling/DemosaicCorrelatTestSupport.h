#pragma once
// A correlation demosaic over buffers the test owns, with every input named.
#include "UDebugPrint.h"
#include "UDemosaicCorrelat.h"
#include "UGenImage.h"
#include "UGeometry.h"
#include "UGridMap.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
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

// A progress channel that reports a stop from its stopAt-th question on.
class CStopAtQuery : public CTaskQueues {
public:
    explicit CStopAtQuery(int32_t stopAt) : CTaskQueues(nullptr), fStopAt(stopAt) { SetTotal(1000); }
    bool IsAborted() override { return ++fAsked >= fStopAt; }
    int32_t fStopAt;
    int32_t fAsked = 0;
};

// An 11 x 11 mosaic and RGB image around a green site at (5, 5) on a red row; values by (dx, dy):
// the mosaic sample, and the RGB green and red of the red and blue sites.
struct sGreenNeighbourhood {
    sCorrelatSetup fSetup;
    std::unique_ptr<CDemosaicCorrelat> fDemosaic;
    sGreenSite fSite;
    sGreenNeighbourhood(const std::function<double(int32_t, int32_t)>& mosaic,
                        const std::function<double(int32_t, int32_t)>& green,
                        const std::function<double(int32_t, int32_t)>& red)
    {
        sCorrelatSetup& s = fSetup;
        s.fBayerWidth = s.fBayerHeight = s.fWidth = s.fHeight = 11;
        s.fXOffset = s.fYOffset = 0;
        s.fMosaic.assign(121, 0);
        for (int32_t y = 0; y < 11; ++y)
            for (int32_t x = 0; x < 11; ++x)
                s.At(y, x) = uint16_t(std::clamp(mosaic(x - 5, y - 5), 0.0, 65535.0));
        fDemosaic = s.Make(0, 0);
        for (int32_t y = 0; y < 11; ++y)
            for (int32_t x = 0; x < 11; ++x) {
                s.fRgb[(size_t(y) * 11 + x) * 3] = uint16_t(std::clamp(red(x - 5, y - 5), 0.0, 65535.0));
                s.fRgb[(size_t(y) * 11 + x) * 3 + 1] = uint16_t(std::clamp(green(x - 5, y - 5), 0.0, 65535.0));
            }
        fSite.fMosaic = &s.fMosaic[60];
        fSite.fRgb = &s.fRgb[180];
        fSite.fBayerWidth = 11;
        fSite.fRgbColumn = fDemosaic->fRgbXIncrement;
        fSite.fRgbRow = fDemosaic->fRgbLines1Down[0];
        fSite.fRedRow = true;
    }
};

inline uint8_t* RowOf(const CGenImage* image, int32_t y)
{
    return static_cast<uint8_t*>(image->fBuffer) + int64_t(y) * image->fRowBytes;
}

// A moire mask, chroma grid and chroma image of `cells` x `cells` cells of `cell` samples, all
// owned by the demosaic: the mask levels and the two ratios per cell from the callers.
inline void FakeMoire(CDemosaicCorrelat& d, int32_t size, int32_t cell,
                      const std::function<int32_t(int32_t, int32_t)>& level,
                      const std::function<std::array<float, 2>(int32_t, int32_t)>& ratios)
{
    d.fMoireGridSize = cell;
    d.fMoireGrid = new CGridMap(size, size, cell, cell, 0, 0, 2, CGenImage::eTypeFloat);
    const int32_t across = d.fMoireGrid->fNbOfGridPoints_X, down = d.fMoireGrid->fNbOfGridPoints_Y;
    d.fMoireMask = new CGenImage(across, down, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    d.fMoireChroma = new CGenImage(across, down, 2, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    float* grid = d.fMoireGrid->GetValues();
    for (int32_t r = 0; r < down; ++r)
        for (int32_t q = 0; q < across; ++q) {
            RowOf(d.fMoireMask, r)[q] = uint8_t(level(r, q));
            const std::array<float, 2> v = ratios(r, q);
            for (int32_t c = 0; c < 2; ++c) {
                grid[(r * across + q) * 2 + c] = v[c];
                reinterpret_cast<float*>(RowOf(d.fMoireChroma, r))[2 * q + c] = v[c];
            }
        }
}
