// The highlight variants of the correlation demosaic's output gain: the finished RGB image is
// multiplied by the highlight gain while pixels whose channels clip are brought back below full
// scale with their hue.
#include "UDemosaicCorrelat.h"

#include "UDemosaicCorrelatInternal.h"
#include "UHighlightRecoverer.h"
#include "URgbImage.h"

#include <algorithm>

using correlat::Clamp16;

namespace {
// The pixel scaled so that its brightest channel lands on the saturation and the others keep
// their ratio to it.
void StoreNormalised(uint16_t* pixel, const double scaled[3], double saturation)
{
    const double J = std::max({scaled[0], scaled[1], scaled[2]}) / saturation;
    for (int32_t c = 0; c < 3; ++c)
        pixel[c] = Clamp16(scaled[c] / J + 0.49);
}

void StoreScaled(uint16_t* pixel, const double scaled[3])
{
    for (int32_t c = 0; c < 3; ++c)
        pixel[c] = Clamp16(scaled[c]);
}
}   // namespace

void CDemosaicCorrelat::ComputeColourBoxes(int32_t boxes[4][3]) const
{
    const double k = fUseNormGains ? fNormGains[1] : fGains[1];
    int32_t white = fClipLevel;
    if (fHighlightParams) {
        const int32_t* hist = fHighlightParams->fHistMax;
        const int32_t largest = std::max({hist[0], hist[1], hist[2]});
        white = largest > 31999 ? largest : fHighlightParams->fTargetLevel;
    }
    const int32_t Wg = int32_t(k * white);
    int32_t centre[3];
    for (int32_t c = 0; c < 3; ++c)
        centre[c] = int32_t(fGains[c] * Wg + 0.49);
    const int32_t wide[3] = {1, 0, 1};   // box 1 is narrow in green
    for (int32_t c = 0; c < 3; ++c) {
        boxes[0][c] = centre[c] - (wide[c] ? 4 : 1);
        boxes[1][c] = centre[c] + (wide[c] ? 4 : 1);
        boxes[2][c] = centre[c] - (c == 1 ? 8 : int32_t(0.33 * centre[c]));
        boxes[3][c] = centre[c] + int32_t(0.33 * centre[c]);
    }
}

// Without a recoverer: unclipped and fully clipped pixels are only scaled (a pixel clipped in
// every channel becomes white); pixels with one or two clipped channels are normalised. With a
// recoverer its own per-pixel rule works on the samples as the passes left them.
int32_t CDemosaicCorrelat::RecoverHighlight(double saturation)
{
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    if (fHighlightParams) {
        fHighlightParams->Recover(fRgbWidth, fRgbHeight, rgb, false, false);
        return 0;
    }
    int32_t count = 0;
    const int64_t pixels = int64_t(fRgbWidth) * fRgbHeight;
    for (int64_t i = 0; i < pixels; ++i) {
        uint16_t* pixel = rgb + 3 * i;
        const double scaled[3] = {pixel[0] * fHighlightGain, pixel[1] * fHighlightGain, pixel[2] * fHighlightGain};
        const int32_t clipped = (scaled[0] >= saturation) + (scaled[1] >= saturation) + (scaled[2] >= saturation);
        if (clipped == 0 || clipped == 3) {
            StoreScaled(pixel, scaled);
        } else {
            StoreNormalised(pixel, scaled, saturation);
            ++count;
        }
    }
    return count;
}

// As the plain variant, but a fully clipped pixel keeps its hue: it is normalised, unless it is
// a near-neutral pixel close to the white point (inside the colour boxes), which stays exactly
// as the passes wrote it.
int32_t CDemosaicCorrelat::RecoverHighlight(const int32_t boxes[4][3], double saturation)
{
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    int32_t count = 0;
    const int64_t pixels = int64_t(fRgbWidth) * fRgbHeight;
    const auto holding = [](const int32_t* lo, const int32_t* hi, int32_t r, int32_t g, int32_t b) {
        return (lo[1] < g && g < hi[1]) + (lo[0] < r && r < hi[0]) + (lo[2] < r && r < hi[2]) +
               (lo[2] < b && b < hi[2]) + (lo[0] < b && b < hi[0]);
    };
    for (int64_t i = 0; i < pixels; ++i) {
        uint16_t* pixel = rgb + 3 * i;
        const int32_t r = pixel[0], g = pixel[1], b = pixel[2];
        const double scaled[3] = {r * fHighlightGain, g * fHighlightGain, b * fHighlightGain};
        const int32_t clipped = (scaled[0] >= saturation) + (scaled[1] >= saturation) + (scaled[2] >= saturation);
        if (clipped == 0) {
            StoreScaled(pixel, scaled);
            continue;
        }
        if (clipped == 3 && g <= r && g <= b && holding(boxes[0], boxes[1], r, g, b) > 0 &&
            holding(boxes[2], boxes[3], r, g, b) > 2)
            continue;
        StoreNormalised(pixel, scaled, saturation);
        ++count;
    }
    return count;
}
