#include "UCorrectChromaticAberration.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "UInterpolationKernels.h"
#include "ULensInfo.h"
#include "UMutex.h"
#include "URollBuffer.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include "ULensCubicLanes.h"
#endif

namespace {

// Centre (first and second value, pixels of the sensor) and pixel pitch (micrometres) by sensor
// type.
struct sSensorGeometry {
    int32_t fType;
    double fFirst;
    double fSecond;
    double fPitch;
};
constexpr sSensorGeometry kSensorGeometry[] = {
    {4, 2040, 2040, 9},  {6, 2040, 2720, 9},  {8, 3248, 2436, 6.8}, {9, 3605, 2705, 6.8},  {11, 4088, 3066, 6},
    {12, 4478, 3354, 6}, {14, 4478, 3354, 6}, {13, 3652, 2739, 6},  {15, 4136, 3100, 5.3},
};

// s(r) of the radial model for coefficients already scaled to pixels.
inline double RadialScale(const double k[5], double r)
{
    return -(k[0] + r * (k[1] + r * (k[2] + r * (k[3] + r * k[4]))));
}

// The radius of each of `count` blocks at x = left, left + 2, ... of the row at vy from the
// centre, and each channel's displacement of it split into its floor and fraction, as the blocks
// compute them one by one. `shifts[c]` holds four arrays of `count`: the floors across and down,
// the fractions across and down.
void PlaceRowPlain(double left, double cx, double vy, const double (&sets)[3][5], int32_t from, int32_t count,
                   double* radii, double* const shifts[3])
{
    for (int32_t i = from; i < count; ++i) {
        const double vx = left + 2 * i - cx;
        radii[i] = std::sqrt(vx * vx + vy * vy);
        for (int32_t c = 0; c < 3; ++c) {
            const double s = RadialScale(sets[c], radii[i]);
            const double dx = vx * s, dy = vy * s;
            double* shift = shifts[c];
            shift[i] = std::floor(dx);
            shift[count + i] = std::floor(dy);
            shift[2 * count + i] = dx - shift[i];
            shift[3 * count + i] = dy - shift[count + i];
        }
    }
}

// kj = cj (pitch / 1000)^j / 1000.
void ScaleToPixels(const double coefficients[5], double pitch, double k[5])
{
    double q = 1;
    for (int32_t j = 0; j < 5; ++j) {
        k[j] = coefficients[j] * q / 1000;
        q *= pitch / 1000;
    }
}

// Moves v by whole lattice steps (2) into lo..hi, keeping its parity.
inline int32_t ClampEven(int32_t v, int32_t lo, int32_t hi)
{
    if (v < lo)
        v += (lo - v + 1) / 2 * 2;
    if (v > hi)
        v -= (v - hi + 1) / 2 * 2;
    return v;
}

inline uint16_t ClampToRange(double value, int32_t a, int32_t b, int32_t c, int32_t d)
{
    const double lo = std::min(std::min(a, b), std::min(c, d));
    const double hi = std::max(std::max(a, b), std::max(c, d));
    return uint16_t(std::clamp(value, lo, hi));
}

double Polynomial(const double c[5], double r)
{
    return r * (c[0] + r * (c[1] + r * (c[2] + r * (c[3] + r * c[4]))));
}

// One output row pair of the RGB correction: the window (row 0 the first output row), the first
// output row in the buffer, and the window's reach; for the vector blocks also the window's rows
// as one 32-bit plane per channel, fPlanes[channel][d + fHalf] the row d.
struct sRgbBlocks {
    uint16_t** fRows;
    uint16_t* fOut;
    int32_t fWidth;
    int32_t fPad;
    int32_t fHalf;
    const int32_t* const* fPlanes[3];
};

// What the blocks of one output row pair share.
struct sRgbRowPair {
    const sRgbBlocks& fBlocks;
    const double (&fSets)[3][5];   // red, distortion, blue, scaled to pixels
    double fCentreX;
    double fCentreY;
    int32_t fY;          // the first output row
    int32_t fRowsHere;   // 2, or 1 for the last row of a buffer of odd height
    int32_t fRight;      // the area's right
    int32_t fLeft;       // the buffer's left
    bool fMark;          // debug: mark blocks near the centre
};

// The 2x2 block at x of one channel, r its distance from the centre: its displacement, then each
// output from the 4x4 source samples around its displaced position, clamped to the 2x2 nearest
// and truncated. This is the reference the vector blocks follow.
void CorrectBlockPlain(const sRgbRowPair& pair, int32_t channel, int32_t x, double r)
{
    const sRgbBlocks& blocks = pair.fBlocks;
    uint16_t** rows = blocks.fRows;
    const int32_t y = pair.fY, half = blocks.fHalf, pad = blocks.fPad, width = blocks.fWidth;
    const double cx = pair.fCentreX, cy = pair.fCentreY;
    const double vx = x - cx, vy = y - cy;
    const double s = RadialScale(pair.fSets[channel], r);
    const double dx = vx * s, dy = vy * s;
    const double ix = std::floor(dx), iy = std::floor(dy);
    const double fx = dx - ix, fy = dy - iy;
    const int32_t columnsHere = std::min(2, pair.fRight - x);
    const int32_t first = x - pair.fLeft;
    for (int32_t j = 0; j < pair.fRowsHere; ++j) {
        const int32_t d = std::clamp(j + int32_t(iy), 1 - half, half - 1);
        for (int32_t i = 0; i < columnsHere; ++i) {
            const int32_t col = std::clamp(first + i + int32_t(ix), 1 - pad, width + pad - 3);
            double h[4];
            for (int32_t t = 0; t < 4; ++t) {
                const uint16_t* p = rows[d + t - 1] + 3 * col + channel;
                h[t] = InterpolateCubic(p[-3], p[0], p[3], p[6], fx);
            }
            const double v = InterpolateCubic(h[0], h[1], h[2], h[3], fy);
            const uint16_t* p0 = rows[d] + 3 * col + channel;
            const uint16_t* p1 = rows[d + 1] + 3 * col + channel;
            uint16_t out = ClampToRange(v, p0[0], p0[3], p1[0], p1[3]);
            if (pair.fMark && i == 0 && j == 0 && std::hypot(x + dx - cx, y + dy - cy) < 100)
                out = 65500;
            blocks.fOut[(int64_t(j) * width + first + i) * 3 + channel] = out;
        }
    }
}

#if defined(__SSE2__)
constexpr bool kHaveVectorBlocks = true;

// v / 3 and v / 6 rounded exactly as the division rounds them, for whole numbers |v| <= 65535:
// the reciprocal split into a 25-bit head, whose product with v is exact, and the rest. A
// quotient of a whole number by 3 is never near a rounding tie (its binary digits repeat 01), so
// the one rounding of the sum lands where the division's does (a test checks every v).
inline __m128d WholeThird(__m128d v)
{
    return _mm_add_pd(_mm_mul_pd(v, _mm_set1_pd(0x1.555555p-2)), _mm_mul_pd(v, _mm_set1_pd(0x1.5555555555555p-28)));
}
inline __m128d WholeSixth(__m128d v)
{
    return _mm_add_pd(_mm_mul_pd(v, _mm_set1_pd(0x1.555555p-3)), _mm_mul_pd(v, _mm_set1_pd(0x1.5555555555555p-29)));
}

// InterpolateCubic on two lanes, operation for operation, given a / 3, d / 6 and (d - a) / 6,
// t, t * t and t * t * t.
inline __m128d Cubic2(__m128d a, __m128d b, __m128d c, __m128d d, __m128d a3, __m128d d6, __m128d dma6, __m128d t,
                      __m128d t2, __m128d t3)
{
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d linear = _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(c, a3), _mm_mul_pd(b, half)), d6);
    const __m128d square = _mm_sub_pd(_mm_mul_pd(_mm_add_pd(a, c), half), b);
    const __m128d cube = _mm_add_pd(dma6, _mm_mul_pd(_mm_sub_pd(b, c), half));
    return _mm_add_pd(_mm_add_pd(_mm_add_pd(b, _mm_mul_pd(t, linear)), _mm_mul_pd(t2, square)), _mm_mul_pd(t3, cube));
}

// Where the 2x2 block of one channel whose first column is `first` (buffer coordinates) reads:
// the whole and fractional parts of its displacement.
struct sBlockPlace {
    int32_t fChannel;
    int32_t fFirst;
    int32_t fCol;   // the source column of the first output column
    int32_t fRow;   // the source row of the first output row, in window rows
    double fFx;
    double fFy;
};

// The block's place from its displacement's floors and fractions (shift[0], shift[count], ...,
// as PlaceRowPlain lays them out). False when a read would be clamped into the window, which the
// plain block handles.
bool PlaceBlock(const sRgbBlocks& blocks, int32_t channel, int32_t first, const double* shift, int32_t count,
                sBlockPlace& place)
{
    const double floorX = shift[0], floorY = shift[count];
    if (!(floorX > -1e9 && floorX < 1e9 && floorY > -1e9 && floorY < 1e9))
        return false;
    const int32_t ix = int32_t(floorX), iy = int32_t(floorY);
    place = {channel, first, first + ix, iy, shift[2 * count], shift[3 * count]};
    return !(place.fCol < 1 - blocks.fPad || place.fCol + 1 > blocks.fWidth + blocks.fPad - 3 ||
             place.fRow < 1 - blocks.fHalf || place.fRow + 1 > blocks.fHalf - 1);
}

// The placed block, the two columns in the two lanes: the five source rows it reads are
// interpolated across once, each serving both output rows, and the horizontal pass divides
// whole numbers without a divider. Gives the plain block's samples exactly.
void CorrectBlockVector(const sRgbBlocks& blocks, const sBlockPlace& place)
{
    const __m128d tx = _mm_set1_pd(place.fFx), tx2 = _mm_mul_pd(tx, tx), tx3 = _mm_mul_pd(tx2, tx);
    __m128d across[5], lowest[3], highest[3];
    const int32_t* const* plane = blocks.fPlanes[place.fChannel] + blocks.fHalf + place.fRow - 1;
    for (int32_t r = 0; r < 5; ++r) {
        // Samples col - 1 .. col + 3 of the row, as the pairs (a, b, c, d) of the two columns.
        const int32_t* p = plane[r] + place.fCol;
        const __m128d a = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p - 1)));
        const __m128d b = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        const __m128d c = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 1)));
        const __m128d e = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2)));
        across[r] = Cubic2(a, b, c, e, WholeThird(a), WholeSixth(e), WholeSixth(_mm_sub_pd(e, a)), tx, tx2, tx3);
        if (r >= 1 && r <= 3) {
            // The two nearest samples of each column, for the clamp.
            lowest[r - 1] = _mm_min_pd(b, c);
            highest[r - 1] = _mm_max_pd(b, c);
        }
    }
    const __m128d ty = _mm_set1_pd(place.fFy), ty2 = _mm_mul_pd(ty, ty), ty3 = _mm_mul_pd(ty2, ty);
    const __m128d three = _mm_set1_pd(3), six = _mm_set1_pd(6);
    for (int32_t j = 0; j < 2; ++j) {
        const __m128d a = across[j], b = across[j + 1], c = across[j + 2], e = across[j + 3];
        __m128d v = Cubic2(a, b, c, e, _mm_div_pd(a, three), _mm_div_pd(e, six), _mm_div_pd(_mm_sub_pd(e, a), six),
                           ty, ty2, ty3);
        v = _mm_max_pd(_mm_min_pd(lowest[j], lowest[j + 1]), _mm_min_pd(v, _mm_max_pd(highest[j], highest[j + 1])));
        const __m128i q = _mm_cvttpd_epi32(v);
        uint16_t* out = blocks.fOut + (int64_t(j) * blocks.fWidth + place.fFirst) * 3 + place.fChannel;
        out[0] = uint16_t(_mm_cvtsi128_si32(q));
        out[3] = uint16_t(_mm_cvtsi128_si32(_mm_srli_si128(q, 4)));
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Two placed blocks at once on four lanes (the first block's two columns, then the second's),
// the same operations as the two-lane block in the same order, so the samples are the same.
// Compiled for AVX2 alone and run only where the processor has it.
#define ZR_WIDE_BLOCKS 1
using LensCubicLanes::Cubic;
using LensCubicLanes::WholeSixth;
using LensCubicLanes::WholeThird;

// Two 32-bit samples at p and two at q as four doubles.
ZR_AVX2 inline __m256d LoadPairs(const int32_t* p, const int32_t* q)
{
    const __m128d low = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm256_cvtepi32_pd(_mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double*>(q))));
}

ZR_AVX2 void CorrectBlockPair(const sRgbBlocks& blocks, const sBlockPlace& first, const sBlockPlace& second)
{
    const __m256d tx = _mm256_setr_pd(first.fFx, first.fFx, second.fFx, second.fFx);
    const __m256d tx2 = _mm256_mul_pd(tx, tx), tx3 = _mm256_mul_pd(tx2, tx);
    __m256d across[5], lowest[3], highest[3];
    const int32_t* const* planeA = blocks.fPlanes[first.fChannel] + blocks.fHalf + first.fRow - 1;
    const int32_t* const* planeB = blocks.fPlanes[second.fChannel] + blocks.fHalf + second.fRow - 1;
    for (int32_t r = 0; r < 5; ++r) {
        const int32_t* p = planeA[r] + first.fCol;
        const int32_t* q = planeB[r] + second.fCol;
        const __m256d a = LoadPairs(p - 1, q - 1), b = LoadPairs(p, q);
        const __m256d c = LoadPairs(p + 1, q + 1), e = LoadPairs(p + 2, q + 2);
        across[r] =
            Cubic(a, b, c, e, WholeThird(a), WholeSixth(e), WholeSixth(_mm256_sub_pd(e, a)), tx, tx2, tx3);
        if (r >= 1 && r <= 3) {
            lowest[r - 1] = _mm256_min_pd(b, c);
            highest[r - 1] = _mm256_max_pd(b, c);
        }
    }
    const __m256d ty = _mm256_setr_pd(first.fFy, first.fFy, second.fFy, second.fFy);
    const __m256d ty2 = _mm256_mul_pd(ty, ty), ty3 = _mm256_mul_pd(ty2, ty);
    const __m256d three = _mm256_set1_pd(3), six = _mm256_set1_pd(6);
    for (int32_t j = 0; j < 2; ++j) {
        const __m256d a = across[j], b = across[j + 1], c = across[j + 2], e = across[j + 3];
        __m256d v = Cubic(a, b, c, e, _mm256_div_pd(a, three), _mm256_div_pd(e, six),
                           _mm256_div_pd(_mm256_sub_pd(e, a), six), ty, ty2, ty3);
        v = _mm256_max_pd(_mm256_min_pd(lowest[j], lowest[j + 1]),
                          _mm256_min_pd(v, _mm256_max_pd(highest[j], highest[j + 1])));
        const __m128i k = _mm256_cvttpd_epi32(v);
        uint16_t* outA = blocks.fOut + (int64_t(j) * blocks.fWidth + first.fFirst) * 3 + first.fChannel;
        uint16_t* outB = blocks.fOut + (int64_t(j) * blocks.fWidth + second.fFirst) * 3 + second.fChannel;
        outA[0] = uint16_t(_mm_cvtsi128_si32(k));
        outA[3] = uint16_t(_mm_extract_epi32(k, 1));
        outB[0] = uint16_t(_mm_extract_epi32(k, 2));
        outB[3] = uint16_t(_mm_extract_epi32(k, 3));
    }
}

// PlaceRowPlain four blocks at a time, the same operations in the same order.
ZR_AVX2 void PlaceRowWide(double left, double cx, double vy, const double (&sets)[3][5], int32_t count, double* radii,
                          double* const shifts[3])
{
    const __m256d centre = _mm256_set1_pd(cx), down = _mm256_set1_pd(vy), sign = _mm256_set1_pd(-0.0);
    const __m256d square = _mm256_set1_pd(vy * vy), steps = _mm256_setr_pd(0, 2, 4, 6);
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        // left + 2 i, ... exactly, as whole numbers.
        const __m256d x = _mm256_add_pd(_mm256_set1_pd(left + 2 * i), steps);
        const __m256d vx = _mm256_sub_pd(x, centre);
        const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(vx, vx), square));
        _mm256_storeu_pd(radii + i, r);
        for (int32_t c = 0; c < 3; ++c) {
            const double* k = sets[c];
            __m256d t = _mm256_mul_pd(r, _mm256_set1_pd(k[4]));
            t = _mm256_mul_pd(r, _mm256_add_pd(_mm256_set1_pd(k[3]), t));
            t = _mm256_mul_pd(r, _mm256_add_pd(_mm256_set1_pd(k[2]), t));
            t = _mm256_mul_pd(r, _mm256_add_pd(_mm256_set1_pd(k[1]), t));
            const __m256d scale = _mm256_xor_pd(_mm256_add_pd(_mm256_set1_pd(k[0]), t), sign);
            const __m256d dx = _mm256_mul_pd(vx, scale), dy = _mm256_mul_pd(down, scale);
            const __m256d fx = _mm256_floor_pd(dx), fy = _mm256_floor_pd(dy);
            double* shift = shifts[c];
            _mm256_storeu_pd(shift + i, fx);
            _mm256_storeu_pd(shift + count + i, fy);
            _mm256_storeu_pd(shift + 2 * count + i, _mm256_sub_pd(dx, fx));
            _mm256_storeu_pd(shift + 3 * count + i, _mm256_sub_pd(dy, fy));
        }
    }
    PlaceRowPlain(left, cx, vy, sets, i, count, radii, shifts);
}

// The conversions and the minimum and maximum in their zero-masked form on all lanes: the same
// results, without the unmasked forms' undefined first operand that some compilers warn about.
constexpr __mmask8 kAllLanes = 0xFF;

// Four placed blocks at once on eight lanes, two per block, the same operations again.
using LensCubicLanes::Cubic8;
using LensCubicLanes::WholeSixth8;
using LensCubicLanes::WholeThird8;

// Two 32-bit samples at each of p[0] + o .. p[3] + o as eight doubles.
ZR_AVX512 inline __m512d LoadQuads(const int32_t* const p[4], int32_t o)
{
    const __m128d low = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p[0] + o)));
    const __m128d high = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p[2] + o)));
    const __m128i a = _mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double*>(p[1] + o)));
    const __m128i b = _mm_castpd_si128(_mm_loadh_pd(high, reinterpret_cast<const double*>(p[3] + o)));
    return _mm512_maskz_cvtepi32_pd(kAllLanes, _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1));
}

ZR_AVX512 void CorrectBlockQuad(const sRgbBlocks& blocks, const sBlockPlace* places)
{
    const sBlockPlace &p0 = places[0], &p1 = places[1], &p2 = places[2], &p3 = places[3];
    const __m512d tx = _mm512_setr_pd(p0.fFx, p0.fFx, p1.fFx, p1.fFx, p2.fFx, p2.fFx, p3.fFx, p3.fFx);
    const __m512d tx2 = _mm512_mul_pd(tx, tx), tx3 = _mm512_mul_pd(tx2, tx);
    __m512d across[5], lowest[3], highest[3];
    const int32_t* const* planes[4];
    for (int32_t i = 0; i < 4; ++i)
        planes[i] = blocks.fPlanes[places[i].fChannel] + blocks.fHalf + places[i].fRow - 1;
    for (int32_t r = 0; r < 5; ++r) {
        const int32_t* const p[4] = {planes[0][r] + p0.fCol, planes[1][r] + p1.fCol, planes[2][r] + p2.fCol,
                                     planes[3][r] + p3.fCol};
        const __m512d a = LoadQuads(p, -1), b = LoadQuads(p, 0), c = LoadQuads(p, 1), e = LoadQuads(p, 2);
        across[r] =
            Cubic8(a, b, c, e, WholeThird8(a), WholeSixth8(e), WholeSixth8(_mm512_sub_pd(e, a)), tx, tx2, tx3);
        if (r >= 1 && r <= 3) {
            lowest[r - 1] = _mm512_maskz_min_pd(kAllLanes, b, c);
            highest[r - 1] = _mm512_maskz_max_pd(kAllLanes, b, c);
        }
    }
    const __m512d ty = _mm512_setr_pd(p0.fFy, p0.fFy, p1.fFy, p1.fFy, p2.fFy, p2.fFy, p3.fFy, p3.fFy);
    const __m512d ty2 = _mm512_mul_pd(ty, ty), ty3 = _mm512_mul_pd(ty2, ty);
    const __m512d three = _mm512_set1_pd(3), six = _mm512_set1_pd(6);
    for (int32_t j = 0; j < 2; ++j) {
        const __m512d a = across[j], b = across[j + 1], c = across[j + 2], e = across[j + 3];
        __m512d v = Cubic8(a, b, c, e, _mm512_div_pd(a, three), _mm512_div_pd(e, six),
                           _mm512_div_pd(_mm512_sub_pd(e, a), six), ty, ty2, ty3);
        v = _mm512_maskz_max_pd(kAllLanes, _mm512_maskz_min_pd(kAllLanes, lowest[j], lowest[j + 1]),
                          _mm512_maskz_min_pd(kAllLanes, v, _mm512_maskz_max_pd(kAllLanes, highest[j], highest[j + 1])));
        alignas(32) int32_t k[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(k), _mm512_maskz_cvttpd_epi32(kAllLanes, v));
        for (int32_t i = 0; i < 4; ++i) {
            uint16_t* out = blocks.fOut + (int64_t(j) * blocks.fWidth + places[i].fFirst) * 3 + places[i].fChannel;
            out[0] = uint16_t(k[2 * i]);
            out[3] = uint16_t(k[2 * i + 1]);
        }
    }
}

// How many placed blocks the widest vector blocks this processor has take at once: 4 (AVX-512),
// 2 (AVX2) or 1 (SSE2); "noavx512" and "noavx2" step down, so that each can be compared.
int32_t WideBlockGroup()
{
    if (IsDebugKeySet("noavx2") || !__builtin_cpu_supports("avx2"))
        return 1;
    return IsDebugKeySet("noavx512") || !__builtin_cpu_supports("avx512f") ? 2 : 4;
}
#else
inline void CorrectBlockPair(const sRgbBlocks& blocks, const sBlockPlace& first, const sBlockPlace& second)
{
    CorrectBlockVector(blocks, first);
    CorrectBlockVector(blocks, second);
}
inline void CorrectBlockQuad(const sRgbBlocks& blocks, const sBlockPlace* places)
{
    CorrectBlockPair(blocks, places[0], places[1]);
    CorrectBlockPair(blocks, places[2], places[3]);
}
inline int32_t WideBlockGroup()
{
    return 1;
}
inline void PlaceRowWide(double left, double cx, double vy, const double (&sets)[3][5], int32_t count, double* radii,
                         double* const shifts[3])
{
    PlaceRowPlain(left, cx, vy, sets, 0, count, radii, shifts);
}
#endif

// The fall-off factor on the pixels of one row, four at a time, as the plain loop computes them:
// the same radius, index and factor per pixel, each sample times its factor, clamped into
// 0..65535 and truncated. `vy2` is the square of the row's distance from the centre. Returns how
// many pixels were done.
int32_t IlluminateRowVector(uint16_t* row, int32_t width, int32_t firstColumn, double cx, double vy2,
                            double mmPerPixel, const double* factors)
{
    const __m128d centre = _mm_set1_pd(cx), square = _mm_set1_pd(vy2), mm = _mm_set1_pd(mmPerPixel);
    const __m128d hundred = _mm_set1_pd(100), last = _mm_set1_pd(CCorrectChromaticAberration::kCurveSize - 1);
    const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(65535);
    const __m128i bias32 = _mm_set1_epi32(32768), bias16 = _mm_set1_epi16(-32768);
    auto index = [&](int32_t i, int32_t out[2]) {
        const __m128i column = _mm_setr_epi32(firstColumn + i, firstColumn + i + 1, 0, 0);
        const __m128d vx = _mm_sub_pd(_mm_cvtepi32_pd(column), centre);
        const __m128d rho = _mm_mul_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(vx, vx), square)), mm);
        const __m128i k = _mm_cvttpd_epi32(_mm_min_pd(_mm_mul_pd(rho, hundred), last));
        out[0] = _mm_cvtsi128_si32(k);
        out[1] = _mm_cvtsi128_si32(_mm_srli_si128(k, 4));
    };
    auto scale = [&](__m128i samples, __m128d f0, __m128d f1) {
        // Four 32-bit samples times two factors each, back to 32-bit.
        const __m128d lo = _mm_mul_pd(_mm_cvtepi32_pd(samples), f0);
        const __m128d hi = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(samples, 8)), f1);
        const __m128i a = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(lo, zero), top));
        const __m128i b = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(hi, zero), top));
        return _mm_unpacklo_epi64(a, b);
    };
    auto pack = [&](__m128i a, __m128i b) {
        // 0..65535 in 32 bits to 16 bits, through the signed saturating pack.
        return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, bias32), _mm_sub_epi32(b, bias32)), bias16);
    };
    int32_t i = 0;
    for (; i + 4 <= width; i += 4) {
        int32_t k[4];
        index(i, k);
        index(i + 2, k + 2);
        const __m128d f0 = _mm_set1_pd(factors[k[0]]), f1 = _mm_set1_pd(factors[k[1]]);
        const __m128d f2 = _mm_set1_pd(factors[k[2]]), f3 = _mm_set1_pd(factors[k[3]]);
        uint16_t* p = row + 3 * i;
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i rest = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8));
        const __m128i none = _mm_setzero_si128();
        // Samples 0-3 (pixel 0 and the first of pixel 1), 4-7, 8-11.
        const __m128i s0 = scale(_mm_unpacklo_epi16(first, none), f0, _mm_unpacklo_pd(f0, f1));
        const __m128i s1 = scale(_mm_unpackhi_epi16(first, none), f1, f2);
        const __m128i s2 = scale(_mm_unpacklo_epi16(rest, none), _mm_unpacklo_pd(f2, f3), f3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), pack(s0, s1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 8), pack(s2, s2));
    }
    return i;
}
#else
constexpr bool kHaveVectorBlocks = false;
struct sBlockPlace {};
inline bool PlaceBlock(const sRgbBlocks&, int32_t, int32_t, const double*, int32_t, sBlockPlace&)
{
    return false;
}
inline void CorrectBlockVector(const sRgbBlocks&, const sBlockPlace&) {}
inline void CorrectBlockPair(const sRgbBlocks&, const sBlockPlace&, const sBlockPlace&) {}
inline void CorrectBlockQuad(const sRgbBlocks&, const sBlockPlace*) {}
inline int32_t WideBlockGroup()
{
    return 1;
}
inline void PlaceRowWide(double left, double cx, double vy, const double (&sets)[3][5], int32_t count, double* radii,
                         double* const shifts[3])
{
    PlaceRowPlain(left, cx, vy, sets, 0, count, radii, shifts);
}
inline int32_t IlluminateRowVector(uint16_t*, int32_t, int32_t, double, double, double, const double*)
{
    return 0;
}
#endif

}   // namespace

CCorrectChromaticAberration::CCorrectChromaticAberration(int32_t sensorType, CLensInfo* lensInfo, uint32_t flags,
                                                         uint8_t imageKind, int32_t width, int32_t height)
    : fImageKind(imageKind), fFlags(flags), fSensorType(sensorType)
{
    fOffsetX = IsDebugKeySet("OptAxisX") ? int32_t(GetDebugKeyValue("OptAxisX")) : 0;
    fOffsetY = IsDebugKeySet("OptAxisY") ? int32_t(GetDebugKeyValue("OptAxisY")) : 0;
    fValid = lensInfo && lensInfo->HasCoefficients();
    if (!fValid || (flags & (kLateral | kDistortion | kIllumination)) == 0) {
        fValid = false;
        return;
    }
    std::memcpy(fLensBlock, lensInfo->GetLensBlock(), sizeof fLensBlock);
    double c[15];
    lensInfo->GetCoefficients(c);
    if (flags & kLateral) {
        std::copy(c, c + 5, fRed);
        std::copy(c + 5, c + 10, fBlue);
    }
    const sSensorGeometry* geometry = nullptr;
    for (const sSensorGeometry& g : kSensorGeometry)
        if (g.fType == sensorType)
            geometry = &g;
    if (!geometry) {
        fValid = false;
    } else {
        double first = geometry->fFirst, second = geometry->fSecond;
        fPitch = geometry->fPitch;
        if (imageKind == 6 || imageKind == 16) {
            fPitch /= 2;
            first *= 2;
            second *= 2;
        }
        fCentreX = imageKind == 1 ? first : second;
        fCentreY = imageKind == 1 ? second : first;
    }
    // A reduced-size image of a capture smaller or larger than the sensor (free size) spans the
    // capture's frame, not the sensor's: its radii in millimetres are then those of the
    // development, which measures them in image pixels of the sensor's pitch.
    if (imageKind == 4 || imageKind == 6 || imageKind == 16 || (fValid && imageKind == 0 && width > 0 && height > 0)) {
        fCentreX = width / 2;
        fCentreY = height / 2;
    }
    if (flags & kDistortion) {
        double terms[5];
        const int32_t frameWidth = int32_t(2 * fCentreX), frameHeight = int32_t(2 * fCentreY);
        if (IsDebugKeySet("OldDC")) {
            terms[0] = lensInfo->GetShiftedCoefficient(10, frameWidth, frameHeight, fPitch / 1000000);
            std::copy(c + 11, c + 15, terms + 1);
        } else {
            double s = 0;
            terms[0] = lensInfo->GetDistortionZoom(frameWidth, frameHeight, s, fPitch / 1000000);
            for (int32_t j = 1; j < 5; ++j)
                terms[j] = c[10 + j] * std::pow(s, j + 1);
        }
        for (int32_t j = 0; j < 5; ++j) {
            fRed[j] += terms[j];
            fDistortionSet[j] += terms[j];
            fBlue[j] += terms[j];
        }
    }
    fCurve = std::make_unique<double[]>(kCurveSize);
    lensInfo->GetIllumination(kCurveSize, 100, fCurve.get());
}

CCorrectChromaticAberration::~CCorrectChromaticAberration() = default;

namespace {

// The largest displacement of a set over the frame about (centreX, centreY), pitch in micrometres.
double MaxDisplacementSearch(const double coefficients[5], double centreX, double centreY, double pitch, double half)
{
    if (pitch <= 0)
        return 0;
    const double q = pitch / 1000;
    const double rmax = std::hypot(centreX, centreY) * q + 1;
    const double h = half * q;
    auto value = [&](double r) {
        const double w = std::fabs(Polynomial(coefficients, r));
        return r > h ? w * h / r : w;
    };
    double t = 0;
    int32_t u = 0;
    for (int32_t r = 1; r <= rmax; ++r) {
        const double w = value(r);
        if (w > t || u == 0) {
            t = w;
            u = r;
        }
    }
    if (u == 0)
        return 0;
    const double a = value(u - 1);
    const double b = (u + 1 > h && u + 1 <= rmax) ? value(u + 1) : t;
    return (2 * t - std::min(a, b)) / pitch;
}

}   // namespace

double CCorrectChromaticAberration::GetMaxDisplacement(const double coefficients[5], double half) const
{
    return MaxDisplacementSearch(coefficients, fCentreX, fCentreY, fPitch, half);
}

int32_t CCorrectChromaticAberration::GetWindowMargin(int32_t axis) const
{
    const double half = axis == 0 ? fCentreX : fCentreY;
    const double m = std::max(
        {GetMaxDisplacement(fRed, half), GetMaxDisplacement(fDistortionSet, half), GetMaxDisplacement(fBlue, half)});
    return std::clamp(int32_t(m), 0, 1 << 16);
}

void CCorrectChromaticAberration::CorrectBayer(uint16_t* buffer, const CXRect& bufferRect, const CXRect& areaIn)
{
    if (!fValid || !(fFlags & kLateral) || !buffer)
        return;
    CXRect area = areaIn;
    if (!bufferRect.Contains(area))
        area = CXRect(area, bufferRect);
    if (area.IsEmpty())
        return;
    const int32_t width = bufferRect.GetWidth(), height = bufferRect.GetHeight();
    const int32_t pad = 8;
    CRollBufferBeyer window(buffer, width, height, pad, 2 * GetWindowMargin(1) + 20);
    if (!window.fRows)
        return;
    const int32_t half = window.fHalf;
    for (int32_t i = 0; i < area.fTop - bufferRect.fTop; ++i)
        window.AdvanceLine();
    double red[5], blue[5];
    ScaleToPixels(fRed, fPitch, red);
    ScaleToPixels(fBlue, fPitch, blue);
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    const bool mark = debugValue[35] >= 11;

    // Row y and the row two below it (the same colour) with the window centred on row y.
    auto correctRows = [&](int32_t y) {
        uint16_t** rows = window.fRows;
        const double* k = (y & 1) ? blue : red;
        for (int32_t x = area.fLeft + ((area.fLeft ^ y) & 1); x < area.fRight; x += 4) {
            // One displacement serves two lattice columns of two lattice rows.
            const double vx = x - cx, vy = y - cy;
            const double s = RadialScale(k, std::sqrt(vx * vx + vy * vy));
            const double dx = vx * s, dy = vy * s;
            const double fx2 = std::floor(dx / 2), fy2 = std::floor(dy / 2);
            const double fx = (dx - 2 * fx2) / 2, fy = (dy - 2 * fy2) / 2;
            const int32_t bx = int32_t(2 * fx2), by = int32_t(2 * fy2);
            for (int32_t j = 0; j <= 2; j += 2) {
                for (int32_t i = 0; i <= 2 && x + i < area.fRight; i += 2) {
                    const int32_t col = ClampEven(x + i - bufferRect.fLeft + bx, 2 - pad, width + pad - 5);
                    const int32_t d = ClampEven(j + by, 2 - half, half - 3);
                    double h[4];
                    for (int32_t t = 0; t < 4; ++t) {
                        const uint16_t* p = rows[d + 2 * (t - 1)] + col;
                        h[t] = InterpolateCubic(p[-2], p[0], p[2], p[4], fx);
                    }
                    const double v = InterpolateCubic(h[0], h[1], h[2], h[3], fy);
                    const uint16_t* p0 = rows[d] + col;
                    const uint16_t* p1 = rows[d + 2] + col;
                    uint16_t out = ClampToRange(v, p0[0], p0[2], p1[0], p1[2]);
                    if (mark && i == 0 && j == 0 && std::hypot(x + dx - cx, y + dy - cy) < 100)
                        out = 65500;
                    buffer[int64_t(y + j - bufferRect.fTop) * width + (x + i - bufferRect.fLeft)] = out;
                }
            }
        }
    };
    for (int32_t a = area.fTop; a < area.fBottom - 4; a += 4) {
        correctRows(a);
        window.AdvanceLine();
        correctRows(a + 1);
        window.AdvanceLine();
        window.AdvanceLine();
        window.AdvanceLine();
    }
}

void CCorrectChromaticAberration::CorrectRGB(uint16_t* buffer, const CXRect& bufferRect, const CXRect& areaIn)
{
    if (!fValid || !(fFlags & (kLateral | kDistortion)) || !buffer)
        return;
    CXRect area = areaIn;
    if (area.GetWidth() & 1)
        ++area.fRight;
    if (area.GetHeight() & 1)
        ++area.fBottom;
    area.Intersect(bufferRect);
    if (area.IsEmpty())
        return;
    CorrectRowPairs(buffer, bufferRect, area, GetWindowMargin(0) + 4, 2 * GetWindowMargin(1) + 8);
}

void CCorrectChromaticAberration::CorrectRowPairs(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area,
                                                  int32_t pad, int32_t windowLines)
{
    const int32_t width = bufferRect.GetWidth(), height = bufferRect.GetHeight();
    CRollBufferRGB window(buffer, width, height, pad, windowLines);
    if (!window.fRows)
        return;
    const int32_t half = window.fHalf;
    for (int32_t i = 0; i < area.fTop - bufferRect.fTop; ++i)
        window.AdvanceLine();
    double sets[3][5];
    ScaleToPixels(fRed, fPitch, sets[0]);
    ScaleToPixels(fDistortionSet, fPitch, sets[1]);
    ScaleToPixels(fBlue, fPitch, sets[2]);
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    const bool green = (fFlags & kDistortion) != 0;
    const bool mark = debugValue[35] >= 11;
    const bool vector = kHaveVectorBlocks && !mark && UseVectorKernels();
    // Placed blocks go to the vector blocks this many at a time.
    const int32_t group = vector ? WideBlockGroup() : 1;
    // For the vector blocks each window line is also kept as three 32-bit planes, converted once
    // when the line enters the window.
    const int32_t lines = window.fNbLines, linePixels = width + 2 * pad;
    std::vector<int32_t> planes;
    std::vector<const int32_t*> planeRows;
    auto convertLine = [&](int32_t line) {
        const uint16_t* in = window.fLines[size_t(line)].get();
        int32_t* out = planes.data() + size_t(line) * 3 * size_t(linePixels);
        for (int32_t p = 0; p < linePixels; ++p) {
            out[p] = in[3 * p];
            out[linePixels + p] = in[3 * p + 1];
            out[2 * linePixels + p] = in[3 * p + 2];
        }
    };
    if (vector) {
        planes.resize(size_t(lines) * 3 * size_t(linePixels));
        planeRows.resize(3 * size_t(lines));
        for (int32_t line = 0; line < lines; ++line)
            convertLine(line);
    }
    // The radius and the channels' displacements of each block of a row pair.
    const int32_t blocksPerRow = (area.GetWidth() + 1) / 2;
    std::vector<double> radii(vector ? size_t(blocksPerRow) * 13 : 0);
    double* const shifts[3] = {vector ? radii.data() + blocksPerRow : nullptr,
                               vector ? radii.data() + 5 * size_t(blocksPerRow) : nullptr,
                               vector ? radii.data() + 9 * size_t(blocksPerRow) : nullptr};
    auto advance = [&] {
        window.AdvanceLine();
        if (vector)
            convertLine(window.fWriteIndex % lines);
    };

    for (int32_t y = area.fTop; y < area.fBottom; y += 2) {
        uint16_t** rows = window.fRows;
        const int32_t rowsHere = std::min(2, area.fBottom - y);
        sRgbBlocks blocks{rows, buffer + int64_t(y - bufferRect.fTop) * width * 3, width, pad, half, {}};
        if (vector) {
            // Row d of the window (d + half from 0) is line (d + half + advanced) mod lines.
            for (int32_t i = 0; i < lines; ++i) {
                const size_t line = size_t((i + window.fLinesAdvanced) % lines);
                for (size_t c = 0; c < 3; ++c)
                    planeRows[c * size_t(lines) + size_t(i)] =
                        planes.data() + (line * 3 + c) * size_t(linePixels) + size_t(pad);
            }
            for (size_t c = 0; c < 3; ++c)
                blocks.fPlanes[c] = planeRows.data() + c * size_t(lines);
        }
        const sRgbRowPair pair{blocks, sets, cx, cy, y, rowsHere, area.fRight, bufferRect.fLeft, mark};
        if (vector) {
            // One radius serves the three channels of a block. With the wide blocks, placed blocks
            // go in groups, whichever channel or column they belong to.
            const double vy = y - cy;
            if (group > 1)
                PlaceRowWide(area.fLeft, cx, vy, sets, blocksPerRow, radii.data(), shifts);
            else
                PlaceRowPlain(area.fLeft, cx, vy, sets, 0, blocksPerRow, radii.data(), shifts);
            sBlockPlace waiting[4];
            int32_t count = 0;
            for (int32_t x = area.fLeft; x < area.fRight; x += 2) {
                const int32_t b = (x - area.fLeft) / 2;
                const double r = radii[size_t(b)];
                const bool whole = rowsHere == 2 && area.fRight - x >= 2;
                for (int32_t channel = 0; channel < 3; ++channel) {
                    if (channel == 1 && !green)
                        continue;
                    sBlockPlace& place = waiting[count];
                    if (!whole ||
                        !PlaceBlock(blocks, channel, x - bufferRect.fLeft, shifts[channel] + b, blocksPerRow, place)) {
                        CorrectBlockPlain(pair, channel, x, r);
                    } else if (++count == group) {
                        if (group == 4)
                            CorrectBlockQuad(blocks, waiting);
                        else if (group == 2)
                            CorrectBlockPair(blocks, waiting[0], waiting[1]);
                        else
                            CorrectBlockVector(blocks, place);
                        count = 0;
                    }
                }
            }
            int32_t i = 0;
            for (; i + 2 <= count; i += 2)
                CorrectBlockPair(blocks, waiting[i], waiting[i + 1]);
            if (i < count)
                CorrectBlockVector(blocks, waiting[i]);
        } else {
            for (int32_t channel = 0; channel < 3; ++channel) {
                if (channel == 1 && !green)
                    continue;
                for (int32_t x = area.fLeft; x < area.fRight; x += 2) {
                    const double vx = x - cx, vy = y - cy;
                    CorrectBlockPlain(pair, channel, x, std::sqrt(vx * vx + vy * vy));
                }
            }
        }
        advance();
        advance();
    }
}

void CCorrectChromaticAberration::CorrectIlluminationRGB(uint16_t* buffer, const CXRect& bufferRect, CXRect& area,
                                                         double strength)
{
    if (!fValid || !(fFlags & kIllumination) || !buffer || !fCurve)
        return;
    area.Intersect(bufferRect);
    const int32_t width = bufferRect.GetWidth(), height = bufferRect.GetHeight();
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    const double mmPerPixel = fPitch / 1000;
    // The factor of each curve entry, as each pixel would compute it.
    std::vector<double> factors(kCurveSize);
    for (int32_t k = 0; k < kCurveSize; ++k)
        factors[size_t(k)] = (fCurve[size_t(k)] - 1) * strength / 100 + 1;
    const bool vector = kHaveVectorBlocks && UseVectorKernels();
    for (int32_t j = 0; j < height; ++j) {
        const double vy = bufferRect.fTop + j - cy;
        uint16_t* row = buffer + int64_t(j) * width * 3;
        const int32_t done = vector ? IlluminateRowVector(row, width, bufferRect.fLeft, cx, vy * vy, mmPerPixel, factors.data())
                                   : 0;
        for (int32_t i = done; i < width; ++i) {
            const double vx = bufferRect.fLeft + i - cx;
            const double rho = std::sqrt(vx * vx + vy * vy) * mmPerPixel;
            // The curve ends at 44.99 mm; radii beyond take its last gain.
            const int32_t index = std::min(int32_t(std::min(rho * 100, double(kCurveSize - 1))), kCurveSize - 1);
            const double factor = factors[size_t(index)];
            for (int32_t c = 0; c < 3; ++c) {
                const double v = row[3 * i + c] * factor;
                row[3 * i + c] = v >= 65535 ? 65535 : v <= 0 ? 0 : uint16_t(v);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Margins and the linear-term shift

int32_t GetEdgeMargin(bool largest, const double coefficients[5], double pitch, double edge, double from, double to)
{
    const double e = edge * pitch, a = from * pitch, b = to * pitch;
    auto component = [&](int32_t v) {
        const double along = a + v * (b - a) / 4;
        const double rho = std::sqrt(e * e + along * along);
        return rho > 0 ? Polynomial(coefficients, rho) * e / rho : 0.0;
    };
    double best = component(0);
    int32_t index = 0;
    for (int32_t v = 1; v < 5; ++v) {
        const double value = component(v);
        if (largest ? value > best : value < best) {
            best = value;
            index = v;
        }
    }
    double n;
    if (index > 0) {
        const double before = component(index - 1), after = component(index + 1);
        n = largest ? std::max(before, after) : std::min(before, after);
    } else {
        n = component(1);
    }
    if (!(n == 0 || (largest ? n > 0 : n < 0)))
        n = 0;
    const double g = std::fabs(2 * best - n) / (pitch * 1000);
    return g <= 1e-5 ? 0 : int32_t(std::floor(g + 1));
}

void ComputeLensCorrectionMargins(const double coefficients[15], bool includeDistortion, double centreX, double centreY,
                                  const CXRect& rect, CXRect& margins, double pitch)
{
    margins = CXRect(0, 0, 0, 0);
    const int32_t sets = includeDistortion ? 3 : 2;
    for (int32_t s = 0; s < sets; ++s) {
        const double* c = coefficients + 5 * s;
        const double top = rect.fTop - centreY, bottom = rect.fBottom - centreY;
        const double left = rect.fLeft - centreX, right = rect.fRight - centreX;
        margins.fLeft = std::max(margins.fLeft, GetEdgeMargin(false, c, pitch, centreX - rect.fLeft, top, bottom));
        margins.fTop = std::max(margins.fTop, GetEdgeMargin(false, c, pitch, centreY - rect.fTop, left, right));
        margins.fRight = std::max(margins.fRight, GetEdgeMargin(true, c, pitch, centreX - rect.fRight, top, bottom));
        margins.fBottom = std::max(margins.fBottom, GetEdgeMargin(true, c, pitch, centreY - rect.fBottom, left, right));
    }
}

double FindLinearShift(const double coefficients[5], int32_t width, int32_t height, double pitch)
{
    const double a = coefficients[0];
    const double hw = (width / 2) * pitch * 1000, hh = (height / 2) * pitch * 1000;
    const double rmin = std::min(hw, hh), rmax = std::max(hw, hh);
    const double step = (std::sqrt(rmax * rmax + rmin * rmin) - rmin) / 9;
    double c[5];
    std::copy(coefficients, coefficients + 5, c);
    double t = 99999999999.0;
    int32_t k = 0;
    for (int32_t i = 0; i < 10; ++i) {
        const double rho = rmin + i * step;
        if (rho <= 0)
            continue;
        const double p = Polynomial(c, rho);
        if (p < t) {
            c[0] -= p / rho;   // the polynomial becomes zero at this radius
            t = Polynomial(c, rho);
            k = i;
        }
    }
    if (k >= 1 && k <= 8) {
        auto z = [&](double rho) { return a - Polynomial(coefficients, rho) / rho; };
        c[0] += 0.5 * std::min(c[0] - z(rmin + (k - 1) * step), c[0] - z(rmin + (k + 1) * step));
    }
    return c[0] - a;
}

double ComputeCoefficientShift(int32_t width, int32_t height, const double coefficients[15], double pitch)
{
    double s1 = 0, s2 = 0, set[5];
    for (int32_t i = 0; i < 5; ++i) {
        s1 += coefficients[i];
        s2 += coefficients[5 + i];
    }
    for (int32_t i = 0; i < 5; ++i) {
        set[i] = coefficients[10 + i];
        if (s2 > s1 && s1 < 0)
            set[i] += coefficients[i];
        else if (s1 >= s2 && s2 < 0)
            set[i] += coefficients[5 + i];
    }
    return FindLinearShift(set, width, height, pitch);
}

// ---------------------------------------------------------------------------------------------
// Reduced-size images through the shared lookup map

namespace {

#pragma pack(push, 1)
struct sLensMapEntry {
    uint16_t fX;
    uint16_t fY;
    uint16_t fFractionX;
    uint16_t fFractionY;
    uint16_t fGain;   // 4096 = 1.0
};
#pragma pack(pop)
static_assert(sizeof(sLensMapEntry) == 10);

// What the map was built for. The lens block is part of the key, so that another lens or
// aperture, whose fall-off curve differs, never reuses a map built for the first.
struct sLensMapKey {
    double fIllumPolynomial[5] = {};
    double fDistortion[5] = {};
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fSensorType = 0;
    uint32_t fFlags = 0;
    double fStrength = 0;
    int32_t fMode = 0;
    uint8_t fLensBlock[32] = {};
    double fCentreX = 0;   // the frame the image spans
    double fCentreY = 0;
};

bool Close(double a, double b)
{
    // Relative difference at most 1e-5; equal values (zeros too) always match.
    return a == b || std::fabs(a - b) <= 1e-5 * std::max(std::fabs(a), std::fabs(b));
}

bool SameKey(const sLensMapKey& a, const sLensMapKey& b)
{
    for (int32_t i = 0; i < 5; ++i)
        if (!Close(a.fIllumPolynomial[i], b.fIllumPolynomial[i]) || !Close(a.fDistortion[i], b.fDistortion[i]))
            return false;
    return a.fWidth == b.fWidth && a.fHeight == b.fHeight && a.fSensorType == b.fSensorType && a.fFlags == b.fFlags &&
           a.fStrength == b.fStrength && a.fMode == b.fMode && a.fCentreX == b.fCentreX && a.fCentreY == b.fCentreY &&
           std::memcmp(a.fLensBlock, b.fLensBlock, sizeof a.fLensBlock) == 0;
}

struct sLensMapCache {
    sLensMapKey fKey;
    std::vector<sLensMapEntry> fEntries;
    bool fBuilt = false;
};

std::atomic<CXMutex*> gLensMapMutex{nullptr};
sLensMapCache* gLensMap = nullptr;
std::atomic<int64_t> gLensMapBuilds{0};

void BuildThumbnailLensMap(sLensMapCache& map, const CCorrectChromaticAberration& cca, int32_t width, int32_t height,
                           double strength, int32_t mode)
{
    map.fEntries.assign(size_t(width) * size_t(height), sLensMapEntry{});
    const double w = width - 0.00001, h = height - 0.00001;
    const double d = 2 * std::max(cca.GetCentreX(), cca.GetCentreY()) * cca.GetPitch() / 1000 / std::max(width, height);
    const double* c = cca.GetDistortion();
    const double* curve = cca.GetCurve();
    const double scale = mode == 1 ? 65535.999 : 512;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            sLensMapEntry& entry = map.fEntries[size_t(y) * size_t(width) + size_t(x)];
            const double e = x - w / 2, b = y - h / 2;
            const double r = std::sqrt(e * e + b * b);
            int32_t gain = 4096;
            if ((cca.fFlags & CCorrectChromaticAberration::kIllumination) && curve) {
                const int32_t index =
                    int32_t(std::min(r * d * 100, double(CCorrectChromaticAberration::kCurveSize - 1)));
                const double g = 4096 * ((curve[index] - 1) * strength / 100 + 1);
                gain = g > 0 ? int32_t(std::min(g, 65535.0)) : 0;
            }
            entry.fGain = uint16_t(gain);
            if (cca.fFlags & CCorrectChromaticAberration::kDistortion) {
                const double i = c[0] / 1000 + c[1] * d / 1000 * r + c[2] * d * d / 1000 * r * r +
                                 c[3] * d * d * d / 1000 * r * r * r + c[4] * d * d * d * d / 1000 * r * r * r * r;
                const double sx = std::clamp(x - e * i, 0.01, w - 1.01);
                const double sy = std::clamp(y - b * i, 0.01, h - 1.01);
                const double ix = std::floor(sx), iy = std::floor(sy);
                entry.fX = uint16_t(int32_t(ix) + cca.fBorderX);
                entry.fY = uint16_t(int32_t(iy) + cca.fBorderY);
                entry.fFractionX = uint16_t((sx - ix) * scale);
                entry.fFractionY = uint16_t((sy - iy) * scale);
            } else {
                entry.fX = uint16_t(x + cca.fBorderX);
                entry.fY = uint16_t(y + cca.fBorderY);
            }
        }
    }
    ++gLensMapBuilds;
}

inline uint16_t ApplyGain(int64_t value, uint32_t gain)
{
    const int64_t product = (value * int64_t(gain)) >> 12;
    return product < 0 ? 0 : product >= 65535 ? 65535 : uint16_t(product);
}

void ApplyWeighted(const sLensMapCache& map, uint16_t* image, int32_t width, int32_t height, int32_t mode, int32_t bx,
                   int32_t by)
{
    const int32_t taps = mode == 3 ? 6 : 4;
    const int32_t first = mode == 3 ? -2 : -1;
    const int32_t* table = mode == 3 ? GetLanczos3Table() : GetInterpolationTable4(mode == 0);
    const int32_t paddedWidth = width + 2 * bx, paddedHeight = height + 2 * by;
    std::vector<uint16_t> padded(size_t(paddedWidth) * size_t(paddedHeight) * 3);
    for (int32_t y = 0; y < paddedHeight; ++y) {
        const int32_t sy = std::clamp(y - by, 0, height - 1);
        for (int32_t x = 0; x < paddedWidth; ++x) {
            const int32_t sx = std::clamp(x - bx, 0, width - 1);
            std::memcpy(&padded[(size_t(y) * paddedWidth + x) * 3], image + (int64_t(sy) * width + sx) * 3, 6);
        }
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const sLensMapEntry& entry = map.fEntries[size_t(y) * size_t(width) + size_t(x)];
            const int32_t* wx = table + int32_t(std::min<uint16_t>(entry.fFractionX, 511)) * taps;
            const int32_t* wy = table + int32_t(std::min<uint16_t>(entry.fFractionY, 511)) * taps;
            for (int32_t c = 0; c < 3; ++c) {
                int64_t sum = 0;
                for (int32_t j = 0; j < taps; ++j) {
                    const uint16_t* row =
                        &padded[(size_t(entry.fY + first + j) * paddedWidth + entry.fX + first) * 3 + c];
                    int64_t rowSum = 0;
                    for (int32_t i = 0; i < taps; ++i)
                        rowSum += int64_t(wx[i]) * row[3 * i];
                    sum += int64_t(wy[j]) * (rowSum >> 14);
                }
                image[(int64_t(y) * width + x) * 3 + c] = ApplyGain(sum >> 14, entry.fGain);
            }
        }
    }
}

void ApplyBilinear(const sLensMapCache& map, uint16_t* image, int32_t width, int32_t height)
{
    const int32_t paddedWidth = width + 1;
    std::vector<uint16_t> padded(size_t(paddedWidth) * size_t(height + 1) * 3);
    for (int32_t y = 0; y <= height; ++y)
        for (int32_t x = 0; x <= width; ++x)
            std::memcpy(&padded[(size_t(y) * paddedWidth + x) * 3],
                        image + (int64_t(std::min(y, height - 1)) * width + std::min(x, width - 1)) * 3, 6);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const sLensMapEntry& entry = map.fEntries[size_t(y) * size_t(width) + size_t(x)];
            const uint64_t fx = entry.fFractionX, fy = entry.fFractionY;
            for (int32_t c = 0; c < 3; ++c) {
                const uint16_t* p = &padded[(size_t(entry.fY) * paddedWidth + entry.fX) * 3 + c];
                const uint16_t* q = p + size_t(paddedWidth) * 3;
                const uint64_t top = (p[0] * (65536 - fx) + p[3] * fx + 0x8000) >> 16;
                const uint64_t bottom = (q[0] * (65536 - fx) + q[3] * fx + 0x8000) >> 16;
                const uint64_t v = (top * entry.fGain * (65536 - fy) + bottom * entry.fGain * fy + 0x8000) >> 16;
                image[(int64_t(y) * width + x) * 3 + c] = v >= 0xFFFF000 ? 65535 : uint16_t(v >> 12);
            }
        }
    }
}

}   // namespace

void CCorrectChromaticAberration::CorrectThumbnail(uint16_t* image, int32_t width, int32_t height, double strength)
{
    if (!(fFlags & (kDistortion | kIllumination)) || !fValid || !image || width < 1 || height < 1 || width > 65000 ||
        height > 65000)
        return;
    int32_t mode = 2;
    if (IsDebugKeySet("ThumbLensInterpol"))
        mode = gDebugManager ? gDebugManager->GetKeyIntValue("ThumbLensInterpol") : 2;
    switch (mode) {
    case 0:
        fBorderX = fBorderY = 2;
        break;
    case 3:
        fBorderX = fBorderY = 3;
        break;
    case 1:
        fBorderX = fBorderY = 0;
        break;
    default:
        mode = 2;
        fBorderX = fBorderY = 2;
        break;
    }
    fInterpolationMode = mode;
    sLensMapKey key;
    std::copy(fIllumPolynomial, fIllumPolynomial + 5, key.fIllumPolynomial);
    std::copy(fDistortionSet, fDistortionSet + 5, key.fDistortion);
    key.fWidth = width;
    key.fHeight = height;
    key.fSensorType = fSensorType;
    key.fFlags = fFlags & (kDistortion | kIllumination);
    key.fStrength = strength;
    key.fMode = mode;
    std::memcpy(key.fLensBlock, fLensBlock, sizeof key.fLensBlock);
    key.fCentreX = fCentreX;
    key.fCentreY = fCentreY;

    CMutexProtector protector(gLensMapMutex.load());
    if (!gLensMap)
        gLensMap = new sLensMapCache;
    if (!gLensMap->fBuilt || !SameKey(gLensMap->fKey, key)) {
        gLensMap->fKey = key;
        BuildThumbnailLensMap(*gLensMap, *this, width, height, strength, mode);
        gLensMap->fBuilt = true;
    }
    if (mode == 1)
        ApplyBilinear(*gLensMap, image, width, height);
    else
        ApplyWeighted(*gLensMap, image, width, height, mode, fBorderX, fBorderY);
}

bool CorrectChromaticAberrationRGB(uint16_t* image, int32_t width, int32_t height, int32_t sensorType,
                                   CLensInfo* lensInfo, uint32_t flags, double strength, int32_t frameWidth,
                                   int32_t frameHeight)
{
    CCorrectChromaticAberration correction(sensorType, lensInfo, flags, 0, frameWidth, frameHeight);
    correction.CorrectThumbnail(image, width, height, strength);
    return true;
}

bool SetLensMapCacheMutexRGB(CXMutex* mutex)
{
    CXMutex* none = nullptr;
    return gLensMapMutex.compare_exchange_strong(none, mutex);
}

void FreeLensMapCache()
{
    std::fputs("FreeLensMapCache\n", stderr);
    delete gLensMap;
    gLensMap = nullptr;
    delete gLensMapMutex.exchange(nullptr);
}

int64_t GetThumbnailLensMapBuilds()
{
    return gLensMapBuilds.load();
}

void DivideWholeNumbersVector(const double v[2], double third[2], double sixth[2])
{
#if defined(__SSE2__)
    const __m128d value = _mm_loadu_pd(v);
    _mm_storeu_pd(third, WholeThird(value));
    _mm_storeu_pd(sixth, WholeSixth(value));
#else
    for (int32_t i = 0; i < 2; ++i) {
        third[i] = v[i] / 3;
        sixth[i] = v[i] / 6;
    }
#endif
}

// ---------------------------------------------------------------------------------------------
// Smaller pieces the correction passes do not use

double EvaluateRadialDisplacement(const double coefficients[5], double offset, double other)
{
    const double r = std::sqrt(offset * offset + other * other);
    return r > 0 ? Polynomial(coefficients, r) / r * offset : 0.0;
}

void ComputeEdgeMargins(const double c[5], double centreX, double centreY, const CXRect& rect, CXRect& margins,
                        double pitch)
{
    const double top = rect.fTop - centreY, bottom = rect.fBottom - centreY;
    const double left = rect.fLeft - centreX, right = rect.fRight - centreX;
    margins.fLeft = GetEdgeMargin(false, c, pitch, centreX - rect.fLeft, top, bottom);
    margins.fTop = GetEdgeMargin(false, c, pitch, centreY - rect.fTop, left, right);
    margins.fRight = GetEdgeMargin(true, c, pitch, centreX - rect.fRight, top, bottom);
    margins.fBottom = GetEdgeMargin(true, c, pitch, centreY - rect.fBottom, left, right);
}

double GetMaxDisplacementAt(const double coefficients[5], int32_t width, int32_t height, double pitch, double half)
{
    return MaxDisplacementSearch(coefficients, width / 2.0, height / 2.0, pitch, half);
}

double GetMaxDisplacementOfSets(const double red[5], const double distortion[5], const double blue[5], int32_t width,
                                int32_t height, double pitch, double half)
{
    return std::max({GetMaxDisplacementAt(red, width, height, pitch, half),
                     GetMaxDisplacementAt(distortion, width, height, pitch, half),
                     GetMaxDisplacementAt(blue, width, height, pitch, half)});
}

bool InterpolatePointInImage(const CGenImage& m, double gx, double gy, double& dx, double& dy)
{
    if (!m.fBuffer || m.fType != CGenImage::eTypeFloat || m.fChannels != 2 || m.fWidth < 1 || m.fHeight < 1)
        return false;
    gx = std::clamp(gx, 0.0, double(m.fWidth - 1));
    gy = std::clamp(gy, 0.0, double(m.fHeight - 1));
    const int32_t ix = int32_t(gx), iy = int32_t(gy);
    const int32_t ix1 = std::min(ix + 1, m.fWidth - 1), iy1 = std::min(iy + 1, m.fHeight - 1);
    auto at = [&m](int32_t x, int32_t y, int32_t c) {
        return double(
            reinterpret_cast<const float*>(static_cast<const uint8_t*>(m.fBuffer) + int64_t(y) * m.fRowBytes)[2 * x + c]);
    };
    dx = InterpolateBilinear(at(ix, iy, 0), at(ix1, iy, 0), at(ix, iy1, 0), at(ix1, iy1, 0), gx - ix, gy - iy);
    dy = InterpolateBilinear(at(ix, iy, 1), at(ix1, iy, 1), at(ix, iy1, 1), at(ix1, iy1, 1), gx - ix, gy - iy);
    return true;
}

bool MapPointThroughImage(const CGenImage& displacement, int32_t width, int32_t height, double x, double y, double& dx,
                          double& dy)
{
    if (width < 1 || height < 1)
        return false;
    return InterpolatePointInImage(displacement, x * (displacement.fWidth - 1) / width,
                                   y * (displacement.fHeight - 1) / height, dx, dy);
}

namespace {

void EntriesToPoints(const std::vector<sLensMapEntry>& entries, std::vector<float>& points)
{
    points.resize(entries.size() * 2);
    for (size_t i = 0; i < entries.size(); ++i) {
        points[2 * i] = float(entries[i].fX + entries[i].fFractionX / 512.0);
        points[2 * i + 1] = float(entries[i].fY + entries[i].fFractionY / 512.0);
    }
}

}   // namespace

void ComputeLensMapPoints(CCorrectChromaticAberration& correction, int32_t width, int32_t height, double strength,
                          std::vector<float>& points)
{
    points.clear();
    if (!correction.IsValid() || width < 1 || height < 1 || width > 65000 || height > 65000)
        return;
    sLensMapCache map;
    correction.fBorderX = correction.fBorderY = 2;
    BuildThumbnailLensMap(map, correction, width, height, strength, 2);
    EntriesToPoints(map.fEntries, points);
}

bool GetThumbnailLensMapPoints(std::vector<float>& points)
{
    CMutexProtector protector(gLensMapMutex.load());
    if (!gLensMap || !gLensMap->fBuilt)
        return false;
    EntriesToPoints(gLensMap->fEntries, points);
    return true;
}

void CorrectIlluminationRowPolynomial(uint16_t* row, int32_t left, int32_t right, int32_t y, double centreX,
                                      double centreY, double pitch, const double q[5], double strength)
{
    const double dy = (y - centreY) * pitch;
    for (int32_t x = left; x < right; ++x) {
        const double dx = (x - centreX) * pitch;
        const double r = std::sqrt(dx * dx + dy * dy);
        const double gain = 1 + (q[0] + r * (q[1] + r * (q[2] + r * (q[3] + r * q[4])))) * r * strength / 100;
        uint16_t* p = row + int64_t(x - left) * 3;
        for (int32_t c = 0; c < 3; ++c)
            p[c] = uint16_t(std::clamp(p[c] * gain, 0.0, 65535.0));
    }
}

void CorrectIlluminationImagePolynomial(uint16_t* image, int32_t width, int32_t height, const double q[5],
                                        double pitch, double strength)
{
    if (!image)
        return;
    for (int32_t y = 0; y < height; ++y)
        CorrectIlluminationRowPolynomial(image + int64_t(y) * width * 3, 0, width, y, width / 2.0, height / 2.0, pitch,
                                         q, strength);
}

void CCorrectChromaticAberration::CorrectIlluminationPolynomial(uint16_t* buffer, const CXRect& bufferRect,
                                                                double strength) const
{
    if (!fValid || !buffer)
        return;
    for (int32_t y = bufferRect.fTop; y < bufferRect.fBottom; ++y)
        CorrectIlluminationRowPolynomial(buffer + int64_t(y - bufferRect.fTop) * bufferRect.GetWidth() * 3,
                                         bufferRect.fLeft, bufferRect.fRight, y, fCentreX + fOffsetX,
                                         fCentreY + fOffsetY, fPitch / 1000, fIllumPolynomial, strength);
}

void CCorrectChromaticAberration::CorrectIlluminationPolynomialImage(uint16_t* image, int32_t width, int32_t height,
                                                                     double strength) const
{
    if (!fValid || !image || width < 1 || height < 1)
        return;
    const double pitch = 2 * std::max(fCentreX, fCentreY) * fPitch / 1000 / std::max(width, height);
    CorrectIlluminationImagePolynomial(image, width, height, fIllumPolynomial, pitch, strength);
}

// ---------------------------------------------------------------------------------------------
// Whole images and the older correctors

void CCorrectChromaticAberration::CorrectImageRGB(uint16_t* image, int32_t width, int32_t height)
{
    if (!fValid || !(fFlags & (kLateral | kDistortion)) || !image || width < 1 || height < 1 || width > 65000 ||
        height > 65000)
        return;
    // The row pairs need even sizes: the last column and row are repeated into the copy.
    const int32_t evenWidth = (width + 1) & ~1, evenHeight = (height + 1) & ~1;
    std::vector<uint16_t> even(size_t(evenWidth) * size_t(evenHeight) * 3);
    for (int32_t y = 0; y < evenHeight; ++y) {
        const uint16_t* in = image + int64_t(std::min(y, height - 1)) * width * 3;
        uint16_t* out = even.data() + size_t(y) * size_t(evenWidth) * 3;
        std::memcpy(out, in, size_t(width) * 6);
        if (evenWidth > width)
            std::memcpy(out + size_t(width) * 3, in + size_t(width - 1) * 3, 6);
    }
    // The image spans the frame: its pixels are larger than the sensor's by the ratio of the
    // frame to the image.
    const double pitch = fPitch, centreX = fCentreX, centreY = fCentreY;
    fPitch = pitch * 2 * std::max(centreX, centreY) / std::max(width, height);
    fCentreX = width / 2;
    fCentreY = height / 2;
    const CXRect rect(0, 0, evenWidth, evenHeight);
    CorrectRowPairs(even.data(), rect, rect, 10, 2 * GetWindowMargin(1) + 8);
    fPitch = pitch;
    fCentreX = centreX;
    fCentreY = centreY;
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(image + int64_t(y) * width * 3, even.data() + size_t(y) * size_t(evenWidth) * 3, size_t(width) * 6);
}

namespace {

// The whole part of a displacement as an index step; a displacement no window reaches (or not a
// number, from absurd coefficients) becomes 0, and the window's clamps take the rest.
inline int32_t WholeStep(double v)
{
    return v > -1e6 && v < 1e6 ? int32_t(v) : 0;
}

inline uint16_t CubicClamped(const double s[16], double fx, double fy)
{
    // The 2 x 2 nearest are samples 5, 6, 9 and 10 of the 4 x 4.
    return ClampToRange(InterpolateCubic4x4(s, fx, fy), int32_t(s[5]), int32_t(s[6]), int32_t(s[9]), int32_t(s[10]));
}

}   // namespace

void CCorrectChromaticAberration::CorrectRowRadialRGB(const CRollBuffer2& window, uint16_t* out, int32_t y,
                                                      int32_t left, int32_t right, int32_t bufferLeft) const
{
    if (!fValid || !window.fRows || !out)
        return;
    uint16_t* const* rows = window.fRows;
    const int32_t half = window.fHalf, pad = window.fPadSamples / 3, width = window.fWidth;
    double sets[3][5];
    ScaleToPixels(fRed, fPitch, sets[0]);
    ScaleToPixels(fDistortionSet, fPitch, sets[1]);
    ScaleToPixels(fBlue, fPitch, sets[2]);
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    for (int32_t c = 0; c < 3; ++c) {
        if (c == 1 && !(fFlags & kDistortion))
            continue;
        for (int32_t x = left; x < right; ++x) {
            const double vx = x - cx, vy = y - cy;
            const double s = RadialScale(sets[c], std::sqrt(vx * vx + vy * vy));
            const double dx = vx * s, dy = vy * s;
            const double ix = std::floor(dx), iy = std::floor(dy);
            const int32_t col = std::clamp(x - bufferLeft + WholeStep(ix), 1 - pad, width + pad - 3);
            const int32_t d = std::clamp(WholeStep(iy), 1 - half, half - 1);
            double samples[16];
            for (int32_t j = 0; j < 4; ++j) {
                const uint16_t* p = rows[d + j - 1] + 3 * col + c;
                for (int32_t i = 0; i < 4; ++i)
                    samples[4 * j + i] = p[3 * (i - 1)];
            }
            out[3 * (x - bufferLeft) + c] = CubicClamped(samples, dx - ix, dy - iy);
        }
    }
}

void CCorrectChromaticAberration::CorrectRowBayerRadial(const CRollBuffer2& window, uint16_t* out, int32_t y,
                                                        int32_t left, int32_t right, int32_t bufferLeft) const
{
    if (!fValid || !window.fRows || !out)
        return;
    uint16_t* const* rows = window.fRows;
    const int32_t half = window.fHalf, pad = window.fPadSamples, width = window.fWidth;
    double k[5];
    ScaleToPixels((y & 1) ? fBlue : fRed, fPitch, k);
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    // Red at even row and column, blue at odd row and column:
    //      R G R G        G B G B
    //      G B G B  ...   R G R G
    // each read on its own lattice, two samples apart.
    for (int32_t x = left + ((left ^ y) & 1); x < right; x += 2) {
        const double vx = x - cx, vy = y - cy;
        const double s = RadialScale(k, std::sqrt(vx * vx + vy * vy));
        const double dx = vx * s, dy = vy * s;
        const double fx2 = std::floor(dx / 2), fy2 = std::floor(dy / 2);
        const int32_t col = ClampEven(x - bufferLeft + 2 * WholeStep(fx2), 2 - pad, width + pad - 5);
        const int32_t d = ClampEven(2 * WholeStep(fy2), 2 - half, half - 3);
        double samples[16];
        for (int32_t j = 0; j < 4; ++j)
            for (int32_t i = 0; i < 4; ++i)
                samples[4 * j + i] = rows[d + 2 * (j - 1)][col + 2 * (i - 1)];
        out[x - bufferLeft] = CubicClamped(samples, (dx - 2 * fx2) / 2, (dy - 2 * fy2) / 2);
    }
}

void CCorrectChromaticAberration::CorrectRowBayerDiagonal(const CRollBuffer2& window, uint16_t* out, int32_t y,
                                                          int32_t left, int32_t right, int32_t bufferLeft) const
{
    if (!fValid || !(fFlags & kDistortion) || !window.fRows || !out)
        return;
    uint16_t* const* rows = window.fRows;
    const int32_t half = window.fHalf, pad = window.fPadSamples, width = window.fWidth;
    double k[5];
    ScaleToPixels(fDistortionSet, fPitch, k);
    const double cx = fCentreX + fOffsetX, cy = fCentreY + fOffsetY;
    // The greens form a lattice turned by 45 degrees, steps a = (1, 1) and b = (1, -1):
    //      . G . G
    //      G . G .      a displacement (dx, dy) is ((dx + dy) / 2) a + ((dx - dy) / 2) b,
    //      . G . G      and the 4 x 4 are read along a within each row of b.
    for (int32_t x = left + (((left ^ y) & 1) ^ 1); x < right; x += 2) {
        const double vx = x - cx, vy = y - cy;
        const double s = RadialScale(k, std::sqrt(vx * vx + vy * vy));
        const double a = (vx * s + vy * s) / 2, b = (vx * s - vy * s) / 2;
        const double ia = std::floor(a), ib = std::floor(b);
        const int32_t wa = WholeStep(ia), wb = WholeStep(ib);
        double samples[16];
        for (int32_t j = 0; j < 4; ++j)
            for (int32_t i = 0; i < 4; ++i) {
                const int32_t oa = wa + i - 1, ob = wb + j - 1;
                // Steps of two keep a site's colour, here and in the window's margins.
                const int32_t col = ClampEven(x - bufferLeft + oa + ob, -pad, width + pad - 1);
                const int32_t d = ClampEven(oa - ob, -half, half + 1);
                samples[4 * j + i] = rows[d][col];
            }
        out[x - bufferLeft] = CubicClamped(samples, a - ia, b - ib);
    }
}

void CCorrectChromaticAberration::CorrectBayerRadial(CRollBuffer2& window, uint16_t* buffer, const CXRect& bufferRect,
                                                     const CXRect& area) const
{
    if (!fValid || !(fFlags & (kLateral | kDistortion)) || !buffer || !window.fRows)
        return;
    const int32_t width = bufferRect.GetWidth();
    for (int32_t y = area.fTop; y < area.fBottom; ++y) {
        uint16_t* out = buffer + int64_t(y - bufferRect.fTop) * width;
        CorrectRowBayerRadial(window, out, y, area.fLeft, area.fRight, bufferRect.fLeft);
        CorrectRowBayerDiagonal(window, out, y, area.fLeft, area.fRight, bufferRect.fLeft);
        window.AdvanceLine();
    }
}

void CCorrectChromaticAberration::CorrectBayerOld(uint16_t* buffer, const CXRect& bufferRect, const CXRect& areaIn) const
{
    if (!fValid || !(fFlags & (kLateral | kDistortion)) || !buffer)
        return;
    CXRect area = areaIn;
    area.Intersect(bufferRect);
    if (area.IsEmpty())
        return;
    CRollBufferBeyer window(buffer, bufferRect.GetWidth(), bufferRect.GetHeight(), 8, 36);
    if (!window.fRows)
        return;
    for (int32_t i = 0; i < area.fTop - bufferRect.fTop; ++i)
        window.AdvanceLine();
    CorrectBayerRadial(window, buffer, bufferRect, area);
}
