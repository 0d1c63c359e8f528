#pragma once
// The cheap first look of a hot-pixel pass: most samples of an ordinary picture sit within the
// ratio or spread band of their own-colour neighbours, or step gently from their left
// neighbour, and the full screening would leave them as they are. These tests repeat exactly
// the screening's arithmetic for those early returns (integer sums are exact, and the same
// double operations follow in the same order), so a sample they clear would never have been
// touched; a sample they do not clear goes through the full screening.
#include <cstddef>
#include <cstdint>

struct sHotPreTestSetup {
    const uint16_t* fSource = nullptr;   // the snapshot the pass decides from
    ptrdiff_t fRowStep = 0;              // samples from one row to the next
    ptrdiff_t fSampleStep = 1;           // samples from one pixel to the next (the plain test only)
    // The vector forms only: the caller knows that rows y - 2 to y + 2 of the sample tested hold
    // no zero (no marked sample), so the windows need not be searched for one.
    bool fNoMarkedRows = false;
    bool fExtended = false;              // extended screening, else the twin-cluster screening
    bool fGreenDiagonals = false;        // a green's statistics set includes its four diagonals
    int32_t fMinStep = 0;
    int32_t fHotLevel = 0;
    double fRatioLow = 0;
    double fRatioHigh = 0;
    double fSdFactLow = 0;
    double fSdFactHigh = 0;
};

// True when the screening would leave the sample at column x, row y unchanged through one of
// its early returns. Needs two samples of margin around (x, y) on every side.
bool HotSampleOrdinary(const sHotPreTestSetup& setup, int32_t x, int32_t y);

// Bit i set: sample x + i of row y (i < 16) is cleared by the ratio or the spread test or the
// gentle step from the left: what HotSampleOrdinary clears. x must be even; columns x - 2 to
// x + 17 and rows y - 2 to y + 2 are read.
using tHotPreTest16 = uint32_t (*)(const sHotPreTestSetup& setup, int32_t x, int32_t y);
// The AVX2 form, or null where the processor has none.
tHotPreTest16 GetHotPreTest16Avx2();

// The same over samples of several shots a pixel (the setup's sample step): bit i set, sample
// `first` + i of row y (counted from the row's first sample, fSource the row's first shot) is
// cleared, a subset of what HotSampleOrdinary clears for it with fSource moved to its shot.
// Samples first - 2 step to first + 15 + 2 step of rows y - 2 to y + 2 are read.
using tHotPreTestSamples16 = uint32_t (*)(const sHotPreTestSetup& setup, int64_t first, int32_t y);
tHotPreTestSamples16 GetHotPreTestSamples16Avx2();
