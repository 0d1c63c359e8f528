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

int32_t DominantTemplate(const double (&v)[9])
{
    int32_t best = 0;
    double bestDifference = -1;
    for (int32_t t = 0; t < 8; ++t) {
        double plus = 0, minus = 0;
        int32_t np = 0, nm = 0;
        for (int32_t i = 0; i < 9; ++i) {
            if (kTemplates[t][i] > 0.1) {
                plus += v[i];
                ++np;
            } else {
                minus += v[i];
                ++nm;
            }
        }
        const double difference = std::fabs(plus / np - minus / nm);
        if (difference > bestDifference) {
            bestDifference = difference;
            best = t;
        }
    }
    return best;
}

// HalfContrast of the template's two halves, their statistics taken here as the accumulator
// takes them (sums in order, mean, population deviation) without an accumulator per block.
double TemplateContrast(const sMoireParams* params, const double (&v)[9], int32_t t)
{
    double sum[2] = {0, 0}, squares[2] = {0, 0};
    int32_t count[2] = {0, 0};
    for (int32_t i = 0; i < 9; ++i) {
        const int32_t half = kTemplates[t][i] > 0.6 ? 0 : kTemplates[t][i] < -0.6 ? 1 : -1;
        if (half < 0)
            continue;
        sum[half] += v[i];
        squares[half] += v[i] * v[i];
        ++count[half];
    }
    double mean[2], sigma[2];
    for (int32_t half = 0; half < 2; ++half) {
        if (count[half] <= 0) {
            mean[half] = 0;
            sigma[half] = -1;
            continue;
        }
        const double n = double(count[half]);
        mean[half] = sum[half] / n;
        const double variance = squares[half] / n - mean[half] * mean[half];
        sigma[half] = variance < 0 ? 0 : std::sqrt(variance);
    }
    return std::fabs(mean[0] - mean[1]) * params->fContrastGain /
           (std::min(sigma[0], sigma[1]) + params->fContrastOffset);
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
        for (int32_t c = 0; c < W - k + 1; c += k) {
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
    for (int32_t y = 1; y <= h - 2; ++y) {
        uint8_t* out = RowOf<uint8_t>(texture, y);
        for (int32_t x = 1; x <= w - 2; ++x) {
            double lum[9], ga[9], gb[9];
            for (int32_t dy = -1; dy <= 1; ++dy) {
                const uint8_t* row = RowOf<uint8_t>(labImage, y + dy);
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t i = (dy + 1) * 3 + dx + 1;
                    lum[i] = row[3 * (x + dx)];
                    ga[i] = row[3 * (x + dx) + 1];
                    gb[i] = row[3 * (x + dx) + 2];
                }
            }
            const int32_t tL = DominantTemplate(lum), tA = DominantTemplate(ga), tB = DominantTemplate(gb);
            double dL = TemplateContrast(params, lum, tL);
            const double dA = TemplateContrast(params, ga, tA);
            const double dB = TemplateContrast(params, gb, tB);
            const double eA = TemplateContrast(params, ga, tL);
            const double eB = TemplateContrast(params, gb, tL);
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
            const double centre = lum[4];
            out[3 * x] = Clamp8(30 * std::fabs(dA));
            out[3 * x + 1] = Clamp8(dL * params->fTextureGain / (std::sqrt(centre / 48) + 1));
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

CGenImage* SuppressTexturedGradient(const sMoireParams* params, const CGenImage* gradient, const CGenImage* texture)
{
    if (!params || !IsFloatPlane(gradient) || !IsBytePlane(texture, 3) || params->fBlockSize <= 0)
        return nullptr;
    auto* copy = new (std::nothrow) CGenImage(*gradient, CGenImage::eAllocateCopy);
    if (!copy || !copy->fBuffer) {
        delete copy;
        return nullptr;
    }
    const int32_t k = params->fBlockSize;
    for (int32_t y = 0; y < copy->fHeight && y / k < texture->fHeight; ++y) {
        float* row = RowOf<float>(copy, y);
        const uint8_t* t = RowOf<uint8_t>(texture, y / k);
        for (int32_t x = 0; x < copy->fWidth && x / k < texture->fWidth; ++x)
            if (t[3 * (x / k) + 1] > params->fTextureLimit && row[x] > 0 && row[x] < 0.3f)
                row[x] = 0;
    }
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

CGenImage* SumMaskLab(const sMoireParams* params, const CGenImage* gradient)
{
    if (!params)
        return nullptr;
    const int32_t r = int32_t(81 * params->fMinLargeShare), t = int32_t(81 * params->fMinLargeShareClean);
    const sMoireParams& p = *params;
    return SumWindows(params, gradient, [&p, r, t](const float* window) -> uint8_t {
        float P[40], Q[40], keptP[40], keptQ[40];
        for (int32_t i = 0; i < 40; ++i) {
            P[i] = window[2 * i];
            Q[i] = window[2 * i + 1];
        }
        const double mP = MeanOf(P, 40), mQ = MeanOf(Q, 40);
        int32_t nP = 0, nQ = 0;
        RejectSamples(P, 40, float(p.fRejectFactor * mP), keptP, nP);
        RejectSamples(Q, 40, float(p.fRejectFactor * mQ), keptQ, nQ);
        const double kP = nP ? MeanOf(keptP, nP) : -1, kQ = nQ ? MeanOf(keptQ, nQ) : -1;
        int32_t n;
        double rho;
        if (kP > kQ) {
            n = CountLarge(keptP, nP, p.fLargeGradient);
            rho = kP <= 0 ? 65535 : mP / kP;
        } else {
            n = CountLarge(keptQ, nQ, p.fLargeGradient);
            rho = kQ <= 0 ? 65535 : mQ / kQ;
        }
        const double I = std::max(kP, kQ);
        if (I < 0) {
            n = 0;
            rho = p.fOutlierRatio + 1;
        }
        const uint8_t value = Clamp8(I * p.fMaskScale);
        if (value >= p.fMaskThreshold) {
            const bool clear =
                rho > p.fOutlierRatio ? n < r : ((rho < p.fLowRatio && value < p.fChromaThreshold) || n < t);
            if (clear)
                return 0;
        }
        return value;
    });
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

// The default mode's objects: select, grow, select again. The mask of the result, or null.
CGenImage* ObjectStage(sMoireParams* params, CGenImage* mask)
{
    const int32_t L = std::max(params->fLevel, 1), T = params->fLabelThreshold;
    std::unique_ptr<CLabelImage> first(new (std::nothrow) CLabelImage(*mask, uint32_t(std::max(T, 0))));
    if (!first || !first->fBuffer)
        return nullptr;
    CConnectedComponents cc(8, 65534);
    bool ok = cc.Labelize_binary(*first) == 0;
    CBayerStats stats1(first.get(), params->fMosaic, params->fGridSize, nullptr);
    if (ok)
        ok = ComptueBayerObjStats(&stats1) == 0;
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
    if (ok) {
        CBayerStats stats2(second.get(), params->fMosaic, params->fGridSize, nullptr);
        ok = ComptueBayerObjStats(&stats2) == 0 && Get_obj_gradient_stats(mask, second.get()) == 0;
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
}   // namespace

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
        if (texture)
            working.reset(SuppressTexturedGradient(params, gradient.get(), texture.get()));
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
        return ObjectStage(params, summed.get());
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
