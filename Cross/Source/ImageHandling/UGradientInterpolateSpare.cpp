// Further filters of the gradient interpolators, which no interpolation path calls.
#include "UGradientInterpolateOptimized.h"

#include "UDumpFile.h"
#include "UIIRFilter.h"
#include "ULineKernels3x3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A square Gaussian exp(-(dy^2 + dx^2) / s^2) over -r..r, and its sum.
struct sGaussian {
    // Reach in samples on each side of the centre, so the window is 2 * fRadius + 1 wide and
    // Mean() reads that far in all four directions.
    int32_t fRadius;
    std::vector<double> fWeights;
    double fSum = 0;
    // The weights are stored unnormalised in row order, dy outside and dx inside; Mean() walks
    // them with a bare running index, so both loops must keep this order.
    sGaussian(int32_t radius, double s) : fRadius(radius)
    {
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx) {
                fWeights.push_back(std::exp(-double(dy * dy + dx * dx) / (s * s)));
                fSum += fWeights.back();
            }
    }
    // The weighted mean of the plane around p.
    float Mean(const float* p, int32_t stride) const
    {
        // The caller must keep p at least fRadius rows and columns inside the plane, because
        // nothing here checks the edges. The sum is kept in double and rounded to float once, at
        // the end.
        double sum = 0;
        size_t k = 0;
        for (int32_t dy = -fRadius; dy <= fRadius; ++dy)
            for (int32_t dx = -fRadius; dx <= fRadius; ++dx)
                sum += fWeights[k++] * p[ptrdiff_t(dy) * stride + dx];
        // Dividing by the sum of the weights returns a flat area at its own level.
        return float(sum / fSum);
    }
};

// The kernel is built on the first call and shared afterwards; initialisation of a function-local
// static is thread-safe, and the object is const.
const sGaussian& Gaussian5x5()
{
    static const sGaussian g(2, 1.2);
    return g;
}
const sGaussian& NarrowGaussian9x9()
{
    static const sGaussian g(4, 1.0);
    return g;
}
const sGaussian& WideGaussian9x9()
{
    static const sGaussian g(4, 3.0);
    return g;
}

// A map value as the dumps store it: even, 0 to 65534, rounded to nearest with ties to even.
uint16_t DumpSample(float v)
{
    // Written as a negated comparison so that NaN also ends up as 0, along with zero and negative
    // values.
    if (!(v > 0))
        return 0;
    // The cap comes before the integer conversion, which would be undefined for an infinite or
    // huge float. Ties go to even only under the default rounding mode, which nearbyint follows.
    const double rounded = std::nearbyint(std::min(double(v), 131072.0));
    // Halving and doubling drops the lowest bit after rounding: 7.2 rounds to 7, halves to 3 and
    // is stored as 6. The limit of 32767 gives the top value 65534.
    const int64_t half = std::clamp<int64_t>(int64_t(rounded) >> 1, 0, 32767);
    return uint16_t(2 * half);
}

}   // namespace

// Adds 1.5 times the difference from the local Gaussian mean, then limits the result to the
// extremes found around the four axial neighbours, so that sharpening cannot overshoot them. The
// borders must be at least 2, the reach of the kernel.
void UnsharpMaskClamped(const float* source, float* maxLines, float* minLines, float* copy, float* destination,
                        int32_t columnBorder, int32_t rowBorder, int32_t width, int32_t height, int32_t stride)
{
    const int32_t a = rowBorder, b = columnBorder;
    // The first and last sharpened rows also read the extreme rows just outside this range, so
    // what the caller left in maxLines and minLines there takes part in the limits.
    for (int32_t r = a; r <= height - a - 1; ++r)
        MinMax3LineSSE2(source + ptrdiff_t(r) * stride, width, maxLines + ptrdiff_t(r) * stride,
                        minLines + ptrdiff_t(r) * stride);
    const float* read = source;
    // In place, the Gaussian of a later sample would read already sharpened ones, so the source is
    // copied first. This takes stride * stride floats from the source and in copy; copy is
    // untouched when the planes differ.
    if (source == destination) {
        std::memcpy(copy, source, sizeof(float) * size_t(stride) * stride);
        read = copy;
    }
    const sGaussian& g = Gaussian5x5();
    for (int32_t r = a; r <= height - a - 1; ++r)
        for (int32_t c = b; c <= width - b - 1; ++c) {
            const ptrdiff_t i = ptrdiff_t(r) * stride + c;
            const float s = read[i];
            const float m = g.Mean(read + i, stride);
            // With s = 100 and m = 80 this gives 130; if the neighbourhood maximum hi is 120, the
            // stored value is 120.
            const float sharpened = (s - m) * 1.5f + s;
            const float lo = std::min({minLines[i - stride], minLines[i + stride], minLines[i - 1], minLines[i + 1]});
            const float hi = std::max({maxLines[i - stride], maxLines[i + stride], maxLines[i - 1], maxLines[i + 1]});
            destination[i] = std::min(std::max(sharpened, lo), hi);
        }
}

// Converts the map into buffer and, given a name, writes the whole buffer to a file in the dump
// folder. The buffer must hold stride * planeHeight samples; rows inside the border and columns
// beyond the last full group of eight stay 0.
void WriteMapDump(const char* name, const float* map, uint16_t* buffer, int32_t rowBorder, int32_t width,
                  int32_t height, int32_t stride, int32_t planeHeight)
{
    const size_t count = size_t(std::max(stride, 0)) * std::max(planeHeight, 0);
    std::fill_n(buffer, count, uint16_t(0));
    // Only whole groups of eight columns are converted: a width of 100 gives 96.
    const int32_t columns = 8 * (width / 8);
    for (int32_t r = rowBorder; r <= height - rowBorder - 1; ++r)
        for (int32_t c = 0; c < columns; ++c)
            buffer[ptrdiff_t(r) * stride + c] = DumpSample(map[ptrdiff_t(r) * stride + c]);
    // Without a name the call still leaves the converted samples in buffer.
    if (!name)
        return;
    // A dump is a diagnostic: whatever fails while it is written is dropped.
    try {
        std::string base(name);
        // Only the part after the last slash or backslash is kept, so "X:\\ErrorMapDump.raw"
        // becomes ErrorMapDump.raw inside the dump folder. A name that ends in a separator leaves
        // nothing and writes no file.
        const size_t slash = base.find_last_of("\\/");
        if (slash != std::string::npos)
            base.erase(0, slash + 1);
        if (base.empty())
            return;
        std::vector<uint8_t> bytes(count * 2);
        for (size_t i = 0; i < count; ++i) {
            // The high byte goes first whatever the byte order of the machine.
            bytes[2 * i] = uint8_t(buffer[i] >> 8);
            bytes[2 * i + 1] = uint8_t(buffer[i]);
        }
        CDumpFile file(GetDumpFolder() + base);
        // The file is committed only after every byte was accepted.
        if (file.Get() && std::fwrite(bytes.data(), 1, bytes.size(), file.Get()) == bytes.size())
            file.Commit();
    } catch (...) {
    }
}

// Low-passes the two chroma planes at the given level and builds a mask of places where the
// texture curves in both directions at once. The mask is measured, smoothed, cut to two values and
// smoothed again, all in the same storage, so the order of these steps matters.
void CurvatureMaskChromaFilter(int32_t level, const uint16_t* luma, const int16_t* texture, const int16_t* redIn,
                               const int16_t* blueIn, int16_t* redOut, int16_t* blueOut, uint16_t* mask,
                               uint16_t maskValue, int32_t border, int32_t width, int32_t height, int32_t* result,
                               int32_t stride)
{
    // The level indexes the low-pass tables, so it is forced into their range first.
    level = std::clamp(level, 0, kLowPassIndexCount - 1);
    const int32_t b = border;
    for (int32_t r = b + 1; r <= height - b - 2; ++r)
        for (int32_t c = b + 1; c <= width - b - 2; ++c) {
            const ptrdiff_t i = ptrdiff_t(r) * stride + c;
            const int32_t t = texture[i];
            const int32_t up = texture[i - stride], down = texture[i + stride], left = texture[i - 1],
                          right = texture[i + 1];
            const int32_t d = 4 * t - texture[i - stride - 1] - texture[i - stride + 1] - texture[i + stride - 1] -
                              texture[i + stride + 1];
            // These two sums are the second differences across rows and across columns. A
            // horizontal ridge of 100 on 0 gives 200 and 0, an isolated point of 100 gives 100 and
            // 100, so the minimum below ignores straight lines and keeps spots. A negative texture
            // value makes the minimum negative, which leaves the mask at its maximum.
            const int32_t across = std::abs((d + 2 * (left + right - up - down)) >> 2);
            const int32_t along = std::abs((d + 2 * (up + down - left - right)) >> 2);
            const int32_t g = std::min({across, along, t});
            // Luma fades the effect in: nothing up to 1000, full weight from 2024 on.
            const int32_t y = std::clamp(int32_t(luma[i]) - 1000, 0, 1024);
            const double lowered = std::trunc(double(g) * y / 1024);
            // The offset of 1152 gives a dead zone of 128: a lowered value of 128 or less leaves
            // 1024, while 500 gives 652.
            mask[i] = uint16_t(std::clamp(1152.0 - lowered, 0.0, 1024.0));
        }

    // The filters work on signed samples; the values written above are at most 1024 and read the
    // same either way.
    auto* signedMask = reinterpret_cast<int16_t*>(mask);
    {
        C2DIIRFilter4Order_Short filter(stride, height, 12, stride);
        tFixedSections2 chroma{}, smooth{};
        GetLowPass4OrderFixed(chroma.data(), level, 12);
        GetLowPass4OrderFixed(smooth.data(), 19, 12);
        filter.Filter(redIn, redOut, chroma);
        filter.Filter(blueIn, blueOut, chroma);
        filter.Filter(signedMask, signedMask, smooth);
    }
    for (int32_t r = b + 20; r <= height - b - 21; ++r)
        for (int32_t c = b + 20; c <= width - b - 21; ++c) {
            const ptrdiff_t i = ptrdiff_t(r) * stride + c;
            // The mask holds the smoothed measure until this line replaces it, which works in
            // place because each step reads only its own sample. The cut at 716 is about 0.7 of
            // the full 1024.
            mask[i] = signedMask[i] < 716 ? maskValue : 0;
        }
    C2DIIRFilter2Order_Short filter(stride, height, 12, stride);
    tFixedSection smooth{};
    GetLowPass2OrderFixed(smooth.data(), 14, 12);
    // Softens the edges of the two-valued mask. It reads maskValue as signed, so a value above
    // 32767 would enter as a negative number.
    filter.Filter(signedMask, signedMask, smooth);
    // Reports the clamped level, but at least 20; a null result is allowed.
    if (result)
        *result = std::max(level, 20);
}

// Estimates the missing sample at a mosaic position by scaling its own value with the ratio of the
// neighbouring phases to its own phase, measured over the window in three groups. The pointers
// address the centre sample, and the window reaches radius rows and columns before it and radius -
// 1 after it.
uint16_t GuidedGreenRatioAt(bool flag, const uint16_t* mosaic, const uint16_t* guide, const uint16_t* guideMean,
                            int32_t stride, int32_t radius)
{
    const int32_t x = mosaic[0], q0 = guide[0], b0 = guideMean[0];
    // Mean of the two middle values, which drops one outlier on each side: 10, 12, 14 and 90 give
    // 13.
    const auto middleTwo = [](int32_t a, int32_t b, int32_t c, int32_t d) {
        return (a + b + c + d - std::max({a, b, c, d}) - std::min({a, b, c, d})) >> 1;
    };
    const int32_t axial = middleTwo(mosaic[-stride], mosaic[stride], mosaic[-1], mosaic[1]);
    const int32_t diagonal =
        middleTwo(mosaic[-stride - 1], mosaic[-stride + 1], mosaic[stride - 1], mosaic[stride + 1]);
    // Indexed by the phase p below: 0 is the phase of the centre, 1 and 2 are its row and column
    // neighbours, 3 is the diagonal.
    const int32_t reference[4] = {x, axial, axial, diagonal};

    // Per group (A, B, C) and phase: the sum and count of the samples.
    uint32_t sums[3][4] = {}, counts[3][4] = {};
    // The upper bound is exclusive so that the window has an even side and every phase occurs
    // equally often: radius 8 gives 256 samples, 64 per phase.
    for (int32_t dy = -radius; dy < radius; ++dy)
        for (int32_t dx = -radius; dx < radius; ++dx) {
            const ptrdiff_t i = ptrdiff_t(dy) * stride + dx;
            const int32_t v = mosaic[i], q = guide[i], p = (dy & 1) * 2 + (dx & 1);
            // The first group takes only samples that resemble the centre, both in the guide and
            // against the expected level of their own phase.
            if (std::abs(q0 - q) < 2000 && std::abs(reference[p] - v) < 4000)
                sums[0][p] += v, ++counts[0][p];
            // The other two groups split the whole window at the guide mean of the centre; a
            // sample equal to the mean goes to the upper group.
            const int32_t side = q < b0 ? 1 : 2;
            sums[side][p] += v, ++counts[side][p];
        }
    float estimates[3];
    for (int32_t k = 0; k < 3; ++k) {
        // This is the quotient of two means with the divisions multiplied out: x = 500, an
        // own-phase mean of 400 and a neighbour mean of 800 give 1000. The products stay below 2 *
        // 65535 * radius^4, which fits 32 bits up to radius 13.
        const uint32_t numerator = (sums[k][1] + sums[k][2]) * counts[k][0];
        const uint32_t denominator = (counts[k][1] + counts[k][2]) * sums[k][0];
        // An empty or all-zero phase in any of the three groups returns the centre value
        // unchanged, even if another group would have been chosen.
        if (denominator == 0)
            return uint16_t(x);
        estimates[k] = float(x) * float(numerator) / float(denominator);
    }
    const float estimate = !flag ? estimates[0] : q0 > b0 ? estimates[1] : estimates[2];
    // Limited before the cast, because converting a float beyond 65535 to uint16_t is undefined.
    return uint16_t(std::min(std::trunc(estimate), 65535.0f));
}

// First fills guideMean with a Gaussian mean of the guide, then estimates two diagonal samples of
// each 2x2 cell and copies the other two. The output must not share storage with mosaic, since
// later windows read earlier mosaic samples again.
void GuidedGreenInterpolation(const uint16_t* mosaic, const uint16_t* guide, const int16_t* flags,
                              uint16_t* guideMean, uint16_t* output, int32_t stride, int32_t width, int32_t height)
{
    constexpr int32_t kRadius = 7;
    static const std::vector<uint32_t> weights = [] {
        const sGaussian g(kRadius, 5.0);
        std::vector<uint32_t> w;
        // Fixed-point weights with 11 fractional bits. Truncation keeps their total at or below
        // 2048, so the weighted sum fits 32 bits and the shifted mean never exceeds the largest
        // input.
        for (double v : g.fWeights)
            w.push_back(uint32_t(std::trunc(v * 2048 / g.fSum)));
        return w;
    }();
    // Clears stride * stride samples, so guideMean must be that large even for a smaller image.
    std::fill_n(guideMean, size_t(stride) * stride, uint16_t(0));
    // With a margin of 24 on both sides, 49 rows are the first height that leaves a row to
    // process; below that the output is not written.
    if (height < 49)
        return;
    for (int32_t r = 24; r <= height - 25; ++r)
        for (int32_t c = 24; c <= width - 25; ++c) {
            uint32_t sum = 0;
            size_t k = 0;
            for (int32_t dy = -kRadius; dy <= kRadius; ++dy)
                for (int32_t dx = -kRadius; dx <= kRadius; ++dx)
                    sum += weights[k++] * guide[ptrdiff_t(r + dy) * stride + c + dx];
            guideMean[ptrdiff_t(r) * stride + c] = uint16_t(sum >> 11);
        }
    // Cells start at even positions, which fixes the mosaic phase of the estimated samples. An
    // even width and height keep the second row and column of the last cell inside the area where
    // guideMean was computed.
    for (int32_t r = 24; r < height - 24; r += 2)
        for (int32_t c = 24; c < width - 24; c += 2) {
            const ptrdiff_t i = ptrdiff_t(r) * stride + c, j = i + stride + 1;
            output[i] = GuidedGreenRatioAt(flags[i] != 0, mosaic + i, guide + i, guideMean + i, stride, 8);
            output[i + 1] = mosaic[i + 1];
            output[i + stride] = mosaic[i + stride];
            output[j] = GuidedGreenRatioAt(flags[j] != 0, mosaic + j, guide + j, guideMean + j, stride, 8);
        }
}

void AxialPeakClampFloat(float* plane, int32_t firstRow, int32_t height, int32_t count, int32_t stride)
{
    // Works in place from top to bottom, so the line above has already been rewritten when a line
    // is handled. It ends at height - 2 to leave one row below the last line.
    for (int32_t r = firstRow; r <= height - 2; ++r) {
        float* line = plane + ptrdiff_t(r) * stride;
        ClampToNeighbours4Line(line, stride, count, line);
    }
}

// Marks samples whose narrow mean differs from the wide mean by more than 5 percent of the latter.
// Both borders must be at least 4, the reach of the kernels; samples inside the borders are not
// written.
void LocalContrastMasks(const float* source, float* bright, float* dark, int32_t columnBorder, int32_t rowBorder,
                        int32_t width, int32_t height, int32_t stride)
{
    const sGaussian& narrow = NarrowGaussian9x9();
    const sGaussian& wide = WideGaussian9x9();
    for (int32_t r = rowBorder; r <= height - rowBorder - 1; ++r)
        for (int32_t c = columnBorder; c <= width - columnBorder - 1; ++c) {
            const ptrdiff_t i = ptrdiff_t(r) * stride + c;
            const float n = narrow.Mean(source + i, stride), m = wide.Mean(source + i, stride);
            const float u = n - m;
            // With m = 1000, n = 1060 sets bright, n = 940 sets dark and n = 1030 sets neither.
            bright[i] = 0.05f * m < u ? 1.0f : 0.0f;
            dark[i] = 0.05f * m < -u ? 1.0f : 0.0f;
        }
}

void ConvolveFloatPlane(const float* source, float* destination, int32_t width, int32_t height, int32_t stride,
                        const double* kernel, double norm, int32_t k)
{
    // The side is always odd: k = 4 and k = 5 both give r = 2 and a kernel of 25 values in row
    // order.
    const int32_t r = k >> 1, side = 2 * r + 1;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            double sum = 0;
            for (int32_t dy = -r; dy <= r; ++dy)
                for (int32_t dx = -r; dx <= r; ++dx)
                    sum += kernel[(dy + r) * side + dx + r] * source[ptrdiff_t(y + dy) * stride + x + dx];
            destination[ptrdiff_t(y) * stride + x] = float(sum / norm);
        }
}

void RelativeErrorMap(const float* p1, const float* p2, const float* p3, const float* p4, float* output,
                      int32_t columnBorder, int32_t rowBorder, int32_t width, int32_t height, int32_t stride)
{
    std::fill_n(output, size_t(stride) * stride, 0.0f);
    for (int32_t r = rowBorder; r <= height - rowBorder - 1; ++r)
        for (int32_t c = columnBorder; c <= width - columnBorder - 1; ++c) {
            const ptrdiff_t i = ptrdiff_t(r) * stride + c;
            // The tolerance is 5 percent of the sum, or 10 percent of the pair's mean: 100 against
            // 120 leaves 20 - 11 = 9, while 100 against 105 leaves 0.
            const float a = std::max(std::fabs(p1[i] - p3[i]) - 0.05f * std::fabs(p1[i] + p3[i]), 0.0f);
            const float b = std::max(std::fabs(p2[i] - p4[i]) - 0.05f * std::fabs(p2[i] + p4[i]), 0.0f);
            output[i] = 100 * (a + b);
        }
}

// Finds where the chosen interpolation directions cross a step, turns that into a smooth amount
// from 0 to 10000, and blends red and blue chroma in place towards low-passed copies by that
// amount. fLumaF, fDirections and both chroma planes must be filled beforehand.
void CGradientInterpolateOptimized::ErrorMapChromaFilter(int32_t w, int32_t h)
{
    const int32_t W = fTileWidth, H = fTileHeight;
    // The planes are laid out with the tile width as stride, so a larger area would run past them.
    if (w > W || h > H || w < 1 || h < 1)
        return;
    const size_t planeSize = size_t(W) * H;
    // These members serve as scratch planes, so their earlier contents are lost. The zeros also
    // define the margins that the 9x9 means and the extreme rows of the sharpening read.
    for (auto* plane : {&fRatioGF, &fRatioHF, &fRatioVF, &fEdgeWeightF, &fWorkF})
        std::fill_n(plane->begin(), planeSize, 0.0f);

    // The sharpened luminance Ls.
    UnsharpMaskClamped(fLumaF.data(), fRatioHF.data(), fRatioVF.data(), fWorkF.data(), fRatioGF.data(), 8, 8, w, h, W);
    const float* ls = fRatioGF.data();
    const float* c1 = fRedChromaF.data();
    const float* c2 = fBlueChromaF.data();
    const sGaussian& wide = WideGaussian9x9();

    // The error map: where the chosen directions cross a chroma or luminance step.
    static constexpr int32_t kSteps[8][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
    float* error = fWorkF.data();
    for (int32_t r = 16; r <= h - 17; ++r)
        for (int32_t c = 16; c <= w - 17; ++c) {
            const ptrdiff_t p = ptrdiff_t(r) * W + c;
            // The low eight bits select entries of kSteps and bits 8 to 11 hold their number.
            // 0x0250 is two steps with bits 4 and 6, the two ends of one diagonal; 0x02A0 has bits
            // 5 and 7, the other diagonal.
            const int32_t code = fDirections[size_t(p)];
            float sL = 0, s1 = 0, s2 = 0;
            for (int32_t k = 0; k < 8; ++k) {
                if (!(code & (1 << k)))
                    continue;
                const ptrdiff_t o = ptrdiff_t(kSteps[k][0]) * W + kSteps[k][1];
                sL += ls[p] - ls[p + o];
                s1 += c1[p] - c1[p + o];
                s2 += c2[p] - c2[p + o];
            }
            float v = code == 0x0250 || code == 0x02A0 ? std::fabs(s1 + s2) : 0.0f;
            const int32_t count = (code >> 8) & 0xF;
            if (count != 0)
                v = (v + std::fabs(sL)) / float(count);
            // A step counts only beyond 10 percent of the local sharpened luminance.
            v = std::max(v - 0.1f * wide.Mean(ls + p, W), 0.0f);
            error[p] = v < 1 ? v * 10000 : 10000;
        }
    WriteMapDump("X:\\ErrorMapDump.raw", error, fDumpImage.data(), 8, w, h, W, H);

    // Threshold map, then the amount map.
    float* amount = fEdgeWeightF.data();
    for (int32_t r = 16; r <= h - 17; ++r)
        for (int32_t c = 16; c <= w - 17; ++c) {
            const ptrdiff_t p = ptrdiff_t(r) * W + c;
            // The error is averaged before the cut, so that a single high sample among quiet ones
            // is not enough.
            amount[p] = wide.Mean(error + p, W) > 2000 ? 10000.0f : 0.0f;
        }
    WriteMapDump("X:\\ErrorThresholdMapDump.raw", amount, fDumpImage.data(), 8, w, h, W, H);

    C2DIIRFilter2Order_FloatSSE2 lowPass(W, H);
    C2DIIRFilter4Order_FloatSSE2 chromaLowPass(W, H);
    // The filters run on the area without its 8-sample margin; when nothing remains they are
    // skipped, and the loops below are empty too.
    const int32_t length = w - 16, lines = h - 16;
    const bool area = length > 0 && lines > 0;
    const ptrdiff_t origin = ptrdiff_t(8) * W + 8;
    float second[8], fourth[16];
    if (area) {
        GetLowPass2OrderFloat(second, 9);
        lowPass.Filter(amount + origin, amount + origin, length, lines, second, 10000.0f, 0.0f);
    }
    for (int32_t r = 8; r <= h - 9; ++r)
        for (int32_t c = 8; c <= w - 9; ++c) {
            float& a = amount[ptrdiff_t(r) * W + c];
            // Removes the lower 2000 and stretches the rest by 5/3: 3500 becomes 2500, and 8000 or
            // more becomes 10000.
            const float x = std::max(a - 2000.0f, 0.0f);
            a = x < 6000 ? x * 1.6666666f : 10000.0f;
        }
    WriteMapDump("X:\\ErrorFilteredMapDump.raw", amount, fDumpImage.data(), 8, w, h, W, H);

    // The chroma low-passed: f1 and f2.
    const int32_t L = fChromaLevel;
    // The chroma filter index follows the level: 0 stays 0, 10 gives 14, and from 40 on it stays
    // at 44.
    const int32_t n = L > 0 ? std::min(L + 4, 44) : 0;
    // The extreme planes of the sharpening are no longer needed and now take the filtered chroma.
    float* f1 = fRatioHF.data();
    float* f2 = fRatioVF.data();
    if (area) {
        GetLowPass4OrderFloat(fourth, n);
        chromaLowPass.Filter(c1 + origin, f1 + origin, length, lines, fourth, 65534.0f, -65534.0f);
        chromaLowPass.Filter(c2 + origin, f2 + origin, length, lines, fourth, 65534.0f, -65534.0f);
    }
    if (L > 10 && area) {
        // Overwrites the error map, whose last reader was the threshold loop.
        float* extra = fWorkF.data();
        GetLowPass2OrderFloat(second, 29);
        lowPass.Filter(amount + origin, extra + origin, length, lines, second, 10000.0f, 0.0f);
        WriteMapDump("X:\\ErrorExtraFilteredMapDump.raw", extra, fDumpImage.data(), 8, w, h, W, H);
        GetLowPass2OrderFloat(second, std::min(n + 4, 44));
        lowPass.Filter(f1 + origin, fRedMedianF.data() + origin, length, lines, second, 65534.0f, -65534.0f);
        lowPass.Filter(f2 + origin, fBlueMedianF.data() + origin, length, lines, second, 65534.0f, -65534.0f);
        for (int32_t r = 8; r <= h - 9; ++r)
            for (int32_t c = 8; c <= w - 9; ++c) {
                const ptrdiff_t p = ptrdiff_t(r) * W + c;
                // Both maps are scaled to 0..1 and multiplied: extra = 5000 and amount = 8000 give
                // K = 0.4, the share of the stronger low-pass.
                const float K = std::clamp(extra[p] * 0.0001f, 0.0f, 1.0f) * amount[p] * 0.0001f;
                f1[p] = (1 - K) * f1[p] + K * fRedMedianF[size_t(p)];
                f2[p] = (1 - K) * f2[p] + K * fBlueMedianF[size_t(p)];
            }
    }

    // The blend where the amount map is set.
    for (int32_t r = 8; r <= h - 9; ++r)
        for (int32_t c = 8; c <= w - 9; ++c) {
            const ptrdiff_t p = ptrdiff_t(r) * W + c;
            const float A = amount[p];
            if (!(A > 0))
                continue;
            // Compares the original chroma with its low-passed version: a ratio up to 0.5 gives 0
            // and keeps the original, 0.75 gives 0.5, and 1 or more gives the full blend. The
            // added 1 prevents a division by zero on neutral areas.
            const float k = std::min(
                2 * std::max((std::fabs(c1[p]) + std::fabs(c2[p])) / (std::fabs(f1[p]) + std::fabs(f2[p]) + 1) - 0.5f,
                             0.0f),
                1.0f);
            // c1 and c2 point to the planes written here; that works because k is already computed
            // and each sample reads only its own position. A = 2500 with k = 0.5 takes one eighth
            // of the low-passed value.
            fRedChromaF[size_t(p)] = k * (A * f1[p] + (10000 - A) * c1[p]) * 0.0001f + (1 - k) * c1[p];
            fBlueChromaF[size_t(p)] = k * (A * f2[p] + (10000 - A) * c2[p]) * 0.0001f + (1 - k) * c2[p];
        }

    if (L >= 35 && area) {
        // High levels get a last low-pass over the blended chroma: level 35 uses index 4, and from
        // 75 on the index stays at 44.
        GetLowPass4OrderFloat(fourth, std::min(L - 31, 44));
        chromaLowPass.Filter(fRedChromaF.data() + origin, fRedChromaF.data() + origin, length, lines, fourth,
                             65534.0f, -65534.0f);
        chromaLowPass.Filter(fBlueChromaF.data() + origin, fBlueChromaF.data() + origin, length, lines, fourth,
                             65534.0f, -65534.0f);
    }
}
