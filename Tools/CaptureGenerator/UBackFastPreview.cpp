// The fast preview frame of a simulated back, with its halves, dark levels and companion rows.
#include "UBackFastPreview.h"

#include "UCalibrationBlockWriter.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

namespace {

constexpr int64_t kUnity = 0x8000;

uint16_t Clip16(double value)
{
    return uint16_t(std::clamp(std::lround(value), 0L, 65535L));
}

// Whether position p of a row of 3 x `third` values belongs to the left half.
bool IsLeft(int32_t p, int32_t third)
{
    return p < 2 * third ? p % 2 == 0 : (p - 2 * third) % 2 == 1;
}

}   // namespace

bool IsFastPreviewFormat(int32_t format)
{
    return format != 0 && format != 16 && format != 17;
}

bool MakeFastPreviewFrame(const sGeneratorBackPreview& preview, int32_t sensorType, int32_t width, int32_t height,
                          const std::vector<double>& signals, sFastPreviewFrame& frame, std::string& error)
{
    const bool stitched = GeneratorIsStitched(sensorType);
    if (width < 1 || height < 1 || signals.size() != size_t(width) * size_t(height) * 3) {
        error = "a fast preview without pixels";
        return false;
    }
    for (int32_t h = 0; h < 2; ++h)
        if (preview.fFastBlacks[h] < 0 || preview.fFastBlacks[h] > 60000) {
            error = "a fast preview dark level outside 0 to 60000";
            return false;
        }
    // The calibration tells a weaker half by the ratio of its rise to the other's, which it
    // believes between 0.8 and 1.2: one half gain may exceed 1.0, by less than a fifth.
    const bool firstWeaker = preview.fHalfGains[0] != kUnity, secondWeaker = preview.fHalfGains[1] != kUnity;
    if ((firstWeaker && secondWeaker) ||
        !std::all_of(std::begin(preview.fHalfGains), std::end(preview.fHalfGains),
                     [](uint16_t g) { return g >= kUnity && g < kUnity * 6 / 5; })) {
        error = "fast preview half gains other than 1.0 and one from 1.0 to below 1.2";
        return false;
    }
    if (preview.fCompanionWidth < 0 || (preview.fCompanionWidth > 0 && !stitched)) {
        error = "a companion block on a sensor that is not stitched";
        return false;
    }
    const size_t rowValues = 3 * size_t(width);
    auto black = [&](int32_t half, int32_t pictureRow) {
        return double(preview.fFastBlacks[stitched ? half : 0]) + double(preview.fFastBlackDrift) * pictureRow;
    };
    frame.fFrame.assign(rowValues * size_t(height + 1), 0);
    for (int32_t p = 0; p < 3 * width; ++p)
        frame.fFrame[size_t(p)] = Clip16(black(stitched && !IsLeft(p, width) ? 1 : 0, 0));

    // What a half's sensor delivers above its dark level for a pixel that sees (r, g, b): the
    // receiver computes red (u R - 2 L G) / 16384, green (u G - 2 M B) / 16384 and blue
    // (u B - 2 L G) / 16384 with u half the half gain, so the sensor's values solve those.
    const double L = preview.fCrossTalk[0], M = preview.fCrossTalk[1];
    auto leak = [&](int32_t half, const double* rgb, double out[3]) {
        const double u = double(preview.fHalfGains[half] >> 1);
        const double g = 16384.0 * (u * rgb[1] + 2 * M * rgb[2]) / (u * u - 4 * L * M);
        out[0] = (16384.0 * rgb[0] + 2 * L * g) / u;
        out[1] = g;
        out[2] = (16384.0 * rgb[2] + 2 * L * g) / u;
    };
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* row = frame.fFrame.data() + rowValues * size_t(y + 1);
        const double* pixels = signals.data() + rowValues * size_t(y);
        if (!stitched) {
            for (int32_t c = 0; c < width; ++c) {
                const double* rgb = pixels + 3 * size_t(c);
                row[c] = Clip16(black(0, y) + rgb[0]);
                row[width + 2 * c] = Clip16(black(0, y) + rgb[1]);
                row[width + 2 * c + 1] = Clip16(black(0, y) + rgb[2]);
            }
            continue;
        }
        // The middle column of an odd width is in neither half: its places keep the dark level.
        for (int32_t p = 0; p < 3 * width; ++p)
            row[p] = Clip16(black(IsLeft(p, width) ? 0 : 1, y));
        for (int32_t j = 0; j < width / 2; ++j) {
            double left[3], right[3];
            leak(0, pixels + 3 * size_t(j), left);
            leak(1, pixels + 3 * size_t(width - 1 - j), right);
            const double b0 = black(0, y), b1 = black(1, y);
            row[4 * j] = Clip16(b0 + left[0]);
            row[4 * j + 1] = Clip16(b1 + right[1]);
            row[4 * j + 2] = Clip16(b0 + left[1]);
            row[4 * j + 3] = Clip16(b1 + right[0]);
            row[2 * width + 2 * j] = Clip16(b1 + right[2]);
            row[2 * width + 2 * j + 1] = Clip16(b0 + left[2]);
        }
    }

    frame.fCompanion.clear();
    frame.fCompanionWidth = frame.fCompanionHeight = 0;
    if (preview.fCompanionWidth > 0) {
        const int32_t cw = preview.fCompanionWidth;
        frame.fCompanionWidth = cw;
        frame.fCompanionHeight = height + 1;
        frame.fCompanion.resize(3 * size_t(cw) * size_t(height + 1));
        for (int32_t k = 0; k <= height; ++k)
            for (int32_t p = 0; p < 3 * cw; ++p)
                frame.fCompanion[3 * size_t(cw) * size_t(k) + size_t(p)] = Clip16(black(IsLeft(p, cw) ? 0 : 1, k));
    }
    return true;
}

void DescribeFastPreviewCalibration(const sGeneratorBackPreview& preview, sCalibrationBlock& block)
{
    if ((preview.fCrossTalk[0] != 0 || preview.fCrossTalk[1] != 0) && block.fDiffusionPerRow > 3 &&
        block.fHeight > 0) {
        // The receiver takes the negated entries 1 and 3 of the middle row (rounded down to even).
        const size_t middle = size_t((block.fHeight / 2) & ~1);
        block.fDiffusion[middle * block.fDiffusionPerRow + 1] = int16_t(-preview.fCrossTalk[0]);
        block.fDiffusion[middle * block.fDiffusionPerRow + 3] = int16_t(-preview.fCrossTalk[1]);
    }
    const uint16_t first = preview.fHalfGains[0], second = preview.fHalfGains[1];
    if (first == kUnity && second == kUnity)
        return;
    // Two readout directions, eight points each, interleaved; between the second and third point
    // (a run of 0x8000) the weaker half rises by its half gain, the other by the run.
    block.fReadouts = 2;
    const uint16_t xs[8] = {0, 4096, 36864, 45000, 50000, 55000, 60000, 65535};
    block.fPoints.clear();
    for (int32_t i = 0; i < 8; ++i)
        for (int32_t d = 0; d < 2; ++d) {
            const uint16_t rise = d == 0 ? std::max<uint16_t>(first, kUnity) : std::max<uint16_t>(second, kUnity);
            const uint16_t y = i == 2 ? uint16_t(4096 + rise) : xs[i];
            block.fPoints.emplace_back(xs[i], y);
        }
}
