#include "URgbImage.h"

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UResultCodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {
constexpr int32_t kChannels = 3;

// Truncated toward zero and held to the 16-bit range; NaN gives 0.
uint16_t TruncateToUInt16(double value)
{
    return value >= 65535.0 ? 65535 : value > 0.0 ? uint16_t(value) : 0;
}

// Writes a 16-bit RGB TIFF file (tiled when tile sides are given) through the engine's TIFF
// directory writer (CImageFileDirectory), which the engine does not have yet: until it does,
// no file is written and the caller hears of the failure.
int32_t WriteRgbTiff(const char* path, int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                     uint16_t* samples, bool restore)
{
    DebugMessage("CRGBImage: cannot write the TIFF file %s (%d x %d): no TIFF directory writer", path ? path : "",
                 width, height);
    return kErrFailed;
}
}   // namespace

CRGBImage::CRGBImage(int32_t width, int32_t height, uint32_t type, int32_t initialAction, void* buffer,
                     int32_t rowBytes)
    : CGenImage(width, height, kChannels, type, initialAction, buffer, rowBytes)
{
}

CRGBImage::CRGBImage(const CRGBImage& source, int32_t initialAction, int32_t fill)
    : CGenImage(source, initialAction, nullptr, fill, source.fType)
{
}

bool CRGBImage::SetNeutralparams(double gainRed, double gainGreen, double gainBlue)
{
    const auto usable = [](double gain) { return gain > 0.0 && std::isfinite(gain); };
    if (!usable(gainRed) || !usable(gainGreen) || !usable(gainBlue)) {
        DebugMessage("CRGBImage::SetNeutralparams(%g, %g, %g) needs gains above 0", gainRed, gainGreen, gainBlue);
        return false;
    }
    fGainRed = gainRed;
    fGainGreen = gainGreen;
    fGainBlue = gainBlue;
    return true;
}

bool CRGBImage::GetNeutralparams(double& gainRed, double& gainGreen, double& gainBlue) const
{
    gainRed = fGainRed;
    gainGreen = fGainGreen;
    gainBlue = fGainBlue;
    return true;
}

bool CRGBImage::ApplyNeutralparams()
{
    if (!fBuffer || int64_t(fWidth) * fHeight <= 0 || fType != eTypeUInt16)
        return false;
    const double gains[kChannels] = {fGainRed, fGainGreen, fGainBlue};
    for (int32_t y = 0; y < fHeight; ++y) {
        auto* samples = reinterpret_cast<uint16_t*>(Row(y));
        for (int32_t x = 0; x < fWidth; ++x, samples += kChannels)
            for (int32_t c = 0; c < kChannels; ++c)
                samples[c] = TruncateToUInt16(samples[c] * gains[c]);
    }
    return true;
}

CRGBImage* CRGBImage::Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const
{
    tileCount = 0;
    int32_t across, down;
    if (!GetTileLayout("CRGBImage", tileWidth, tileLength, across, down))
        return nullptr;
    auto tiled = std::make_unique<CRGBImage>(across * tileWidth, down * tileLength, fType, eAllocateZeroed, nullptr, -1);
    if (!tiled->fBuffer)
        return nullptr;
    CopyIntoTiles(*tiled, tileWidth, tileLength);
    tileCount = across * down;
    return tiled.release();
}

bool CRGBImage::DumpRawBuffer8(int32_t width, int32_t height, const uint8_t* buffer, const char* name)
{
    return CRGBImage(width, height, eTypeUInt8, eWrapBuffer, const_cast<uint8_t*>(buffer), -1).DumpRaw(name);
}

bool CRGBImage::DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name)
{
    return CRGBImage(width, height, eTypeUInt16, eWrapBuffer, const_cast<uint16_t*>(buffer), -1).DumpRaw(name);
}

bool CRGBImage::ReadRawBuffer(int32_t width, int32_t height, uint16_t* buffer, const char* name)
{
    return CRGBImage(width, height, eTypeUInt16, eWrapBuffer, buffer, -1).ReadRaw(name, 0, 0, 0, 0);
}

bool CRGBImage::DumpTiledRaw(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                             const uint16_t* buffer, const char* name)
{
    const CRGBImage image(width, height, eTypeUInt16, eWrapBuffer, const_cast<uint16_t*>(buffer), -1);
    int32_t tiles = 0;
    std::unique_ptr<CRGBImage> tiled(image.Tile(tileWidth, tileLength, tiles));
    return tiled && tiles > 0 && tiled->DumpRaw(name);
}

bool CRGBImage::WriteTiffFile(int32_t width, int32_t height, uint16_t* buffer, const char* path, bool restore)
{
    return WriteRgbTiff(path, width, height, 0, 0, buffer, restore) == 0;
}

bool CRGBImage::TiledTiffDump(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                              const uint16_t* buffer, const char* path)
{
    const CRGBImage image(width, height, eTypeUInt16, eWrapBuffer, const_cast<uint16_t*>(buffer), -1);
    int32_t tiles = 0;
    std::unique_ptr<CRGBImage> tiled(image.Tile(tileWidth, tileLength, tiles));
    if (!tiled)
        return false;
    return WriteRgbTiff(path, tiled->fWidth, tiled->fHeight, tileWidth, tileLength,
                        static_cast<uint16_t*>(tiled->fBuffer), false) == 0;
}

bool CRGBImage::CompareDeltaE(int32_t width, int32_t height, const uint16_t* bufferA, const uint16_t* bufferB,
                              int32_t columnOffset, int32_t rowOffset, int32_t firstColumn, int32_t firstRow,
                              int32_t endColumn, int32_t endRow, const char* path)
{
    // Only pixels present in both buffers are compared.
    const int64_t x0 = std::max<int64_t>({firstColumn, 0, -int64_t(columnOffset)});
    const int64_t x1 = std::min<int64_t>({endColumn, width, int64_t(width) - columnOffset});
    const int64_t y0 = std::max<int64_t>({firstRow, 0, -int64_t(rowOffset)});
    const int64_t y1 = std::min<int64_t>({endRow, height, int64_t(height) - rowOffset});
    const int64_t n = x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0;
    if (!bufferA || !bufferB || n == 0) {
        DebugMessage("CompareDeltaE(%s): no pixels to compare in %d x %d", path ? path : "", width, height);
        return false;
    }
    CRGBImage difference(width, height, eTypeUInt16, eAllocateZeroed, nullptr, -1);
    if (!difference.fBuffer)
        return false;

    // The colour difference here is a simple opponent measure on the 16-bit samples scaled to
    // 0..100: lightness from the mean of the three, a and b from green against red and blue.
    constexpr double k = 100.0 / 65535.0;
    double sumDeltaE = 0, sumAbs[6] = {}, sumSquares[6] = {}, sumA[3] = {}, sumB[3] = {};
    auto* out = static_cast<uint16_t*>(difference.fBuffer);
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) {
            const uint16_t* a = bufferA + (y * width + x) * kChannels;
            const uint16_t* b = bufferB + ((y + rowOffset) * width + x + columnOffset) * kChannels;
            const double dL = k * ((a[0] + a[1] + a[2]) / 3.0 - (b[0] + b[1] + b[2]) / 3.0);
            const double da = k * ((a[1] - a[0]) - (b[1] - b[0]));
            const double db = k * ((a[1] - a[2]) - (b[1] - b[2]));
            const double deltas[6] = {double(a[0] - b[0]), double(a[1] - b[1]), double(a[2] - b[2]), dL, da, db};
            for (int32_t i = 0; i < 6; ++i) {
                sumAbs[i] += std::fabs(deltas[i]);
                sumSquares[i] += deltas[i] * deltas[i];
            }
            for (int32_t c = 0; c < kChannels; ++c) {
                sumA[c] += a[c];
                sumB[c] += b[c];
            }
            sumDeltaE += std::sqrt(dL * dL + da * da + db * db);
            uint16_t* pixel = out + (y * width + x) * kChannels;
            pixel[0] = TruncateToUInt16(std::fabs(da) * 8192);
            pixel[1] = TruncateToUInt16(std::fabs(dL) * 8192);
            pixel[2] = TruncateToUInt16(std::fabs(db) * 8192);
        }

    const double count = double(n), meanDeltaE = sumDeltaE / count;
    double rms[6];
    for (int32_t i = 0; i < 6; ++i)
        rms[i] = std::sqrt(sumSquares[i] / count);
    CDumpFile report(path ? path : "");
    bool written = false;
    if (std::FILE* file = report.Get()) {
        std::fprintf(file, "DeltaEcie76=%g (%dx%d pixels)\nMeanRGB %7g %7g %7g/%7g %7g %7g\n", meanDeltaE, width,
                     height, sumA[0] / count, sumA[1] / count, sumA[2] / count, sumB[0] / count, sumB[1] / count,
                     sumB[2] / count);
        std::fprintf(file, "DeltaR   DeltaG   DeltaB\t\tDeltaL   DeltaA   DeltaB\n");
        std::fprintf(file, "%7g %7g %7g\t\t%7g %7g %7g\n", sumAbs[0] / count, sumAbs[1] / count, sumAbs[2] / count,
                     sumAbs[3] / count, sumAbs[4] / count, sumAbs[5] / count);
        std::fprintf(file, "%7g %7g %7g\t\t%7g %7g %7g\n", rms[0], rms[1], rms[2], rms[3], rms[4], rms[5]);
        written = report.Commit();
    }
    if (!written)
        DebugMessage("CompareDeltaE(): cannot write the report %s", path ? path : "");
    DebugMessage("DeltaE for %s is %g (%dx%d pixels)", path ? path : "", meanDeltaE, width, height);
    difference.DumpRaw("ImgDeltaE");
    return written;
}
