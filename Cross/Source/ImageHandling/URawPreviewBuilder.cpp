/*
 * Prepares the reduction of a raw frame to a three-channel preview, one output pixel per square
 * block of samples, and converts gain-multiplied products to 16 bits. Init or
 * InitForCalibrationShot fixes the number format, then Setup derives the output walk, buffers and
 * gains from it. SetReduction may follow to raise the output scale, either through the gains or
 * through a packed sample form. Encode applies the resulting format to each product, and
 * ExpandPreviewSamples later undoes the packing, given the same reduction class.
 */
#include "URawPreviewBuilder.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cmath>

namespace {

// log2 of a reduction class (the number of halvings down to 1).
int32_t ClassShift(int32_t reductionClass)
{
    int32_t n = 0;
    // Rounds down for a class that is no power of two, and stops at 7, the shift of the largest
    // class, 128.
    while (reductionClass > 1 && n < 7) {
        reductionClass >>= 1;
        ++n;
    }
    return n;
}

}  // namespace

int32_t ClampBlockSize(int32_t blockSize)
{
    // A 2 x 2 block is the smallest that holds both row and column parities, so each channel gets
    // at least one sample.
    return std::max(blockSize, 2);
}

void CRawPreviewBuilder::Init(int32_t rawWidth, int32_t rawHeight, int32_t left, int32_t top, int32_t outWidth,
                              int32_t outHeight, int32_t blockSize, uint16_t* output, int32_t rotation,
                              int32_t blackOffset, bool pack)
{
    // These members must be set before Setup, whose closing SetChannelGains call reads the offset
    // and gain unit. With 12 fraction bits a 16-bit result fills bits 0-27, so a product with bits
    // 28-31 set is out of range.
    fBlackOffset = blackOffset;
    fPackSamples = pack;
    fFractionBits = 12;
    fOverflowMask = 0xF0000000u;
    fGainUnit = 4096;
    Setup(rawWidth, rawHeight, left, top, outWidth, outHeight, blockSize, output, rotation);
}

void CRawPreviewBuilder::InitForCalibrationShot(int32_t rawWidth, int32_t rawHeight, int32_t originSelector,
                                                int32_t outWidth, int32_t outHeight, int32_t blockSize,
                                                uint16_t* output, int32_t rotation, int32_t blackOffset, bool pack)
{
    // Both skips are even, so the colour phase of the blocks does not change.
    const int32_t origin = originSelector == 0 || originSelector == 1 ? 4 : 0;
    Init(rawWidth, rawHeight, origin, origin, outWidth, outHeight, blockSize, output, rotation, blackOffset, pack);
}

// Takes top before left, the reverse of Init, and needs the raw size that Init stores.
void CRawPreviewBuilder::SetOrigin(int32_t top, int32_t left)
{
    fTop = std::clamp(top, 0, std::max(fRawHeight, 0));
    fLeft = std::clamp(left, 0, std::max(fRawWidth, 0));
}

void CRawPreviewBuilder::Setup(int32_t rawWidth, int32_t rawHeight, int32_t left, int32_t top, int32_t outWidth,
                               int32_t outHeight, int32_t blockSize, uint16_t* output, int32_t rotation)
{
    fRawWidth = std::max(rawWidth, 0);
    fRawHeight = std::max(rawHeight, 0);
    // A skip beyond the frame would put no sample into any block.
    fLeft = std::clamp(left, 0, fRawWidth);
    fTop = std::clamp(top, 0, fRawHeight);
    fBlockSize = ClampBlockSize(blockSize);
    fReductionClass = 1;
    fPackShift = 0;
    fPackBits = 16;
    fPackMarker = 0;
    fPackLowMask = 0;
    fPackMiddleMask = 0xFFFF;
    fOutWidth = outWidth > 0 ? outWidth : fRawWidth / fBlockSize;
    fOutHeight = outHeight > 0 ? outHeight : fRawHeight / fBlockSize;

    // Small blocks cannot spare samples: a 2 x 2 block has a single one of channel 0, and dropping
    // its maximum would leave none.
    fMaxFilter = blockSize > 3;
    if (IsDebugKeySet("Nomaxpreviewfilter"))
        fMaxFilter = fMinFilter = false;
    else
        fMinFilter = fMaxFilter && !IsDebugKeySet("NoMinPreviewFilter");

    fOutput = output;
    // Stays null, with zero steps and counts, when there is no output or the rotation is not a
    // listed one.
    fOrigin = nullptr;
    fXStep = fYStep = fBlocksPerRow = fBlockRows = 0;
    const int32_t w = fOutWidth, h = fOutHeight;
    if (output != nullptr && w > 0 && h > 0) {
        switch (rotation) {
        case 0:
            fOrigin = output;
            fXStep = 3;
            fYStep = 3 * w;
            fBlocksPerRow = w;
            fBlockRows = h;
            break;
        case 90:
            // Raw rows run down the output from its top right pixel. For w = 4, h = 3 the origin
            // is 9, the steps are 12 and -3, and the last block lands at 9 + 2 * 12 - 3 * 3 = 24,
            // the bottom left pixel.
            fOrigin = output + 3 * (size_t(w) - 1);
            fXStep = 3 * w;
            fYStep = -3;
            fBlocksPerRow = h;
            fBlockRows = w;
            break;
        case 180:
            fOrigin = output + 3 * (size_t(w) * size_t(h) - 1);
            fXStep = -3;
            fYStep = -3 * w;
            fBlocksPerRow = w;
            fBlockRows = h;
            break;
        case 270:
            fOrigin = output + 3 * size_t(w) * (size_t(h) - 1);
            fXStep = -3 * w;
            fYStep = 3;
            fBlocksPerRow = h;
            fBlockRows = w;
            break;
        default:
            break;
        }
    }

    // Room for every block a row touches and for every block an output row asks for, so that
    // an output wider than the raw data reads zero sums rather than past the arrays.
    const size_t blocks = size_t(std::max(fRawWidth / fBlockSize + 1, fBlocksPerRow));
    fSums.assign(blocks * 3, 0);
    fMaxima.assign(fMaxFilter ? blocks * 4 : 0, 0);
    fMinima.assign(fMinFilter ? blocks * 4 : 0, 0xFFFF);
    fLineConverter = nullptr;
    fPosition = 0;
    SetChannelGains(1, 1, 1);
}

void CRawPreviewBuilder::SetChannelGains(double red, double green, double blue)
{
    const double gains[3] = {red, green, blue};
    const int32_t m = fBlockSize;
    const bool rounding = IsDebugKeySet("blkOfsRndCorr");
    // The four phases are the parities of block row and column. Odd blocks start on alternating
    // colours: with size 3 and an even origin the counts are 4, 4, 1 in phase 0 but 2, 5, 2 in
    // phase 1.
    for (int32_t p = 0; p < 4; ++p) {
        int32_t counts[3] = {0, 0, 0};
        const int32_t top = (p / 2) * m, left = (p % 2) * m;
        for (int32_t i = top; i < top + m; ++i)
            for (int32_t j = left; j < left + m; ++j)
                ++counts[((j + fLeft) & 1) + ((i + fTop) & 1)];
        for (int32_t c = 0; c < 3; ++c) {
            // Samples removed as extremes must not count in the mean. A 4 x 4 block with both
            // filters keeps 2, 4 and 2 samples, so unit gains are 2048, 1024 and 2048 at 12
            // fraction bits.
            double f = counts[c];
            if (fMaxFilter)
                f -= c == 1 ? 2 : 1;
            if (fMinFilter)
                f -= c == 1 ? 2 : 1;
            if (f <= 0) {
                fGains[p][c] = 0;
                fBlackTerms[p][c] = 0;
                continue;
            }
            const double o = fGainUnit * gains[c];
            fGains[p][c] = int32_t(std::clamp(std::floor(o / f + 0.5), -2147483648.0, 2147483647.0));
            // The optional correction takes off up to half a sample for the gain's division
            // remainder: 4096 / 5 leaves 1, so r is 0.1 and an offset of 100 gives -490 instead of
            // -500.
            const double r = rounding ? (o - f * std::trunc(o / f)) * 0.5 / f : 0.0;
            fBlackTerms[p][c] = int32_t(std::clamp(std::trunc((f - r) * -double(fBlackOffset)), -2147483648.0,
                                                   2147483647.0));
        }
    }
}

int32_t PreviewReductionClass(double scale)
{
    // The highest threshold met wins: 13 gives 16, 5.9 gives 4.
    if (scale >= 80)
        return 128;
    if (scale >= 36)
        return 64;
    if (scale >= 20)
        return 32;
    if (scale >= 12)
        return 16;
    if (scale >= 6)
        return 8;
    if (scale >= 2.5)
        return 4;
    if (scale >= 1.5)
        return 2;
    return 1;
}

int32_t CRawPreviewBuilder::SetReduction(double scale)
{
    // A scale below 1.5 keeps the current class, which Setup starts at 1.
    const int32_t reductionClass = scale >= 1.5 ? PreviewReductionClass(scale) : fReductionClass;
    fReductionClass = reductionClass;

    // Two fraction bits fewer leave more headroom in the 32-bit product. The gains must be rebuilt
    // in the new unit before they are multiplied below.
    if (reductionClass >= 16) {
        fFractionBits = 10;
        fGainUnit = 1024;
        fOverflowMask = 0xFC000000u;
        SetChannelGains(1, 1, 1);
    }
    // Unpacked output carries the class in its gains, packed output in PackSample's shift: for
    // class 8 a mean of 1000 becomes 8000 either way.
    if (!fPackSamples)
        for (auto& set : fGains)
            for (int32_t& gain : set)
                gain = int32_t(std::clamp<int64_t>(int64_t(gain) * reductionClass, INT32_MIN, INT32_MAX));

    const int32_t n = ClassShift(reductionClass);
    fPackShift = n;
    fPackBits = 16 - n;
    fPackMarker = (0xFFFF << (16 - n)) & 0xFFFF;
    fPackLowMask = (1 << n) - 1;
    fPackMiddleMask = 0xFFFF >> n;
    return fPackBits;
}

uint16_t CRawPreviewBuilder::PackSample(uint32_t value) const
{
    const int32_t n = fPackShift;
    // A value that fits is stored shifted, with its low n bits zero. A larger one has a nonzero
    // top part, which makes those bits nonzero and so tells the two forms apart.
    if ((uint64_t(value) << n) < 0x10000)
        return uint16_t(value << n);
    // The top n bits go to the low n bits, under the marker; the middle bits stay in place.
    const uint32_t middle = value & uint32_t(fPackMiddleMask) & ~uint32_t(fPackLowMask);
    // With n = 3, 0x4E21 gives marker 0xE000, middle 0x0E20 and top bits 2, packed as 0xEE22.
    const uint32_t packed = uint32_t(fPackMarker) | middle | ((value >> (16 - n)) & uint32_t(fPackLowMask));
    return uint16_t(std::min<uint32_t>(packed, 0xFFFF));
}

uint16_t CRawPreviewBuilder::Encode(uint32_t product) const
{
    const uint32_t value = (product & fOverflowMask) != 0 ? 0xFFFFu : product >> fFractionBits;
    if (!fPackSamples)
        return uint16_t(std::min<uint32_t>(value, 0xFFFF));
    return PackSample(std::min<uint32_t>(value, 0xFFFF));
}

void ExpandPreviewSamples(uint16_t* samples, int32_t reductionClass, size_t count)
{
    const int32_t n = ClassShift(reductionClass);
    if (n == 0 || samples == nullptr)
        return;
    const uint32_t lowMask = (1u << n) - 1, middleMask = 0xFFFFu >> n;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t d = samples[i];
        // The marker is stripped and the top bits return to their place, but the low n bits keep
        // the code: 0xEE22 becomes 0x4E22, not 0x4E21. Expansion is in place and must run once.
        if ((d & lowMask) == 0)
            samples[i] = uint16_t(d >> n);
        else
            samples[i] = uint16_t(((d & 0x8000) ? d & middleMask : d) | ((d & lowMask) << (16 - n)));
    }
}
