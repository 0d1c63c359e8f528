// Stitch correction: the window statistics along the seam and the filters of the window tables.
#include "UDebugManager.h"
#include "USelectRank.h"
#include "UStitchCorrection.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

inline void Exchange(double* v, int32_t i, int32_t j)
{
    if (v[i] > v[j])
        std::swap(v[i], v[j]);
}

// A fixed compare-and-exchange network that sorts n values (the merge-exchange network, valid
// for any n); used for the window counts of 3, 5, 7, 9 and 25 values.
void SortingNetwork(double* v, int32_t n)
{
    int32_t t = 0;
    while ((1 << t) < n)
        ++t;
    for (int32_t p = 1 << (t - 1); p > 0; p >>= 1) {
        int32_t q = 1 << (t - 1), r = 0, d = p;
        for (;;) {
            for (int32_t i = 0; i < n - d; ++i)
                if ((i & p) == r)
                    Exchange(v, i, i + d);
            if (q == p)
                break;
            d = q - p;
            q >>= 1;
            r = p;
        }
    }
}

// The values at indices lo..hi - 1 of a sequence, kept in ascending order while the range moves
// down the sequence: each slide takes the values that leave out and puts the new ones in, so an
// element of any rank is read directly.
class CSortedRange {
public:
    explicit CSortedRange(size_t capacity) { fSorted.reserve(capacity); }

    void MoveTo(const std::vector<double>& values, size_t lo, size_t hi)
    {
        bool moved = lo >= fLo && lo < fHi && hi > fLo;
        for (size_t i = fLo; moved && i < lo; ++i)
            moved = Erase(values[i]);
        if (hi < fHi)
            for (size_t i = hi; moved && i < fHi; ++i)
                moved = Erase(values[i]);
        else
            for (size_t i = fHi; moved && i < hi; ++i)
                fSorted.insert(std::upper_bound(fSorted.begin(), fSorted.end(), values[i]), values[i]);
        if (!moved) {
            fSorted.assign(values.begin() + ptrdiff_t(lo), values.begin() + ptrdiff_t(hi));
            std::sort(fSorted.begin(), fSorted.end());
        }
        fLo = lo;
        fHi = hi;
    }
    double At(size_t rank) const { return fSorted[rank]; }

private:
    bool Erase(double value)
    {
        const auto at = std::lower_bound(fSorted.begin(), fSorted.end(), value);
        if (at == fSorted.end() || !(*at == value))
            return false;
        fSorted.erase(at);
        return true;
    }

    std::vector<double> fSorted;
    size_t fLo = 0, fHi = 0;
};

inline bool Full(const sStitchWindowStat* w, int32_t row, int32_t rows)
{
    return row >= 0 && row + 1 < rows && w[row].fAcceptCount[0] > 0 && w[row].fAcceptCount[1] > 0 &&
           w[row + 1].fAcceptCount[0] > 0 && w[row + 1].fAcceptCount[1] > 0;
}

inline bool BothCounted(const sStitchWindowStat& w)
{
    return w.fAcceptCount[0] > 0 && w.fAcceptCount[1] > 0;
}

}   // namespace

double StitchMedian(double* values, int32_t n)
{
    if (n <= 0)
        return 0;
    switch (n) {
    case 3:
    case 5:
    case 7:
    case 9:
    case 25:
        SortingNetwork(values, n);
        return values[(n - 1) / 2];
    default:
        return SelectRank(values, n, (n - 1) / 2);
    }
}

double CStitchCorrection::GetWindowTolerance(int32_t model) const
{
    const sStitchChannelStat& stat = fFirstPassStat[std::clamp(model, 0, 3)];
    double r = stat.fSdOfLevel[0] / stat.fMeanOfLevel[0];
    for (int32_t c = 1; c < 4; ++c)
        r = std::max(r, stat.fSdOfLevel[c] / stat.fMeanOfLevel[c]);
    const double n = fBSdMax;
    double t = std::min(n, 4 * n * r);
    if (t < 5)
        t = 5;
    if (t > 50)
        t = 50;
    return t;
}

void CStitchCorrection::UpdateWindowSums(bool enterRejected, bool leaveRejected, double& sumLeft, double& sumRight,
                                         int32_t& count, double enterLeft, double enterRight, double leaveLeft,
                                         double leaveRight)
{
    const bool leaving = !leaveRejected && count > 0;
    if (!enterRejected) {
        if (leaving) {
            sumLeft = sumLeft - leaveLeft + enterLeft;
            sumRight = sumRight - leaveRight + enterRight;
        } else {
            sumLeft += enterLeft;
            sumRight += enterRight;
            ++count;
        }
    } else if (leaving) {
        sumLeft -= leaveLeft;
        sumRight -= leaveRight;
        --count;
    }
    if (sumLeft < 0)
        sumLeft = 0;
    if (sumRight < 0)
        sumRight = 0;
}

bool CStitchCorrection::ComputeWindowStat(const sStitchSample* samples, sStitchWindowStat* windowStats, int32_t model)
{
    if (!samples || !windowStats || model < 1 || model > 3)
        return false;
    const int32_t w = fWindowRows, h = fWindowPairs;
    const int32_t height = fBayerHeight;
    if (w < 2 || h < 1 || height < 2)
        return false;
    const double tolerance = GetWindowTolerance(model);

    // Channel c: row parity c >> 1, slot red or other by c & 1.
    int32_t slotOf[4], rowOf[4];
    for (int32_t c = 0; c < 4; ++c) {
        slotOf[c] = (c & 1) ? fOtherColumnSlot : fRedColumnSlot;
        rowOf[c] = c >> 1;
    }
    const size_t length = size_t(fEvenHeight / 2) + 2;
    std::vector<double> lefts[4], rights[4];
    std::vector<CSortedRange> sortedLefts(4, CSortedRange(size_t(h))), sortedRights(4, CSortedRange(size_t(h)));
    double sumLeft[4] = {}, sumRight[4] = {};
    int32_t count[4] = {};
    size_t start = 0, end = size_t(h);
    for (int32_t c = 0; c < 4; ++c) {
        lefts[c].assign(length, 0.0);
        rights[c].assign(length, 0.0);
        for (int32_t p = 0; p < h; ++p) {
            const sStitchSample& s = samples[2 * p + rowOf[c]];
            const double left = s.fLeft[slotOf[c]], right = left - s.fDiff[slotOf[c]];
            lefts[c][p] = left;
            rights[c][p] = right;
            if (s.fAccepted[slotOf[c]]) {
                sumLeft[c] += left;
                sumRight[c] += right;
                ++count[c];
            }
        }
    }

    const int32_t j0 = h & ~1;
    int32_t j1 = fLastj - h;
    j1 -= j1 & 1;
    for (int32_t j = j0; j < j1 - 1; j += 2) {
        if (!(j < fLastj)) {
            DebugMessage("Assertion failed: j< fLastj in ComputeWindowStat");
            break;
        }
        for (int32_t c = 0; c < 4; ++c) {
            sStitchWindowStat& out = windowStats[j + rowOf[c]];
            const int32_t slot = slotOf[c];
            const int32_t n = count[c];
            if (n <= 0) {
                out.fMeanLevel[slot] = out.fMeanLeft[slot] = out.fMeanRight[slot] = 65536.0;
                out.fMedianLevel[slot] = out.fMedianLeft[slot] = out.fMedianRight[slot] = 0;
                out.fAcceptCount[slot] = 0;
                continue;
            }
            out.fMeanLeft[slot] = sumLeft[c] / n;
            out.fMeanRight[slot] = sumRight[c] / n;
            out.fMeanLevel[slot] = (out.fMeanRight[slot] + out.fMeanLeft[slot]) * 0.5;
            // The median of the first m pairs of the window, accepted or not.
            const int32_t m = (n - 1) | 1;
            sortedLefts[c].MoveTo(lefts[c], start, start + size_t(m));
            sortedRights[c].MoveTo(rights[c], start, start + size_t(m));
            out.fMedianLeft[slot] = sortedLefts[c].At(size_t(m - 1) / 2);
            out.fMedianRight[slot] = sortedRights[c].At(size_t(m - 1) / 2);
            out.fMedianLevel[slot] = (out.fMedianLeft[slot] + out.fMedianRight[slot]) * 0.5;
            const double spread = std::fabs(out.fMeanLevel[slot] - out.fMedianLevel[slot]);
            const double limit = std::max(0.01 * (out.fMeanLevel[slot] + out.fMedianLevel[slot]), tolerance);
            out.fAcceptCount[slot] = spread > limit ? -n : n;
        }
        // Slide by one pair.
        const int32_t e = std::min(j - j0 + w, fLastj - 1);
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t enterRow = e + rowOf[c], leaveRow = e - w + rowOf[c];
            if (enterRow >= height || leaveRow < 0 || end >= length)
                continue;   // only after the last centre, where nothing reads the window again
            const sStitchSample& enter = samples[enterRow];
            const sStitchSample& leave = samples[leaveRow];
            const int32_t slot = slotOf[c];
            const double enterLeft = enter.fLeft[slot], enterRight = enterLeft - enter.fDiff[slot];
            const double leaveLeft = leave.fLeft[slot], leaveRight = leaveLeft - leave.fDiff[slot];
            UpdateWindowSums(!enter.fAccepted[slot], !leave.fAccepted[slot], sumLeft[c], sumRight[c], count[c],
                             enterLeft, enterRight, leaveLeft, leaveRight);
            lefts[c][end] = enterLeft;
            rights[c][end] = enterRight;
        }
        ++end;
        ++start;
    }

    // Rows outside the evaluated centres take the statistics of the nearest centre.
    auto copyStats = [&](int32_t to, int32_t from) {
        sStitchWindowStat& out = windowStats[to];
        if (from >= 0 && from < height) {
            const sStitchWindowStat& in = windowStats[from];
            for (int32_t s = 0; s < 2; ++s) {
                out.fMeanLevel[s] = in.fMeanLevel[s];
                out.fMeanLeft[s] = in.fMeanLeft[s];
                out.fMeanRight[s] = in.fMeanRight[s];
                out.fMedianLevel[s] = in.fMedianLevel[s];
                out.fMedianLeft[s] = in.fMedianLeft[s];
                out.fMedianRight[s] = in.fMedianRight[s];
            }
        } else {
            for (int32_t s = 0; s < 2; ++s)
                out.fMeanLevel[s] = out.fMeanLeft[s] = out.fMeanRight[s] = out.fMedianLevel[s] = out.fMedianLeft[s] =
                    out.fMedianRight[s] = 0;
        }
        out.fAcceptCount[0] = out.fAcceptCount[1] = 0;
    };
    for (int32_t i = 0; i < j0 - 1 && i + 1 < height; i += 2) {
        copyStats(i, j0);
        copyStats(i + 1, j0 + 1);
    }
    for (int32_t i = std::max(j1, 0); i < height - 1; i += 2) {
        copyStats(i, j1 - 2);
        copyStats(i + 1, j1 - 1);
    }

    // Seam differences within the correction limit, and the rows with a valid slot-1 window.
    const double limit = fCorrectionLimit[model];
    double lastKept[2][2] = {};
    int32_t valid = 0;
    for (int32_t i = fYactiveBayerStart; i < fLastj - 1; i += 2) {
        for (int32_t k = 0; k < 2; ++k) {
            sStitchWindowStat& row = windowStats[i + k];
            for (int32_t s = 0; s < 2; ++s) {
                const double d = row.fMeanLeft[s] - row.fMeanRight[s];
                if (std::fabs(d) > limit) {
                    row.fWindowDiff[s] = lastKept[k][s];
                } else {
                    row.fWindowDiff[s] = d;
                    lastKept[k][s] = d;
                }
            }
            if (row.fAcceptCount[1] > 0)
                ++valid;
        }
    }
    return valid > 4;
}

int32_t CStitchCorrection::FilterWindow(int32_t evenHeight, const sStitchSample* samples,
                                        sStitchWindowStat* windowStats)
{
    if (!samples || !windowStats)
        return 0;
    const bool noRejectAll = IsDebugKeySet("StitchNoRejectAll");
    int32_t middle = 0, jumps = 0, pairs = 0, valid = 0;
    for (int32_t i = fYactiveBayerStart; i < fLastj - 1; i += 2) {
        for (int32_t k = 0; k < 2; ++k)
            for (int32_t s = 0; s < 2; ++s) {
                sStitchWindowStat& w = windowStats[i + k];
                if (w.fAcceptCount[s] > 0 &&
                    std::fabs(samples[i + k].fMiddle[s] - w.fMedianLevel[s]) > fMiddleTolerance) {
                    w.fAcceptCount[s] = 0;
                    ++middle;
                }
            }
        if (i >= 3)
            for (int32_t k = 0; k < 2; ++k)
                for (int32_t s = 0; s < 2; ++s) {
                    sStitchWindowStat& w = windowStats[i + k];
                    if (w.fAcceptCount[s] > 0 &&
                        std::fabs(windowStats[i + k - 2].fMedianLevel[s] - w.fMedianLevel[s]) > fRowJumpLimit) {
                        w.fAcceptCount[s] = 0;
                        ++jumps;
                    }
                }
        bool partial = false;
        int32_t positive = 0;
        for (int32_t k = 0; k < 2; ++k)
            for (int32_t s = 0; s < 2; ++s) {
                if (windowStats[i + k].fAcceptCount[s] <= 0)
                    partial = true;
                else
                    ++positive;
            }
        if (partial && !noRejectAll) {
            for (int32_t k = 0; k < 2; ++k)
                for (int32_t s = 0; s < 2; ++s)
                    if (windowStats[i + k].fAcceptCount[s] > 0) {
                        windowStats[i + k].fAcceptCount[s] = 0;
                        ++pairs;
                    }
        } else {
            valid += positive;
        }
    }
    if (valid > 0) {
        const int32_t runs = MedianFilterRuns(evenHeight, windowStats);
        const int32_t isles = RejectIsles(windowStats);
        return middle + jumps + pairs + runs + isles;
    }
    if (fDumpFile)
        std::fprintf(fDumpFile, "FilterWindow rejected all (%d) samples", pairs);
    return pairs;
}

int32_t CStitchCorrection::MedianFilterRuns(int32_t evenHeight, sStitchWindowStat* windowStats)
{
    if (!windowStats)
        return 0;
    const int32_t n = std::min(evenHeight, fBayerHeight);
    const int32_t rows = fBayerHeight;
    std::vector<double> series[4];
    for (auto& s : series)
        s.reserve(size_t(std::max(n, 0)));
    std::vector<double> scratch;
    int32_t cleared = 0;
    int32_t l = 0;
    while (l < n - 2) {
        if (!Full(windowStats, l, rows)) {
            ++l;
            continue;
        }
        if (l + 2 >= n)
            return cleared;
        double lo[4], hi[4];
        for (int32_t k = 0; k < 4; ++k) {
            series[k].clear();
            const double v = windowStats[l + (k >> 1)].fWindowDiff[k & 1];
            series[k].push_back(v);
            lo[k] = hi[k] = v;
        }
        int32_t p = 1;
        for (;;) {
            const int32_t next = l + 2 * p;
            if (next >= n)
                return cleared;   // a run reaching the end of the table is never filtered
            if (!Full(windowStats, next, rows))
                break;
            for (int32_t k = 0; k < 4; ++k) {
                const double v = windowStats[next + (k >> 1)].fWindowDiff[k & 1];
                series[k].push_back(v);
                lo[k] = std::min(lo[k], v);
                hi[k] = std::max(hi[k], v);
            }
            ++p;
        }
        if (p < 8) {
            l += p;
            continue;
        }
        bool quiet = true;
        for (int32_t k = 0; k < 4; ++k)
            if (hi[k] - lo[k] > 10)
                quiet = false;
        if (quiet) {
            l += 2 * p;
            continue;
        }
        double spreadSum = 0;
        for (int32_t k = 0; k < 4; ++k)
            spreadSum += std::min(1.0, (hi[k] - lo[k]) / p);
        const double f = 1 - spreadSum / 4;
        const int32_t keep = int32_t(p * f) & ~1;
        const int32_t drop = (p - keep) & ~1;
        // The element of rank (p mod 2) + p / 2 - 1, which is (p - 1) / 2 for every p.
        double median[4];
        for (int32_t k = 0; k < 4; ++k) {
            scratch = series[k];
            median[k] = StitchMedian(scratch.data(), p);
        }
        for (int32_t r = l; r < l + drop; ++r) {
            windowStats[r].fAcceptCount[0] = windowStats[r].fAcceptCount[1] = 0;
            cleared += 2;
        }
        const int32_t m = l + drop;
        for (int32_t j = 0; j < keep; ++j) {
            windowStats[m + 2 * j].fWindowDiff[0] = median[0];
            windowStats[m + 2 * j].fWindowDiff[1] = median[1];
            windowStats[m + 2 * j + 1].fWindowDiff[0] = median[2];
            windowStats[m + 2 * j + 1].fWindowDiff[1] = median[3];
        }
        for (int32_t r = m + 2 * keep; r < l + 2 * p; ++r) {
            windowStats[r].fAcceptCount[0] = windowStats[r].fAcceptCount[1] = 0;
            cleared += 2;
        }
        l += 2 * p;
    }
    return cleared;
}

int32_t CStitchCorrection::RejectIsles(sStitchWindowStat* windowStats)
{
    if (!windowStats)
        return 0;
    double sum[4] = {}, sumSquares[4] = {}, level[4] = {};
    int32_t values[4] = {};
    int32_t length = 0, cleared = 0;
    auto reject = [&](int32_t end) {
        for (int32_t r = end - length; r < end; ++r)
            for (int32_t s = 0; s < 2; ++s)
                if (windowStats[r].fAcceptCount[s] > 0) {
                    windowStats[r].fAcceptCount[s] = 0;
                    ++cleared;
                }
    };
    for (int32_t row = fYactiveBayerStart; row < fLastj; ++row) {
        const sStitchWindowStat& w = windowStats[row];
        if (BothCounted(w)) {
            ++length;
            for (int32_t s = 0; s < 2; ++s) {
                const int32_t q = 2 * (row % 2) + s;
                sum[q] += w.fWindowDiff[s];
                sumSquares[q] += w.fWindowDiff[s] * w.fWindowDiff[s];
                level[q] += w.fMeanLevel[s];
                ++values[q];
            }
            continue;
        }
        if (row >= 9 && length <= 7) {
            reject(row);
        } else if (length > 0) {
            bool noisy = false;
            for (int32_t q = 0; q < 4; ++q) {
                if (values[q] == 0)
                    continue;
                const double mean = sum[q] / values[q];
                const double variance = sumSquares[q] / values[q] - mean * mean;
                const double sd = variance < 0 ? 0 : std::sqrt(variance);
                const double meanLevel = level[q] / values[q];
                if (sd > std::max(0.5 * fBSdMax, meanLevel * fIsleRelMeanThr))
                    noisy = true;
            }
            if (noisy)
                reject(row);
        }
        for (int32_t q = 0; q < 4; ++q) {
            sum[q] = sumSquares[q] = level[q] = 0;
            values[q] = 0;
        }
        length = 0;
    }
    return cleared;
}

int32_t CStitchCorrection::RejectJumps(int32_t rows, sStitchWindowStat* windowStats)
{
    if (!windowStats)
        return 0;
    const int32_t n = std::min(rows, fBayerHeight);
    int32_t cleared = 0;
    auto clear = [&](int32_t row, int32_t slot) {
        if (row < 0 || row >= n || windowStats[row].fAcceptCount[slot] <= 0)
            return 0;
        windowStats[row].fAcceptCount[slot] = 0;
        return 1;
    };
    for (int32_t i = 0; i < n - 2; ++i) {
        if (!BothCounted(windowStats[i]))
            continue;
        int32_t j = i + 2;
        while (j < n && !BothCounted(windowStats[j]))
            j += 2;
        if (j >= n)
            continue;
        const double d0 = std::fabs(windowStats[j].fWindowDiff[0] - windowStats[i].fWindowDiff[0]);
        const double d1 = std::fabs(windowStats[j].fWindowDiff[1] - windowStats[i].fWindowDiff[1]);
        if (d0 <= 2 && d1 <= 2)
            continue;
        int32_t lo = i, hi = j, jump = 0;
        double difference = d1;
        while (difference > 2) {
            const int32_t now = clear(lo, 0) + clear(lo + 1, 0) + clear(hi, 1) + clear(hi - 1, 1);
            jump += now;
            bool moved = false;
            if (lo > 2) {
                lo -= 2;
                moved = true;
            }
            if (hi < n - 2) {
                hi += 2;
                moved = true;
            }
            if (jump > 128 || (!moved && now == 0))
                break;
            difference = std::max(std::fabs(windowStats[hi].fWindowDiff[0] - windowStats[lo].fWindowDiff[0]),
                                  std::fabs(windowStats[hi].fWindowDiff[1] - windowStats[lo].fWindowDiff[1]));
        }
        cleared += jump;
    }
    return cleared;
}
