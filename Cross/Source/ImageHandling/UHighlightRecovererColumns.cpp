// Blown-out column repair of the highlight recoverer: streaks along sensor columns through
// saturated areas, found and repaired on the raw mosaic (red at even rows and columns).
#include "UHighlightRecoverer.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "UMosaicImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Samples of a 16-bit one-channel image by row and column.
class CSamples {
public:
    explicit CSamples(const CGenImage& image)
        : fBase(static_cast<uint8_t*>(image.fBuffer)), fRowBytes(image.fRowBytes), fWidth(image.fWidth),
          fHeight(image.fHeight)
    {
    }
    uint16_t& operator()(int32_t y, int32_t x) const
    {
        return reinterpret_cast<uint16_t*>(fBase + int64_t(y) * fRowBytes)[x];
    }

    uint8_t* fBase;
    int32_t fRowBytes;
    int32_t fWidth;
    int32_t fHeight;
};

// The colour of a sample: 0 red (even row, even column), 1 green, 2 blue (odd row, odd column).
int32_t ColourAt(int32_t y, int32_t x)
{
    const bool oddRow = (y & 1) != 0, oddColumn = (x & 1) != 0;
    return oddRow == oddColumn ? (oddRow ? 2 : 0) : 1;
}

// The ten green neighbours of a green at (y, x): the four diagonals, (y, x +- 2) and the four
// samples (y +- 2, x +- 2).
constexpr int32_t kGreenNeighbours[10][2] = {{-1, -1}, {-1, 1},  {1, -1}, {1, 1},  {0, -2},
                                             {0, 2},   {-2, -2}, {-2, 2}, {2, -2}, {2, 2}};

int32_t NeighboursAtLeast(const CSamples& s, int32_t y, int32_t x, int32_t level)
{
    int32_t count = 0;
    for (const auto& d : kGreenNeighbours)
        count += s(y + d[0], x + d[1]) >= level;
    return count;
}

bool UsableMosaic(const CMosaicImage* mosaic)
{
    return mosaic && mosaic->fBuffer && mosaic->fWidth > 3 && mosaic->fHeight > 2 &&
           mosaic->GetElementType() == CGenImage::eTypeUInt16;
}

// A run of one column: its length and the row it starts at.
struct sRun {
    int32_t fLength = 0;
    int32_t fStart = 0;
};

}   // namespace

bool CHighlightRecoverer::ProcessBoColumns()
{
    return IsDebugKeySet("OldBoCol") ? RepairBoColumnsOld() : RepairBoColumnsSimple(fMosaic.get());
}

bool CHighlightRecoverer::RepairBoColumnsSimple(CMosaicImage* mosaic)
{
    if (!UsableMosaic(mosaic))
        return false;
    const bool dump = IsDebugKeySet("DumpBoCol");
    if (dump)
        mosaic->DumpRaw("BefBoCols");
    const CSamples s(*mosaic);
    const int32_t width = s.fWidth, height = s.fHeight;
    const int32_t b = std::clamp(fTargetLevel, 0, 0xFFFF);
    std::vector<sRun> runA(static_cast<size_t>(width)), runB(static_cast<size_t>(width));

    // A long run evens the red or blue sample after each of its rows with the samples two
    // columns to each side, at that row and four rows below; a sample whose rows lie beyond the
    // mosaic keeps its value.
    const auto close = [&s, b, height](sRun& run, int32_t x) {
        if (run.fLength >= 6)
            for (int32_t k = 0; k < run.fLength; ++k) {
                const int32_t r = run.fStart + 1 + 2 * k;
                if (r + 4 >= height)
                    break;
                const int32_t e = s(r, x);
                if (e <= 34000 || e >= b)
                    continue;
                const int32_t left = s(r, x - 2) + s(r + 4, x - 2);
                const int32_t right = s(r, x + 2) + s(r + 4, x + 2);
                const int32_t average = (left + right) / 4;
                if (std::abs(left - right) / 2 < (e - average) / 7)
                    s(r, x) = uint16_t(average);
            }
        run = sRun();
    };

    const auto visit = [&](int32_t r, int32_t x) {
        uint16_t& v = s(r, x);
        if (NeighboursAtLeast(s, r, x, b) < 9) {
            close(runA[size_t(x)], x);
            close(runB[size_t(x)], x);
        } else if (v < b) {
            if (v <= 56000) {
                close(runA[size_t(x)], x);
            } else {
                v = uint16_t(b);
                sRun& run = runA[size_t(x)];
                if (run.fLength++ == 0)
                    run.fStart = r;
            }
            close(runB[size_t(x)], x);
        } else {
            sRun& run = runB[size_t(x)];
            if (run.fLength == 0 && int32_t(s(r + 1, x)) - int32_t(s(r - 1, x)) > 8192) {
                run.fStart = r;
                run.fLength = 1;
            } else if (run.fLength > 0) {
                ++run.fLength;
            }
        }
        // The red or blue sample beside it, inside a clipped area, is clipped too.
        uint16_t& next = s(r, x + 1);
        if (next > 56000 && next < b) {
            bool clipped = true;
            for (const int32_t dy : {-2, 0, 2})
                for (const int32_t dx : {-1, 3})
                    clipped = clipped && s(r + dy, x + dx) >= b;
            if (clipped)
                next = uint16_t(b);
        }
    };

    for (int32_t y = 2; y < height - 2; y += 2) {
        for (int32_t x = 3; x < width - 3; x += 2)
            visit(y, x);
        // The rows two below must lie inside the mosaic (an odd height ends with such a row).
        if (y + 3 < height)
            for (int32_t x = 2; x < width - 3; x += 2)
                visit(y + 1, x);
    }
    for (int32_t x = 0; x < width; ++x) {
        close(runA[size_t(x)], x);
        close(runB[size_t(x)], x);
    }
    if (dump)
        mosaic->DumpRaw("SimpleBoCol");
    return true;
}

bool CHighlightRecoverer::MarkBoColumns(CMosaicImage* mosaic, CGenImage* marks)
{
    if (!UsableMosaic(mosaic) || !marks || !marks->fBuffer || marks->fWidth != mosaic->fWidth ||
        marks->fHeight != mosaic->fHeight || marks->GetElementType() != CGenImage::eTypeUInt8)
        return false;
    const CSamples s(*mosaic);
    const int32_t width = s.fWidth, height = s.fHeight;
    const int32_t b = std::clamp(fTargetLevel, 0, 0xFFFF);
    if (fBoEvenRowMarks.size() != size_t(width))
        fBoEvenRowMarks.assign(size_t(width), 0);
    if (fBoOddRowMarks.size() != size_t(width))
        fBoOddRowMarks.assign(size_t(width), 0);
    const auto mark = [marks](int32_t y, int32_t x) -> uint8_t& {
        return (static_cast<uint8_t*>(marks->fBuffer) + int64_t(y) * marks->fRowBytes)[x];
    };
    const auto counter = [this](int32_t y, int32_t x) -> int32_t& {
        return (y & 1) ? fBoOddRowMarks[size_t(x)] : fBoEvenRowMarks[size_t(x)];
    };
    const auto exceeds = [this, &s](int32_t y, int32_t x) { return int32_t(s(y, x)) > fBoColumn[ColourAt(y, x)]; };
    const auto clippedAt = [this, &s](int32_t y, int32_t x) { return int32_t(s(y, x)) >= fBoAbs[ColourAt(y, x)]; };
    const int32_t greenThreshold = fBoColumn[1];

    for (int32_t y = 2; y <= height - 3; ++y)
        for (int32_t x = (y & 1) ? 2 : 3; x <= width - 4; x += 2) {
            const int32_t v = s(y, x);
            if (v < 56000 || v >= b)
                continue;
            const bool diagonals =
                s(y - 1, x - 1) >= b && s(y - 1, x + 1) >= b && s(y + 1, x - 1) >= b && s(y + 1, x + 1) >= b;
            const auto sideClipped = [&s, b, y](int32_t c) {
                return s(y - 2, c) >= b && s(y, c) >= b && s(y + 2, c) >= b;
            };
            const bool oneSide = sideClipped(x - 2) || sideClipped(x + 2);
            if (NeighboursAtLeast(s, y, x, b) < 8 && !(diagonals && oneSide))
                continue;

            // The spread of the neighbours.
            double sum = 0, sum2 = 0;
            for (const auto& d : kGreenNeighbours) {
                const double n = s(y + d[0], x + d[1]);
                sum += n;
                sum2 += n * n;
            }
            const double m10 = sum / 10, s10 = std::sqrt(std::max(0.0, sum2 / 10 - m10 * m10));
            if (s10 > 320 && m10 < greenThreshold)
                continue;

            // The 5 x 3 window around it.
            int32_t own = 0, greens = 0, all = 0;
            bool anyClipped = false;
            for (int32_t dy = -2; dy <= 2; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const bool above = exceeds(y + dy, x + dx);
                    all += above;
                    own += above && dx == 0;
                    greens += above && ColourAt(y + dy, x + dx) == 1;
                    anyClipped = anyClipped || clippedAt(y + dy, x + dx);
                }
            if (own < 3 || (greens < 7 && all <= 8))
                continue;
            const int32_t up = s(y - 1, x), down = s(y + 1, x);
            double sides = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                sides += s(y + dy, x - 1) + s(y + dy, x + 1);
            if (!anyClipped && (up + down) / 2.0 < 50000 && sides / 6 < 50000)
                continue;

            // The column's own greens against the neighbours.
            if (!(diagonals && oneSide)) {
                const double g0 = s(y - 2, x), g1 = v, g2 = s(y + 2, x);
                const double mean3 = (g0 + g1 + g2) / 3;
                const double sd3 = std::sqrt(std::max(0.0, (g0 * g0 + g1 * g1 + g2 * g2) / 3 - mean3 * mean3));
                if (mean3 < 10000)
                    continue;
                if (sd3 > 320 && mark(y - 2, x) == 0 && std::abs(up - down) > 5)
                    continue;
                if (m10 - mean3 < 0 || m10 - mean3 < 2 * (s10 + sd3))
                    continue;
            }

            // Mark the green by the side it lies below, and count.
            const bool belowLeft = v < s(y - 1, x - 1) && v < s(y + 1, x - 1);
            const bool belowRight = v < s(y - 1, x + 1) && v < s(y + 1, x + 1);
            uint8_t value = belowLeft ? 127 : 0;
            if (belowRight)
                value |= 0x80;
            counter(y, x) += int32_t(belowLeft) + int32_t(belowRight);
            mark(y, x) = value;

            // The column's other colour above and below it.
            if (!exceeds(y - 1, x) || !exceeds(y + 1, x) || clippedAt(y - 1, x) || clippedAt(y + 1, x))
                continue;
            bool both = false;
            if (value != 0) {
                both = std::abs(up - down) <= 63;
            } else if (std::abs(up - down) <= 4) {
                bool darker = true, sideClip = false;
                for (const int32_t r : {y - 1, y + 1}) {
                    const int32_t e = s(r, x), l = s(r, x - 2), rr = s(r, x + 2);
                    darker = darker && e <= l && e <= rr && 2 * e <= l + rr && !(e == l && e == rr);
                    sideClip = sideClip || clippedAt(r, x - 2) || clippedAt(r, x + 2);
                }
                both = darker && sideClip;
            }
            if (both) {
                mark(y - 1, x) = 80;
                mark(y + 1, x) = 80;
                ++counter(y - 1, x);
                ++counter(y + 1, x);
            }
        }
    CompleteBoColumnCounters(width);
    return true;
}

void CHighlightRecoverer::CompleteBoColumnCounters(int32_t width)
{
    std::vector<int32_t>& E = fBoEvenRowMarks;
    std::vector<int32_t>& O = fBoOddRowMarks;
    if (E.size() < size_t(width) || O.size() < size_t(width))
        return;
    constexpr int32_t kLimit = kBoColumnMarkLimit;
    const auto at = [width](const std::vector<int32_t>& counts, int32_t c) {
        return c >= 0 && c < width ? counts[size_t(c)] : 0;
    };
    for (int32_t c = 0; c < width; c += 2) {
        if (O[size_t(c)] <= kLimit && c > 1 && c < width - 1 &&
            at(E, c - 1) + at(E, c + 1) + at(O, c - 1) + at(O, c + 1) > 3 * kLimit && at(E, c - 1) > kLimit &&
            at(E, c + 1) > kLimit)
            O[size_t(c)] = kLimit + 1;
        if (c + 2 < width && O[size_t(c)] + O[size_t(c + 2)] > 3 * kLimit) {
            if (E[size_t(c + 1)] <= kLimit && O[size_t(c)] > kLimit && O[size_t(c + 2)] > kLimit)
                E[size_t(c + 1)] = kLimit + 1;
            if (c >= 2 && O[size_t(c + 1)] <= kLimit) {
                const int32_t held = int32_t(at(O, c - 1) + at(O, c + 3) > 32) +
                                     int32_t(O[size_t(c)] + O[size_t(c + 2)] > 128) +
                                     int32_t(O[size_t(c)] >= kLimit + 1 && O[size_t(c + 2)] > kLimit) +
                                     int32_t(at(O, c - 1) > kLimit) + int32_t(at(O, c + 3) > kLimit);
                if (held >= 2)
                    O[size_t(c + 1)] = kLimit + 1;
            }
        }
    }
}

bool CHighlightRecoverer::RepairBoColumnsOld()
{
    CMosaicImage* mosaic = fMosaic.get();
    if (!UsableMosaic(mosaic))
        return false;
    const bool dump = IsDebugKeySet("DumpBoCol");
    if (dump)
        mosaic->DumpRaw("BefBoCols");
    CGenImage marks(mosaic->fWidth, mosaic->fHeight, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    if (!marks.IsValid()) {
        DebugMessage("CHighlightRecoverer::RepairBoColumnsOld no memory for a %d x %d mark map", mosaic->fWidth,
                     mosaic->fHeight);
        return false;
    }
    if (!MarkBoColumns(mosaic, &marks))
        return false;
    if (dump)
        marks.DumpRaw("BoCols");

    // Samples above their column threshold in marked samples or affected columns become defects.
    const CSamples s(*mosaic);
    for (int32_t y = 0; y < s.fHeight; ++y) {
        const uint8_t* markRow = static_cast<const uint8_t*>(marks.fBuffer) + int64_t(y) * marks.fRowBytes;
        const std::vector<int32_t>& counts = (y & 1) ? fBoOddRowMarks : fBoEvenRowMarks;
        for (int32_t x = 0; x < s.fWidth; ++x) {
            uint16_t& v = s(y, x);
            if (int32_t(v) <= fBoColumn[ColourAt(y, x)])
                continue;
            const bool affected = fDetectIndividualBoPix ? markRow[x] != 0 : counts[size_t(x)] > kBoColumnMarkLimit;
            if (affected)
                v = 0xFFFF;
        }
    }
    if (dump)
        mosaic->DumpRaw("BoColCorrected");
    return true;
}
