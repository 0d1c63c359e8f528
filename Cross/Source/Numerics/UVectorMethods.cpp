#include "UVectorMethods.h"

#include "UBitMap32Buffer.h"
#include "UColorCorrection.h"
#include "UDebugManager.h"
#include "UFFT2D.h"

#include <algorithm>
#include <cmath>

namespace {
// Truncation into a 16-bit index: below 1 (or NaN) gives 0, 65535 and above give 65535.
uint16_t Clamp16(double v)
{
    if (!(v >= 1))
        return 0;
    return v >= 65535 ? 65535 : uint16_t(v);
}

// Clamped below at 0, truncated, 0xFFFF at or above 65535.
uint16_t ClampTruncate(float v)
{
    if (!(v > 0))
        return 0;
    return v >= 65535 ? 0xFFFF : uint16_t(v);
}

// The low 16 bits of the value truncated to an integer. A value no integer register holds
// (beyond 2^63, or NaN) gives 0, as the vector conversion's out-of-range marker has 16 zero bits.
uint16_t LowBits16(double v)
{
    return std::fabs(v) < 9.2e18 ? uint16_t(int64_t(v)) : 0;
}

double DotRow(const float* m, int32_t row, double r, double g, double b)
{
    return double(m[3 * row]) * r + double(m[3 * row + 1]) * g + double(m[3 * row + 2]) * b;
}

float DotRowF(const float* m, int32_t row, float r, float g, float b)
{
    return m[3 * row] * r + m[3 * row + 1] * g + m[3 * row + 2] * b;
}

uint32_t ShiftRightClamped(uint64_t v, int32_t shift)
{
    return uint32_t(std::min<uint64_t>(v >> std::clamp(shift, 0, 63), 0xFFFF));
}

uint16_t SubtractClamped(uint16_t value, uint32_t amount)
{
    return value > amount ? uint16_t(value - amount) : 0;
}

// Developer output mappings of the one-pixel colour correction, chosen by debugValue[37].
void MapOutput(const CColorCorrection& cc, uint16_t* out, double R, double G, double B, double l)
{
    const uint16_t* tone = cc.fToneTable.data();
    const uint16_t* second = cc.fSecondToneTable.data();
    const uint16_t iR = Clamp16(R), iG = Clamp16(G), iB = Clamp16(B);
    const int32_t mode = debugValue[37];
    if (mode == 15) {
        const double tR = tone[iR], tG = tone[iG], tB = tone[iB];
        out[0] = second[Clamp16(1.26915 * tR - 0.10988 * tG - 0.15994 * tB)];
        out[1] = second[Clamp16(-0.13881 * tR + 1.13687 * tG + 0.00194 * tB)];
        out[2] = second[Clamp16(0.00011 * tR - 0.06228 * tG + 1.06672 * tB)];
    } else if (mode == 30) {
        const double L = std::clamp(l, 0.0, 65535.0);
        const double delta = tone[Clamp16(L)] - L;
        out[0] = second[Clamp16(R + delta)];
        out[1] = second[Clamp16(G + delta)];
        out[2] = second[Clamp16(B + delta)];
    } else if (mode >= 40 && mode <= 50) {
        const double t[3] = {double(tone[iR]), double(tone[iG]), double(tone[iB])};
        const double Y = std::clamp(0.29876 * t[0] + 0.58661 * t[1] + 0.11463 * t[2], 0.0, 65535.0);
        const double delta = second[Clamp16(Y)] - Y;
        for (int c = 0; c < 3; ++c) {
            const double v = t[c] + delta;
            out[c] = !(v > 0) ? 0 : v >= 65535 ? 0xFFFF : uint16_t(v);
        }
    } else {
        out[0] = tone[iR];
        out[1] = tone[iG];
        out[2] = tone[iB];
    }
}
}   // namespace

bool ChromaGridUsable(const CColorCorrection& cc)
{
    const int64_t width = int64_t(cc.fCbEnd) - cc.fCbStart + 1, height = int64_t(cc.fCrEnd) - cc.fCrStart + 1;
    return width >= 2 && height >= 2 && cc.fDivFactor != 0 &&
           cc.fChromaGrid.size() >= size_t(2 * width * height);
}

CVectorMethods* gVectorMethods = new CVectorMethodsSSE2;

CVectorMethods::CVectorMethods() = default;

CVectorMethods::~CVectorMethods() = default;

void CVectorMethods::Prepare()
{
}

void CVectorMethods::SubtractDarkLine(uint16_t* raw, const int16_t* correction, const uint16_t* gain,
                                      int32_t count, uint16_t* dark, int16_t darkIncrement,
                                      uint16_t correctionScale, int32_t* sums, const uint32_t* multipliers,
                                      tSaturationCallback callback, void* context) const
{
    int32_t sum[2] = {0, 0};
    for (int32_t i = 0; i < count; ++i) {
        const int32_t d = dark[i];
        if (darkIncrement != 0)
            dark[i] = uint16_t(d + darkIncrement);   // for the next line; this one uses d
        if (raw[i] >= 65000 && callback)
            callback(context, i, correction, correctionScale);
        const int32_t v = int32_t(raw[i]) - d - ((int32_t(correctionScale) * correction[i]) >> 12);
        uint32_t out = 0;
        if (v > 0) {
            // Unsigned 32-bit arithmetic on purpose: the multiplier scales in 1/8192 steps.
            out = std::min<uint32_t>((((uint32_t(gain[i]) * uint32_t(v)) >> 15) * multipliers[i & 1]) >> 13, 0xFFFF);
            sum[i & 1] += int32_t(out);
        }
        raw[i] = uint16_t(out);
    }
    sums[0] = sum[0];
    sums[1] = sum[1];
}

void CVectorMethods::ApplyColorMatrixClamped(uint16_t* dst, const uint16_t* src, int32_t count,
                                             const float* m) const
{
    for (int32_t p = 0; p < count; ++p, src += 3, dst += 3) {
        const float r = src[0], g = src[1], b = src[2];
        for (int c = 0; c < 3; ++c)
            dst[c] = ClampTruncate(DotRowF(m, c, r, g, b));
    }
}

void CVectorMethods::SetupFFT2D(int32_t n1, int32_t n2)
{
    if (fFFT && fFFT->Rows() == n1 && fFFT->RowLength() == n2)
        return;
    fFFT = std::make_unique<CFFTWorkspace>(n1, n2);
}

void CVectorMethods::ReleaseFFT2D()
{
    fFFT.reset();
}

bool CVectorMethods::RealFFT2D(int32_t n1, int32_t n2, bool inverse, double** rows)
{
    SetupFFT2D(n1, n2);
    return ::RealFFT2D(*fFFT, n1, n2, inverse ? -1 : 1, rows);
}

void CVectorMethods::ScaleHighlights4(uint32_t* out, const uint32_t* reference, const uint32_t* value,
                                      const uint32_t* base) const
{
    for (int i = 0; i < 4; ++i) {
        const uint64_t v = reference[i], x = value[i], w = base[i];
        uint64_t result;
        if (v < 128) {
            result = x;
        } else if (3 * w < 2 * v) {
            const uint64_t k = w * 384 / v;
            result = (k * (w * x / v) + (256 - k) * w) >> 8;
        } else {
            result = w * x / v;
        }
        out[i] = uint32_t(std::min<uint64_t>(result, 0xFFFF));
    }
}

void CVectorMethods::ApplyColorMatrix(uint16_t* dst, const uint16_t* src, int32_t count, const float* m) const
{
    for (int32_t p = 0; p < count; ++p, src += 3, dst += 3)
        for (int c = 0; c < 3; ++c)
            dst[c] = LowBits16(DotRow(m, c, src[0], src[1], src[2]));
}

void CVectorMethods::ApplyColorMatrixSharpened(uint16_t* dst, const uint16_t* const* lines, int32_t count,
                                               const float* m, const float* w, float amount) const
{
    // Weights of the 5 x 5 blur of luminance, by distance class from the centre:
    //   w5 w4 w3 w4 w5
    //   w4 w2 w1 w2 w4
    //   w3 w1 w0 w1 w3
    //   w4 w2 w1 w2 w4
    //   w5 w4 w3 w4 w5
    static constexpr int kClass[5][5] = {{5, 4, 3, 4, 5}, {4, 2, 1, 2, 4}, {3, 1, 0, 1, 3},
                                         {4, 2, 1, 2, 4}, {5, 4, 3, 4, 5}};
    const auto channel = [lines](int32_t row, int32_t pixel, int c) {
        return float(int16_t(lines[row][3 * pixel + c]));
    };
    for (int32_t p = 0; p < count; ++p) {
        float M = 0;
        for (int dy = 0; dy < 5; ++dy)
            for (int dx = 0; dx < 5; ++dx)
                M += w[kClass[dy][dx]] * channel(dy, p + dx - 2, 0);
        float sum1 = 0, sum2 = 0;
        const int32_t cross[5][2] = {{2, p}, {1, p}, {3, p}, {2, p - 1}, {2, p + 1}};
        for (const auto& at : cross) {
            sum1 += channel(at[0], at[1], 1);
            sum2 += channel(at[0], at[1], 2);
        }
        const float C1 = std::fabs(sum1), C2 = std::fabs(sum2);
        float L = float(lines[2][3 * p]);
        if (M < C1 && M < C2) {
            const float X = std::max(C1, C2);
            const float h = amount - M * amount / (X - M);
            if (h > 0)
                L = L + (L - (X - M)) * h;
        } else {
            L = L + (L - M) * amount;
        }
        const float c1 = channel(2, p, 1), c2 = channel(2, p, 2);
        for (int c = 0; c < 3; ++c)
            dst[3 * p + c] = ClampTruncate(DotRowF(m, c, L, c1, c2));
    }
}

void CVectorMethods::InterpolateColorRatios(int32_t* out1, int32_t* out2, const int16_t* above,
                                            const int16_t* centre, const int16_t* below) const
{
    const int16_t* lines[3] = {above, centre, below};
    const auto ratio = [](const int16_t* px, int c) { return px[0] > 0 ? float(px[c]) / float(px[0]) : 0.0f; };
    for (int32_t i = 0; i < 4; ++i) {
        float medians[2][3];
        for (int l = 0; l < 3; ++l)
            for (int c = 1; c <= 2; ++c)
                medians[c - 1][l] = float(Median3(ratio(lines[l] + 3 * (i - 1), c), ratio(lines[l] + 3 * i, c),
                                                  ratio(lines[l] + 3 * (i + 1), c)));
        const float R1 = float(Median3(medians[0][0], medians[0][1], medians[0][2]));
        const float R2 = float(Median3(medians[1][0], medians[1][1], medians[1][2]));
        float n = 0;
        for (int d = -1; d <= 1; ++d)
            n += float(above[3 * (i + d)]) + float(below[3 * (i + d)]);
        n = (n + float(centre[3 * (i - 1)]) + float(centre[3 * (i + 1)])) / 8;
        const float c = centre[3 * i];
        const float u = c < n ? c / n : 1.0f;
        out1[i] = int32_t(std::clamp(R1 * c * u, -32767.0f, 32767.0f));
        out2[i] = int32_t(std::clamp(R2 * c * u, -32767.0f, 32767.0f));
    }
}

void CVectorMethods::InterpolateColorRatios2(int32_t* out1, int32_t* out2, const int16_t* above,
                                             const int16_t* centre, const int16_t* below) const
{
    for (int32_t i = 0; i < 4; ++i) {
        const int16_t* around[5] = {above + 3 * i, centre + 3 * (i - 1), centre + 3 * i, centre + 3 * (i + 1),
                                    below + 3 * i};
        float sum1 = 0, sum2 = 0;
        for (const int16_t* px : around)
            if (px[0] > 128) {
                sum1 += float(px[1]) / float(px[0]);
                sum2 += float(px[2]) / float(px[0]);
            }
        const float c = centre[3 * i];
        out1[i] = int32_t(sum1 * c * 0.2f);   // always a fifth, however many pixels counted
        out2[i] = int32_t(sum2 * c * 0.2f);
    }
}

void CVectorMethods::ApplyColorMatrixDesaturate(uint16_t* dst, const uint16_t* src, int32_t count, const float* m,
                                                const float* w, float a, float b, float c, float d) const
{
    for (int32_t p = 0; p < count; ++p, src += 3, dst += 3) {
        const float in[3] = {float(src[0]), float(src[1]), float(src[2])};
        float out[3];
        for (int k = 0; k < 3; ++k)
            out[k] = DotRowF(m, k, in[0], in[1], in[2]);
        const float Y = w[0] * out[0] + w[1] * out[1] + w[2] * out[2];
        if (Y < b) {
            const float h = std::max(0.0f, (Y - a) / b);
            for (float& v : out)
                v = v * h + (1 - h) * Y;
        }
        const float n = (in[0] + in[1] + in[2]) / 3;
        const float dev = std::max({std::fabs(in[0] - n), std::fabs(in[1] - n), std::fabs(in[2] - n)});
        if (dev < d * n) {
            const float j = std::min(1.0f, n < 100 ? 1.0f : (d - dev / n) / (d - c));
            const float q = (out[0] + out[1] + out[2]) / 3 * j;
            for (float& v : out)
                v = v * (1 - j) + q;
        }
        for (int k = 0; k < 3; ++k)
            dst[k] = ClampTruncate(out[k]);
    }
}

void CVectorMethods::SubtractDarkScaled(CBitMap32Buffer* saturation, uint16_t* raw, uint16_t black,
                                        uint16_t bleedFactor, uint16_t* bleed, int32_t correctionScale,
                                        const int16_t* correction, const uint16_t* gain, int32_t gainShift,
                                        int32_t count, int32_t row) const
{
    for (int32_t i = 0; i < count; ++i) {
        if (raw[i] == 0xFFFF && saturation)
            saturation->SetPixel(i, row);
        const uint32_t h = raw[i] > black ? uint32_t(raw[i] - black) : 0;
        const uint32_t t = (h * bleedFactor) >> 16;
        if (bleed[i] != 0xFFFF)
            bleed[i] = SubtractClamped(bleed[i], t);
        const int64_t v = std::clamp<int64_t>(int64_t(t) + h - ((int64_t(correctionScale) * correction[i]) >> 12), 0, 65535);
        raw[i] = uint16_t(ShiftRightClamped(uint64_t(v) * gain[i], 15 - gainShift));
    }
}

void CVectorMethods::SetLineParams(sLineParams& params, CBitMap32Buffer* saturation, const sDarkTable* dark,
                                   int32_t correctionScale, int32_t gainShift, int32_t rowOffset,
                                   int32_t columnOffset) const
{
    params = sLineParams{saturation, dark, correctionScale, gainShift, rowOffset, columnOffset};
}

void CVectorMethods::SubtractDarkCorrected(const sLineParams& params, const uint16_t* dark, uint16_t* raw,
                                           uint16_t bleedFactor, uint16_t black, uint16_t* bleed,
                                           const int16_t* correction, const uint16_t* gain, int32_t count,
                                           int32_t row) const
{
    const sDarkTable* table = params.fDark;
    for (int32_t i = 0; i < count; ++i) {
        if (raw[i] == 0xFFFF) {
            if (params.fSaturation)
                params.fSaturation->SetPixel(i, row);
            continue;
        }
        uint64_t v;
        if (dark && dark[i] != 0) {
            const uint32_t h = raw[i] > dark[i] ? uint32_t(raw[i] - dark[i]) : 0;
            const uint32_t t = (h * bleedFactor) >> 16;
            if (bleed[i] != 0xFFFF)
                bleed[i] = SubtractClamped(bleed[i], t);
            v = uint64_t(h) + t;
        } else {
            uint16_t value = raw[i];
            if (table && table->fSplit && table->fFirst && table->fSecond) {
                const int32_t column = i + params.fColumnOffset;
                const uint16_t darkValue =
                    row + params.fRowOffset < table->fSplit[column] ? table->fSecond[column] : table->fFirst[column];
                value = SubtractClamped(value, darkValue);
            }
            const uint32_t h = SubtractClamped(value, black);
            const uint32_t t = (h * bleedFactor) >> 16;
            if (bleed[i] != 0xFFFF)
                bleed[i] = SubtractClamped(bleed[i], t);
            v = uint64_t(std::clamp<int64_t>(
                int64_t(h) + t - ((int64_t(params.fCorrectionScale) * correction[i]) >> 12), 0, 65535));
        }
        raw[i] = uint16_t(ShiftRightClamped(v * gain[i], 15 - params.fGainShift));
    }
}

void CVectorMethods::MinMaxNeighbours(uint16_t* maximum, uint16_t* minimum, uint16_t* mean, const uint16_t* current,
                                      const uint16_t* reference, const uint16_t* base) const
{
    uint32_t lowest = 0xFFFF, highest = 0, sum = 0;
    for (int j = 0; j < 4; ++j) {
        const uint32_t c = current[2 * j + 1], r = reference[2 * j + 1], b = base[2 * j + 1];
        lowest = std::min(lowest, c);
        const uint32_t scaled = b > 100 ? c * r / b : c;
        highest = std::max({highest, c, scaled});
        sum += scaled;
    }
    *minimum = uint16_t(lowest);
    *maximum = uint16_t(std::min<uint32_t>(highest, 0xFFFF));
    *mean = sum > 0x3FFFF ? 0xFFFF : uint16_t(sum >> 2);
}

void CVectorMethods::Filter5Point(uint16_t* dst, const uint16_t* above, const uint16_t* centre,
                                  const uint16_t* below, const int16_t* even, const int16_t* odd, int32_t shift,
                                  int32_t count) const
{
    for (int32_t i = 0; i < count; ++i) {
        if (centre[i] == 0xFFFF) {
            dst[i] = 0xFFFF;
            continue;
        }
        const int16_t* w = (i & 1) ? odd : even;
        const int64_t v = int64_t(w[0]) * above[i] + int64_t(w[1]) * centre[i - 1] + int64_t(w[2]) * centre[i] +
                          int64_t(w[3]) * centre[i + 1] + int64_t(w[4]) * below[i];
        dst[i] = v < 0 ? 0 : v < (int64_t(65536) << shift) ? uint16_t(v >> shift) : 0xFFFF;
    }
}

sColorCorrectModel::sColorCorrectModel(const CColorCorrection& cc, bool desaturate)
    : fScale(cc.fDivFactor),
      fGrid(ChromaGridUsable(cc)),
      fWidth(cc.fCbEnd - cc.fCbStart + 1),
      fCbStart(cc.fCbStart),
      fCrStart(cc.fCrStart),
      fXMax(double(cc.fCbEnd) - cc.fCbStart - 1),
      fYMax(double(cc.fCrEnd) - cc.fCrStart - 1),
      fTable(cc.fChromaGrid.data()),
      fGreyLow(cc.fGreyLow),
      fGreyHigh(cc.fGreyHigh),
      fDesaturate(desaturate),
      fDesatFull(cc.fDesatFull),
      fDesatKnee(cc.fDesatKnee),
      fDesatA(cc.fDesatA),
      fDesatB(cc.fDesatB),
      fDesatC(cc.fDesatC),
      fDesatSlope(cc.fDesatSlope)
{
    const Matrix3x3& back = cc.fFromYCbCr;
    for (int32_t c = 0; c < 3; ++c) {
        fBack[2 * c] = back(c, 1) * (1 / fScale);
        fBack[2 * c + 1] = back(c, 2) * (1 / fScale);
    }
}

void CVectorMethods::ColorCorrectLine(const CColorCorrection& cc, uint16_t* dst, const uint16_t* src,
                                      int32_t count, bool noDesaturation) const
{
    if (count <= 0)
        return;
    const Matrix3x3& fwd = cc.fToYCbCr;
    const bool matchJPEG = IsDebugKeySet("CCMatchJPEGColors");
    // Asked once per line rather than per pixel: the key cannot change within a line in any
    // way a pixel could tell, and the key lock would otherwise be taken per pixel on every thread.
    const bool limitLuminance = !noDesaturation && std::lround(GetDebugKeyValue("UptimizeCC")) == 0;
    const sColorCorrectModel model(cc, limitLuminance);

    for (int32_t p = 0; p < count; ++p, src += 3, dst += 3) {
        const double r = src[0], g = src[1], b = src[2];
        const double l = (fwd(0, 0) * r + fwd(0, 1) * g) + fwd(0, 2) * b;
        if (!(l > 0)) {
            dst[0] = dst[1] = dst[2] = 0;
            continue;
        }
        double value[3];
        model.Correct(r, g, b, l, (fwd(1, 0) * r + fwd(1, 1) * g) + fwd(1, 2) * b,
                      (fwd(2, 0) * r + fwd(2, 1) * g) + fwd(2, 2) * b, value);
        if (matchJPEG) {
            const Matrix3x1 v = cc.fMatchMatrix * Matrix3x1(value[0], value[1], value[2]);
            dst[0] = cc.fToneTable[Clamp16(v[0])];
            dst[1] = cc.fToneTable[Clamp16(v[1])];
            dst[2] = cc.fToneTable[Clamp16(v[2])];
            continue;
        }
        MapOutput(cc, dst, value[0], value[1], value[2], l);
    }
}

// ---------------------------------------------------------------------------------------------

double Median3(double a, double b, double c)
{
    return std::clamp(c, std::min(a, b), std::max(a, b));
}

void SubtractDarkMarkBits(uint16_t* out, const uint16_t* raw, uint32_t* mask, const uint16_t* gain,
                          const int16_t* correction, uint16_t black, int32_t correctionScale, int32_t shift,
                          int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        if (raw[i] == 0xFFFF)
            mask[i / 32] |= 0x80000000u >> (i % 32);
        const int64_t v = int64_t(raw[i]) - black - ((int64_t(correctionScale) * correction[i]) >> 12);
        const int64_t scaled = (int64_t(gain[i]) * v) >> std::clamp(shift, 0, 62);
        out[i] = scaled < 0 ? 0 : scaled >= 0xFFFF ? 0xFFFE : uint16_t(scaled);
    }
}

void CrossFilterPairs(uint16_t* out, const uint16_t* line, int32_t n, const int32_t* w, int32_t count)
{
    const auto clamp = [](int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 0xFFFE)); };
    for (int32_t i = 0; i + 1 < count; i += 2) {
        const int64_t up0 = line[i - n], down0 = line[i + n], left0 = line[i - 1], right0 = line[i + 1];
        out[i] = clamp((w[0] * up0 + w[1] * left0) * (w[2] + 1) + w[3] * right0 + w[4] * down0);
        const int32_t j = i + 1;
        const int64_t up1 = line[j - n], down1 = line[j + n], left1 = line[j - 1], right1 = line[j + 1];
        out[j] = clamp((w[7] + 1) * (w[5] * up1 + w[6] * left1) + w[8] * right1 + w[9] * down1);
    }
}

void SumBlockPairs(uint32_t* sums, const uint16_t* line, int32_t blockSize, int32_t count, bool accumulate)
{
    if (blockSize <= 0)
        return;
    for (int32_t block = 0; (block + 1) * int64_t(blockSize) <= count; ++block) {
        uint32_t even = accumulate ? sums[2 * block] : 0, odd = accumulate ? sums[2 * block + 1] : 0;
        for (int32_t i = block * blockSize; i < (block + 1) * blockSize; ++i)
            ((i & 1) ? odd : even) += line[i];
        sums[2 * block] = even;
        sums[2 * block + 1] = odd;
    }
}

void ScaleRGBFixed(double* rgb)
{
    rgb[0] *= 0.932;
    rgb[1] *= 0.984;
    rgb[2] *= 0.95566;
}

void ApplyFixedRGBMatrix(double* rgb)
{
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    rgb[0] = 1.073 * r - 0.074 * g + 0.001 * b;
    rgb[1] = -0.009 * r + 1.015 * g - 0.006 * b;
    rgb[2] = -0.0003599 * r - 0.041 * g + 1.041 * b;
}
