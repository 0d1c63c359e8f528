#include "UGradientInterpolateOptimized.h"

#include "UDebugManager.h"
#include "UIIRFilter.h"
#include "ULineKernels3x3.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <emmintrin.h>

int32_t CGradientInterpolateOptimized::sPlanesBeforeFailure = -1;

const float CGradientInterpolateOptimized::kReciprocals[9] = {
    0.0f, 1.0f, 1.0f / 2.0f, 1.0f / 3.0f, 1.0f / 4.0f, 1.0f / 5.0f, 1.0f / 6.0f, 1.0f / 7.0f, 1.0f / 8.0f};

namespace {
// A floor divided by the gain, rounded half away from zero.
int16_t Floor(double floor, double gain)
{
    const double value = gain != 0 ? std::round(floor / gain) : floor;
    return int16_t(std::clamp(value, -32768.0, 32767.0));
}
}   // namespace

CGradientInterpolateOptimized::CGradientInterpolateOptimized(int32_t width, int32_t height, int32_t noise,
                                                             double gain)
    : CGradientInterpolate(width, height, noise, gain)
{
    fDetailFloor = Floor(50, gain);
    fRawFloor = Floor(400, gain);
    const size_t size = size_t(fTileWidth) * size_t(fTileHeight);
    if (size == 0 || !CGradientInterpolate::IsReady())
        return;
    int32_t planes = 0;
    try {
        for (auto* plane : {&fMosaicF, &fRedF, &fGreenF, &fBlueF, &fLumaF, &fRedChromaF, &fBlueChromaF,
                            &fLumaSmoothF, &fRedMedianF, &fBlueMedianF, &fRatioHF, &fRatioVF, &fRatioGF,
                            &fEdgeWeightF, &fWorkF}) {
            if (sPlanesBeforeFailure >= 0 && planes >= sPlanesBeforeFailure)
                throw std::bad_alloc();
            plane->resize(size);
            ++planes;
        }
        fSpare.resize(size);
        fDumpImage.resize(size);
        fRowRatioR.assign(size_t(fTileWidth / 2), 1.0f);
        fRowRatioB.assign(size_t(fTileWidth / 2), 1.0f);
    } catch (const std::bad_alloc&) {
        DebugMessage("CGradientInterpolateOptimized - no memory for the float planes of a %d x %d tile", fTileWidth,
                     fTileHeight);
        // Give back everything, the base planes too: an interpolator that is not ready holds nothing.
        for (auto* plane : {&fMosaicF, &fRedF, &fGreenF, &fBlueF, &fLumaF, &fRedChromaF, &fBlueChromaF,
                            &fLumaSmoothF, &fRedMedianF, &fBlueMedianF, &fRatioHF, &fRatioVF, &fRatioGF,
                            &fEdgeWeightF, &fWorkF})
            tTilePlane<float>().swap(*plane);
        std::vector<float>().swap(fRowRatioR);
        std::vector<float>().swap(fRowRatioB);
        tTilePlane<uint16_t>().swap(fSpare);
        tTilePlane<uint16_t>().swap(fDumpImage);
        for (auto* plane : {&fMosaic, &fSmooth, &fRed, &fGreen, &fBlue, &fDirections, &fLumaRaw, &fLuma,
                            &fLumaSmooth})
            tTilePlane<uint16_t>().swap(*plane);
        for (auto* plane : {&fDetail, &fRedChromaRaw, &fBlueChromaRaw, &fRedChroma, &fBlueChroma, &fRedMedian,
                            &fBlueMedian, &fEdgeWeight, &fLumaLowPass, &fYccRed, &fYccBlue})
            tTilePlane<int16_t>().swap(*plane);
        for (auto* plane : {&fRatioH, &fRatioV, &fRatioG})
            tTilePlane<float>().swap(*plane);
    }
}

CGradientInterpolateOptimized::~CGradientInterpolateOptimized() = default;

bool CGradientInterpolateOptimized::IsReady()
{
    return CGradientInterpolate::IsReady() && !fWorkF.empty() && !fDumpImage.empty() && !fRowRatioB.empty();
}

// Local ratios of green to red (gr) and green to blue (gb) along the row pair (a, a + 1), one per
// cell k (red at (a, 2k), blue at (a + 1, 2k + 1)), each over nine samples of each colour
// weighted 1 2 3 4 5 4 3 2 1. Cells whose window would leave the row repeat their nearest
// computed neighbour.
void CGradientInterpolateOptimized::LocalRowRatios(int32_t row, int32_t width, std::vector<float>& gr,
                                                   std::vector<float>& gb) const
{
    static constexpr float kWeights[9] = {1, 2, 3, 4, 5, 4, 3, 2, 1};
    const int32_t cells = width / 2;
    const float* red = fMosaicF.data() + size_t(row) * fTileWidth;
    const float* blue = red + fTileWidth;
    auto weighted = [&](const float* line, int32_t centre) {
        float sum = 0;
        for (int32_t i = 0; i < 9; ++i)
            sum += kWeights[i] * line[centre + 2 * (i - 4)];
        return sum;
    };
    const int32_t first = 4, last = cells - 5;
    if (last < first) {
        std::fill_n(gr.begin(), cells, 1.0f);
        std::fill_n(gb.begin(), cells, 1.0f);
        return;
    }
    for (int32_t k = first; k <= last; ++k) {
        const float reds = weighted(red, 2 * k), blues = weighted(blue, 2 * k + 1);
        gr[k] = reds != 0 ? weighted(red, 2 * k + 1) / reds : 1.0f;
        gb[k] = blues != 0 ? weighted(blue, 2 * k) / blues : 1.0f;
    }
    for (int32_t k = 0; k < first; ++k) {
        gr[k] = gr[first];
        gb[k] = gb[first];
    }
    for (int32_t k = last + 1; k < cells; ++k) {
        gr[k] = gr[last];
        gb[k] = gb[last];
    }
}

void CGradientInterpolateOptimized::InterpolateRGB(const uint16_t* mosaic, int32_t width, int32_t height)
{
    const int32_t W = fTileWidth, w = width, h = height;
    const sLineKernels3x3& kernels = ChosenLineKernels3x3();
    // Every pass writes only inside its own border, and together they rewrite everything further
    // than 12 samples from the tile's edges; clearing that frame first makes each tile's planes
    // depend on that tile alone. The ratio planes are written at one kind of site only (the
    // ratios along the rows and columns at the greens, their middle mean at the reds and blues):
    // they are cleared whole, or their other sites would hold whatever the allocator left there.
    for (auto* plane : {&fRedF, &fBlueF, &fLumaF, &fRedChromaF, &fBlueChromaF, &fLumaSmoothF, &fRedMedianF,
                        &fBlueMedianF, &fEdgeWeightF})
        ClearFrame(*plane, w, h);
    for (auto* plane : {&fRatioHF, &fRatioVF, &fRatioGF})
        std::fill_n(plane->begin(), size_t(h) * size_t(W), 0.0f);
    ClearFrame(fDirections, w, h);
    ClearFrame(fSmooth, w, h);
    ClearFrame(fDetail, w, h);
    if (mosaic != fMosaic.data())
        std::copy(mosaic, mosaic + size_t(h) * W, fMosaic.begin());
    // 1. The mosaic as floats; the greens start as the mosaic.
    for (size_t i = 0, n = size_t(h) * W; i < n; ++i)
        fMosaicF[i] = float(fMosaic[i]);
    std::copy(fMosaicF.begin(), fMosaicF.begin() + ptrdiff_t(h) * W, fGreenF.begin());
    // 2, 3. The luminance estimate and its diagonal high-pass.
    for (int32_t r = 1; r <= h - 2; ++r)
        kernels.fSmooth(fMosaic.data() + size_t(r) * W, W, w, fSmooth.data() + size_t(r) * W);
    for (int32_t r = 2; r <= h - 3; ++r)
        kernels.fDiagonalHighPassHalf(fSmooth.data() + size_t(r) * W, W, w, fDetail.data() + size_t(r) * W);
    // 4. Ratios at the greens, a dark green falling back to its row pair's local ratio.
    for (int32_t j = 2; j <= h - 4; j += 2) {
        LocalRowRatios(std::clamp(j, 4, h - 4), w, fRowRatioR, fRowRatioB);
        EstimateGreenRatios(j, w, fRowRatioR.data(), fRowRatioB.data());
    }
    // 5. Ratios at the reds and blues.
    for (int32_t j = 5; j - 2 < h - 3; j += 2) {
        RatioAtBlue(j - 2, w);
        RatioAtRed(j - 1, w);
    }
    // 6-8. Green at red and blue (with the codes of the greens), the other colour there, then red
    // and blue at the greens with the conversion to luminance and chroma.
    for (int32_t j = 4; j < h - 4; j += 2) {
        InterpolateRedRow(j, w);
        InterpolateBlueRow(j + 1, w);
    }
    for (int32_t j = 6; j < h - 6; j += 2) {
        InterpolateBlueAtRed(j, w);
        InterpolateRedAtBlue(j + 1, w);
    }
    for (int32_t j = 8; j < h - 8; j += 2) {
        InterpolateGreensRedRow(j, w);
        InterpolateGreensBlueRow(j + 1, w);
    }
    // 9. Isolated luminance peaks.
    PeakClamp(fLumaF, w, 9, h - 10);
}

// The min/max lines of each row are built one row ahead of the clamp, from the row before it
// is clamped, so no clamped value props up the next one.
void CGradientInterpolateOptimized::PeakClamp(tTilePlane<float>& plane, int32_t width, int32_t first, int32_t last)
{
    if (last < first)
        return;
    const int32_t W = fTileWidth;
    const sLineKernels3x3& kernels = ChosenLineKernels3x3();
    // Work lines in fWorkF: three max/min pairs in a ring, and the clamped row.
    float* work = fWorkF.data();
    float* maxLine[3] = {work, work + 2 * W, work + 4 * W};
    float* minLine[3] = {work + W, work + 3 * W, work + 5 * W};
    float* out = work + 6 * W;
    auto line = [&](int32_t r) { return plane.data() + size_t(r) * W; };
    kernels.fMinMax3(line(first - 1), width, maxLine[(first - 1) % 3], minLine[(first - 1) % 3]);
    kernels.fMinMax3(line(first), width, maxLine[first % 3], minLine[first % 3]);
    for (int32_t r = first; r <= last; ++r) {
        kernels.fMinMax3(line(r + 1), width, maxLine[(r + 1) % 3], minLine[(r + 1) % 3]);
        kernels.fClampToRowRanges(line(r), maxLine[(r - 1) % 3], minLine[(r - 1) % 3], maxLine[(r + 1) % 3],
                                  minLine[(r + 1) % 3], width, out);
        std::copy(out, out + width, line(r));
    }
}

void CGradientInterpolateOptimized::FinishOutput(int32_t width, int32_t height, int32_t /*centreX*/,
                                                 int32_t /*centreY*/)
{
    const int32_t W = fTileWidth, w = width, h = height;
    double sharpen = 0;
    if (gDebugManager && gDebugManager->LookupKey("sharpen", sharpen) && sharpen > 0 && sharpen < 10)
        Sharpen(w, h, sharpen);
    if (fUnfilteredOutput) {
        Output(w, h, 8);
        return;
    }
    const sLineKernels3x3& kernels = ChosenLineKernels3x3();
    for (int32_t r = 9; r <= h - 10; ++r) {
        const size_t row = size_t(r) * W;
        kernels.fSmoothFloat(fLumaF.data() + row, W, w, fLumaSmoothF.data() + row);
        if (h >= 19) {
            kernels.fMedianOf3Float(fRedChromaF.data() + row, W, w, fRedMedianF.data() + row);
            kernels.fMedianOf3Float(fBlueChromaF.data() + row, W, w, fBlueMedianF.data() + row);
        }
    }
    if (h >= 21)
        for (int32_t r = 10; r <= h - 11; ++r)
            RefineChromaRow(r, w);
    if (fYccLevel != 0)
        YccFilterF(w, h);
    if (fChromaLevel != 0)
        ChromaNoiseFilterF(w, h);
    PeakClamp(fRedChromaF, w, 13, h - 14);
    PeakClamp(fBlueChromaF, w, 13, h - 14);
    Output(w, h, 12);
}

// L' = L + x (L - blur), blur a 5 x 5 Gaussian exp(-(dy^2 + dx^2)) normalised by its sum, never
// above the largest luminance of the 3 x 3 neighbourhood and the samples two to either side.
void CGradientInterpolateOptimized::Sharpen(int32_t width, int32_t height, double amount)
{
    const int32_t W = fTileWidth;
    float kernel[5][5];
    float total = 0;
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
            total += kernel[dy + 2][dx + 2] = float(std::exp(-double(dy * dy + dx * dx)));
    for (auto& line : kernel)
        for (float& weight : line)
            weight /= total;
    float* copy = fWorkF.data();
    std::copy(fLumaF.begin(), fLumaF.begin() + ptrdiff_t(height) * W, copy);
    const float x = float(amount);
    for (int32_t r = 8; r <= height - 9; ++r) {
        for (int32_t c = 8; c <= width - 9; ++c) {
            const float* p = copy + size_t(r) * W + c;
            float blur = 0;
            for (int32_t dy = -2; dy <= 2; ++dy)
                for (int32_t dx = -2; dx <= 2; ++dx)
                    blur += kernel[dy + 2][dx + 2] * p[dy * W + dx];
            float limit = std::max(p[-2], p[2]);
            for (int32_t dy = -1; dy <= 1; ++dy)
                limit = std::max({limit, p[dy * W - 1], p[dy * W], p[dy * W + 1]});
            fLumaF[size_t(r) * W + c] = std::min(p[0] + x * (p[0] - blur), limit);
        }
    }
}

namespace {
float Median3F(float a, float b, float c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Median of the three row medians of the 3 x 3 neighbourhood.
float PseudoMedianF(const float* p, ptrdiff_t stride)
{
    const float* up = p - stride;
    const float* down = p + stride;
    return Median3F(Median3F(up[-1], up[0], up[1]), Median3F(p[-1], p[0], p[1]),
                    Median3F(down[-1], down[0], down[1]));
}
}   // namespace

// Averages each pixel's chroma with the pixels of a 16 x 16 window close to it in luminance and
// chroma; the tolerances grow with the level and with how much the pixel stands out of its
// neighbourhood. Too few close samples leave the reference chroma. In float, nothing truncated.
void CGradientInterpolateOptimized::YccFilterF(int32_t width, int32_t height)
{
    const ptrdiff_t W = fTileWidth;
    const float a = float(fYccLevel);
    for (int32_t r = 8; r <= height - 9; ++r) {
        for (int32_t c = 8; c <= width - 9; ++c) {
            const ptrdiff_t p = r * W + c;
            const float L = fLumaF[p];
            const float median = std::max(PseudoMedianF(fLumaF.data() + p, W), 1.0f);
            const float dev = std::clamp(std::fabs(L - median) * 10240.0f / median, 10.0f, 1024.0f);
            const float chromaTolerance = ((a + 10.0f) * a * 100.0f / 16.0f) * dev / 1024.0f;
            const float lumaTolerance = dev * a * 100.0f / 1024.0f;
            const float c1 = fRedChromaF[p], c2 = fBlueChromaF[p];
            const float p1 = PseudoMedianF(fRedChromaF.data() + p, W), p2 = PseudoMedianF(fBlueChromaF.data() + p, W);
            const bool useMedian = std::fabs(c1 - p1) + std::fabs(c2 - p2) <
                                   4.0f * ((std::fabs(c1) + std::fabs(c2)) - (std::fabs(p1) + std::fabs(p2)));
            const float ref1 = useMedian ? p1 : c1, ref2 = useMedian ? p2 : c2;
            float sum1 = 0, sum2 = 0;
            int32_t n = 0;
            for (int32_t y = r - 8; y <= r + 7; ++y) {
                for (int32_t x = c - 8; x <= c + 7; ++x) {
                    const ptrdiff_t q = y * W + x;
                    const float q1 = fRedChromaF[q], q2 = fBlueChromaF[q];
                    if (std::fabs(fLumaF[q] - L) < lumaTolerance &&
                        std::max(std::fabs(q1 - ref1), std::fabs(q2 - ref2)) < chromaTolerance) {
                        sum1 += q1;
                        sum2 += q2;
                        ++n;
                    }
                }
            }
            fRedMedianF[p] = n > 10 ? sum1 / float(n) : ref1;
            fBlueMedianF[p] = n > 10 ? sum2 / float(n) : ref2;
        }
    }
    for (int32_t r = 8; r <= height - 9; ++r) {
        const ptrdiff_t row = r * W;
        std::copy(fRedMedianF.begin() + row + 8, fRedMedianF.begin() + row + width - 8, fRedChromaF.begin() + row + 8);
        std::copy(fBlueMedianF.begin() + row + 8, fBlueMedianF.begin() + row + width - 8,
                  fBlueChromaF.begin() + row + 8);
    }
}

// The float chroma noise filter: an edge weight from the refinement, kept only where the
// luminance (and along a diagonal line the chroma) steps against the chosen directions more than
// a twentieth of the local level, smoothed and mapped to a blend amount; the blend towards the
// low-passed chroma is held back where that is much weaker than the pixel's own.
void CGradientInterpolateOptimized::ChromaNoiseFilterF(int32_t width, int32_t height)
{
    const int32_t W = fTileWidth, w = width, h = height;
    C2DIIRFilter2Order_FloatSSE2 lowPass(W, fTileHeight);
    float coefficients[8];
    GetLowPass2OrderFloat(coefficients, 14);
    lowPass.Filter(fLumaF.data(), fWorkF.data(), w, h, coefficients, 65535.0f, 0.0f);
    // Four columns per step; directions outside a code add 0, which changes no sum.
    static constexpr int32_t kSteps[8][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
    const __m128 signBit = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    for (int32_t r = 24; r <= h - 25; ++r) {
        for (int32_t c = 16; c + 4 <= w - 16; c += 4) {
            const size_t p = size_t(r) * W + c;
            const __m128i codes = _mm_unpacklo_epi16(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(fDirections.data() + p)), _mm_setzero_si128());
            const __m128 c1 = _mm_loadu_ps(&fRedChromaF[p]), c2 = _mm_loadu_ps(&fBlueChromaF[p]);
            const __m128 l = _mm_loadu_ps(&fLumaF[p]);
            __m128 s1 = zero, s2 = zero, sL = zero;
            for (int32_t k = 0; k < 8; ++k) {
                const __m128i bit = _mm_set1_epi32(1 << k);
                const __m128 chosen = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(codes, bit), bit));
                const ptrdiff_t o = ptrdiff_t(kSteps[k][0]) * W + kSteps[k][1];
                s1 = _mm_add_ps(s1, _mm_and_ps(chosen, _mm_sub_ps(c1, _mm_loadu_ps(&fRedChromaF[p + o]))));
                s2 = _mm_add_ps(s2, _mm_and_ps(chosen, _mm_sub_ps(c2, _mm_loadu_ps(&fBlueChromaF[p + o]))));
                sL = _mm_add_ps(sL, _mm_and_ps(chosen, _mm_sub_ps(l, _mm_loadu_ps(&fLumaF[p + o]))));
            }
            const __m128i diagonalPair = _mm_or_si128(_mm_cmpeq_epi32(codes, _mm_set1_epi32(0x0250)),
                                                      _mm_cmpeq_epi32(codes, _mm_set1_epi32(0x02A0)));
            __m128 v = _mm_and_ps(_mm_castsi128_ps(diagonalPair), _mm_andnot_ps(signBit, _mm_add_ps(s1, s2)));
            const __m128 count =
                _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(codes, 8), _mm_set1_epi32(0xF)));
            const __m128 counted = _mm_cmpneq_ps(count, zero);
            const __m128 mean = _mm_div_ps(_mm_add_ps(v, _mm_andnot_ps(signBit, sL)), count);
            v = _mm_or_ps(_mm_and_ps(counted, mean), _mm_andnot_ps(counted, v));
            v = _mm_sub_ps(v, _mm_mul_ps(_mm_set1_ps(0.05f), _mm_loadu_ps(&fWorkF[p])));
            const __m128 factor = _mm_min_ps(_mm_max_ps(v, zero), one);
            _mm_storeu_ps(&fEdgeWeightF[p], _mm_mul_ps(_mm_loadu_ps(&fEdgeWeightF[p]), factor));
        }
    }
    if (h > 24 && w > 16) {
        float* area = fEdgeWeightF.data() + size_t(12) * W + 8;
        lowPass.Filter(area, area, w - 16, h - 24, coefficients, 1000.0f, 0.0f);
    }
    for (int32_t r = 12; r <= h - 13; ++r)
        for (int32_t c = 8; c <= w - 9; ++c) {
            float& weight = fEdgeWeightF[size_t(r) * W + c];
            weight = std::min(std::max(weight - 100.0f, 0.0f) * 0.005f, 1.0f);
        }
    if (fChromaLevel <= 0)
        return;
    const int32_t n = std::min(fChromaLevel + 4, 44);
    C2DIIRFilter4Order_FloatSSE2 chromaLowPass(W, fTileHeight);
    float coefficients4[16];
    GetLowPass4OrderFloat(coefficients4, n);
    chromaLowPass.Filter(fRedChromaF.data(), fRedMedianF.data(), w, h, coefficients4, 65534.0f, -65534.0f);
    chromaLowPass.Filter(fBlueChromaF.data(), fBlueMedianF.data(), w, h, coefficients4, 65534.0f, -65534.0f);
    for (int32_t r = 12; r <= h - 13; ++r) {
        for (int32_t c = 12; c <= w - 13; ++c) {
            const size_t p = size_t(r) * W + c;
            const float amount = fEdgeWeightF[p];
            if (!(amount > 0))
                continue;
            const float c1 = fRedChromaF[p], c2 = fBlueChromaF[p], f1 = fRedMedianF[p], f2 = fBlueMedianF[p];
            const float K =
                std::max((std::fabs(c1) + std::fabs(c2)) / (std::fabs(f1) + std::fabs(f2) + 1.0f) - 0.5f, 0.0f);
            const float k = std::min(2.0f * K, 1.0f);
            auto blend = [&](float chroma, float filtered) {
                return chroma * (1.0f - k) + k * (chroma * (1.0f - amount) + amount * filtered);
            };
            fRedChromaF[p] = blend(c1, f1);
            fBlueChromaF[p] = blend(c2, f2);
        }
    }
    if (n >= 35) {
        GetLowPass2OrderFloat(coefficients, n - 30);
        lowPass.Filter(fRedChromaF.data(), fRedChromaF.data(), w, h, coefficients, 65534.0f, -65534.0f);
        lowPass.Filter(fBlueChromaF.data(), fBlueChromaF.data(), w, h, coefficients, 65534.0f, -65534.0f);
    }
}

// Rows border to h - border - 1 into the planes the getters return; the rest of the tile is 0.
// The luminance is 2 * (round(L) >> 1), so always even and at most 65534.
void CGradientInterpolateOptimized::Output(int32_t width, int32_t height, int32_t border)
{
    const int32_t W = fTileWidth;
    uint16_t* luma = fUnfilteredOutput ? fLumaRaw.data() : fLuma.data();
    int16_t* red = fUnfilteredOutput ? fRedChromaRaw.data() : fRedChroma.data();
    int16_t* blue = fUnfilteredOutput ? fBlueChromaRaw.data() : fBlueChroma.data();
    for (int32_t r = 0; r < height; ++r) {
        const size_t row = size_t(r) * W;
        if (r < border || r > height - border - 1) {
            std::fill_n(luma + row, width, 0);
            std::fill_n(red + row, width, 0);
            std::fill_n(blue + row, width, 0);
            continue;
        }
        // Eight samples per step; the conversion rounds to nearest, ties to even. Limits come
        // first, so NaN (0 here) and values beyond the integer range end at a bound.
        const __m128 lumaLow = _mm_set1_ps(-1.0e6f), lumaHigh = _mm_set1_ps(1.0e6f);
        const __m128 chromaLow = _mm_set1_ps(-40000.0f), chromaHigh = _mm_set1_ps(40000.0f);
        auto limited = [](const float* p, __m128 low, __m128 high) {
            const __m128 v = _mm_loadu_ps(p);
            return _mm_min_ps(_mm_max_ps(_mm_and_ps(_mm_cmpord_ps(v, v), v), low), high);
        };
        for (int32_t c = 0; c < width; c += 8) {
            const size_t p = row + c;
            const __m128i l0 = _mm_srai_epi32(_mm_cvtps_epi32(limited(&fLumaF[p], lumaLow, lumaHigh)), 1);
            const __m128i l1 = _mm_srai_epi32(_mm_cvtps_epi32(limited(&fLumaF[p + 4], lumaLow, lumaHigh)), 1);
            // packs saturates at 32767; the maximum with 0 removes negatives; doubling stays in 16 bits.
            const __m128i half = _mm_max_epi16(_mm_packs_epi32(l0, l1), _mm_setzero_si128());
            _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + p), _mm_add_epi16(half, half));
            for (auto [from, to] : {std::pair{&fRedChromaF, red}, std::pair{&fBlueChromaF, blue}}) {
                const __m128i c0 = _mm_cvtps_epi32(limited(from->data() + p, chromaLow, chromaHigh));
                const __m128i c1 = _mm_cvtps_epi32(limited(from->data() + p + 4, chromaLow, chromaHigh));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + p), _mm_packs_epi32(c0, c1));
            }
        }
    }
}
