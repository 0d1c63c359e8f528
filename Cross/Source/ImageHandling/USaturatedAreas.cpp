/*
 * Marks and repairs overexposed samples, first in a 16-bit mosaic with a 2 x 2 pattern, then in
 * interleaved RGB pixels. The mosaic routines share one convention: a sample of 65535 is marked,
 * so the marks live in the image itself and a natural full-scale sample counts as one too. Marking
 * raises saturated blocks to that value; the bloom repair looks for it to find vertical streaks,
 * fills them from below and, given gains, smooths the trail ends that remain. The RGB routines use
 * no marks: the caller names the pixels, and one channel is rebuilt there from the other two by
 * the colour fractions of a surrounding window.
 */
#include "USaturatedAreas.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr uint16_t kMarked = 0xFFFF;

// The mosaic after its phase shift: W usable samples in each of R rows, `stride` apart.
struct sShifted {
    uint16_t* fBase;
    int32_t fStride;
    int32_t fW;
    int32_t fR;

    uint16_t& At(int32_t y, int32_t x) const { return fBase[int64_t(y) * fStride + x]; }
    bool Marked(int32_t y, int32_t x) const { return At(y, x) == kMarked; }
};

// An odd phase skips the first row or column, so that site (0, 0) of the result has a fixed place
// in the 2 x 2 pattern. The stride stays the full width, and the view still points into the
// caller's mosaic, so writes through it change the image.
sShifted Shift(uint16_t* mosaic, int32_t width, int32_t rows, int32_t columnPhase, int32_t rowPhase)
{
    sShifted s{mosaic, width, width, rows};
    if (rowPhase & 1) {
        s.fBase += width;
        s.fR -= 1;
    }
    if (columnPhase & 1) {
        s.fBase += 1;
        s.fW -= 1;
    }
    return s;
}

// 0 and 1 in even rows, 2 and 3 in odd rows: the order of the thresholds t0 to t3. Gains are
// indexed differently, see SiteGain.
int32_t SiteClass(int32_t y, int32_t x)
{
    return 2 * (y & 1) + (x & 1);
}

// ---- RepairBloomTrails ----

struct sStreak {
    // Positions are kept in 16 bits, here and in sTrail, so a mosaic may not have more than 65536
    // rows or columns.
    uint16_t fColumn;
    uint16_t fRow;     // moves up while the streak is filled
    uint16_t fLimit;   // the row of detection + 3
    bool fDone;
};

// New values for up to five samples going down one column from row fFirst. They are held here
// until every estimate is made, so that no estimate reads an already repaired sample.
struct sTrail {
    uint16_t fColumn;
    uint16_t fFirst;
    uint16_t fCount;
    uint16_t fValues[5];

    bool Covers(int32_t row) const { return row >= fFirst && row < fFirst + fCount; }
};

// (y, x) ends a streak of marked samples running down to it.
bool IsStreakEnd(const sShifted& s, int32_t y, int32_t x)
{
    if (!s.Marked(y, x) || !s.Marked(y - 1, x))
        return false;
    if (!s.Marked(y + 1, x))
        return true;
    // One more marked sample below is accepted if it stands alone in its row and the marks stop
    // after it. FillStreaks makes the same test as `side`, so the two have to change together. A
    // narrow streak ending at row 10 thus gives two entries, rows 9 and 10.
    return !s.Marked(y + 2, x) && !(s.Marked(y, x - 1) && s.Marked(y, x + 1)) && !s.Marked(y + 1, x - 1) &&
           !s.Marked(y + 1, x + 1);
}

// One side of the estimate at an even site (y + x even) from column `side`.
int32_t SideTerm(const sShifted& s, int32_t y, int32_t side)
{
    // The samples at y and y + 2 lie diagonally around the target (y + 1, x) and share its gain
    // index. If the upper one is marked, it is replaced by the lower one plus the change between
    // rows y + 1 and y + 3: 1000, 900 and 960 in rows y + 1 to y + 3 give 940.
    if (!s.Marked(y, side))
        return (int32_t(s.At(y, side)) + s.At(y + 2, side)) / 2;
    return int32_t(s.At(y + 1, side)) + s.At(y + 2, side) - s.At(y + 3, side);
}

// Fills the streak below an entry's row: one sweep over the list. Answers whether an entry moved.
bool FillStreaks(const sShifted& s, std::vector<sStreak>& streaks)
{
    bool moved = false;
    for (sStreak& entry : streaks) {
        if (entry.fDone)
            continue;
        const int32_t y = entry.fRow, x = entry.fColumn;
        const uint16_t c = s.At(y + 1, x);
        const bool cMarked = c == kMarked;
        const bool side = !s.Marked(y + 2, x) && !(s.Marked(y, x - 1) && s.Marked(y, x + 1)) &&
                          !s.Marked(y + 1, x - 1) && !s.Marked(y + 1, x + 1);
        if (!cMarked || side) {
            bool have = false;
            int32_t e = 0;
            if ((y + x) & 1) {
                if (side) {
                    int32_t sum = 0, count = 0;
                    for (int32_t col : {x - 1, x + 1}) {
                        if (s.Marked(y, col))
                            continue;
                        // The sample two rows below the target, plus the change over two rows in
                        // the neighbouring column: 1200 at y and 1100 at y + 2 beside 900 at y + 3
                        // give 1000.
                        sum += int32_t(s.At(y, col)) + s.At(y + 3, x) - s.At(y + 2, col);
                        ++count;
                    }
                    e = sum / count;   // the side test leaves at least one column
                    have = true;
                }
            } else {
                e = (SideTerm(s, y, x - 1) + SideTerm(s, y, x + 1)) / 2;
                have = true;
            }
            // A sample subtracted above the other two can make the estimate negative; it is
            // dark there, not the wrapped bright value.
            if (have)
                s.At(y + 1, x) = uint16_t(std::clamp(std::min(e, int32_t(c)), 0, 65535));
        }
        // Only a marked sample that was filled lets the entry climb. With marks in rows 5 to 10,
        // the entry at row 9 fills row 10, moves to 8, fills row 9 in the next sweep, and so on.
        // An unmarked sample can only be lowered, and ends the entry. Stopping at row 1 keeps row
        // fRow - 1 inside the mosaic for ReestimateVertically.
        if (cMarked && side && y >= 2) {
            entry.fRow = uint16_t(y - 1);
            moved = true;
        } else {
            entry.fDone = true;
        }
    }
    return moved;
}

// Gain-weighted 3 x 3 estimates: weights per site class of the centre.
class CTrailEstimator {
public:
    // Keeps a reference to the view, which must outlive the estimator. The gains are divisors, so
    // all three must be above 0.
    CTrailEstimator(const sShifted& s, const double* gains) : fS(s)
    {
        static constexpr double kBinomial[3] = {1, 2, 1};
        for (int32_t cy = 0; cy < 2; ++cy)
            for (int32_t cx = 0; cx < 2; ++cx)
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        // The ratio brings a neighbour to the scale of the centre's site. With
                        // gains 2, 1 and 1.5, a direct neighbour of a class 0 centre weighs 2 * 1
                        // / 2 / 16 = 1/16. For cy + dy = -1 the & 1 gives 1, the right parity.
                        const double neighbour = gains[((cy + dy) & 1) + ((cx + dx) & 1)];
                        const double centre = gains[cy + cx];
                        fWeights[cy][cx][dy + 1][dx + 1] =
                            kBinomial[dy + 1] * kBinomial[dx + 1] * neighbour / centre / 16;
                    }
    }

    // Reads all nine samples as they are now, marked ones included, so (y, x) must not lie on the
    // border.
    uint16_t Estimate(int32_t y, int32_t x) const
    {
        const auto& w = fWeights[y & 1][x & 1];
        double sum = 0;
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx)
                sum += w[dy + 1][dx + 1] * fS.At(y + dy, x + dx);
        return sum >= 65535 ? kMarked : uint16_t(sum);
    }

private:
    const sShifted& fS;
    double fWeights[2][2][3][3];
};

// Three gains serve four sites: index 0 for even row and column, 2 for odd row and column, and 1
// for both mixed sites.
double SiteGain(const double* gains, int32_t y, int32_t x)
{
    return gains[(y & 1) + (x & 1)];
}

// Rows from an entry's row down to its limit: the first unmarked sample becomes the gained mean
// of the samples above and below it.
void ReestimateVertically(const sShifted& s, const std::vector<sStreak>& streaks, const double* gains)
{
    for (const sStreak& entry : streaks) {
        const int32_t x = entry.fColumn;
        // Rows t - 1 and t + 1 have the same site class, so one gain ratio serves both. Marked
        // samples are passed over, and the search ends at the first unmarked one.
        for (int32_t t = entry.fRow; t < entry.fLimit && t < s.fR; ++t) {
            if (s.Marked(t, x))
                continue;
            if (t >= 1 && t + 1 < s.fR) {
                const double v =
                    (double(s.At(t - 1, x)) + s.At(t + 1, x)) * 0.5 * SiteGain(gains, t - 1, x) / SiteGain(gains, t, x);
                s.At(t, x) = v >= 65535 ? kMarked : uint16_t(v);
            }
            break;
        }
    }
}

bool RepairTrails(const sShifted& s, size_t capacity, const double* gains)
{
    if (s.fR - 1 < 2)
        return false;
    const CTrailEstimator estimator(s, gains);
    std::vector<sTrail> trails;
    trails.reserve(capacity);
    for (int32_t y = 1; y <= s.fR - 2; ++y)
        for (int32_t x = 1; x <= s.fW - 2; ++x) {
            // The break leaves only the current row, but the size never falls again, so later rows
            // add nothing either.
            if (trails.size() >= capacity)
                break;
            if (!s.Marked(y - 1, x) || !s.Marked(y, x) || s.Marked(y + 1, x))
                continue;
            sTrail trail{uint16_t(x), uint16_t(y), 0, {}};
            // The trail starts at the last marked sample and goes on while the sample above is
            // still bright. With row y marked, 50000 at y + 1 and 3000 at y + 2, it covers y, y +
            // 1 and y + 2, and the 3000 stops it before y + 3.
            for (int32_t r = y; r < s.fR - 1 && s.At(r - 1, x) > 45000 && trail.fCount < 5; ++r)
                trail.fValues[trail.fCount++] = estimator.Estimate(r, x);
            trails.push_back(trail);
        }
    // Bridging: a column between two trails gets its own estimate where only its neighbour two
    // columns over is covered.
    for (size_t i = 0; i < trails.size(); ++i) {
        // A copy, because the list grows inside this loop. Added bridges are visited in their
        // turn, and once added they count as oneOver, so the same gap is not bridged twice.
        const sTrail trail = trails[i];
        for (int32_t r = trail.fFirst; r < trail.fFirst + trail.fCount; ++r) {
            bool twoOver = false, oneOver = false;
            for (const sTrail& other : trails) {
                twoOver = twoOver || (other.fColumn == trail.fColumn + 2 && other.Covers(r));
                oneOver = oneOver || (other.fColumn == trail.fColumn + 1 && other.Covers(r));
            }
            if (twoOver && !oneOver && trails.size() < capacity) {
                const int32_t x = trail.fColumn + 1;
                trails.push_back({uint16_t(x), uint16_t(r), 1, {estimator.Estimate(r, x)}});
            }
        }
    }
    for (const sTrail& trail : trails)
        for (int32_t k = 0; k < trail.fCount; ++k)
            s.At(trail.fFirst + k, trail.fColumn) = trail.fValues[k];
    return !trails.empty();
}

// ---- ReconstructChannel ----

// Channel offsets of the A, B and C roles inside a pixel.
struct sRoles {
    int32_t fA, fB, fC;
};

// A use mask of n x m entries: everything but the corners and the given block of window rows
// [rowFrom, rowTo] and columns [columnFrom, columnTo].
std::vector<int32_t> WindowMask(int32_t m, int32_t n, int32_t rowFrom, int32_t rowTo, int32_t columnFrom,
                                int32_t columnTo)
{
    std::vector<int32_t> mask(size_t(m) * n, 1);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < m; ++j)
            if (i >= rowFrom && i <= rowTo && j >= columnFrom && j <= columnTo)
                mask[size_t(i) * m + j] = 0;
    mask[0] = mask[size_t(m) - 1] = mask[size_t(n - 1) * m] = mask[size_t(n) * m - 1] = 0;
    return mask;
}

// A value that contrasts with the computed one, so that repaired pixels stand out: a dark result
// becomes 65000, any other 10.
uint16_t MarkerFor(uint32_t value)
{
    return value < 16383 ? 65000 : 10;
}

}   // namespace

int32_t MarkSaturatedBlocks(uint16_t* mosaic, int32_t width, int32_t rows, int32_t columnPhase, int32_t rowPhase,
                            uint16_t t0, uint16_t t1, uint16_t t2, uint16_t t3)
{
    const sShifted s = Shift(mosaic, width, rows, columnPhase, rowPhase);
    const uint16_t threshold[4] = {t0, t1, t2, t3};
    // Already marked samples do not qualify, so the growth counts a sample once at most.
    const auto qualifies = [&](int32_t y, int32_t x) {
        const uint16_t v = s.At(y, x);
        return v != kMarked && v >= threshold[SiteClass(y, x)];
    };
    int32_t count = 0;
    for (int32_t y = 0; y + 1 < s.fR; y += 2)
        for (int32_t x = 0; x + 1 < s.fW; x += 2)
            if (s.At(y, x) >= t0 && s.At(y, x + 1) >= t1 && s.At(y + 1, x) >= t2 && s.At(y + 1, x + 1) >= t3) {
                // All four count, even those that were at 65535 before.
                s.At(y, x) = s.At(y, x + 1) = s.At(y + 1, x) = s.At(y + 1, x + 1) = kMarked;
                count += 4;
            }
    const auto grow = [&](int32_t y, int32_t x) {
        if (qualifies(y, x)) {
            s.At(y, x) = kMarked;
            ++count;
        }
    };
    // Marks made in a sweep take part in it at once, so a single forward sweep can run along a
    // whole row or down a column. A further pass is needed where a path turns back, for instance
    // right, then up, then right again; paths with more turns than six passes can follow stay
    // partly unmarked. Samples that were at 65535 from the start spread too, though they are not
    // counted.
    for (int32_t pass = 0; pass < 6; ++pass) {
        for (int32_t y = 0; y <= s.fR - 2; ++y)
            for (int32_t x = 0; x <= s.fW - 2; ++x)
                if (s.Marked(y, x)) {
                    grow(y, x + 1);
                    grow(y + 1, x);
                }
        for (int32_t y = s.fR - 1; y >= 1; --y)
            for (int32_t x = s.fW - 1; x >= 1; --x)
                if (s.Marked(y, x)) {
                    grow(y, x - 1);
                    grow(y - 1, x);
                }
    }
    return count;
}

bool RepairBloomTrails(uint16_t* mosaic, int32_t width, int32_t rows, int32_t columnPhase, int32_t rowPhase,
                       const double* gains)
{
    const sShifted s = Shift(mosaic, width, rows, columnPhase, rowPhase);
    size_t capacity = 0;
    if (s.fR >= 4 && s.fW >= 5)
        for (int32_t y = 1; y <= s.fR - 3; ++y)
            for (int32_t x = 2; x <= s.fW - 3; ++x) {
                // An unmarked sample between two marked pairs would split a wide area into false
                // streaks, so it is marked first.
                if (s.Marked(y, x - 2) && s.Marked(y, x - 1) && s.Marked(y, x + 1) && s.Marked(y, x + 2))
                    s.At(y, x) = kMarked;
                // Gaps in the row below are not closed yet at this point, so the second scan can
                // find a different number of ends; it stops at this count.
                capacity += IsStreakEnd(s, y, x);
            }
    std::vector<sStreak> streaks;
    streaks.reserve(capacity);
    if (s.fR >= 6)
        for (int32_t y = 1; y <= s.fR - 5; ++y)
            for (int32_t x = 2; x <= s.fW - 3 && streaks.size() < capacity; ++x)
                if (IsStreakEnd(s, y, x))
                    streaks.push_back({uint16_t(x), uint16_t(y), uint16_t(y + 3), false});
    // Ends because each sweep that answers true has moved an entry up, and no entry passes row 1.
    while (FillStreaks(s, streaks)) {
    }
    // Without gains the answer tells whether streaks were found; with gains it is that of
    // RepairTrails alone, even if streaks were filled.
    if (!gains || streaks.empty())
        return !streaks.empty() && !gains;
    ReestimateVertically(s, streaks, gains);
    return RepairTrails(s, 2 * streaks.size(), gains);
}

// a, b and c point at the top left pixel of the rc x rr repair area. The window of m columns and n
// rows starts dc columns left of it and dr rows above; it is not clipped, so the caller must keep
// it inside the image. Both steps count samples, not bytes.
void ReconstructChannel(uint16_t* a, uint16_t* b, uint16_t* c, int32_t pixelStep, int32_t rowStep, int32_t m, int32_t n,
                        int32_t dc, int32_t dr, const int32_t* useMask, int32_t rc, int32_t rr, bool marker)
{
    const int32_t count = n * m;
    if (count <= 0)
        return;
    const auto offset = [&](int32_t i, int32_t j) { return int64_t(i) * rowStep + int64_t(j) * pixelStep; };

    uint32_t sumA = 0, sumB = 0;
    double sumA2 = 0, sumB2 = 0;
    for (int32_t i = -dr; i < n - dr; ++i)
        for (int32_t j = -dc; j < m - dc; ++j) {
            const uint32_t va = a[offset(i, j)], vb = b[offset(i, j)];
            sumA += va;
            sumB += vb;
            sumA2 += double(va) * va;
            sumB2 += double(vb) * vb;
        }
    // Mean of A + B, and the border between the dark and bright classes in all the steps below. It
    // is not recomputed when the flat case rewrites A.
    const uint32_t o = (sumA + sumB) / uint32_t(count);

    // Flat surroundings: the mean replaces A in the repair area.
    const double meanA = double(sumA) / count, meanB = double(sumB) / count;
    const double varA = (sumA2 - meanA * meanA * count) / (count - 1);
    const double varB = (sumB2 - meanB * meanB * count) / (count - 1);
    // Flat means a variance small against the mean: for means of 1000, below 4000 in A and below
    // 2000 in B. The A samples replaced here feed the levels and the final estimate, so C is not
    // the only channel that can change.
    if (4 * meanA > varA && 2 * meanB > varB) {
        uint32_t value = meanA >= 65535 ? 0xFFFF : uint32_t(meanA);
        for (int32_t i = 0; i < rr; ++i)
            for (int32_t j = 0; j < rc; ++j) {
                if (marker)
                    value = MarkerFor(value);
                a[offset(i, j)] = uint16_t(value);
            }
    }

    // Colour fractions of the used pixels, by class: brighter than the window's mean or not.
    uint32_t fA[2] = {0, 0}, fB[2] = {0, 0}, fC[2] = {0, 0}, cnt[2] = {0, 0};
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < m; ++j) {
            if (!useMask[size_t(i) * m + j])
                continue;
            const int64_t at = offset(i - dr, j - dc);
            const uint32_t va = a[at], vb = b[at], vc = c[at];
            // A pixel with a zero sample has no usable colour ratio.
            if (!va || !vb || !vc)
                continue;
            const int32_t k = o < va + vb ? 1 : 0;
            const uint32_t d = va + vb + vc + 1;
            // Fractions are scaled to 4096, and the 1 in d keeps their sum below that. Samples
            // 1000, 500 and 499 give d = 2000 and fractions 2048, 1024 and 1021.
            fA[k] += va * 4096 / d;
            fB[k] += vb * 4096 / d;
            fC[k] += vc * 4096 / d;
            ++cnt[k];
        }
    for (int32_t k = 0; k < 2; ++k)
        if (cnt[k]) {
            fA[k] /= cnt[k];
            fB[k] /= cnt[k];
            fC[k] /= cnt[k];
        }

    uint32_t sumLevel[2] = {0, 0}, num[2] = {0, 0};
    for (int32_t i = -dr; i < n - dr; ++i)
        for (int32_t j = -dc; j < m - dc; ++j) {
            // The levels use the whole window, repair area included, since they need only A and B.
            const uint32_t s = uint32_t(a[offset(i, j)]) + b[offset(i, j)];
            const int32_t k = o < s ? 1 : 0;
            sumLevel[k] += s;
            ++num[k];
        }
    const uint32_t level0 = num[0] ? sumLevel[0] / num[0] : 0;
    const uint32_t level1 = num[1] ? sumLevel[1] / num[1] : 0;
    // A class with used pixels also has pixels in the window, as both loops split at o; so delta
    // below is above 0.
    const bool interpolate = level1 != level0 && cnt[0] && cnt[1];

    for (int32_t i = 0; i < rr; ++i)
        for (int32_t j = 0; j < rc; ++j) {
            const int64_t at = offset(i, j);
            const uint32_t va = a[at], vb = b[at];
            uint32_t f[3];
            if (interpolate) {
                // level1 lies above o and level0 at or below it whenever both classes have pixels.
                const uint32_t delta = level1 - level0;
                // Blends the two classes by brightness: with levels 1000 and 3000, a pixel sum of
                // 1500 gives t = 500 of 2000, a quarter bright and three quarters dark. The clamp
                // prevents extrapolation, and the products stay within delta * 4096, which fits 32
                // bits.
                const uint32_t t = std::clamp(va + vb, level0, level1) - level0;
                f[0] = (t * fA[1] + (delta - t) * fA[0]) / delta;
                f[1] = (t * fB[1] + (delta - t) * fB[0]) / delta;
                f[2] = (t * fC[1] + (delta - t) * fC[0]) / delta;
            } else {
                // Only one class can be used, so a pixel of the empty class takes the other one's
                // fractions.
                int32_t k = o < va + vb ? 1 : 0;
                if (!cnt[k])
                    k = 1 - k;
                f[0] = fA[k];
                f[1] = fB[k];
                f[2] = fC[k];
            }
            // A and B each predict the pixel's total, and h is their mean. With the fractions
            // 2048, 1024 and 1021, A = 2000 and B = 1000 both predict 4000, and C becomes 4000 *
            // 1021 / 4096 = 997. A zero fraction, as when no pixel was usable, gives h = 0 and so
            // C = 0.
            const uint32_t h = (!f[0] || !f[1]) ? 0 : (va * 4096 / f[0] + vb * 4096 / f[1]) >> 1;
            uint32_t v = (h * f[2]) >> 12;   // unsigned 32-bit, as the fractions are scaled
            if (v >= 0xFFFF)
                v = 0xFFFF;
            if (marker)
                v = MarkerFor(v);
            c[at] = uint16_t(v);
        }
}

void RepairPixelsRGB(bool rebuildRed, uint16_t* pixel, int32_t pixelStep, int32_t rowStep, int32_t count, bool marker)
{
    const sRoles roles = rebuildRed ? sRoles{1, 2, 0} : sRoles{1, 0, 2};
    if (count == 4) {
        // Repairs four pixels in one row. The window spans columns -6 to 9 and rows -3 to 3 around
        // `pixel`, and the mask leaves out the four repaired columns over its full height.
        const std::vector<int32_t> mask = WindowMask(16, 7, 0, 6, 6, 9);
        ReconstructChannel(pixel + roles.fA, pixel + roles.fB, pixel + roles.fC, pixelStep, rowStep, 16, 7, 6, 3,
                           mask.data(), 4, 1, marker);
    } else {
        // Spans columns -4 to 5 and rows -2 to 2. The mask leaves out two columns, so it covers a
        // count of up to 2.
        const std::vector<int32_t> mask = WindowMask(10, 5, 0, 4, 4, 5);
        ReconstructChannel(pixel + roles.fA, pixel + roles.fB, pixel + roles.fC, pixelStep, rowStep, 10, 5, 4, 2,
                           mask.data(), count, 1, marker);
    }
}

void RepairPixelsRGBOrdered(int32_t order, uint16_t* pixel, int32_t pixelStep, int32_t rowStep, int32_t count,
                            bool marker)
{
    // `order` is the channel to rebuild, with any value but 0 and 1 taken as 2. The first role is
    // the one the flat case may overwrite.
    const sRoles roles = order == 1 ? sRoles{0, 2, 1} : order == 0 ? sRoles{1, 2, 0} : sRoles{1, 0, 2};
    if (count == 4) {
        // A 4 x 4 block in a window from -4 to 7 both ways; only the block itself and the corners
        // are left out.
        const std::vector<int32_t> mask = WindowMask(12, 12, 4, 7, 4, 7);
        ReconstructChannel(pixel + roles.fA, pixel + roles.fB, pixel + roles.fC, pixelStep, rowStep, 12, 12, 4, 4,
                           mask.data(), 4, 4, marker);
    } else {
        // Spans -2 to 3 both ways, with a 2 x 2 block left out, again enough for a count of up to
        // 2.
        const std::vector<int32_t> mask = WindowMask(6, 6, 2, 3, 2, 3);
        ReconstructChannel(pixel + roles.fA, pixel + roles.fB, pixel + roles.fC, pixelStep, rowStep, 6, 6, 2, 2,
                           mask.data(), count, count, marker);
    }
}
