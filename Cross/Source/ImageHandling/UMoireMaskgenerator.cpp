#include "UMoireMaskgenerator.h"

#include "UBayerMoireFilter.h"
#include "UDebugManager.h"
#include "UGenImage.h"
#include "UGradientDetector.h"
#include "UGridMap.h"
#include "ULabelImage.h"
#include "UMorphology.h"
#include "UMosaicImage.h"
#include "UNoiseReduction.h"
#include "UObjectStats.h"
#include "UStatistics.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {
// Shares of large gradient samples by level 1..5; other levels take the last.
constexpr double kMinLargeShare[] = {0.13, 0.19, 0.03, 0.03, 0.03};
constexpr double kMinLargeShareClean[] = {0.075, 0.075, 0.01, 0.01, 0.01};

bool IsTableLevel(int32_t level)
{
    return level >= 1 && level <= 5;
}
}   // namespace

int32_t MoireLevelToKernel(int32_t level)
{
    if (level <= 0)
        return 0;
    return level <= 4 ? 2 : 4;
}

double MoireMinLargeShare(int32_t level)
{
    return IsTableLevel(level) ? kMinLargeShare[level - 1] : kMinLargeShare[4];
}

double MoireMinLargeShareClean(int32_t level)
{
    return IsTableLevel(level) ? kMinLargeShareClean[level - 1] : kMinLargeShareClean[4];
}

int32_t MoireLabelThreshold(int32_t level)
{
    return level >= 3 && level <= 5 ? 100 : 165 - 10 * level;
}

int32_t MoireSearchExtent(int32_t level)
{
    return 16 * level;
}

void InitMoireParams(sMoireParams* params, CMosaicImage* mosaic, int32_t level, const int32_t validOrigin[2],
                     const int32_t validEnd[2], bool useSimd, double totalGain, double blackSD, CTaskQueues* queues)
{
    if (!params)
        return;
    sMoireParams& p = *params;
    p.fTotalGain = totalGain;
    p.fBlackSD = blackSD;
    p.fMaskScale = 1024.0;
    p.fMinLargeShare = MoireMinLargeShare(level);
    p.fMinLargeShareClean = MoireMinLargeShareClean(level);
    p.fRejectFactor = IsDebugKeySet("noMoireLab") ? 2.0 : 4.0;
    p.fOutlierRatio = 1.15;
    p.fLowRatio = 0.75;
    p.fNoiseLimit = blackSD < 20 ? 180.0 : 9 * blackSD;
    p.fContrastOffset = 2.0;
    p.fContrastGain = 2.0;
    p.fTextureGain = 25.0;
    p.fLumContrastLimit = 4.0;
    p.fLargeGradient = 0.05f;
    p.fMaskThreshold = std::max(81 - 18 * level, 25);
    p.fChromaThreshold = p.fMaskThreshold + 8 + 15 * (5 - level);
    p.fLabelThreshold = MoireLabelThreshold(level);
    p.fLevel = level;
    p.fSearchExtent = MoireSearchExtent(level);
    p.fWindowSize = 9;
    p.fGridSize = MoireLevelToKernel(level);
    p.fBlockSize = MoireLevelToKernel(level);
    p.fTextureLimit = 55;
    p.fValidLeft = validOrigin ? validOrigin[0] : 0;
    p.fValidTop = validOrigin ? validOrigin[1] : 0;
    p.fValidRight = validEnd ? validEnd[0] : 0;
    p.fValidBottom = validEnd ? validEnd[1] : 0;
    p.fQueues = queues;
    p.fProgressCount = 0;
    p.fSaturationLevel = TruncToInt(65535 / totalGain);
    p.fDarkDivisor = 32;
    p.fAnalyseTexture = level < 5;
    p.fFilterChroma = level >= 0;
    p.fUseSimd = useSimd;
    p.fLabMode = !IsDebugKeySet("noMoireLab");
    p.fMosaic = mosaic;
}

namespace {
template <class T>
T* RowOf(const CGenImage* image, int32_t y)
{
    return reinterpret_cast<T*>(static_cast<uint8_t*>(image->fBuffer) + int64_t(y) * image->fRowBytes);
}

uint8_t Clamp8(double value)
{
    if (!(value > 0))
        return 0;
    if (value > 255)
        return 255;
    return uint8_t(value);
}

CGenImage* NewImage(int32_t width, int32_t height, int32_t channels, uint32_t type)
{
    auto* image = new (std::nothrow) CGenImage(width, height, channels, type, CGenImage::eAllocateZeroed, nullptr, -1);
    if (image && !image->fBuffer) {
        delete image;
        return nullptr;
    }
    return image;
}

bool IsMosaic(const CGenImage* mosaic)
{
    return mosaic && mosaic->fBuffer && mosaic->fChannels == 1 && mosaic->fType == CGenImage::eTypeUInt16 &&
           mosaic->fWidth > 0 && mosaic->fHeight > 0;
}

bool IsFloatPlane(const CGenImage* image)
{
    return image && image->fBuffer && image->fChannels == 1 && image->fType == CGenImage::eTypeFloat;
}

bool IsBytePlane(const CGenImage* image, int32_t channels)
{
    return image && image->fBuffer && image->fChannels == channels && image->fType == CGenImage::eTypeUInt8;
}

// The block size of the block images, or 0 (logged) when it is not a positive even number.
int32_t BlockSize(const sMoireParams* params)
{
    const int32_t k = params->fBlockSize;
    if (k <= 0 || (k & 1)) {
        DebugMessage("CreateMoireMask: !(NeighbSizeX & 1 ) (block size %d)", k);
        return 0;
    }
    return k;
}

bool Cancelled(const sMoireParams* params)
{
    return params->fQueues && params->fQueues->IsAborted();
}

// The values of `samples` below `limit` into `kept`; fewer than two samples give nothing.
void RejectSamples(const float* samples, int32_t count, float limit, float* kept, int32_t& keptCount)
{
    keptCount = 0;
    if (count < 2) {
        DebugMessage("UStatistics RejectSamples(): nsamples=%d", count);
        return;
    }
    for (int32_t i = 0; i < count; ++i)
        if (samples[i] < limit)
            kept[keptCount++] = samples[i];
}

int32_t CountLarge(const float* samples, int32_t count, float threshold)
{
    if (!samples) {
        DebugMessage("UStatistics CountLarge(): samples=%p", static_cast<const void*>(samples));
        return 0;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i)
        n += samples[i] >= threshold;
    return n;
}

int32_t CountInterval(const float* samples, int32_t count, float low, float high)
{
    if (!samples) {
        DebugMessage("UStatistics CountInterval(): samples=%p", static_cast<const void*>(samples));
        return 0;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i)
        n += samples[i] >= low && samples[i] <= high;
    return n;
}

double MeanOf(const float* samples, int32_t count)
{
    double sum = 0;
    for (int32_t i = 0; i < count; ++i)
        sum += samples[i];
    return sum / count;
}

// The half-window templates: four orientations, the first of each pair with the centre in the
// -1 half.
constexpr int8_t kTemplates[8][9] = {
    {-1, -1, -1, 1, -1, -1, 1, 1, -1}, {1, -1, -1, 1, 1, -1, 1, 1, 1},    {1, -1, -1, 1, -1, -1, 1, -1, -1},
    {1, 1, -1, 1, 1, -1, 1, 1, -1},    {1, 1, -1, 1, -1, -1, -1, -1, -1}, {1, 1, 1, 1, 1, -1, 1, -1, -1},
    {1, 1, 1, -1, -1, -1, -1, -1, -1}, {1, 1, 1, 1, 1, 1, -1, -1, -1},
};

// The halves of every template over one channel of a 3 x 3 neighbourhood of 8-bit samples: the
// sums and sums of squares of the +1 half, and of all nine (the -1 half is the difference). The
// samples are whole numbers, so every sum is exact in any order and equals the one taken sample
// by sample in double.
struct sTemplateHalves {
    int32_t fSum[8], fSquares[8];
    int32_t fTotal = 0, fTotalSquares = 0;
};

constexpr int32_t PlusCount(int32_t t)
{
    int32_t n = 0;
    for (int32_t i = 0; i < 9; ++i)
        n += kTemplates[t][i] > 0;
    return n;
}
constexpr int32_t kPlusCount[8] = {PlusCount(0), PlusCount(1), PlusCount(2), PlusCount(3),
                                   PlusCount(4), PlusCount(5), PlusCount(6), PlusCount(7)};

// The +1 half of template T, its members chosen while compiling.
template <size_t T, size_t... I>
void PlusHalf(const int32_t (&v)[9], const int32_t (&squares)[9], sTemplateHalves& h, std::index_sequence<I...>)
{
    h.fSum[T] = ((kTemplates[T][I] > 0 ? v[I] : 0) + ...);
    h.fSquares[T] = ((kTemplates[T][I] > 0 ? squares[I] : 0) + ...);
}
template <size_t... T>
void PlusHalves(const int32_t (&v)[9], const int32_t (&squares)[9], sTemplateHalves& h, std::index_sequence<T...>)
{
    (PlusHalf<T>(v, squares, h, std::make_index_sequence<9>()), ...);
}

sTemplateHalves TemplateHalves(const int32_t (&v)[9])
{
    sTemplateHalves h;
    int32_t squares[9];
    for (int32_t i = 0; i < 9; ++i) {
        squares[i] = v[i] * v[i];
        h.fTotal += v[i];
        h.fTotalSquares += squares[i];
    }
    PlusHalves(v, squares, h, std::make_index_sequence<8>());
    return h;
}

// x / 3 for every sum of nine 8-bit samples, as the division gives it; every half of a template
// has 3 or 6 members, and x / 6 is exactly half of x / 3 (halving commutes with the rounding).
struct sThirds {
    double f[9 * 255 + 1];
};
const sThirds& Thirds()
{
    static const sThirds thirds = [] {
        sThirds t{};
        for (int32_t x = 0; x <= 9 * 255; ++x)
            t.f[x] = double(x) / 3.0;
        return t;
    }();
    return thirds;
}

// The mean of a half of n (3 or 6) members with sum x: x / n.
double HalfMean(const sThirds& thirds, int32_t x, int32_t n)
{
    return n == 3 ? thirds.f[x] : thirds.f[x] * 0.5;
}

// The template whose halves' means differ most; the first of equal ones.
int32_t DominantTemplate(const sThirds& thirds, const sTemplateHalves& h)
{
    int32_t best = 0;
    double bestDifference = -1;
#if defined(__clang__)
#pragma unroll
#else
#pragma GCC unroll 8
#endif
    for (int32_t t = 0; t < 8; ++t) {
        const int32_t np = kPlusCount[t];
        const double difference =
            std::fabs(HalfMean(thirds, h.fSum[t], np) - HalfMean(thirds, h.fTotal - h.fSum[t], 9 - np));
        // Without branches: which template wins falls in no order a predictor could learn.
        const bool better = difference > bestDifference;
        best = better ? t : best;
        bestDifference = better ? difference : bestDifference;
    }
    return best;
}

// HalfContrast of the template's two halves, their statistics taken as the accumulator takes them
// (mean, population deviation from the sum of squares) without an accumulator per block.
double TemplateContrast(const sMoireParams* params, const sThirds& thirds, const sTemplateHalves& h, int32_t t)
{
    const int32_t count[2] = {kPlusCount[t], 9 - kPlusCount[t]};
    const int32_t sum[2] = {h.fSum[t], h.fTotal - h.fSum[t]};
    const int32_t squares[2] = {h.fSquares[t], h.fTotalSquares - h.fSquares[t]};
    double mean[2], variance[2];
    for (int32_t half = 0; half < 2; ++half) {
        mean[half] = HalfMean(thirds, sum[half], count[half]);
        const double v = double(squares[half]) / double(count[half]) - mean[half] * mean[half];
        variance[half] = v < 0 ? 0 : v;
    }
    // The smaller deviation is the root of the smaller variance: the rounded root never decreases
    // as its argument grows, so one root gives what the smaller of two roots would.
    return std::fabs(mean[0] - mean[1]) * params->fContrastGain /
           (std::sqrt(std::min(variance[0], variance[1])) + params->fContrastOffset);
}

int32_t Mod8(int32_t value)
{
    return ((value % 8) + 8) % 8;
}
}   // namespace

CGenImage* CreateLuminanceImage(sMoireParams* params)
{
    if (!params || !IsMosaic(params->fMosaic))
        return nullptr;
    const int32_t k = BlockSize(params);
    if (!k)
        return nullptr;
    const CGenImage* mosaic = params->fMosaic;
    const int32_t W = mosaic->fWidth, H = mosaic->fHeight;
    CGenImage* image = NewImage(W / k + 1, H / k + 1, 1, CGenImage::eTypeUInt8);
    if (!image)
        return nullptr;
    const double scale = params->fTotalGain / 255 / double(k * k);
    for (int32_t r = 0; r < H - k + 1; r += k) {
        if (r % 16 == 0) {
            if (Cancelled(params))
                break;
            ++params->fProgressCount;
            if (params->fQueues)
                params->fQueues->ReportProgress(params->fProgressCount);
        }
        uint8_t* out = RowOf<uint8_t>(image, r / k);
        for (int32_t c = 0; c < W - k + 1; c += k) {
            double sum = 0;
            for (int32_t y = r; y < r + k; ++y) {
                const uint16_t* row = RowOf<uint16_t>(mosaic, y);
                for (int32_t x = c; x < c + k; ++x)
                    sum += row[x];
            }
            out[c / k] = Clamp8(scale * sum);
        }
    }
    return image;
}

CGenImage* CreateLabBlockImage(sMoireParams* params)
{
    if (!params || !IsMosaic(params->fMosaic))
        return nullptr;
    const int32_t k = BlockSize(params);
    if (!k)
        return nullptr;
    const CGenImage* mosaic = params->fMosaic;
    const int32_t W = mosaic->fWidth, H = mosaic->fHeight;
    CGenImage* image = NewImage(W / k + 1, H / k + 1, 3, CGenImage::eTypeUInt8);
    if (!image)
        return nullptr;
    const double gain = params->fTotalGain;
    const double offset = 65535 / (2 * gain);
    for (int32_t r = 0; r < H - k + 1; r += k) {
        uint8_t* out = RowOf<uint8_t>(image, r / k);
        // Blocks of 2 x 2 are single quads (r and c are even): red, the two greens, blue.
        const uint16_t* top = RowOf<uint16_t>(mosaic, r);
        const uint16_t* bottom = RowOf<uint16_t>(mosaic, r + 1);
        for (int32_t c = 0; k == 2 && c < W - 1; c += 2) {
            const double sr = top[c], sg = double(top[c + 1]) + bottom[c], sb = bottom[c + 1];
            const double g = sg / 2;
            out[3 * (c / 2)] = Clamp8((sr + sg + sb) * gain / 255 / 4);
            out[3 * (c / 2) + 1] = Clamp8((g - sr + offset) * gain / 255);
            out[3 * (c / 2) + 2] = Clamp8((g - sb + offset) * gain / 255);
        }
        for (int32_t c = 0; k != 2 && c < W - k + 1; c += k) {
            double sr = 0, sg = 0, sb = 0;
            int32_t nr = 0, ng = 0, nb = 0;
            for (int32_t y = r; y < r + k; ++y) {
                const uint16_t* row = RowOf<uint16_t>(mosaic, y);
                for (int32_t x = c; x < c + k; ++x) {
                    const int32_t site = (y & 1) * 2 + (x & 1);
                    if (site == 0) {
                        sr += row[x];
                        ++nr;
                    } else if (site == 3) {
                        sb += row[x];
                        ++nb;
                    } else {
                        sg += row[x];
                        ++ng;
                    }
                }
            }
            const double g = sg / ng;
            out[3 * (c / k)] = Clamp8((sr + sg + sb) * gain / 255 / (nr + ng + nb));
            out[3 * (c / k) + 1] = Clamp8((g - sr / nr + offset) * gain / 255);
            out[3 * (c / k) + 2] = Clamp8((g - sb / nb + offset) * gain / 255);
        }
    }
    return image;
}

double HalfContrast(const sMoireParams* params, CStatistics<double>& a, CStatistics<double>& b)
{
    sStatResult ra, rb;
    a.ComputeStat(ra, false);
    b.ComputeStat(rb, false);
    return std::fabs(ra.fMean - rb.fMean) * params->fContrastGain /
           (std::min(ra.fSigma, rb.fSigma) + params->fContrastOffset);
}

CGenImage* AnalyseTexture(sMoireParams* params, const CGenImage* labImage, CGenImage** cross)
{
    if (cross)
        *cross = nullptr;
    if (!params || !IsBytePlane(labImage, 3))
        return nullptr;
    const int32_t w = labImage->fWidth, h = labImage->fHeight;
    CGenImage* texture = NewImage(w, h, 3, CGenImage::eTypeUInt8);
    if (!texture)
        return nullptr;
    if (cross) {
        *cross = NewImage(w, h, 1, CGenImage::eTypeUInt8);
        if (!*cross) {
            delete texture;
            return nullptr;
        }
    }
    const sThirds& thirds = Thirds();
    // sqrt(centre / 48) + 1 for every centre sample.
    double centreScale[256];
    for (int32_t c = 0; c < 256; ++c)
        centreScale[c] = std::sqrt(double(c) / 48) + 1;
    for (int32_t y = 1; y <= h - 2; ++y) {
        uint8_t* out = RowOf<uint8_t>(texture, y);
        for (int32_t x = 1; x <= w - 2; ++x) {
            int32_t lum[9], ga[9], gb[9];
            for (int32_t dy = -1; dy <= 1; ++dy) {
                const uint8_t* row = RowOf<uint8_t>(labImage, y + dy);
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t i = (dy + 1) * 3 + dx + 1;
                    lum[i] = row[3 * (x + dx)];
                    ga[i] = row[3 * (x + dx) + 1];
                    gb[i] = row[3 * (x + dx) + 2];
                }
            }
            const sTemplateHalves hL = TemplateHalves(lum), hA = TemplateHalves(ga), hB = TemplateHalves(gb);
            const int32_t tL = DominantTemplate(thirds, hL), tA = DominantTemplate(thirds, hA),
                          tB = DominantTemplate(thirds, hB);
            double dL = TemplateContrast(params, thirds, hL, tL);
            const double dA = TemplateContrast(params, thirds, hA, tA);
            const double dB = TemplateContrast(params, thirds, hB, tB);
            // Under the luminance's template; the same contrast where it is their own.
            const double eA = tA == tL ? dA : TemplateContrast(params, thirds, hA, tL);
            const double eB = tB == tL ? dB : TemplateContrast(params, thirds, hB, tL);
            if (x <= w - 3 && y <= h - 3) {
                const int32_t dLA = Mod8(tL - tA), dLB = Mod8(tL - tB), dAB = Mod8(tA - tB);
                const double X = std::fabs((dB - eB) * (dA - eA));
                if (cross && *cross)
                    RowOf<uint8_t>(*cross, y)[x] = Clamp8(64 * X);
                double v = std::sqrt(eA * eA + eB * eB) - 4;
                if (dL > params->fLumContrastLimit) {
                    if (v > 0 && dLA >= 2 && dLB >= 2)
                        v /= 2;
                } else if (v > 0) {
                    if (dAB <= 1 && dLA >= 3 && dLB >= 3 && dLA + dLB > 4)
                        v = -X;
                    else
                        v /= 4;
                } else {
                    v /= 2;
                }
                dL += v;
            }
            out[3 * x] = Clamp8(30 * std::fabs(dA));
            out[3 * x + 1] = Clamp8(dL * params->fTextureGain / centreScale[lum[4]]);
            out[3 * x + 2] = Clamp8(30 * std::fabs(dB));
        }
        if (y % 16 == 0 && Cancelled(params))
            break;
    }
    return texture;
}

void BoostGradient(const sMoireParams* params, CGenImage* gradient, const CGenImage* cross)
{
    if (!params || !IsFloatPlane(gradient) || !IsBytePlane(cross, 1) || params->fBlockSize <= 0)
        return;
    const int32_t k = params->fBlockSize;
    for (int32_t y = 0; y < gradient->fHeight; ++y) {
        if (y / k >= cross->fHeight)
            break;
        float* row = RowOf<float>(gradient, y);
        const uint8_t* c = RowOf<uint8_t>(cross, y / k);
        for (int32_t x = 0; x < gradient->fWidth && x / k < cross->fWidth; ++x) {
            const int32_t v = c[x / k];
            if (v > 128 && row[x] > 0.03515625f)
                row[x] += float(v - 128) / 1024.0f;
        }
    }
}

namespace {
// SuppressTexturedGradient's clearing, in the plane itself.
void ClearTexturedGradient(const sMoireParams* params, CGenImage* plane, const CGenImage* texture)
{
    const int32_t k = params->fBlockSize;
    for (int32_t y = 0; y < plane->fHeight && y / k < texture->fHeight; ++y) {
        float* row = RowOf<float>(plane, y);
        const uint8_t* t = RowOf<uint8_t>(texture, y / k);
        for (int32_t x = 0; x < plane->fWidth && x / k < texture->fWidth; ++x)
            if (t[3 * (x / k) + 1] > params->fTextureLimit && row[x] > 0 && row[x] < 0.3f)
                row[x] = 0;
    }
}

bool CanClearTexturedGradient(const sMoireParams* params, const CGenImage* gradient, const CGenImage* texture)
{
    return params && IsFloatPlane(gradient) && IsBytePlane(texture, 3) && params->fBlockSize > 0;
}
}   // namespace

CGenImage* SuppressTexturedGradient(const sMoireParams* params, const CGenImage* gradient, const CGenImage* texture)
{
    if (!CanClearTexturedGradient(params, gradient, texture))
        return nullptr;
    auto* copy = new (std::nothrow) CGenImage(*gradient, CGenImage::eAllocateCopy);
    if (!copy || !copy->fBuffer) {
        delete copy;
        return nullptr;
    }
    ClearTexturedGradient(params, copy, texture);
    return copy;
}

namespace {
// The cells of the summed mask: window centres and the 81 samples of each window.
template <class Cell>
CGenImage* SumWindows(const sMoireParams* params, const CGenImage* gradient, Cell cell)
{
    if (!params || !IsFloatPlane(gradient) || params->fGridSize <= 0)
        return nullptr;
    const int32_t g = params->fGridSize;
    const int32_t Wg = gradient->fWidth, Hg = gradient->fHeight;
    CGenImage* mask = NewImage(Wg / g + 1, Hg / g + 1, 1, CGenImage::eTypeUInt8);
    if (!mask)
        return nullptr;
    const int32_t endY = (Hg - 9) & ~1, endX = (Wg - 9) & ~1;
    float window[81];
    for (int32_t cy = 8; cy < endY; cy += g) {
        uint8_t* out = RowOf<uint8_t>(mask, cy / g);
        for (int32_t cx = 8; cx < endX; cx += g) {
            for (int32_t dy = 0; dy < 9; ++dy) {
                const float* row = RowOf<float>(gradient, cy - 4 + dy);
                for (int32_t dx = 0; dx < 9; ++dx)
                    window[dy * 9 + dx] = row[cx - 4 + dx];
            }
            out[cx / g] = cell(window);
        }
    }
    return mask;
}
}   // namespace

namespace {
// What the lab mask takes of a window: the means of its two interleaved sets (P at the even, Q at
// the odd positions of its first 80 samples), the mean of each set's samples below the reject
// factor times its mean (-1 when none is), and how many of those are large.
struct sWindowFigures {
    double fMean[2], fKept[2];
    int32_t fLarge[2];
};

sWindowFigures WindowFigures(const sMoireParams& p, const float* window)
{
    float sets[2][40], kept[2][40];
    for (int32_t i = 0; i < 40; ++i) {
        sets[0][i] = window[2 * i];
        sets[1][i] = window[2 * i + 1];
    }
    sWindowFigures f;
    for (int32_t s = 0; s < 2; ++s) {
        f.fMean[s] = MeanOf(sets[s], 40);
        int32_t n = 0;
        RejectSamples(sets[s], 40, float(p.fRejectFactor * f.fMean[s]), kept[s], n);
        f.fKept[s] = n ? MeanOf(kept[s], n) : -1;
        f.fLarge[s] = CountLarge(kept[s], n, p.fLargeGradient);
    }
    return f;
}

// The cell's value from its window's figures: the clean mean of the set with the larger one,
// cleared where too few large samples back it.
uint8_t LabCellValue(const sMoireParams& p, const sWindowFigures& f, int32_t r, int32_t t)
{
    const int32_t s = f.fKept[0] > f.fKept[1] ? 0 : 1;
    int32_t n = f.fLarge[s];
    double rho = f.fKept[s] <= 0 ? 65535 : f.fMean[s] / f.fKept[s];
    const double I = std::max(f.fKept[0], f.fKept[1]);
    if (I < 0) {
        n = 0;
        rho = p.fOutlierRatio + 1;
    }
    const uint8_t value = Clamp8(I * p.fMaskScale);
    if (value >= p.fMaskThreshold) {
        const bool clear = rho > p.fOutlierRatio ? n < r : ((rho < p.fLowRatio && value < p.fChromaThreshold) || n < t);
        if (clear)
            return 0;
    }
    return value;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define ZR_MOIRE_WIDE 1
// The figures of four cells side by side (window centres g apart from (cy, cx) on), each lane
// summing in the scalar form's order; a sample left out adds 0, which leaves the sum as it was.
__attribute__((target("avx2"))) void WindowFiguresWide(const sMoireParams& p, const CGenImage* gradient, int32_t cy,
                                                       int32_t cx, int32_t g, sWindowFigures out[4])
{
    const float* rows[9];
    for (int32_t dy = 0; dy < 9; ++dy)
        rows[dy] = RowOf<float>(gradient, cy - 4 + dy) + cx - 4;
    // Each of the first 80 samples of the four windows, read once.
    __m128 samples[80];
    if (g == 2) {
        const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        for (int32_t k = 0; k < 80; ++k)
            samples[k] =
                _mm256_castps256_ps128(_mm256_permutevar8x32_ps(_mm256_loadu_ps(rows[k / 9] + k % 9), even));
    } else {
        for (int32_t k = 0; k < 80; ++k) {
            const float* at = rows[k / 9] + k % 9;
            samples[k] = _mm_setr_ps(at[0], at[g], at[2 * g], at[3 * g]);
        }
    }
    __m256d sum[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (int32_t i = 0; i < 40; ++i)
        for (int32_t s = 0; s < 2; ++s)
            sum[s] = _mm256_add_pd(sum[s], _mm256_cvtps_pd(samples[2 * i + s]));
    __m256d mean[2];
    __m128 limit[2];
    const __m256d factor = _mm256_set1_pd(p.fRejectFactor);
    for (int32_t s = 0; s < 2; ++s) {
        mean[s] = _mm256_div_pd(sum[s], _mm256_set1_pd(40.0));
        limit[s] = _mm256_cvtpd_ps(_mm256_mul_pd(factor, mean[s]));
    }
    const __m128 large = _mm_set1_ps(p.fLargeGradient);
    __m256d keptSum[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    __m128i kept[2] = {_mm_setzero_si128(), _mm_setzero_si128()}, largeCount[2] = {kept[0], kept[1]};
    for (int32_t i = 0; i < 40; ++i)
        for (int32_t s = 0; s < 2; ++s) {
            const __m128 v = samples[2 * i + s];
            const __m128 below = _mm_cmplt_ps(v, limit[s]);
            const __m256d keep = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(below)));
            keptSum[s] = _mm256_add_pd(keptSum[s], _mm256_and_pd(keep, _mm256_cvtps_pd(v)));
            kept[s] = _mm_sub_epi32(kept[s], _mm_castps_si128(below));
            largeCount[s] =
                _mm_sub_epi32(largeCount[s], _mm_castps_si128(_mm_and_ps(below, _mm_cmpge_ps(v, large))));
        }
    for (int32_t s = 0; s < 2; ++s) {
        double m[4], k[4];
        int32_t n[4], l[4];
        _mm256_storeu_pd(m, mean[s]);
        _mm256_storeu_pd(k, keptSum[s]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(n), kept[s]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(l), largeCount[s]);
        for (int32_t j = 0; j < 4; ++j) {
            out[j].fMean[s] = m[j];
            out[j].fKept[s] = n[j] ? k[j] / n[j] : -1;
            out[j].fLarge[s] = l[j];
        }
    }
}

// SumMaskLab's cells four at a time where the processor has AVX2; the rest of a row one by one.
CGenImage* SumMaskLabWide(const sMoireParams& p, const CGenImage* gradient, int32_t r, int32_t t)
{
    if (!IsFloatPlane(gradient) || p.fGridSize <= 0)
        return nullptr;
    const int32_t g = p.fGridSize;
    const int32_t Wg = gradient->fWidth, Hg = gradient->fHeight;
    CGenImage* mask = NewImage(Wg / g + 1, Hg / g + 1, 1, CGenImage::eTypeUInt8);
    if (!mask)
        return nullptr;
    const int32_t endY = (Hg - 9) & ~1, endX = (Wg - 9) & ~1;
    float window[81];
    for (int32_t cy = 8; cy < endY; cy += g) {
        uint8_t* out = RowOf<uint8_t>(mask, cy / g);
        int32_t cx = 8;
        for (; cx + 3 * g < endX; cx += 4 * g) {
            sWindowFigures f[4];
            WindowFiguresWide(p, gradient, cy, cx, g, f);
            for (int32_t j = 0; j < 4; ++j)
                out[cx / g + j] = LabCellValue(p, f[j], r, t);
        }
        for (; cx < endX; cx += g) {
            for (int32_t dy = 0; dy < 9; ++dy) {
                const float* row = RowOf<float>(gradient, cy - 4 + dy);
                for (int32_t dx = 0; dx < 9; ++dx)
                    window[dy * 9 + dx] = row[cx - 4 + dx];
            }
            out[cx / g] = LabCellValue(p, WindowFigures(p, window), r, t);
        }
    }
    return mask;
}
#endif
}   // namespace

CGenImage* SumMaskLab(const sMoireParams* params, const CGenImage* gradient)
{
    if (!params)
        return nullptr;
    const int32_t r = int32_t(81 * params->fMinLargeShare), t = int32_t(81 * params->fMinLargeShareClean);
    const sMoireParams& p = *params;
#if defined(ZR_MOIRE_WIDE)
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    if (wide)
        return SumMaskLabWide(p, gradient, r, t);
#endif
    return SumWindows(params, gradient,
                      [&p, r, t](const float* window) { return LabCellValue(p, WindowFigures(p, window), r, t); });
}

CGenImage* SumMask(const sMoireParams* params, const CGenImage* gradient)
{
    if (!params)
        return nullptr;
    const int32_t u = int32_t(81 * params->fMinLargeShare), v = int32_t(81 * params->fMinLargeShareClean);
    const sMoireParams& p = *params;
    return SumWindows(params, gradient, [&p, u, v](const float* window) -> uint8_t {
        const double mu = MeanOf(window, 81);
        const float limit = float(p.fRejectFactor * mu);
        float kept[81];
        int32_t nk = 0;
        for (int32_t i = 0; i < 81; ++i)
            if (window[i] > 0 && window[i] < limit)
                kept[nk++] = window[i];
        double B = 0, rho;
        int32_t n = 0;
        if (!nk) {
            rho = p.fOutlierRatio + 1;
        } else {
            B = MeanOf(kept, nk);
            n = CountInterval(kept, nk, 0.05f, 1.0f);
            rho = B > 1.0 / 8388608 ? mu / B : 65535;
        }
        const uint8_t value = Clamp8(B * p.fMaskScale);
        if (value < p.fMaskThreshold)
            return 0;
        const bool clear = rho > p.fOutlierRatio ? n < u : ((rho < p.fLowRatio && value < p.fChromaThreshold) || n < v);
        return clear ? 0 : value;
    });
}

void AttenuateDarkMask(const sMoireParams* params, const CGenImage* luminance, CGenImage* mask)
{
    if (!params || !IsBytePlane(luminance, 1) || !IsBytePlane(mask, 1) || params->fDarkDivisor <= 0)
        return;
    const int32_t a = params->fSaturationLevel / (params->fDarkDivisor * 256);
    if (a <= 0)
        return;
    const int32_t fx = int32_t(double(luminance->fWidth) / mask->fWidth + 0.1);
    const int32_t fy = int32_t(double(luminance->fHeight) / mask->fHeight + 0.1);
    if (fx <= 0 || fy <= 0)
        return;
    for (int32_t y = 0; y < luminance->fHeight; ++y) {
        const uint8_t* lum = RowOf<uint8_t>(luminance, y);
        if (y / fy >= mask->fHeight)
            break;
        uint8_t* cells = RowOf<uint8_t>(mask, y / fy);
        for (int32_t x = 0; x < luminance->fWidth && x / fx < mask->fWidth; ++x) {
            const int32_t h = lum[x];
            uint8_t& m = cells[x / fx];
            if (h >= a || !m)
                continue;
            const uint8_t reduced = Clamp8(m * std::sqrt(double(h) / a));
            m = reduced < params->fMaskThreshold ? 0 : reduced;
        }
    }
}

CGenImage* RefineMaskMorphology(const sMoireParams* params, const CGenImage* mask, const CGenImage* gradient)
{
    if (!params || !mask)
        return nullptr;
    sMorphParams morph;
    InitMorphologyParams(&morph, 0);
    const int32_t L = params->fLevel;
    const float scale = float(params->fMaskScale);
    CGenImage* dilated = nullptr;
    if (L >= 2) {
        dilated = DilateMaskThr(&morph, mask, 200, gradient, float(params->fMaskThreshold * (11 - L)) / scale);
        if (L > 4 || !dilated)
            return dilated;
    }
    const float factor = 4.0f / float(std::max(L, 1));
    CGenImage* eroded =
        ErodeMaskThr(&morph, dilated ? dilated : mask, 200, gradient, float(params->fMaskThreshold) * factor / scale);
    delete dilated;
    return eroded;
}

CGenImage* LabelsToMask(const sMoireParams* params, const CLabelImage* labels, CGenImage* result)
{
    (void)params;
    if (!labels || !labels->fBuffer)
        return result;
    if (!result)
        result = NewImage(labels->fWidth, labels->fHeight, 1, CGenImage::eTypeUInt8);
    if (!result || !IsBytePlane(result, 1))
        return result;
    for (int32_t y = 0; y < std::min(labels->fHeight, result->fHeight); ++y) {
        const uint16_t* in = labels->LabelRow(y);
        uint8_t* out = RowOf<uint8_t>(result, y);
        for (int32_t x = 0; x < std::min(labels->fWidth, result->fWidth); ++x)
            out[x] = in[x] ? 255 : 0;
    }
    return result;
}

CGenImage* DilateObjectsToMask(const sMoireParams* params, const CGenImage* mask, CLabelImage* labels,
                               int32_t labelThreshold, CMosaicImage* mosaic, CBayerStats* stats, int32_t spiralSize,
                               int32_t grid)
{
    sMorphParams morph;
    InitMorphologyParams(&morph, 0);
    CGenImage* grown = DilateMaskLabThr(&morph, mask, labelThreshold, labels, mosaic, stats, spiralSize, grid);
    if (!grown)
        return nullptr;
    return LabelsToMask(params, labels, grown);
}

namespace {
void FirstLimits(int32_t L, int32_t& low, int32_t& high)
{
    low = L >= 3 && L <= 5 ? 95 : 150 - 10 * L;
    high = L >= 3 && L <= 5 ? 110 : 200 - 15 * L;
}

void SecondLimits(int32_t L, int32_t& low, int32_t& high)
{
    low = L >= 3 && L <= 5 ? 80 : 155 - 10 * L;
    high = L >= 3 && L <= 5 ? 110 : 210 - 10 * L;
}

// Whether a failed labelling ran out of 16-bit labels or of table entries (then logged): its
// image holds the labels of a part of the mask, without statistics, and 1 on the rest.
bool LabellingOverflowed(const CConnectedComponents& cc, const CLabelImage& labels)
{
    if (cc.fOverflow)
        DebugLog("CreateMoireMask: the objects of the %d x %d mask outrun the labeller's 16-bit labels or its "
                 "table (stopped in row %d); the image goes without moiré handling",
                 labels.fWidth, labels.fHeight, cc.fLinesLabelled);
    return cc.fOverflow;
}
}   // namespace

CGenImage* MoireObjectStage(sMoireParams* params, CGenImage* mask)
{
    if (!params || !mask)
        return nullptr;
    const int32_t L = std::max(params->fLevel, 1), T = params->fLabelThreshold;
    std::unique_ptr<CLabelImage> first(new (std::nothrow) CLabelImage(*mask, uint32_t(std::max(T, 0))));
    if (!first || !first->fBuffer)
        return nullptr;
    CConnectedComponents cc(8, 65534);
    bool ok = cc.Labelize_binary(*first) == 0;
    // No object of such a mask was measured, so none can be judged: without this stop the band
    // table of the partial labels let the second labelling run over every foreground cell and,
    // failing in turn, mark them all as moiré.
    if (!ok && LabellingOverflowed(cc, *first))
        return nullptr;
    CBayerStats stats1(first.get(), params->fMosaic, params->fGridSize, nullptr);
    if (ok)
        ok = ComptueBayerObjStats(&stats1, true) == 0;
    if (ok)
        ok = Get_obj_gradient_stats(mask, first.get()) == 0;
    const int64_t cells = int64_t(first->fWidth) * first->fHeight;
    const int32_t maxSize = int32_t(std::min<int64_t>(cells - cells / 1000, INT32_MAX));
    if (ok) {
        int32_t low, high, count = 0;
        FirstLimits(L, low, high);
        int32_t* list = Find_Objects_By_LuminanceColorVariation(&stats1, 64 / L, maxSize, L, count, low, high);
        ok = cc.Select_objs(*first, list, count, 2) == 0;
        delete[] list;
    }
    CBayerStats* summary = &stats1;
    ComputeSummaryStats(summary);
    CGenImage* result = nullptr;
    if (ok)
        result =
            DilateObjectsToMask(params, mask, first.get(), T, params->fMosaic, summary, 3 * L + 4, params->fGridSize);
    if (!summary->fBounds)
        return result;

    std::unique_ptr<CLabelImage> second(new (std::nothrow) CLabelImage(*first, 0));
    first.reset();
    if (!second || !second->fBuffer) {
        delete result;
        return nullptr;
    }
    cc.ClearEquivalences();
    ok = cc.Labelize_binary(*second) == 0;
    // Failing, it leaves the result as the growth made it (every cell it labels is one of those).
    if (!ok)
        LabellingOverflowed(cc, *second);
    if (ok) {
        CBayerStats stats2(second.get(), params->fMosaic, params->fGridSize, nullptr);
        ok = ComptueBayerObjStats(&stats2, true) == 0 && Get_obj_gradient_stats(mask, second.get()) == 0;
        if (ok) {
            int32_t low, high, count = 0;
            SecondLimits(L, low, high);
            int32_t* list = Find_Objects_By_LuminanceColorVariation(&stats2, 512 / L, maxSize, L, count, low, high);
            if (list && count >= 1)
                cc.Select_objs(*second, list, count, -1);
            delete[] list;
        }
    }
    return LabelsToMask(params, second.get(), result);
}

CGenImage* CreateMoireMask(sMoireParams* params)
{
    if (!params || !IsMosaic(params->fMosaic) || params->fGridSize <= 0)
        return nullptr;
    const int32_t origin[2] = {params->fValidLeft, params->fValidTop};
    const int32_t end[2] = {params->fValidRight, params->fValidBottom};
    std::unique_ptr<CGenImage> gradient;
    {
        CGradientDetector detector(params->fMosaic, origin, end, params->fLabMode, false, params->fNoiseLimit,
                                   params->fNoiseLimit / 9, false, params->fLevel);
        gradient.reset(detector.Run());
    }
    if (!gradient)
        return nullptr;
    std::unique_ptr<CGenImage> luminance;
    if (!params->fLabMode)
        luminance.reset(CreateLuminanceImage(params));

    std::unique_ptr<CGenImage> working;
    if (params->fAnalyseTexture) {
        std::unique_ptr<CGenImage> lab(CreateLabBlockImage(params));
        std::unique_ptr<CGenImage> texture;
        CGenImage* crossImage = nullptr;
        if (lab)
            texture.reset(AnalyseTexture(params, lab.get(), params->fLabMode ? nullptr : &crossImage));
        std::unique_ptr<CGenImage> cross(crossImage);
        lab.reset();
        if (cross)
            BoostGradient(params, gradient.get(), cross.get());
        cross.reset();
        // The lab mode reads the gradient no more after the sums: it is cleared in place rather
        // than in a copy of the whole plane.
        if (texture && params->fLabMode) {
            if (CanClearTexturedGradient(params, gradient.get(), texture.get())) {
                ClearTexturedGradient(params, gradient.get(), texture.get());
                working = std::move(gradient);
            }
        } else if (texture) {
            working.reset(SuppressTexturedGradient(params, gradient.get(), texture.get()));
        }
    } else if (params->fLabMode) {
        working = std::move(gradient);
    } else {
        auto* copy = new (std::nothrow) CGenImage(*gradient, CGenImage::eAllocateCopy);
        if (copy && copy->fBuffer)
            working.reset(copy);
        else
            delete copy;
    }

    std::unique_ptr<CGenImage> summed;
    if (params->fLabMode) {
        gradient.reset();
        summed.reset(SumMaskLab(params, working.get()));
    } else {
        summed.reset(SumMask(params, working.get()));
    }
    working.reset();
    if (!summed)
        return nullptr;

    if (params->fLabMode)
        return MoireObjectStage(params, summed.get());
    if (!luminance) {
        DebugMessage("CreateMoireMask: lumImage");
        return nullptr;
    }
    AttenuateDarkMask(params, luminance.get(), summed.get());
    luminance.reset();
    return RefineMaskMorphology(params, summed.get(), gradient.get());
}

CBayerMoireFilter* NewMoireFilter(const sMoireParams* params, CGenImage* mask)
{
    if (!params)
        return nullptr;
    return new (std::nothrow)
        CBayerMoireFilter(params->fMosaic, mask, params->fSearchExtent, params->fLevel, params->fGridSize,
                          params->fMaskThreshold, params->fMaskThreshold - 8, params->fMaskThreshold + 8,
                          params->fFilterChroma, params->fChromaThreshold, params->fUseSimd, params->fQueues);
}

CGenImage* RunMoireFilter(sMoireParams* params, CGenImage* mask, CGridMap* chromaGrid)
{
    if (!params)
        return nullptr;
    CGenImage* chroma = nullptr;
    {
        std::unique_ptr<CBayerMoireFilter> filter(NewMoireFilter(params, mask));
        if (!filter)
            return nullptr;
        chroma = filter->Run(chromaGrid);
    }
    // The demosaic reads the chroma under every cell above 19: clear the cells it cannot use.
    if (chroma && chroma->fBuffer && mask && mask->fBuffer && mask->fType == CGenImage::eTypeUInt8 &&
        chroma->fChannels == 2 && chroma->fType == CGenImage::eTypeFloat) {
        const int32_t w = std::min(mask->fWidth, chroma->fWidth), h = std::min(mask->fHeight, chroma->fHeight);
        int32_t cleared = 0;
        for (int32_t y = 0; y < mask->fHeight; ++y) {
            uint8_t* cells = RowOf<uint8_t>(mask, y);
            const float* values = y < h ? RowOf<float>(chroma, y) : nullptr;
            for (int32_t x = 0; x < mask->fWidth; ++x) {
                if (cells[x] <= 19)
                    continue;
                const bool usable = values && x < w && values[2 * x] > 0.001f && values[2 * x] < 16.0f &&
                                    values[2 * x + 1] > 0.001f && values[2 * x + 1] < 16.0f;
                if (!usable) {
                    cells[x] = 0;
                    ++cleared;
                }
            }
        }
        if (cleared)
            DebugLog("RunMoireFilter: %d mask cells without a usable moiré chroma cleared", cleared);
    }
    return chroma;
}
