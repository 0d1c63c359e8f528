// Bad sensor columns of a multi-shot merge: their record from a document's column list or from
// the back's stored correction, and the repair of the band of merged columns (or rows, for
// rotated captures) that one bad sensor column becomes. Also the spot blur filter that finishes
// a merged capture, its band form, and the dark-pixel filter.
#include "UMultiShot.h"

#include "UCamera.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URgbImage.h"
#include "UStreamedShotCorrection.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int32_t kOldMarginShift = -18;
constexpr int32_t kMinDefectRun = 16;       // rows of a column defect found from the bottom

size_t WordsFor(int64_t bits)
{
    return bits > 0 ? size_t((bits + 31) / 32) : 0;
}

// Sets a bit of a map; bits outside it are dropped.
void SetBit(std::vector<uint32_t>& bits, int64_t bit)
{
    if (bit >= 0 && size_t(bit / 32) < bits.size())
        bits[size_t(bit / 32)] |= 0x80000000u >> (bit % 32);
}

bool ColumnRepairSwitch()
{
    return gCameraPreferences ? gCameraPreferences->fMultiShotColumnRepair : true;
}

bool SimulateColumns()
{
    return gCameraPreferences && gCameraPreferences->fSimulateColumnDefects && ColumnRepairSwitch();
}

}   // namespace

bool CMultiShot::TestBit(const std::vector<uint32_t>& bits, int64_t bit)
{
    return bit >= 0 && size_t(bit / 32) < bits.size() && (bits[size_t(bit / 32)] & (0x80000000u >> (bit % 32))) != 0;
}

bool IsTestColumn(int32_t column)
{
    return !(SimulateColumns() && (column - 50) % 101 == 0);
}

// ---- The record of bad columns ----

void CMultiShot::SetBadColumns(int32_t width, int32_t firstColumn, int32_t* list, int32_t count)
{
    fMultiColumns.reset(list);
    fMultiColumnCount = list ? std::max(count, 0) : 0;
    if (!IsSupported())
        return;
    const int32_t shift = IsDebugKeySet("Old6Margin") ? kOldMarginShift : 0;
    const int64_t origin = firstColumn / fStep;
    const int64_t first = firstColumn, end = int64_t(firstColumn) + std::max(width, 0);
    // The relative map starts at the origin, which lies left of the first column for a step of 2;
    // the absolute map is indexed by the sensor column and so spans the sensor up to the last
    // column of the range or of the list.
    int64_t extent = end;
    for (int32_t i = 0; i < fMultiColumnCount; ++i)
        extent = std::max<int64_t>(extent, int64_t(fMultiColumns[size_t(i)]) + 1);
    fBadColumnBits.assign(WordsFor(std::max<int64_t>(width, end - origin)), 0);
    fBlemishSkipBits.assign(WordsFor(std::max<int64_t>(width, extent)), 0);
    for (int32_t i = 0; i < fMultiColumnCount; ++i) {
        const int64_t listed = fMultiColumns[size_t(i)];
        const int64_t shifted = listed + shift;
        if (shifted >= first && shifted < end && shifted >= origin)
            SetBit(fBadColumnBits, shifted - origin);
        if (listed >= first && listed < end)
            SetBit(fBlemishSkipBits, listed);
    }

    fColumnMap.clear();
    if (IsDebugKeySet("BadColumnMapFull")) {
        fColumnMap.assign(size_t(std::max(fWidth, 0)), 0);
        const int64_t bits = int64_t(fBadColumnBits.size()) * 32;
        for (int64_t i = 0; i < bits; ++i) {
            if (!TestBit(fBadColumnBits, i))
                continue;
            for (int32_t k = 0; k < fShotCount; ++k) {
                const int64_t at = i * fStep + fShots[k].fX;
                if (at >= 0 && at < int64_t(fColumnMap.size()))
                    fColumnMap[size_t(at)] = 1;
            }
        }
    }
}

void CMultiShot::BuildStreamColumnMap(CCamera* camera, const CRawImageBuffer& raw, bool relative)
{
    if (!IsSupported())
        return;
    fBadColumnBits.assign(WordsFor(raw.GetWidth()), 0);
    const sDefectColumnRecord* entries = nullptr;
    int32_t entryCount = 0;
    if (camera) {
        CStreamedShotCorrection* correction = camera->GetStreamedCorrection(camera->GetBackSerial());
        const CMorvaneCFCalibration* calibration = correction ? correction->GetCalibration() : nullptr;
        if (calibration && calibration->GetHeader()) {
            entries = calibration->GetDefectColumns();
            entryCount = int32_t(calibration->GetDefectColumnCount()) + calibration->GetLowerDefectColumnCount();
            // Slots of entries that name no column defect keep -1.
            fMultiColumnCount = entryCount;
            fMultiColumns.reset(new int32_t[size_t(std::max(entryCount, 1))]);
            std::fill(fMultiColumns.get(), fMultiColumns.get() + entryCount, -1);
        }
    }
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw.GetActiveArea(top, left, bottom, right);
    const int32_t origin = relative ? left : 0;
    const bool simulate = SimulateColumns();
    for (int32_t c = std::max(left, 0); c < right; ++c) {
        bool marked = false;
        for (int32_t i = 0; i < entryCount; ++i) {
            const uint16_t kind = entries[i].fKind;
            if (entries[i].fColumn == c && kind != 0 && kind != 4 && kind != 6) {
                fMultiColumns[size_t(i)] = c;
                marked = true;
            }
        }
        if (!marked && simulate && (c - 50) % 101 == 0)
            marked = true;
        if (marked)
            SetBit(fBadColumnBits, int64_t(c) - origin);
    }
}

bool FindDefectColumn(int32_t& column, int32_t& row, const CRawImageBuffer& raw, bool fromTop)
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw.GetActiveArea(top, left, bottom, right);
    if (fromTop) {
        row = 0;
        const bool found = raw.NextDefect(column, row, false);
        const bool inFirstRow = found && row <= 0;
        row = top;
        return inFirstRow;
    }
    row = bottom - 1;
    while (raw.NextDefect(column, row, false)) {
        if (row != bottom - 1)
            return false;
        int32_t s = row;
        while (s > top && raw.IsDefect(column, s))
            --s;
        row = s + 1;
        if (bottom - s >= kMinDefectRun)
            return true;
        // Too short a run: go on along the last row.
        row = bottom - 1;
    }
    return false;
}

// ---- Repair of a merged column band ----
//
// One bad sensor column becomes, in the merge, a band of output columns lo ... hi (one per shot
// offset). Each band position is rebuilt from the neighbour just outside the band on one side,
// scaled by the ratio of the reference channel, which the sensor column never delivered wrong:
//     lo-1 | lo ... hi | hi+1
//     near |   band    | far
// The side is the one whose reference lies closer to the band's own.

struct CMultiShot::sBandGeometry {
    int32_t fRotation = 0;
    int32_t fLeft = 0;
    int32_t fFirstLine = 2;
    bool fAveraging = false;
};

void CMultiShot::RepairBand(int32_t column, const sBandGeometry& geometry)
{
    const int32_t along = fStep * (column - geometry.fLeft);
    int32_t lo = 0, hi = 0;
    for (int32_t k = 0; k < fShotCount; ++k) {
        const int32_t x = fShots[k].fX;
        int32_t p = along + x;
        if (geometry.fRotation == 180)
            p = fWidth - 1 - x - along;
        else if (geometry.fRotation == 270)
            p = fHeight - 1 - x - along;
        lo = k == 0 ? p : std::min(lo, p);
        hi = k == 0 ? p : std::max(hi, p);
    }
    const bool columns = geometry.fRotation == 0 || geometry.fRotation == 180;
    const int32_t across = columns ? fWidth : fHeight;        // where the band positions lie
    const int32_t lines = columns ? fHeight : fWidth;
    if (lo - 1 < 0 || hi + 1 >= across)
        return;
    const int32_t reference = column % 2 == 0 ? 2 : 0;
    const int32_t repaired[2] = {reference == 2 ? 0 : 1, reference == 2 ? 1 : 2};
    const int32_t passes = (fShotCount == 16 || fShotCount == 6) ? 4 : 2;
    const int32_t targets[4] = {lo, hi, lo + 1, hi - 1};
    auto at = [&](int32_t position, int32_t line) -> uint16_t* {
        return columns ? fBuffer + int64_t(line) * fStride + int64_t(position) * 3
                       : fBuffer + int64_t(position) * fStride + int64_t(line) * 3;
    };
    const int32_t firstLine = columns ? std::max(geometry.fFirstLine, 2) : 2;
    for (int32_t pass = 0; pass < passes; ++pass) {
        const int32_t target = targets[pass];
        for (int32_t line = firstLine; line <= lines - 3; ++line) {
            uint16_t* t = at(target, line);
            const uint16_t* near = at(lo - 1, line);
            const uint16_t* far = at(hi + 1, line);
            const uint32_t e = t[reference], f = near[reference], g = far[reference];
            if (e <= 128 || f <= 128 || g <= 128)
                continue;
            bool useFar = false;
            if (e >= f && e >= g)
                useFar = f < g;
            else if (e <= f && e <= g)
                useFar = g < f;
            else
                useFar = (double(e) - f) / (double(g) - f) >= 0.5;
            for (int32_t channel : repaired) {
                const uint32_t j = near[channel], k = far[channel];
                if (j <= 128 || k <= 128)
                    continue;
                uint32_t value = useFar ? e * k / g : e * j / f;
                value = std::clamp(value, std::min(j, k), std::max(j, k));
                if (geometry.fAveraging)
                    value = (value + t[channel]) / 2;
                t[channel] = uint16_t(value);
            }
        }
    }
}

void CMultiShot::RepairDefectColumns(const CRawImageBuffer* raw, bool fromTop)
{
    if (!IsSupported() || !fBuffer)
        return;
    sBandGeometry geometry;
    geometry.fAveraging = gCameraPreferences && gCameraPreferences->fShotRepairMode == 2;
    if (!raw) {
        geometry.fRotation = 180;
        geometry.fLeft = 3;
        RepairBand(1746, geometry);        // the fixed column lies inside 3 + 2 ... 4083 - 2
        return;
    }
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw->GetActiveArea(top, left, bottom, right);
    geometry.fRotation = GetQuarterRotation(*raw);
    geometry.fLeft = left;
    int32_t column = -1, row = 0;
    while (FindDefectColumn(column, row, *raw, fromTop)) {
        if (column < left + 2 || column >= right - 2)
            continue;
        geometry.fFirstLine = (!fromTop && geometry.fRotation == 0 && row > top + 2) ? row - top : 2;
        RepairBand(column, geometry);
    }
}

void CMultiShot::RepairColumn(int32_t column)
{
    if (!IsSupported() || !fBuffer || column < 5 || column > 4080)
        return;
    sBandGeometry geometry;
    geometry.fRotation = 180;
    geometry.fLeft = 3;
    RepairBand(column, geometry);
}

// ---- Spot blur filter ----
//
// Block pass: on the rows and columns of the shot grid's phase, a block of b x b output pixels
// whose red stands well above the blocks around it while its green and blue stay low is a bright
// single-colour spot of one shot; its red is brought down to the level of its surroundings.
// Smoothing pass: each pixel of a dark area is drawn towards the weighted mean of its eight
// neighbours,
//     1 2 1
//     2 . 2
//     1 2 1      (weights sum to 12)
// fully below a quarter of the spot-filter level, fading out towards half of it.

namespace {

#if defined(__x86_64__)
#define ZR_AVX2 __attribute__((target("avx2")))
// Eight samples from `at` on, widened.
ZR_AVX2 inline __m256i Widen8(const uint16_t* at)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// True when every channel of the eight pixels from x on has a neighbourhood sum (the smoothing's
// 1 2 1 / 2 . 2 / 1 2 1 over rows up, mid and down) of at least `limit`: the smoothing keeps
// them all as they are.
ZR_AVX2 bool BrightRun8(const uint16_t* up, const uint16_t* mid, const uint16_t* down, int32_t x, int32_t limit)
{
    const __m256i bound = _mm256_set1_epi32(limit);
    __m256i below = _mm256_setzero_si256();
    for (int32_t k = 0; k < 3; ++k) {
        const int64_t m = 3 * int64_t(x) + 8 * k;
        __m256i n = _mm256_add_epi32(_mm256_add_epi32(Widen8(up + m), Widen8(mid + m - 3)),
                                     _mm256_add_epi32(Widen8(mid + m + 3), Widen8(down + m)));
        n = _mm256_add_epi32(n, n);
        n = _mm256_add_epi32(n, _mm256_add_epi32(_mm256_add_epi32(Widen8(up + m - 3), Widen8(up + m + 3)),
                                                 _mm256_add_epi32(Widen8(down + m - 3), Widen8(down + m + 3))));
        below = _mm256_or_si256(below, _mm256_cmpgt_epi32(bound, n));
    }
    return _mm256_testz_si256(below, below) != 0;
}
#undef ZR_AVX2
#endif

// The vector form of the smoothing's test where the processor has one and it is not turned off.
bool SpotBlurVector()
{
#if defined(__x86_64__)
    return UseVectorKernels() && __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

struct sSpotBlur {
    uint16_t* fBuffer = nullptr;
    int64_t fStride = 0;            // samples per row
    int32_t fWidth = 0;
    int32_t fThreshold = 0;
    int32_t fBlock = 0;
    int32_t fColumnPhase = 0;
    int32_t fLevel = 1200;
    bool fCount = false;
    bool fVector = SpotBlurVector();
    int64_t fBlockChanges = 0;
    int64_t fSpots = 0;
    std::vector<int32_t> fColumns;   // a few rows' 16-bit samples a column
    std::vector<int64_t> fTotalsA, fTotalsV;

    uint16_t* Pixel(int32_t row, int32_t column) const { return fBuffer + row * fStride + int64_t(column) * 3; }

    int64_t Sum(int32_t channel, int32_t row0, int32_t row1, int32_t column0, int32_t column1) const
    {
        int64_t sum = 0;
        for (int32_t r = row0; r < row1; ++r) {
            const uint16_t* p = Pixel(r, column0) + channel;
            for (int32_t c = column0; c < column1; ++c, p += 3)
                sum += *p;
        }
        return sum;
    }

    // Channel 0's column sums over rows row0 .. row1 - 1, added to fColumns.
    void AddRows(int32_t row0, int32_t row1)
    {
        for (int32_t r = row0; r < row1; ++r) {
            const uint16_t* p = Pixel(r, 0);
            for (int32_t c = 0; c < fWidth; ++c)
                fColumns[size_t(c)] += p[3 * c];
        }
    }

    // Running totals of fColumns from column 0: totals[c] sums columns 0 .. c - 1.
    void Totals(std::vector<int64_t>& totals) const
    {
        totals.resize(size_t(fWidth) + 1);
        totals[0] = 0;
        for (int32_t c = 0; c < fWidth; ++c)
            totals[size_t(c) + 1] = totals[size_t(c)] + fColumns[size_t(c)];
    }

    // The blocks of row j; A covers rows j - C .. aEnd - 1, the candidate block rows j .. vEnd - 1.
    void BlockRow(int32_t j, int32_t aEnd, int32_t vEnd)
    {
        const int32_t b = fBlock, C = b / 2, half3 = 3 * b / 2;
        if (fColumnPhase + C + 2 * b >= fWidth)
            return;
        // The blocks' A and candidate sums, taken from the rows' column sums once. A block that
        // is brought down changes columns the next block's A reads: those A are summed anew.
        fColumns.assign(size_t(fWidth), 0);
        AddRows(j, vEnd);
        Totals(fTotalsV);
        // The surroundings' rows are the candidate rows and the C rows above them where both end
        // together below row j (the whole picture's pass).
        if (aEnd == vEnd && vEnd >= j) {
            AddRows(j - C, j);
        } else {
            fColumns.assign(size_t(fWidth), 0);
            AddRows(j - C, aEnd);
        }
        Totals(fTotalsA);
        int32_t changedEnd = 0;   // columns before it may have changed since the totals were taken
        int64_t previous = 0;
        bool first = true;
        for (int32_t I = fColumnPhase + C; I + 2 * b < fWidth; I += b) {
            const int32_t G = I + C;
            const int64_t A = I < changedEnd ? Sum(0, j - C, aEnd, I, I + b)
                                             : fTotalsA[size_t(I) + size_t(b)] - fTotalsA[size_t(I)];
            const int64_t before = previous;
            previous = A;
            if (first) {
                first = false;
                continue;
            }
            const int64_t V = fTotalsV[size_t(G) + size_t(b)] - fTotalsV[size_t(G)];
            if (!(A + before - V < fThreshold && 40 * V > 11 * (A + before)))
                continue;
            if (Sum(1, j, vEnd, G, G + b) + Sum(2, j, vEnd, G, G + b) >= fThreshold)
                continue;
            const int64_t T = 115 * V;
            const int64_t above = Sum(0, j - C, j, G, G + b);
            if (above * 200 >= T)
                continue;
            const int64_t below = Sum(0, j + b, j + half3, G, G + b);
            if (below * 200 >= T)
                continue;
            const int64_t leftSum = Sum(0, j, vEnd, I, G);
            if (leftSum * 200 >= T)
                continue;
            const int64_t rightSum = Sum(0, j, vEnd, G + b, G + half3);
            if (rightSum * 200 >= T)
                continue;
            const int64_t b2 = int64_t(b) * b;
            const int64_t Q = V / b2 - 2 * std::max({above, below, leftSum, rightSum}) / b2;
            if (Q <= 0)
                continue;
            changedEnd = G + b;
            for (int32_t r = j; r < vEnd; ++r) {
                uint16_t* p = Pixel(r, G);
                for (int32_t c = 0; c < b; ++c, p += 3) {
                    const int64_t old = *p;
                    const int64_t now = std::max<int64_t>(old - Q, 0);
                    *p = uint16_t(now);
                    if (fCount && double(old - now) > 0.1 * double(old + now))
                        ++fBlockChanges;
                }
            }
        }
    }

    // Smooths centre row j - 1 from rows j - 2, j - 1 and j into `out` (pixels 2 ... W - 4).
    void SmoothRow(int32_t j, uint16_t* out)
    {
        const int32_t half = fLevel / 2, quarter = fLevel / 4;
        const uint16_t* up = Pixel(j - 2, 0);
        const uint16_t* mid = Pixel(j - 1, 0);
        const uint16_t* down = Pixel(j, 0);
        for (int32_t x = 2; x <= fWidth - 4; ++x) {
#if defined(__x86_64__)
            // Eight bright pixels at once (most of a picture): copied as they are.
            if (fVector && x + 7 <= fWidth - 4 && BrightRun8(up, mid, down, x, half * 12)) {
                std::copy(mid + 3 * x, mid + 3 * (x + 8), out + 3 * x);
                x += 7;
                continue;
            }
#endif
            int32_t n[3];
            for (int32_t ch = 0; ch < 3; ++ch) {
                const int32_t l = 3 * (x - 1) + ch, m = 3 * x + ch, r = 3 * (x + 1) + ch;
                n[ch] = 2 * (up[m] + mid[l] + mid[r] + down[m]) + up[l] + up[r] + down[l] + down[r];
            }
            const int32_t u = std::min({n[0], n[1], n[2]});
            uint16_t* o = out + 3 * x;
            const uint16_t* centre = mid + 3 * x;
            std::copy(centre, centre + 3, o);
            if (u >= half * 12)
                continue;
            const int32_t level = u / 12;
            // A level below 4 has no band to fade over: only the full blend applies.
            if (level >= quarter && quarter == 0)
                continue;
            int64_t change = 0, both = 0;
            for (int32_t ch = 0; ch < 3; ++ch) {
                const int32_t m = n[ch] / 12, c = centre[ch];
                const int64_t blend = level < quarter
                                          ? (c + m) / 2
                                          : (int64_t(m) * (half - level) + int64_t(c) * (level - quarter)) / quarter;
                // The fade weights sum to half - quarter, which may be quarter + 1.
                const int32_t now = int32_t(std::min<int64_t>(blend, 65535));
                o[ch] = uint16_t(now);
                change += std::abs(now - c);
                both += int64_t(now) + c;
            }
            if (fCount && double(change) > 0.1 * double(both))
                ++fSpots;
        }
    }

    void WriteBack(int32_t row, const uint16_t* line)
    {
        uint16_t* p = Pixel(row, 0);
        std::copy(line + 3 * 2, line + 3 * (fWidth - 3), p + 3 * 2);
    }
};

}   // namespace

void CMultiShot::SpotBlurFilter(int32_t threshold, int32_t block, int32_t rowPhase, int32_t columnPhase,
                                CProgress* progress)
{
    if (!IsSupported() || !fBuffer || block <= 0 || fWidth <= 0 || fHeight <= 0)
        return;
    if (fDumpMulti)
        CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, "BefSpotBlur");
    sSpotBlur filter;
    filter.fBuffer = fBuffer;
    filter.fStride = fStride;
    filter.fWidth = fWidth;
    filter.fThreshold = threshold;
    filter.fBlock = block;
    filter.fColumnPhase = columnPhase;
    filter.fLevel = gCameraPreferences ? gCameraPreferences->fMultiShotDarkLevel : 1200;
    filter.fCount = fLogMulti != 0;
    const int32_t b = block, C = b / 2, H = fHeight, W = fWidth;
    const int32_t margin = fFinalizeMode > 0 ? 2 * b : 0;
    const int32_t smoothEnd = H - (fFinalizeMode > 0 ? 3 * b + 20 : 0);
    // Results of the previous centre row wait in `done` until the row below has read them.
    std::vector<uint16_t> done(size_t(W) * 3), next(size_t(W) * 3);
    int32_t doneRow = -1;
    for (int32_t j = 0; j < H; ++j) {
        if (progress && j % 100 == 99) {
            progress->SetFraction(double(j) / H);
            progress->IsCancelled();
        }
        if (j >= C && j % b == rowPhase && j < H - 2 * b - 16) {
            const int32_t E = std::min(j - C + 2 * b, H - 16 - 2 * b - margin);
            filter.BlockRow(j, E, E);
        }
        if (j >= 3 && j < smoothEnd && W >= 6) {
            filter.SmoothRow(j, next.data());
            if (doneRow >= 0)
                filter.WriteBack(doneRow, done.data());
            std::swap(done, next);
            doneRow = j - 1;
        }
    }
    if (fLogMulti)
        DebugMessage("SpotBlurFilter found %d / %d spots", int32_t(filter.fBlockChanges), int32_t(filter.fSpots));
    if (fDumpMulti)
        CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, "SpotBlur");
}

void SpotBlurRows(int32_t threshold, int32_t block, int32_t rowPhase, int32_t columnPhase, int32_t width,
                  int32_t firstRow, int32_t endRow, uint16_t* buffer)
{
    if (!buffer || block <= 0 || width <= 0)
        return;
    sSpotBlur filter;
    filter.fBuffer = buffer;
    filter.fStride = int64_t(width) * 3;
    filter.fWidth = width;
    filter.fThreshold = threshold;
    filter.fBlock = block;
    filter.fColumnPhase = columnPhase;
    filter.fLevel = gCameraPreferences ? gCameraPreferences->fMultiShotDarkLevel : 1200;
    const int32_t b = block, C = b / 2;
    std::vector<uint16_t> done(size_t(width) * 3), next(size_t(width) * 3);
    int32_t doneRow = -1;
    // Rows above the buffer's first are never read.
    for (int32_t j = std::max(firstRow, 0); j < endRow; ++j) {
        if (j % b == rowPhase && j >= C)
            filter.BlockRow(j, j + 2 * b - C, j + b);
        if (width >= 6 && j >= 2) {
            filter.SmoothRow(j, next.data());
            if (doneRow >= 0)
                filter.WriteBack(doneRow, done.data());
            std::swap(done, next);
            doneRow = j - 1;
        }
    }
}

// ---- Dark-pixel filter ----
//
// A sample whose same-channel neighbours 2d away (d the step) average below the threshold sits
// in a dark area: it is held within their range and averaged with those of its direct neighbours
// that lie strictly inside that range, fading back to the held value above half the threshold:
//             m
//             .
//       o  .  l  .  t
//             .
//             u
// Results wait 2d rows in rotating line buffers, so every sample is computed from unfiltered
// values.

void CMultiShot::DarkPixelFilter(int32_t threshold)
{
    if (!IsSupported() || !fBuffer)
        return;
    const int32_t d = fStep, dd = 2 * d, W = fWidth, H = fHeight;
    if (W <= 2 * dd || H <= 2 * dd)
        return;
    const int32_t half = threshold / 2;
    constexpr int32_t kLines = 5;
    std::vector<uint16_t> lines(size_t(kLines) * size_t(W) * 3);
    auto line = [&](int32_t row) { return lines.data() + size_t(row % kLines) * size_t(W) * 3; };
    auto at = [&](int32_t row, int32_t column, int32_t ch) -> int32_t {
        return fBuffer[int64_t(row) * fStride + int64_t(column) * 3 + ch];
    };
    for (int32_t i = dd; i < H - dd; ++i) {
        uint16_t* out = line(i);
        for (int32_t x = dd; x < W - dd; ++x)
            for (int32_t ch = 0; ch < 3; ++ch) {
                const int32_t l = at(i, x, ch);
                const int32_t m = at(i - dd, x, ch), o = at(i, x - dd, ch), t = at(i, x + dd, ch),
                              u = at(i + dd, x, ch);
                const bool dark = (m + o + t + u + 2) / 4 < threshold;
                int64_t result = l;
                if (dark || l < threshold) {
                    const int32_t lo = std::min({m, o, t, u}), hi = std::max({m, o, t, u});
                    const int32_t held = std::clamp(l, lo, hi);
                    result = held;
                    if (dark) {
                        int32_t sum = held, count = 1;
                        for (int32_t v : {at(i - 1, x, ch), at(i + 1, x, ch), at(i, x - 1, ch), at(i, x + 1, ch)})
                            if (v > lo && v < hi) {
                                sum += v;
                                ++count;
                            }
                        const int64_t w = sum / count;
                        result = (w <= half || half == 0) ? w
                                                          : (w * (int64_t(threshold) - w) + (w - half) * held) / half;
                    }
                }
                out[size_t(x) * 3 + ch] = uint16_t(std::clamp<int64_t>(result, 0, 65535));   // the fade can leave the range
            }
        // Row i - 2d has been read for the last time.
        if (i - dd >= dd) {
            const uint16_t* ready = line(i - dd);
            std::copy(ready + size_t(dd) * 3, ready + size_t(W - dd) * 3, fBuffer + int64_t(i - dd) * fStride + dd * 3);
        }
    }
}
