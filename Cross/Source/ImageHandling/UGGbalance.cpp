/*
 * Evens out the two kinds of green sample in a Bayer mosaic, working directly in the caller's raw
 * buffer. Each treatment finds the greens through the phase set at construction and overwrites
 * them, so a later treatment sees the results of an earlier one and their order matters. The
 * map-based treatment has two stages: a map is built from the samples or read from a file, then
 * applied, and it fails without a map. The local and bloom passes keep copies of rows, because a
 * changed row still serves as a neighbour of the next one.
 */
#include "UGGbalance.h"

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UFileReference.h"
#include "UGenImage.h"
#include "UGridMap.h"
#include "UMedianFilter.h"
#include "UMosaicImage.h"
#include "URawCrop.h"
#include "UStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kDefective = 0xFFFF;
// A red or blue sample above this level blooms into the green after it.
constexpr uint16_t kBloomLevel = 55000;
// 1 / (65535 - 55000): the bloom weight grows from 0 at 55000 to 1 at 65535.
constexpr double kBloomSlope = 9.492168960607498e-5;
// Counted in mosaic samples. The ratio image has one pixel per 2 x 2 cell, so there the same grid
// cell spans 128 pixels.
constexpr int32_t kGridCell = 256;
// A ratio of 1 is stored as 16383, so the signed 16-bit maximum of 32767 leaves room for ratios up
// to about 2.
constexpr double kRatioScale = 16383;
constexpr double kLowestRatio = 0.8333333;
constexpr double kHighestRatio = 1.2;

bool IsGreen(int32_t channel)
{
    return channel == 1 || channel == 2;
}

// Column x mirrored into 0 .. width - 1 (one step beyond either end).
int32_t Mirror(int32_t x, int32_t width)
{
    // For width 6, column -1 becomes 1 and column 6 becomes 4. The parity of the column is kept,
    // so the mirrored neighbour has the same colour as the one it replaces. The width must be at
    // least 2, otherwise the result falls outside the row.
    return x < 0 ? -x : x >= width ? 2 * width - 2 - x : x;
}

std::string DumpPath(const char* name)
{
    return name[0] == '/' ? std::string(name) : GetDumpFolder() + name;
}

// (a - b) / max(a, b); 0 when both are 0.
double Relative(double a, double b)
{
    const double largest = std::max(a, b);
    return largest > 0 ? (a - b) / largest : 0;
}

// Position (row, column) inside a 2 x 2 cell of the channel, for the mosaic's phase.
void CellPosition(int32_t channel, int32_t phase, int32_t& dy, int32_t& dx)
{
    // XOR undoes itself, so this is the inverse of GetChannel. With phase 1, channel 1 gives site
    // 0, row 0 and column 0; with phase 0 it gives site 1, row 0 and column 1.
    const int32_t site = channel ^ phase;
    dy = site >> 1;
    dx = site & 1;
}

}   // namespace

// The mosaic wraps the crop's buffer, which must therefore outlive this object. Without a buffer,
// or with an empty rectangle, fMosaic stays null and the treatments return false. A log that
// cannot be opened leaves fLog null, which every use of it tests.
CGGbalance::CGGbalance(const sRawCrop& crop) : fDump(IsDebugKeySet("DumpGGData"))
{
    if (fDump) {
        std::string path = gSupportFolderSpec.GetPath();
        if (!path.empty() && path.back() != '/')
            path += '/';
        fLog = std::fopen((path + "GGBalanceLog.txt").c_str(), "a+");
    }
    const CXRect& rect = crop.fRawBufferRect;
    const int32_t width = rect.fRight - rect.fLeft, height = rect.fBottom - rect.fTop;
    fPhase = (rect.fLeft & 1) + 2 * (rect.fTop & 1);
    const int32_t rowBytes = crop.fWidth >= width ? crop.fWidth * 2 : -1;
    if (crop.fBuffer && width > 0 && height > 0)
        fMosaic = std::make_unique<CMosaicImage>(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                                                 crop.fBuffer, rowBytes, fPhase);
}

CGGbalance::~CGGbalance()
{
    if (fLog)
        std::fclose(fLog);
}

uint16_t* CGGbalance::Samples() const
{
    return fMosaic ? static_cast<uint16_t*>(fMosaic->fBuffer) : nullptr;
}

// Counted in samples, not bytes, so that it can be added directly to a uint16_t pointer.
int64_t CGGbalance::Stride() const
{
    return fMosaic ? fMosaic->fRowBytes / 2 : 0;
}

// Works in two passes, since the mean ratio over the inner cells must be known before any green is
// scaled.
bool CGGbalance::BalanceGlobal()
{
    uint16_t* base = Samples();
    if (!base)
        return false;
    const int32_t width = fMosaic->fWidth, height = fMosaic->fHeight;
    const int64_t stride = Stride();
    int32_t dy1, dx1, dy2, dx2;
    CellPosition(1, fPhase, dy1, dx1);
    CellPosition(2, fPhase, dy2, dx2);
    // The cells whose top-left lies at even (y, x) from 2 up to 4 below the far edges.
    double sum = 0;
    int32_t count = 0;
    for (int32_t y = 2; y < height - 2; y += 2)
        for (int32_t x = 2; x < width - 2; x += 2) {
            const uint16_t a = base[(y + dy1) * stride + x + dx1], b = base[(y + dy2) * stride + x + dx2];
            // A defective sample says nothing about the balance.
            if (b != 0 && a != kDefective && b != kDefective) {
                sum += double(a) / b;
                ++count;
            }
        }
    // A ratio of 1 makes both factors 2, which the later halving turns into 1, so the greens keep
    // their values when nothing could be measured.
    const double ratio = count == 0 || height - 2 < 3 ? 1 : sum / count;
    // The number of inner cells by geometry, including those left out of the mean; it serves only
    // the messages.
    const int32_t pixels = (height - 4) * (width - 4) / 4;
    if (fLog)
        std::fprintf(fLog, "Green balancing: G1/G2=%f nggpix=%d\n", ratio, pixels);
    DebugMessage("Green balancing: G1/G2=%f nggpix=%d", ratio, pixels);
    // The 0.5 completes the factors computed below. Results of 65536 or more are capped, since
    // they do not fit the 16-bit conversion; others are truncated.
    const auto scaled = [](uint16_t v, double factor) {
        const double r = v * factor * 0.5;
        return r >= 65536 ? kDefective : uint16_t(r);
    };
    // Halved, these factors take each green to the mean of its pair. For a ratio of 1.25, a pair
    // of 1000 and 800 becomes 1000 x 1.8 / 2 = 900 and 800 x 2.25 / 2 = 900.
    const double factor1 = 1 / ratio + 1, factor2 = ratio + 1;
    for (int32_t y = 2; y < height - 2; y += 2)
        for (int32_t x = 2; x < width - 2; x += 2) {
            uint16_t& a = base[(y + dy1) * stride + x + dx1];
            uint16_t& b = base[(y + dy2) * stride + x + dx2];
            // Each green is tested by itself: a defective one keeps its marker while its partner
            // is still scaled, as the factor comes from the whole image and not from this pair.
            if (a != kDefective)
                a = scaled(a, factor1);
            if (b != kDefective)
                b = scaled(b, factor2);
        }
    if (fLog)
        std::fflush(fLog);
    return true;
}

CGenImage* CGGbalance::MakeRatioImage() const
{
    const uint16_t* base = Samples();
    if (!base)
        return nullptr;
    const int32_t width = fMosaic->fWidth / 2, height = fMosaic->fHeight / 2;
    if (width <= 0 || height <= 0)
        return nullptr;
    auto ratio = std::make_unique<CGenImage>(width, height, 1, CGenImage::eTypeInt16, CGenImage::eAllocateUninitialised,
                                             nullptr, -1);
    if (!ratio->fBuffer)
        return nullptr;
    const int64_t stride = Stride();
    int32_t dy1, dx1, dy2, dx2;
    CellPosition(1, fPhase, dy1, dx1);
    CellPosition(2, fPhase, dy2, dx2);
    auto* out = static_cast<int16_t*>(ratio->fBuffer);
    for (int32_t j = 0; j < height; ++j)
        for (int32_t i = 0; i < width; ++i) {
            const uint16_t g1 = base[(2 * j + dy1) * stride + 2 * i + dx1];
            const uint16_t g2 = base[(2 * j + dy2) * stride + 2 * i + dx2];
            // When Green2 is 0, Green1 itself stands as the ratio, which avoids the division. The
            // 0.5 rounds: 1000 over 800 gives 1.25 x 16383 + 0.5, stored as 20479. Large ratios
            // are capped so that they do not wrap to negative values.
            const double r = (g2 != 0 ? double(g1) / g2 : double(g1)) * kRatioScale + 0.5;
            out[int64_t(j) * width + i] = int16_t(std::min(r, 32767.0));
        }
    if (fDump)
        ratio->DumpRaw("G1G2");
    return ratio.release();
}

bool CGGbalance::BuildGridMap()
{
    std::unique_ptr<CGenImage> ratio(MakeRatioImage());
    if (!ratio)
        return false;
    // The ratios are never negative, so the unsigned median of the signed image is theirs.
    std::unique_ptr<CGenImage> median(MedianFilter(ratio.get(), 5, 5));
    if (!median)
        return false;
    if (fDump)
        median->DumpRaw("Median");
    // A map that is already there, such as one from ReadGridMap, is kept. The ratio and median
    // images are computed all the same, and dumped when dumping is on.
    return fGridMap ? true : FillGridMap(*median);
}

bool CGGbalance::FillGridMap(const CGenImage& median)
{
    if (fGridMap)
        return true;
    // The pixels are read as int16_t below, so an image with another element size is refused.
    if (!fMosaic || !median.fBuffer || median.fElemsize != 2)
        return false;
    // Only entry 1 of the mask is set, and the values below are stored one per grid cell.
    const uint8_t channels[4] = {0, 1, 0, 0};
    try {
        fGridMap =
            std::make_unique<CGridMap>(fMosaic->fWidth, fMosaic->fHeight, kGridCell, kGridCell, 0, 0, channels, 5);
    } catch (...) {
        DebugMessage("CGGbalance::FillGridMap() cannot allocate the grid map");
        return false;
    }
    float* values = fGridMap->GetValues();
    const int32_t across = fGridMap->fNbOfGridPoints_X, down = fGridMap->fNbOfGridPoints_Y;
    const int32_t half = kGridCell / 2;
    double sum = 0, sumSquares = 0, low = 1e9, high = -1e9;
    for (int32_t cy = 0; cy < down; ++cy)
        for (int32_t cx = 0; cx < across; ++cx) {
            // Averages the median pixels of one grid cell; cell 1 covers pixels 128 to 255, and
            // the last cell is cut off at the image edge. A mean of 20479 stands for about 1.25
            // and is limited to 1.2, so a strongly deviating area cannot cause an extreme
            // correction.
            double total = 0;
            int64_t count = 0;
            for (int32_t y = cy * half; y < std::min((cy + 1) * half, median.fHeight); ++y) {
                const auto* row = reinterpret_cast<const int16_t*>(static_cast<const uint8_t*>(median.fBuffer) +
                                                                   y * int64_t(median.fRowBytes));
                for (int32_t x = cx * half; x < std::min((cx + 1) * half, median.fWidth); ++x) {
                    total += row[x];
                    ++count;
                }
            }
            // A cell past the half-size image (an odd last sample) stays neutral.
            const double value = count ? std::clamp(total / count / kRatioScale, kLowestRatio, kHighestRatio) : 1.0;
            values[int64_t(cy) * across + cx] = float(value);
            sum += value;
            sumSquares += value * value;
            low = std::min(low, value);
            high = std::max(high, value);
        }
    const double cells = double(across) * down;
    const double mean = sum / cells;
    fGridMap->fMinimum[0] = float(low);
    fGridMap->fMaximum[0] = float(high);
    fGridMap->fMean[0] = float(mean);
    // For a nearly uniform map, rounding can push the variance slightly below 0; the limit keeps
    // the square root from giving NaN.
    fGridMap->fStdDev[0] = float(std::sqrt(std::max(0.0, sumSquares / cells - mean * mean)));
    return true;
}

// Takes its cell size, grid dimensions and channel count from the map rather than from the
// constants, since the map may come from a file.
bool CGGbalance::ApplyGridMap()
{
    uint16_t* base = Samples();
    if (!base || !fGridMap || !fGridMap->fGrid || fGridMap->fNbChannels <= 0)
        return false;
    const int32_t width = fMosaic->fWidth, height = fMosaic->fHeight;
    const int64_t stride = Stride();
    const int32_t across = fGridMap->fNbOfGridPoints_X, down = fGridMap->fNbOfGridPoints_Y;
    const int32_t channels = fGridMap->fNbChannels;
    // Values of one grid cell lie side by side, one per channel held. When entries 0 and 1 are
    // both in the mask, those of entry 1 come second; otherwise the first value is used.
    const int32_t channel = fGridMap->fChannelMask[1] && fGridMap->fChannelMask[0] ? 1 : 0;
    const float* values = fGridMap->GetValues();
    const double cellX = fGridMap->fResX > 0 ? fGridMap->fResX : kGridCell;
    const double cellY = fGridMap->fResY > 0 ? fGridMap->fResY : kGridCell;
    // The two cells around a position and the weight of the second; cell centres at
    // (k + 0.5) x cell, the nearest cells beyond the outer centres.
    const auto locate = [](int32_t position, double cell, int32_t cells, int32_t& k0, int32_t& k1, double& w) {
        // With 256-sample cells, position 320 gives u = 0.75, so cell 0 counts a quarter and cell
        // 1 three quarters. Position 0 gives -0.5 and takes cell 0 alone.
        const double u = position / cell - 0.5;
        k0 = int32_t(std::floor(u));
        w = std::clamp(u - k0, 0.0, 1.0);
        if (k0 < 0) {
            k0 = 0;
            w = 0;
        }
        // Also covers a map with a single cell, where both indices end up as 0.
        if (k0 >= cells - 1) {
            k0 = cells - 1;
            w = 0;
        }
        k1 = std::min(k0 + 1, cells - 1);
    };
    const auto at = [&](int32_t kx, int32_t ky) {
        return double(values[(int64_t(ky) * across + kx) * channels + channel]);
    };
    for (int32_t y = 0; y < height; ++y) {
        int32_t ky0, ky1;
        double wy;
        locate(y, cellY, down, ky0, ky1, wy);
        uint16_t* row = base + y * stride;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t c = GetChannel(y, x);
            if (!IsGreen(c)) {
                if (row[x] > kBloomLevel)
                    ++x;   // the green after a bright red or blue keeps its value
                continue;
            }
            if (row[x] == kDefective)
                continue;
            int32_t kx0, kx1;
            double wx;
            locate(x, cellX, across, kx0, kx1, wx);
            const double r = (at(kx0, ky0) * (1 - wx) + at(kx1, ky0) * wx) * (1 - wy) +
                             (at(kx0, ky1) * (1 - wx) + at(kx1, ky1) * wx) * wy;
            // Written as a negated comparison so that NaN is skipped along with zero and negative
            // ratios, before r is used as a divisor.
            if (!(r > 0))
                continue;
            // Same rule as in BalanceGlobal, with the halving already included. At r = 0.8, a
            // Green1 of 800 is multiplied by 1.125 and a Green2 of 1000 by 0.9, so both arrive at
            // 900.
            const double factor = c == 1 ? 0.5 / r + 0.5 : 0.5 * r + 0.5;
            // Rounded: the map's ratios are single-precision values.
            row[x] = uint16_t(std::clamp(row[x] * factor + 0.5, 0.0, 65535.0));
        }
    }
    return true;
}

// Mixes each green with the mean of its four diagonal greens. Two weights hold the mix back: w
// grows with the structure around the sample, and z drops to 0 when the green differs too much
// from that mean to be a mere imbalance.
bool CGGbalance::BalanceLocal()
{
    uint16_t* base = Samples();
    if (!base)
        return false;
    const int32_t width = fMosaic->fWidth, height = fMosaic->fHeight;
    const int64_t stride = Stride();
    std::vector<uint16_t> previous;
    try {
        previous.resize(size_t(width));
    } catch (const std::bad_alloc&) {
        return false;
    }
    double maxGradient = 0;
    if (width >= 2 && height >= 2) {
        // Row 1 stands in for the row above row 0.
        std::memcpy(previous.data(), base + stride, size_t(width) * 2);
        std::vector<uint16_t> current(static_cast<size_t>(width));
        for (int32_t y = 0; y < height; ++y) {
            uint16_t* row = base + y * stride;
            // Saved before the greens of this row change; after the swap at the end of the loop it
            // serves the next row as the unchanged row above.
            std::memcpy(current.data(), row, size_t(width) * 2);
            const uint16_t* above = base + Mirror(y - 1, height) * stride;
            const uint16_t* below = base + Mirror(y + 1, height) * stride;
            for (int32_t x = 0; x < width; ++x) {
                if (!IsGreen(GetChannel(y, x))) {
                    if (row[x] > kBloomLevel)
                        ++x;
                    continue;
                }
                const double I = row[x];
                if (row[x] == kDefective)
                    continue;
                const int32_t xl = Mirror(x - 1, width), xr = Mirror(x + 1, width);
                const double upLeft = previous[xl], upRight = previous[xr];
                const double downLeft = below[xl], downRight = below[xr];
                const double e = x - 2 >= 0 ? previous[x - 2] : I;
                const double d = x + 2 < width ? previous[x + 2] : I;
                // The direct neighbours above, below, left and right of a green are red or blue
                // samples, which this pass does not alter, so they can be read straight from the
                // mosaic.
                const double J = Relative(above[x], below[x]);
                const double L = Relative(row[xl], row[xr]);
                const double S = Relative(upLeft, downRight);
                const double P = Relative(upRight, downLeft);
                const double T = std::fabs(Relative(e, I) - Relative(I, d));
                // Stays 1 unless three differences agree on a direction. If the row above and both
                // upper diagonals are brighter, with J = 0.5, S = 0.4 and P = 0.3, c becomes 1.2.
                // The second test does the same from left to right, where P has the opposite sign.
                double c = 1;
                if ((J > 0 && S > 0 && P > 0) || (J < 0 && S < 0 && P < 0))
                    c = std::max(1.0, std::fabs(J + S + P));
                if ((L > 0 && S > 0 && P < 0) || (L < 0 && S < 0 && P > 0))
                    c = std::max(c, std::fabs(L + S - P));
                const double g = (std::fabs(J) + std::fabs(L) + std::fabs(S) + std::fabs(P) + T) * 0.2;
                maxGradient = std::max(maxGradient, g);
                // The share of the original that is kept whatever z says. With J, S and P as 0.5,
                // 0.4 and 0.3 and the other two terms 0, g is 0.24 and w is 1.2 x 0.24 = 0.288.
                const double w = std::min(1.0, (T > c ? T * 1.4 : c) * g);
                const double Q = (upLeft + upRight + downLeft + downRight) / 4;
                // The tiny addend avoids a division by zero when all four diagonals are 0.
                const double V = I / (Q + 1.1920928955078125e-07);
                // Full effect for V from 0.8333 to 1.2, then a linear fade to 0 at 0.8 and at
                // 1.25, so there is no sudden step at the limits. V = 1.225 gives 25 - 24.5 = 0.5.
                double z = 1;
                if (V > 1.2)
                    z = 24.99999999999998 - 19.999999999999982 * V;
                else if (V < 0.8333333333333334)
                    z = 30.000000000000007 * V - 24.000000000000007;
                z = std::clamp(z, 0.0, 1.0);
                // With z = 1 and w = 0.02, a green of 1000 among diagonals averaging 900 becomes
                // 0.98 x 950 + 0.02 x 1000 = 951.
                const double result = (1 - w) * ((Q * 0.5 + I * 0.5) * z + (1 - z) * I) + w * I;
                // Rounded: a green the rule leaves alone comes out as it went in.
                row[x] = uint16_t(std::clamp(result + 0.5, 0.0, 65535.0));
            }
            previous.swap(current);
        }
    }
    if (fLog)
        std::fprintf(fLog, "Max Gradient=%f\n", maxGradient);
    return true;
}

// Looks for red or blue samples above the bloom level and corrects the green to their right, the
// more strongly the brighter the sample is.
bool CGGbalance::SuppressBloomGG()
{
    uint16_t* base = Samples();
    if (!base)
        return false;
    const int32_t width = fMosaic->fWidth, height = fMosaic->fHeight;
    const int64_t stride = Stride();
    // Neighbours are read as they were before this pass. Corrections change only greens, and
    // the greens of a row are the diagonal neighbours of the rows above and below; so the
    // original of the row above (kept once a row is changed) and the rows themselves suffice.
    std::unique_ptr<uint16_t[]> saved(new (std::nothrow) uint16_t[size_t(width) * 2]);
    if (!saved)
        return false;
    std::unique_ptr<CStatHist<unsigned short>> hist[4];
    if (fDump) {
        fMosaic->DumpRaw("BefBloomGG");
        static const char* const kNames[4] = {"red", "green1", "green2", "blue"};
        for (int32_t c = 0; c < 4; ++c)
            hist[c] = std::make_unique<CStatHist<unsigned short>>(kNames[c]);
        // Filled before any correction, so the histograms printed at the end show the samples as
        // they came in.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                hist[GetChannel(y, x)]->Add(base[y * stride + x]);
    }
    int32_t corrected = 0;
    if (width >= 2 && height >= 2) {
        const __m128i level = _mm_set1_epi16(int16_t(kBloomLevel));
        const __m128i zero = _mm_setzero_si128();
        const uint16_t* previousOriginal = nullptr;
        for (int32_t y = 0; y < height; ++y) {
            uint16_t* row = base + y * stride;
            // Red or blue sits at the even columns of this row, or at the odd ones.
            const int32_t evenChannel = GetChannel(y, 0);
            const int32_t redBlueParity = IsGreen(evenChannel) ? 1 : 0;
            // Row 0 uses row 1, not yet changed at that point, as its row above; the last row uses
            // the saved original of the row before it as its row below.
            const uint16_t* above = y > 0 ? previousOriginal : base + stride;
            const uint16_t* below = y + 1 < height ? row + stride : previousOriginal;
            // The two saved rows take turns by row parity, so saving this row cannot overwrite the
            // original of the row above.
            uint16_t* savedRow = saved.get() + size_t(y & 1) * width;
            bool changed = false;
            for (int32_t x = redBlueParity; x + 1 < width;) {
                // Skip eight samples at a time while none of them exceeds the bloom level.
                if (x + 8 <= width) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
                    // SSE2 has no unsigned 16-bit comparison. The saturating subtraction leaves 0
                    // for each sample up to the level, so a full mask means that none exceeds it.
                    // The greens are tested too; a bright one only sends the loop to the
                    // single-step path. Steps of 8 and 2 both keep x on the red or blue columns.
                    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(v, level), zero)) == 0xFFFF) {
                        x += 8;
                        continue;
                    }
                }
                const uint16_t e = row[x];
                const int32_t gx = x + 1;
                x += 2;
                if (e <= kBloomLevel || row[gx] == kDefective)
                    continue;
                const double I = row[gx];
                const int32_t xl = gx - 1, xr = Mirror(gx + 1, width);
                const double n[4] = {double(above[xl]), double(above[xr]), double(below[xl]), double(below[xr])};
                const double m = (n[0] + n[1] + n[2] + n[3]) / 4;
                // A neighbour counts as close when it lies nearer to the mean than the green does.
                // For neighbours 20000, 20400, 19600 and 28000 the mean is 22000; a green of 26000
                // gives t = 4000, so the first three are close and average 20000. If the green
                // equals the mean, none is close and it is left alone.
                const double t = std::fabs(I - m);
                double closeSum = 0;
                int32_t close = 0, bright = 0, dark = 0;
                for (double v : n) {
                    if (std::fabs(m - v) < t) {
                        closeSum += v;
                        ++close;
                    }
                    if (v > 64500)
                        ++bright;
                    else if (v < 50000)
                        ++dark;
                }
                // Nearly saturated and clearly darker neighbours together, with at least two of
                // one kind, point to an edge, where their average would be misleading. One of each
                // with two in between is still corrected.
                if ((bright > 0 && dark > 0 && (bright > 1 || dark > 1)) || close == 0)
                    continue;
                // For a red or blue sample of 60000, k is about 0.475, so a green of 26000 whose
                // close neighbours average 20000 becomes 23152.
                const double k = (e - kBloomLevel) * kBloomSlope;
                const double value = closeSum / close * k + (1 - k) * I;
                // The row is copied just before its first change, so rows without a correction
                // cost no copy.
                if (!changed) {
                    std::memcpy(savedRow, row, size_t(width) * 2);
                    changed = true;
                }
                row[gx] = value > 65535 ? uint16_t(65535) : uint16_t(value);
                ++corrected;
            }
            // An unchanged row is its own original, so the next row can read it in place.
            previousOriginal = changed ? savedRow : row;
        }
    }
    fCorrectedPixels = corrected;
    if (fDump) {
        for (auto& h : hist) {
            sStatResult result;
            h->ComputeStat(result, false);
            h->PrintHistogram(65000, 65535, 1, stderr);
        }
        if (fLog)
            std::fprintf(fLog, "SuppressBloomGG(): nCorrectedPixels=%d\n", corrected);
        fMosaic->DumpRaw("BloomGG");
    }
    return true;
}

int32_t CGGbalance::WriteGridMap(const char* name) const
{
    if (!name || !fGridMap) {
        DebugMessage("CGGbalance::WriteGridMap() has no grid map to write");
        return -1;
    }
    return fGridMap->WriteToFile(DumpPath(name).c_str());
}

// The old map is dropped first, and the new one is taken over only after it was read completely
// and has a channel. A failed read thus leaves no map, and ApplyGridMap then returns false.
int32_t CGGbalance::ReadGridMap(const char* name)
{
    fGridMap.reset();
    if (!name)
        return -1;
    auto map = std::make_unique<CGridMap>();
    if (map->ReadFromFile(DumpPath(name).c_str()) != 0 || map->fNbChannels <= 0)
        return -1;
    fGridMap = std::move(map);
    return 0;
}
