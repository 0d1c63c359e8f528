#pragma once
// The moiré step as the correlation demosaic runs it, for the tests: parameters, mask, chroma
// grid and filter, with the ownership the demosaic keeps (both a mask and a chroma, or neither).
#include "UGenImage.h"
#include "UGridMap.h"
#include "UMoireMaskgenerator.h"
#include "UMosaicImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

struct sMoireTestStage {
    // breakGrid hands the filter a grid it cannot fill, so that it answers null.
    void Run(CMosaicImage* mosaic, int32_t level, bool simd = false, CTaskQueues* queues = nullptr,
             bool breakGrid = false, double gain = 1.0, double blackSD = 10)
    {
        if (level <= 0)
            return;
        const int32_t origin[2] = {0, 0};
        const int32_t end[2] = {mosaic->fWidth, mosaic->fHeight};
        auto params = std::make_unique<sMoireParams>();
        InitMoireParams(params.get(), mosaic, level, origin, end, simd, gain, blackSD, queues);
        fGridSize = params->fGridSize;
        fMask.reset();
        fMask.reset(CreateMoireMask(params.get()));
        if (fMask) {
            fChroma.reset();
            fGrid.reset();
            const int32_t k = MoireLevelToKernel(level);
            fGrid = std::make_unique<CGridMap>(mosaic->fWidth, mosaic->fHeight, k, k, 0, 0, breakGrid ? 1 : 2,
                                               CGenImage::eTypeFloat);
            fChroma.reset(RunMoireFilter(params.get(), fMask.get(), fGrid.get()));
        }
        params.reset();
        if (!fChroma)
            fMask.reset();
    }
    int32_t fGridSize = 0;
    std::unique_ptr<CGenImage> fMask;
    std::unique_ptr<CGridMap> fGrid;   // before the chroma, which wraps its cells
    std::unique_ptr<CGenImage> fChroma;
};

inline uint8_t MaskCell(const CGenImage& mask, int32_t row, int32_t column)
{
    return static_cast<const uint8_t*>(mask.fBuffer)[int64_t(row) * mask.fRowBytes + column];
}

// Linear RGB in 0..1 (n x n x 3, rows of triples) into a red-first 16-bit mosaic.
inline std::unique_ptr<CMosaicImage> MosaicFromRGB(const std::vector<double>& rgb, int32_t width, int32_t height,
                                                   double white = 60000)
{
    auto mosaic = std::make_unique<CMosaicImage>(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed,
                                                 nullptr, -1, 0);
    auto* samples = static_cast<uint16_t*>(mosaic->fBuffer);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t channel = (y & 1) + (x & 1);   // 0 red, 1 green, 2 blue
            const double v = rgb[(size_t(y) * width + x) * 3 + channel];
            samples[size_t(y) * width + x] = uint16_t(std::lround(std::clamp(v, 0.0, 1.0) * white));
        }
    return mosaic;
}
