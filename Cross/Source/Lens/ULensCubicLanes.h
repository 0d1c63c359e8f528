#pragma once
// The lens corrections' cubic interpolation on four double lanes (AVX2) and on eight (AVX-512),
// operation for operation as CLensCorrection::InterpolateCubic, so a vector row gives the plain
// row's samples. Compiled for those units by function attributes: the includer builds for x86 with
// GCC or clang and runs each form only where the processor has its unit.
#include <immintrin.h>

#define ZR_AVX2 __attribute__((target("avx2")))
#define ZR_AVX512 __attribute__((target("avx512f")))

namespace LensCubicLanes {

// v / 3 and v / 6 rounded exactly as the division rounds them, for whole numbers |v| <= 65535:
// the reciprocal split into a 25-bit head, whose product with v is exact, and the rest; a
// quotient of a whole number by 3 is never near a rounding tie, so the one rounding of the sum
// lands where the division's does (the radial corrections' test checks every v).
ZR_AVX2 inline __m256d WholeThird(__m256d v)
{
    return _mm256_add_pd(_mm256_mul_pd(v, _mm256_set1_pd(0x1.555555p-2)),
                         _mm256_mul_pd(v, _mm256_set1_pd(0x1.5555555555555p-28)));
}
ZR_AVX2 inline __m256d WholeSixth(__m256d v)
{
    return _mm256_add_pd(_mm256_mul_pd(v, _mm256_set1_pd(0x1.555555p-3)),
                         _mm256_mul_pd(v, _mm256_set1_pd(0x1.5555555555555p-29)));
}

// The cubic through a, b, c, d at t (t2 = t * t, t3 = t2 * t), given a / 3, d / 6 and (d - a) / 6.
ZR_AVX2 inline __m256d Cubic(__m256d a, __m256d b, __m256d c, __m256d d, __m256d a3, __m256d d6, __m256d dma6,
                             __m256d t, __m256d t2, __m256d t3)
{
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d linear = _mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(c, a3), _mm256_mul_pd(b, half)), d6);
    const __m256d square = _mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(a, c), half), b);
    const __m256d cube = _mm256_add_pd(dma6, _mm256_mul_pd(_mm256_sub_pd(b, c), half));
    return _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(b, _mm256_mul_pd(t, linear)), _mm256_mul_pd(t2, square)),
                         _mm256_mul_pd(t3, cube));
}


// The same on eight lanes.
ZR_AVX512 inline __m512d WholeThird8(__m512d v)
{
    return _mm512_add_pd(_mm512_mul_pd(v, _mm512_set1_pd(0x1.555555p-2)),
                         _mm512_mul_pd(v, _mm512_set1_pd(0x1.5555555555555p-28)));
}
ZR_AVX512 inline __m512d WholeSixth8(__m512d v)
{
    return _mm512_add_pd(_mm512_mul_pd(v, _mm512_set1_pd(0x1.555555p-3)),
                         _mm512_mul_pd(v, _mm512_set1_pd(0x1.5555555555555p-29)));
}
ZR_AVX512 inline __m512d Cubic8(__m512d a, __m512d b, __m512d c, __m512d d, __m512d a3, __m512d d6, __m512d dma6,
                                __m512d t, __m512d t2, __m512d t3)
{
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d linear = _mm512_sub_pd(_mm512_sub_pd(_mm512_sub_pd(c, a3), _mm512_mul_pd(b, half)), d6);
    const __m512d square = _mm512_sub_pd(_mm512_mul_pd(_mm512_add_pd(a, c), half), b);
    const __m512d cube = _mm512_add_pd(dma6, _mm512_mul_pd(_mm512_sub_pd(b, c), half));
    return _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(b, _mm512_mul_pd(t, linear)), _mm512_mul_pd(t2, square)),
                         _mm512_mul_pd(t3, cube));
}

}   // namespace LensCubicLanes
