#include "ULuminanceMatchFilter.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr int32_t kRingLines = 16;
constexpr int32_t kDelay = 8;
constexpr int32_t kMinWidth = 16;

int16_t Median3(int16_t a, int16_t b, int16_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

int32_t Slot(int32_t line)
{
    return ((line % kRingLines) + kRingLines) % kRingLines;
}
}   // namespace

CLuminanceMatchFilter::CLuminanceMatchFilter(int32_t bits, int32_t strength, int32_t width) : fBits(bits), fWidth(0)
{
    if (width != 0)
        Allocate(width);
    SetStrength(strength, width);
}

CLuminanceMatchFilter::~CLuminanceMatchFilter() = default;

void CLuminanceMatchFilter::Allocate(int32_t width)
{
    fLumRing.reset();
    fC1Ring.reset();
    fC2Ring.reset();
    fWork.reset();
    std::fill(std::begin(fLumSlots), std::end(fLumSlots), nullptr);
    std::fill(std::begin(fC1Slots), std::end(fC1Slots), nullptr);
    std::fill(std::begin(fC2Slots), std::end(fC2Slots), nullptr);
    fWidth = width;
    fPaddedWidth = 0;
    if (width < kMinWidth) {
        DebugMessage("CLuminanceMatchFilter: a width of %d pixels is below %d; the filter is off", width, kMinWidth);
        return;
    }
    fPaddedWidth = (width + 15) & ~15;
    const size_t ring = size_t(kRingLines) * size_t(fPaddedWidth);
    fLumRing.reset(new (std::nothrow) uint16_t[ring]());
    fC1Ring.reset(new (std::nothrow) int16_t[ring]());
    fC2Ring.reset(new (std::nothrow) int16_t[ring]());
    fWork.reset(new (std::nothrow) int16_t[size_t(6) * size_t(fPaddedWidth)]());
    if (!fLumRing || !fC1Ring || !fC2Ring || !fWork) {
        DebugMessage("CLuminanceMatchFilter: no room for a ring of %d pixels; the filter is off", width);
        fLumRing.reset();
        fC1Ring.reset();
        fC2Ring.reset();
        fWork.reset();
        return;
    }
    for (int32_t s = 0; s < kRingLines; ++s) {
        fLumSlots[s] = fLumRing.get() + size_t(s) * size_t(fPaddedWidth);
        fC1Slots[s] = fC1Ring.get() + size_t(s) * size_t(fPaddedWidth);
        fC2Slots[s] = fC2Ring.get() + size_t(s) * size_t(fPaddedWidth);
    }
}

void CLuminanceMatchFilter::SetStrength(int32_t strength, int32_t width)
{
    const int32_t shift = std::clamp(16 - fBits, 0, 31);
    fLumLimit = strength ? (strength * 100) >> shift : 0;
    fChromaLimit = strength ? ((strength + 10) * strength * 100) >> 3 : 0;
    fLinesIn = 0;
    fLinesOut = 0;
    if (width != 0 && width != fWidth)
        Allocate(width);
}

bool CLuminanceMatchFilter::IsReady() const
{
    if (!IsOn())
        return true;
    return fLinesIn >= kDelay && fLinesIn - kDelay >= fLinesOut;
}

bool CLuminanceMatchFilter::StoreLine(const uint16_t* luminance, const int16_t* c1, const int16_t* c2,
                                      const uint16_t* rgb)
{
    if (!IsOn())
        return true;
    if (!rgb && (!luminance || !c1 || !c2))
        return IsReady();
    const int32_t slot = Slot(fLinesIn);
    uint16_t* y = fLumSlots[slot];
    int16_t* p = fC1Slots[slot];
    int16_t* q = fC2Slots[slot];
    if (rgb) {
        for (int32_t j = 0; j < fWidth; ++j) {
            const int64_t R = rgb[3 * j], G = rgb[3 * j + 1], B = rgb[3 * j + 2];
            const int64_t S = R + 2 * G + B;
            y[j] = uint16_t(S >> 2);
            p[j] = int16_t(((R - G) * 32768) / (S + 1));
            q[j] = int16_t(((B - G) * 32768) / (S + 1));
        }
    } else {
        std::memcpy(y, luminance, size_t(fWidth) * sizeof(uint16_t));
        std::memcpy(p, c1, size_t(fWidth) * sizeof(int16_t));
        std::memcpy(q, c2, size_t(fWidth) * sizeof(int16_t));
    }
    if (fLinesIn < kDelay) {
        const int32_t twin = slot + kDelay;
        std::memcpy(fLumSlots[twin], y, size_t(fWidth) * sizeof(uint16_t));
        std::memcpy(fC1Slots[twin], p, size_t(fWidth) * sizeof(int16_t));
        std::memcpy(fC2Slots[twin], q, size_t(fWidth) * sizeof(int16_t));
    }
    ++fLinesIn;
    return IsReady();
}

bool CLuminanceMatchFilter::PushRGBLine(const uint16_t* line)
{
    if (!line)
        return IsReady();
    return StoreLine(nullptr, nullptr, nullptr, line);
}

bool CLuminanceMatchFilter::PushYCCLine(const uint16_t* luminance, const int16_t* c1, const int16_t* c2)
{
    return StoreLine(luminance, c1, c2, nullptr);
}

bool CLuminanceMatchFilter::CanPop() const
{
    return IsOn() && fLinesIn >= kDelay && fLinesOut < fLinesIn;
}

bool CLuminanceMatchFilter::PopRGBLine(uint16_t* line)
{
    if (!line || !CanPop())
        return IsReady();
    const int32_t a = fLinesOut;
    int16_t* k1 = fWork.get() + 4 * size_t(fPaddedWidth);
    int16_t* k2 = fWork.get() + 5 * size_t(fPaddedWidth);
    FilterLine(a, k1, k2);
    const uint16_t* lum = fLumSlots[Slot(a)];
    const int64_t top = (int64_t(1) << fBits) - 1;
    for (int32_t j = 0; j < fWidth; ++j) {
        const int64_t Y = lum[j], h = k1[j], l = k2[j];
        // The luminance is halved after the product, so odd luminances keep their last bit.
        const int64_t R = ((3 * h - l + 32768) * Y) >> 15;
        const int64_t B = (Y * (3 * l - h + 32768)) >> 15;
        const int64_t G = std::max<int64_t>((4 * Y - B - R) / 2, 0);
        line[3 * j] = uint16_t(std::clamp<int64_t>(R, 0, top));
        line[3 * j + 1] = uint16_t(std::min(G, top));
        line[3 * j + 2] = uint16_t(std::clamp<int64_t>(B, 0, top));
    }
    ++fLinesOut;
    return IsReady();
}

bool CLuminanceMatchFilter::PopYCCLine(uint16_t* luminance, int16_t* c1, int16_t* c2)
{
    if (!luminance || !CanPop())
        return IsReady();
    const int32_t a = fLinesOut;
    int16_t* k1 = fWork.get() + 4 * size_t(fPaddedWidth);
    int16_t* k2 = fWork.get() + 5 * size_t(fPaddedWidth);
    FilterLine(a, k1, k2);
    std::memcpy(luminance, fLumSlots[Slot(a)], size_t(fWidth) * sizeof(uint16_t));
    if (c1)
        std::memcpy(c1, k1, size_t(fWidth) * sizeof(int16_t));
    if (c2)
        std::memcpy(c2, k2, size_t(fWidth) * sizeof(int16_t));
    ++fLinesOut;
    return IsReady();
}

void CLuminanceMatchFilter::FilterLine(int32_t a, int16_t* out1, int16_t* out2)
{
    if (!IsOn() || !out1 || !out2)
        return;
    const int32_t w = fWidth;
    const int32_t p = Slot(a - 1), c = Slot(a), n = Slot(a + 1);
    int16_t* v1 = fWork.get();
    int16_t* v2 = v1 + fPaddedWidth;
    int16_t* m1 = v2 + fPaddedWidth;
    int16_t* m2 = m1 + fPaddedWidth;

    // 1. Median clean-up: three lines, then three columns.
    for (int32_t j = 0; j < w; ++j) {
        v1[j] = Median3(fC1Slots[p][j], fC1Slots[c][j], fC1Slots[n][j]);
        v2[j] = Median3(fC2Slots[p][j], fC2Slots[c][j], fC2Slots[n][j]);
    }
    for (int32_t j = 1; j < w - 1; ++j) {
        m1[j] = Median3(v1[j - 1], v1[j], v1[j + 1]);
        m2[j] = Median3(v2[j - 1], v2[j], v2[j + 1]);
    }
    m1[0] = m1[1];
    m2[0] = m2[1];
    m1[w - 1] = m1[w - 2];
    m2[w - 1] = m2[w - 2];

    const uint16_t* yp = fLumSlots[p];
    const uint16_t* yc = fLumSlots[c];
    const uint16_t* yn = fLumSlots[n];
    for (int32_t j = 0; j < w; ++j) {
        const int32_t J = fC1Slots[c][j], M = fC2Slots[c][j], K = m1[j], L = m2[j];
        int32_t k1 = J, k2 = M;
        const int16_t change = int16_t(std::abs(J - K) + std::abs(M - L));
        const int16_t gain = int16_t(4 * ((std::abs(J) + std::abs(M)) - (std::abs(K) + std::abs(L))));
        if (change < gain) {
            k1 = K;
            k2 = L;
        }
        const int32_t left = std::max(j - 1, 0), right = std::min(j + 1, w - 1);
        const int32_t Q =
            (int32_t(yp[left]) + yp[j] + yp[right] + yc[left] + yc[right] + yn[left] + yn[j] + yn[right]) / 8;
        const int32_t I = yc[j];
        const int32_t R = std::abs(Q - I);

        // Pixels of nearly the same luminance and similar chroma in the ring.
        const int32_t start = std::min(std::max(j - 8, 0), w - 16);
        int32_t count = 0;
        int64_t sum1 = 0, sum2 = 0;
        for (int32_t s = 0; s < kRingLines; ++s) {
            const uint16_t* ys = fLumSlots[s];
            const int16_t* c1s = fC1Slots[s];
            const int16_t* c2s = fC2Slots[s];
            for (int32_t x = start; x < start + 16; ++x) {
                if (std::abs(int32_t(ys[x]) - I) >= fLumLimit)
                    continue;
                if (std::max(std::abs(c1s[x] - k1), std::abs(c2s[x] - k2)) >= fChromaLimit)
                    continue;
                ++count;
                sum1 += c1s[x];
                sum2 += c2s[x];
            }
        }
        if (count > 10) {
            k1 = int32_t(sum1 / count);
            k2 = int32_t(sum2 / count);
        }

        // In flat surroundings lean towards the medians.
        const int64_t X = std::clamp<int64_t>((int64_t(Q - 100 * R) * 4096) / (Q + 1), 0, 4096);
        const int32_t b1 = int32_t((X * m1[j] + (4096 - X) * k1) >> 12);
        const int32_t b2 = int32_t((X * m2[j] + (4096 - X) * k2) >> 12);
        if (std::abs(k1 - b1) + std::abs(k2 - b2) <
            4 * ((std::abs(k1) + std::abs(k2)) - (std::abs(b1) + std::abs(b2)))) {
            k1 = b1;
            k2 = b2;
        }
        out1[j] = int16_t(k1);
        out2[j] = int16_t(k2);
    }
}
