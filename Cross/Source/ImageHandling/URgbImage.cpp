/*
 * Holds 8- and 16-bit RGB images with three interleaved channels, scales them by per-channel
 * gains, regroups them into tiles, and writes or compares them for debugging. The static helpers
 * wrap a caller's buffer in a temporary image, so raw dumps, raw reads and tiling share the code
 * of the image class. Both TIFF entry points end in one writer, which lays out a single strip,
 * writes the samples and, for tiled output, then rewrites the directory so that the same bytes are
 * described as tiles. The comparison measures the overlap of two buffers and produces a text
 * report and a difference image.
 */
#include "URgbImage.h"

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UFileReference.h"
#include "UImageFileDirectory.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr int32_t kChannels = 3;

// Truncated toward zero and held to the 16-bit range; NaN gives 0.
uint16_t TruncateToUInt16(double value)
{
    // The range is tested before the cast because converting an out-of-range double to uint16_t is
    // undefined. NaN fails both comparisons and so reaches the final 0. For example, 1501.5 gives
    // 1501 and 80000 gives 65535.
    return value >= 65535.0 ? 65535 : value > 0.0 ? uint16_t(value) : 0;
}

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// Reads one strip tag of a freshly laid out directory, logging what it found.
bool ReadStripTag(const CImageFileDirectory& tiff, uint32_t tag, const char* name, uint32_t& value)
{
    uint32_t count = 0;
    uint16_t type = 0;
    // Count and type serve only the log line; the caller gets the value alone, and must not use it
    // when the result is false.
    if (const int32_t error = tiff.GetSimpleTag(tag, count, type, value); error != 0) {
        DebugMessage("GetSimpleTag(%s): error %d ", name, error);
        return false;
    }
    DebugMessage("%s(count=%d, type=%d) = %d", name, int32_t(count), int32_t(type), int32_t(value));
    return true;
}

// Turns the one strip the image-format constructor laid out into tiles of the tiled buffer,
// which holds its tiles one after the other from the strip's start.
bool ConvertStripToTiles(CImageFileDirectory& tiff, uint32_t tileWidth, uint32_t tileLength, uint32_t tiles)
{
    uint32_t dataStart = 0, rowsPerStrip = 0, stripBytes = 0;
    // All three tags are read before the first is removed, so a failed read leaves the directory's
    // strip tags in place. Only the data offset is used afterwards; the other two reads check that
    // the tags are there and log them.
    if (ReadStripTag(tiff, kStripOffsets, "kStripOffsets", dataStart) &&
        ReadStripTag(tiff, kRowsPerStrip, "kRowsPerStrip", rowsPerStrip) &&
        ReadStripTag(tiff, kStripByteCounts, "kStripByteCounts", stripBytes)) {
        tiff.RemoveTag(kStripOffsets);
        tiff.RemoveTag(kRowsPerStrip);
        tiff.RemoveTag(kStripByteCounts);
        tiff.SetStrips(0, 0);
    } else {
        DebugMessage("TiledTiffDump(): GetStripTagValues() failed");
        return false;
    }
    if (tiff.SetSimpleTag(kTileWidth, 1, eTiffLong, tileWidth) != 0 ||
        tiff.SetSimpleTag(kTileLength, 1, eTiffLong, tileLength) != 0) {
        DebugMessage("TiledTiffDump(): SetSimpleTag() failed");
        return false;
    }
    // Bytes of one tile at two bytes per sample: 256 x 256 gives 393216. The size limit in
    // WriteRgbTiff, which covers the sum of all tiles, keeps this product within 32 bits.
    const uint32_t tileBytes = tileWidth * tileLength * kChannels * 2;
    std::vector<uint32_t> offsets(tiles), counts(tiles, tileBytes);
    // The sample data does not move; each tile's offset is counted from the old strip's start.
    // With data at 1000 and tiles of 393216 bytes, the second tile starts at 394216. This holds
    // only because the buffer was already in tile order when it was written as a strip.
    for (uint32_t i = 0; i < tiles; ++i)
        offsets[i] = dataStart + i * tileBytes;
    if (tiff.SetTag(kTileOffsets, tiles, eTiffLong, offsets.data(), false) != 0 ||
        tiff.SetTag(kTileByteCounts, tiles, eTiffLong, counts.data(), false) != 0) {
        DebugMessage("TiledTiffDump(): SetTag() failed");
        return false;
    }
    // The directory is written again here because its tags changed after the samples went out.
    return tiff.Write(true);
}

// Writes a 16-bit RGB TIFF file through the engine's TIFF directory writer: plain, or tiled
// when tile sides are given (the buffer then holds whole tiles, one after the other). The file
// takes the path's place only once it is complete, so a failed write never leaves a file that
// looks whole.
int32_t WriteRgbTiff(const char* path, int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                     uint16_t* samples, bool restore, bool bigEndian)
{
    // Negative sides count as 0 and end in the refusal below. The product is formed in 64 bits so
    // that the limit is tested on the true size: 20000 x 20000 needs 2400000000 bytes and is
    // refused, while anything accepted fits the 32-bit counts used further on.
    const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * kChannels * 2;
    if (!path || !samples || bytes == 0 || bytes > UINT32_MAX / 2 || !gStreamFactory) {
        DebugMessage("CRGBImage: cannot write the TIFF file %s (%d x %d)", path ? path : "", width, height);
        return kErrInvalidArgument;
    }
    std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(CFileSpec(path)));
    if (!stream) {
        DebugMessage("CRGBImage: cannot open %s", path);
        return kErrFailed;
    }
    stream->SetByteOrder(bigEndian);
    // The inner block ends the directory's life before Commit, while the stream it was given still
    // exists.
    bool written;
    {
        CImageFileDirectory tiff(stream.get(), uint32_t(height), uint32_t(width), eKindRGB16, 72, 1, 0, 0, 0);
        written = tiff.IsWritten();
        // The samples are swapped only when the file's byte order differs from the host's. The
        // directory is asked for its order, and not the parameter, so the samples match what it
        // writes.
        const bool swap = written && tiff.IsBigEndian() != kHostBigEndian;
        // The swap happens in the caller's own buffer, which saves a second copy of the image.
        if (swap)
            CImageFileDirectory::SwapBytes16(samples, uint32_t(bytes));
        if (written && !tiff.WriteStripData(0, 0, samples, uint32_t(bytes))) {
            if (tileWidth > 0)
                DebugMessage("TiledTiffDump(): WriteBytes() failed");
            written = false;
        }
        // This runs even after a failed write, so a caller that asked for restoring gets its
        // samples back either way. Without restore the buffer stays in file order.
        if (swap && restore)
            CImageFileDirectory::SwapBytes16(samples, uint32_t(bytes));
        // The divisions are exact because TiledTiffDump passes the size of the tiled image, a
        // whole number of tiles each way.
        if (written && tileWidth > 0)
            written = ConvertStripToTiles(tiff, uint32_t(tileWidth), uint32_t(tileLength),
                                          uint32_t(width / tileWidth) * uint32_t(height / tileLength));
    }
    if (written && stream->Commit() == 0)
        return kNoErr;
    DebugMessage("CRGBImage: writing the TIFF file %s failed", path);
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
    // The comparison also rejects NaN, and isfinite rejects infinity. All three gains are checked
    // before any is stored, so a refused call leaves the earlier gains in force.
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

// Multiplies the samples in place, so a second call applies the gains again. Results are cut, not
// rounded, and clip at the top: with a gain of 2, 40000 becomes 65535. Images of other sample
// types are refused untouched.
bool CRGBImage::ApplyNeutralparams()
{
    if (!fBuffer || int64_t(fWidth) * fHeight <= 0 || fType != eTypeUInt16)
        return false;
    const double gains[kChannels] = {fGainRed, fGainGreen, fGainBlue};
    for (int32_t y = 0; y < fHeight; ++y) {
        // Going through Row for each line keeps this correct when rows are longer than their
        // pixels.
        auto* samples = reinterpret_cast<uint16_t*>(Row(y));
        for (int32_t x = 0; x < fWidth; ++x, samples += kChannels)
            for (int32_t c = 0; c < kChannels; ++c)
                samples[c] = TruncateToUInt16(samples[c] * gains[c]);
    }
    return true;
}

// Returns a new image that the caller owns, or null with a tile count of 0.
CRGBImage* CRGBImage::Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const
{
    tileCount = 0;
    int32_t across, down;
    if (!GetTileLayout("CRGBImage", tileWidth, tileLength, across, down))
        return nullptr;
    // The size is a whole number of tiles, and the memory starts zeroed so that samples not
    // covered by the copy are 0.
    auto tiled = std::make_unique<CRGBImage>(across * tileWidth, down * tileLength, fType, eAllocateZeroed, nullptr, -1);
    if (!tiled->fBuffer)
        return nullptr;
    CopyIntoTiles(*tiled, tileWidth, tileLength);
    tileCount = across * down;
    return tiled.release();
}

bool CRGBImage::DumpRawBuffer8(int32_t width, int32_t height, const uint8_t* buffer, const char* name)
{
    // The temporary borrows the buffer and lives until the full expression ends, so the dump
    // finishes before it goes. The cast is needed only because the constructor takes a non-const
    // pointer.
    return CRGBImage(width, height, eTypeUInt8, eWrapBuffer, const_cast<uint8_t*>(buffer), -1).DumpRaw(name);
}

bool CRGBImage::DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name)
{
    return CRGBImage(width, height, eTypeUInt16, eWrapBuffer, const_cast<uint16_t*>(buffer), -1).DumpRaw(name);
}

bool CRGBImage::ReadRawBuffer(int32_t width, int32_t height, uint16_t* buffer, const char* name)
{
    // The wrapper does not own the memory, so what is read lands directly in the caller's buffer,
    // which must have room for width x height x 3 samples.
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

bool CRGBImage::WriteTiffFile(int32_t width, int32_t height, uint16_t* buffer, const char* path, bool restore,
                              bool bigEndian)
{
    // Without restore, the caller's samples may come back byte-swapped, since the writer swaps in
    // place.
    return WriteRgbTiff(path, width, height, 0, 0, buffer, restore, bigEndian) == 0;
}

bool CRGBImage::TiledTiffDump(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                              const uint16_t* buffer, const char* path)
{
    const CRGBImage image(width, height, eTypeUInt16, eWrapBuffer, const_cast<uint16_t*>(buffer), -1);
    int32_t tiles = 0;
    std::unique_ptr<CRGBImage> tiled(image.Tile(tileWidth, tileLength, tiles));
    if (!tiled)
        return false;
    // Restoring is pointless here: the tiled copy is discarded on return, and the caller's const
    // buffer is never swapped.
    return WriteRgbTiff(path, tiled->fWidth, tiled->fHeight, tileWidth, tileLength,
                        static_cast<uint16_t*>(tiled->fBuffer), false, false) == 0;
}

bool CRGBImage::CompareDeltaE(int32_t width, int32_t height, const uint16_t* bufferA, const uint16_t* bufferB,
                              int32_t columnOffset, int32_t rowOffset, int32_t firstColumn, int32_t firstRow,
                              int32_t endColumn, int32_t endRow, const char* path)
{
    // Only pixels present in both buffers are compared.
    const int64_t x0 = std::max<int64_t>({firstColumn, 0, -int64_t(columnOffset)});
    // The offsets map a pixel of A to its partner in B, so the bounds keep both positions inside.
    // With width 100 and a column offset of 10, x ends at 90; with -10 it starts at 10.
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
            // Both buffers are taken as packed rows of exactly `width` pixels.
            const uint16_t* a = bufferA + (y * width + x) * kChannels;
            const uint16_t* b = bufferB + ((y + rowOffset) * width + x + columnOffset) * kChannels;
            // The 16-bit samples are promoted to int, so the sums cannot overflow and the
            // differences keep their sign. An equal change in all three channels shows up in dL
            // alone.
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
            // The distance is taken per pixel and averaged later, so opposite errors in different
            // pixels do not cancel.
            sumDeltaE += std::sqrt(dL * dL + da * da + db * db);
            // The difference is stored at A's position, and pixels outside the overlap stay 0. The
            // factor makes small differences visible: 1 becomes 8192, and 8 or more clips at
            // 65535.
            uint16_t* pixel = out + (y * width + x) * kChannels;
            pixel[0] = TruncateToUInt16(std::fabs(da) * 8192);
            pixel[1] = TruncateToUInt16(std::fabs(dL) * 8192);
            pixel[2] = TruncateToUInt16(std::fabs(db) * 8192);
        }

    const double count = double(n), meanDeltaE = sumDeltaE / count;
    double rms[6];
    // The root mean square weighs large errors more than the mean absolute difference does, so a
    // value well above it points to a few strong outliers.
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
    // The result tells only whether the report was written; it says nothing about how alike the
    // images are, nor whether the difference dump succeeded.
    return written;
}
