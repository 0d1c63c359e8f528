// The colour manager's fixed conversions of 14-bit lines: gray, line art, the packed Lab form,
// intensity and chroma, inversion, luma and plane splitting. They need no profile; the gamma and
// cube-root tables stand in for the power functions.
#include "UColorManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

struct sGammaTables {
    std::array<uint16_t, kGammaEncodeSize> fEncode{};
    std::array<float, kGammaDecodeSize> fDecodeFloat{};
    std::array<int16_t, kGammaDecodeSize> fDecode{};
    // 1 / s for every sum of three decoded samples, so that the chroma shares need no division.
    std::vector<float> fReciprocal;

    sGammaTables()
    {
        for (size_t i = 0; i < kGammaEncodeSize; ++i)
            fEncode[i] = uint16_t(std::min(16383.0, std::trunc(std::sqrt(double(i) / 16383.0) * 16383.0)));
        for (size_t i = 0; i < kGammaDecodeSize; ++i) {
            const float t = float(i) / 16383.0f;
            fDecodeFloat[i] = t * t;
            fDecode[i] = int16_t(std::trunc(double(fDecodeFloat[i]) * 16383.0));
        }
        fReciprocal.resize(3 * size_t(fDecode[kGammaDecodeSize - 1]) + 1);
        for (size_t sum = 1; sum < fReciprocal.size(); ++sum)
            fReciprocal[sum] = 1.0f / float(sum);
    }
};

const sGammaTables& Tables()
{
    static const sGammaTables tables;
    return tables;
}

constexpr float kLuminanceWeights[3] = {0.299f, 0.587f, 0.114f};

// A sample as a decode-table index: the tables cover 14 bits and six more entries, and a sample
// from a damaged line must not read beyond them.
inline size_t DecodeIndex(int32_t sample)
{
    return size_t(std::clamp<int32_t>(sample, 0, int32_t(kGammaDecodeSize - 1)));
}

inline uint16_t Clamp14(int32_t value)
{
    return uint16_t(value < 0 ? 0 : value > 16382 ? 16383 : value);
}

// The intensity and the two chroma values of one pixel; false for a black pixel (sum 0).
struct sIntensityChroma {
    int32_t fIntensity = 0;
    int32_t fRed = 0;
    int32_t fBlue = 0;
};

inline bool IntensityChroma(const sGammaTables& tables, const uint16_t* pixel, sIntensityChroma& out)
{
    const int16_t* decode = tables.fDecode.data();
    const int32_t r = decode[DecodeIndex(pixel[0])];
    const int32_t g = decode[DecodeIndex(pixel[1])];
    const int32_t b = decode[DecodeIndex(pixel[2])];
    const int32_t sum = r + g + b;
    out.fIntensity = Clamp14(sum / 3);
    if (sum == 0)
        return false;
    // Both quotients through the sum's reciprocal, each corrected to the exact integer quotient
    // (the product is within one of it): divisions per pixel would be most of the line path's
    // colour-mode time.
    const float reciprocal = tables.fReciprocal[size_t(sum)];
    const auto quotient = [sum, reciprocal](int32_t numerator) {
        int32_t q = int32_t(float(numerator) * reciprocal);
        if ((q + 1) * sum <= numerator)
            ++q;
        else if (q * sum > numerator)
            --q;
        return q;
    };
    out.fRed = Clamp14(quotient(r * 16383));
    out.fBlue = Clamp14(quotient(b * 16383));
    return true;
}

// Back from intensity and chroma to three encoded samples.
inline void IntensityChromaToPixel(int32_t intensity, int32_t red, int32_t blue, uint16_t* pixel)
{
    const uint16_t* encode = Tables().fEncode.data();
    const int64_t sum = 3 * int64_t(intensity);
    // Values from a damaged line could be negative or large: the products are 64-bit and the
    // tables take no index outside 0..16383.
    const int64_t r = std::clamp<int64_t>(red * sum / 16383, 0, 16383);
    const int64_t b = std::clamp<int64_t>(blue * sum / 16383, 0, 16383);
    const int64_t g = std::clamp<int64_t>(sum - r - b, 0, 16383);
    pixel[0] = encode[r];
    pixel[1] = encode[g];
    pixel[2] = encode[b];
}

inline uint16_t Luma(const uint16_t* pixel)
{
    return uint16_t((299u * pixel[0] + 587u * pixel[1] + 114u * pixel[2]) / 1000u);
}

}   // namespace

const uint16_t* GammaEncodeTable()
{
    return Tables().fEncode.data();
}

const float* GammaDecodeFloatTable()
{
    return Tables().fDecodeFloat.data();
}

const int16_t* GammaDecodeTable()
{
    return Tables().fDecode.data();
}

void CColorManager::RgbToGray16(const uint16_t* rgb, uint16_t* gray, int32_t count)
{
    // Gray i is written after triple i is read, so the line may convert onto itself; the count
    // is 32 bits wide, so a line of any width converts whole.
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* pixel = rgb + 3 * size_t(i);
        const double y = 0.2125 * pixel[0] + 0.7154 * pixel[1] + 0.0721 * pixel[2];
        gray[i] = uint16_t(std::min(65535.0, std::trunc(y)));
    }
}

void CColorManager::InvertRGB14(const uint16_t* source, uint16_t* destination, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* in = source + 4 * size_t(i);
        uint16_t* out = destination + 3 * size_t(i);
        for (int k = 0; k < 3; ++k)
            out[k] = uint16_t(16383 - in[k]);
    }
}

const float* CColorManager::GetTable() const
{
    return kLuminanceWeights;
}

void CColorManager::RgbToLab(const uint16_t* rgb, uint16_t* lab, int32_t count) const
{
    const float* decode = Tables().fDecodeFloat.data();
    const float* cubeRoot = fCubeRootTable.data();
    const auto f = [cubeRoot](float t) {
        if (t >= 0.008856f)
            return cubeRoot[std::min(size_t(t * 16383.0f), kGammaDecodeSize - 1)];
        return 7.787f * t + 0.13793103f;
    };
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* pixel = rgb + 3 * size_t(i);
        const float r = decode[DecodeIndex(pixel[0])];
        const float g = decode[DecodeIndex(pixel[1])];
        const float b = decode[DecodeIndex(pixel[2])];
        const float x = 0.4582f * r + 0.3489f * g + 0.1303f * b;
        const float y = 0.2502f * r + 0.6977f * g + 0.0521f * b;
        const float z = 0.0227f * r + 0.1163f * g + 0.6861f * b;
        const float fx = f(x), fy = f(y), fz = f(z);
        const float l = y >= 0.008856f ? 116.0f * fy - 16.0f : 903.3f * y;
        uint16_t* out = lab + 3 * size_t(i);
        out[0] = Clamp14(int32_t(l * 163.84f));
        out[1] = Clamp14(int32_t(((fx - fy) * 500.0f + 128.0f) * 64.0f));
        out[2] = Clamp14(int32_t(((fy - fz) * 200.0f + 128.0f) * 64.0f));
    }
}

void CColorManager::LabToRgb(const uint16_t* lab, uint16_t* rgb, int32_t count) const
{
    const uint16_t* encode = Tables().fEncode.data();
    const auto linear = [](float f) {
        const float cube = f * f * f;
        return cube <= 0.008856f ? (116.0f * f - 16.0f) * 0.001107052f : cube;
    };
    const auto encoded = [encode](float value) {
        const float scaled = value * 16383.0f;
        // Held in range before the conversion to an integer, which a far value would overflow.
        return encode[int32_t(std::clamp(scaled, 0.0f, 16383.0f))];
    };
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* in = lab + 3 * size_t(i);
        const float l = float(int16_t(in[0])) * 0.0061035156f;
        float fy = (l + 16.0f) * 0.00862069f;
        const float y = l > 7.999625f ? fy * fy * fy : l * 0.001107052f;
        if (y <= 0.008856f)
            fy = (903.3f * y + 16.0f) * 0.00862069f;
        const float fx = float(int16_t(in[1]) - 8192) * 0.015625f * 0.002f + fy;
        const float fz = float(int16_t(in[2]) - 8192) * 0.015625f * -0.005f + fy;
        const float x = linear(fx);
        const float z = linear(fz);
        uint16_t* out = rgb + 3 * size_t(i);
        out[0] = encoded(2.976f * x - 1.412f * y - 0.458f * z);
        out[1] = encoded(-1.073f * x + 1.961f * y + 0.055f * z);
        out[2] = encoded(0.084f * x - 0.286f * y + 1.464f * z);
    }
}

void CColorManager::RgbToIntensityChroma14(const uint16_t* rgb, uint16_t* out, int32_t count) const
{
    const sGammaTables& tables = Tables();
    for (int32_t i = 0; i < count; ++i) {
        sIntensityChroma value;
        if (!IntensityChroma(tables, rgb + 3 * size_t(i), value))
            value.fRed = value.fBlue = 5461;   // black: the neutral pair
        uint16_t* triple = out + 3 * size_t(i);
        triple[0] = uint16_t(value.fIntensity);
        triple[1] = uint16_t(value.fRed);
        triple[2] = uint16_t(value.fBlue);
    }
}

void CColorManager::IntensityChromaToRgb14(const uint16_t* line, uint16_t* rgb, int32_t count) const
{
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* in = line + 3 * size_t(i);
        IntensityChromaToPixel(int16_t(in[0]), int16_t(in[1]), int16_t(in[2]), rgb + 3 * size_t(i));
    }
}

void CColorManager::SplitRGB16(const uint16_t* rgb, uint16_t* red, uint16_t* green, uint16_t* blue, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        red[i] = rgb[3 * size_t(i)];
        green[i] = rgb[3 * size_t(i) + 1];
        blue[i] = rgb[3 * size_t(i) + 2];
    }
}

void CColorManager::RgbToLineArt(uint16_t* rgb, uint8_t* bits, int32_t count, int32_t threshold)
{
    if (count <= 0)
        return;
    // The line-art sink hands 14-bit samples; gray takes 16-bit ones.
    for (size_t k = 0; k < 3 * size_t(count); ++k)
        rgb[k] = uint16_t(std::min<uint32_t>(65535u, uint32_t(rgb[k]) * 4u));
    for (int32_t i = 0; i < count; ++i) {
        uint16_t gray = 0;
        RgbToGray16(rgb + 3 * size_t(i), &gray, 1);
        const uint8_t mask = uint8_t(0x80u >> (i & 7));
        if (threshold < (gray >> 8))
            bits[i / 8] |= mask;
        else
            bits[i / 8] &= uint8_t(~mask);
    }
}

void CColorManager::RgbToLuma14(const float* weights, const uint16_t* rgb, uint16_t* luma, int32_t count)
{
    if (!weights)
        weights = kLuminanceWeights;
    const uint32_t wr = uint32_t(weights[0] * 1000.0f);
    const uint32_t wg = uint32_t(weights[1] * 1000.0f);
    const uint32_t wb = uint32_t(weights[2] * 1000.0f);
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* pixel = rgb + 3 * size_t(i);
        luma[i] = uint16_t((wr * pixel[0] + wg * pixel[1] + wb * pixel[2]) / 1000u);
    }
}

void CColorManager::RgbToIntensityChromaLuma14(const uint16_t* rgb, uint16_t* triples, uint16_t* intensity,
                                               int32_t count)
{
    const sGammaTables& tables = Tables();
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* pixel = rgb + 3 * size_t(i);
        sIntensityChroma value;
        if (!IntensityChroma(tables, pixel, value))
            value.fRed = value.fBlue = 5461;
        intensity[i] = uint16_t(value.fIntensity);
        uint16_t* triple = triples + 3 * size_t(i);
        triple[0] = Luma(pixel);
        triple[1] = uint16_t(value.fRed);
        triple[2] = uint16_t(value.fBlue);
    }
}

void CColorManager::IntensityChromaToRgbPlanar14(const uint16_t* triples, const uint16_t* intensity, uint16_t* rgb,
                                                 int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* triple = triples + 3 * size_t(i);
        IntensityChromaToPixel(intensity[i], int16_t(triple[1]), int16_t(triple[2]), rgb + 3 * size_t(i));
    }
}

void CColorManager::RgbToIntensityChromaPair14(const uint16_t* rgb, uint16_t* lumaTriples, uint16_t* intensityTriples,
                                               int32_t count)
{
    const sGammaTables& tables = Tables();
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* pixel = rgb + 3 * size_t(i);
        sIntensityChroma value;
        IntensityChroma(tables, pixel, value);   // black keeps the chroma pair 0, 0
        uint16_t* first = lumaTriples + 3 * size_t(i);
        uint16_t* second = intensityTriples + 3 * size_t(i);
        first[0] = Luma(pixel);
        second[0] = uint16_t(value.fIntensity);
        first[1] = second[1] = uint16_t(value.fRed);
        first[2] = second[2] = uint16_t(value.fBlue);
    }
}

void CColorManager::IntensityChromaToRgbPacked14(const uint16_t* chromaTriples, const uint16_t* intensityTriples,
                                                 uint16_t* rgb, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t* chroma = chromaTriples + 3 * size_t(i);
        IntensityChromaToPixel(int16_t(intensityTriples[3 * size_t(i)]), int16_t(chroma[1]), int16_t(chroma[2]),
                               rgb + 3 * size_t(i));
    }
}
