#include "ULosslessRowRepair.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

namespace {
// Decoded samples are compared with what rows a-2 and a-4 predict for row a.
int64_t Predicted(const uint16_t* above2, const uint16_t* above4, int32_t c)
{
    return 2 * int64_t(above2[c]) - int64_t(above4[c]) + 500;
}

// The bit positions tried, counted in samples per row.
constexpr int64_t kCandidatesPerColumn = 27;
// How far before the end of the correct part the candidates begin: two words.
constexpr uint64_t kCandidateLead = 64;
// Pairs a search may decode in all, counted in samples per row: candidates mostly fall into step
// with one tried before within a few pairs, but data that never do (a crafted stream, a long run
// of one code) must not keep the decoder for minutes.
constexpr int64_t kPairsPerColumn = 256;
}   // namespace

bool LosslessProfileTest(const int32_t* reference, const uint16_t* segment, int32_t n, int32_t firstColumn,
                         bool wantOffsets, int32_t offsets[2])
{
    offsets[0] = offsets[1] = 0;
    if (n <= 0)
        return false;
    int64_t sum = 0;
    for (int32_t j = 0; j < n; ++j)
        sum += reference[j];
    const int64_t mean = (sum + n / 2) / n;
    int32_t lowCount = 0;
    int64_t lowSum = 0;
    for (int32_t j = 0; j < n; ++j) {
        if (reference[j] < mean) {
            ++lowCount;
            lowSum += reference[j];
        }
    }
    if (wantOffsets) {
        // The dominant level of each chain, over three adjacent bins of 256 values, wrapping.
        std::vector<int32_t> bins(512, 0);
        for (int32_t j = 0; j < n; ++j)
            ++bins[size_t(((firstColumn + j) & 1) * 256 + (segment[j] >> 8))];
        int32_t dominant[2] = {0, 0}, dominantCount[2] = {-1, -1};
        for (int32_t parity = 0; parity < 2; ++parity) {
            const int32_t* b = bins.data() + parity * 256;
            for (int32_t bin = 0; bin < 256; ++bin) {
                const int32_t count = b[(bin + 255) & 255] + b[bin] + b[(bin + 1) & 255];
                if (count > dominantCount[parity]) {
                    dominantCount[parity] = count;
                    dominant[parity] = bin;
                }
            }
        }
        if (2 * (dominantCount[0] + dominantCount[1]) < lowCount)
            return false;
        // Levels near 0 or 65535 are moved to the middle, so that a chain that wraps stays whole.
        int32_t base[2];
        int64_t total[2] = {0, 0};
        int32_t count[2] = {0, 0};
        for (int32_t parity = 0; parity < 2; ++parity)
            base[parity] = dominant[parity] < 64 || dominant[parity] >= 192 ? 32768 : 0;
        for (int32_t j = 0; j < n; ++j) {
            const int32_t parity = (firstColumn + j) & 1;
            total[parity] += (segment[j] + base[parity]) & 0xFFFF;
            ++count[parity];
        }
        int64_t lowTotal[2] = {0, 0};
        int32_t low[2] = {0, 0};
        for (int32_t j = 0; j < n; ++j) {
            const int32_t parity = (firstColumn + j) & 1;
            const int64_t value = (segment[j] + base[parity]) & 0xFFFF;
            if (value * count[parity] < total[parity]) {     // below the chain's mean
                lowTotal[parity] += value;
                ++low[parity];
            }
        }
        if (low[0] < 1 || low[1] < 1 || 2 * (low[0] + low[1]) < lowCount)
            return false;
        const double lowReference = lowCount > 0 ? double(lowSum) / lowCount : 0.0;
        for (int32_t parity = 0; parity < 2; ++parity)
            offsets[parity] = int32_t(std::lround(double(lowTotal[parity]) / low[parity] - lowReference - base[parity]));
    }
    for (int32_t j = 0; j < n; ++j) {
        const int32_t value = uint16_t(segment[j] - offsets[(firstColumn + j) & 1]);
        if (reference[j] < mean && value - reference[j] > 150)
            return false;
        if (reference[j] > 3 * mean && value < 2 * mean)
            return false;
    }
    return true;
}

int32_t CLosslessRowRepair::CheckRow(uint16_t* image, int32_t a)
{
    if (fRow == kOff || a < 11 || a >= fY)
        return -1;
    if (fDamage >= 0) {
        // A patch is pending: it is written once the row two below the damaged one is whole.
        if (a == fRow + 2) {
            Patch(image);
            fDamage = -1;
        } else if (a > fRow + 2) {
            Start(image, a);                // the rows below went by unseen: the patch is dropped
        }
        return -1;
    }
    if (fStarted && a < fRow)
        return -1;
    if (!fStarted || a > fRow) {
        Start(image, a);
        return -1;
    }
    const uint16_t* row = Row(image, a);
    int32_t brightLeft = 0, brightRight = 0;
    for (int32_t k = 0; k < fLeftWidth; ++k)
        brightLeft += fLeftSums[k] < kDarkSum && row[k] > kBright;
    for (int32_t k = 0; k < fRightWidth; ++k)
        brightRight += fRightSums[k] < kDarkSum && row[fX - 1 - k] > kBright;
    if (brightLeft < 2 && brightRight > 1) {
        const int32_t located = Locate(image, a);
        if (located < 0) {
            fStarted = false;               // the next row measures the margins afresh
            return -1;
        }
        fDamage = fResync = located & ~1;
        fRow = a;
        return fDamage;
    }
    const uint16_t* gone = Row(image, a - kSumRows);
    for (int32_t k = 0; k < kMargin; ++k) {
        fLeftSums[k] += int32_t(row[k]) - int32_t(gone[k]);
        fRightSums[k] += int32_t(row[fX - 1 - k]) - int32_t(gone[fX - 1 - k]);
    }
    fRow = a + 1;
    return -1;
}

void CLosslessRowRepair::Start(const uint16_t* image, int32_t a)
{
    fDamage = fResync = -1;
    if (fX < 2 * kMargin) {
        fRow = kOff;                        // rows too short for two margins of their own
        return;
    }
    std::fill(std::begin(fLeftSums), std::end(fLeftSums), 0);
    std::fill(std::begin(fRightSums), std::end(fRightSums), 0);
    for (int32_t r = a - kSumRows + 1; r <= a; ++r) {
        const uint16_t* row = Row(image, r);
        for (int32_t k = 0; k < kMargin; ++k) {
            fLeftSums[k] += row[k];
            fRightSums[k] += row[fX - 1 - k];
        }
    }
    fLeftWidth = fRightWidth = 0;
    while (fLeftWidth < kMargin && fLeftSums[fLeftWidth] < kDarkSum)
        ++fLeftWidth;
    while (fRightWidth < kMargin && fRightSums[fRightWidth] < kDarkSum)
        ++fRightWidth;
    if (fLeftWidth < 11 || fLeftWidth > 99 || fRightWidth < 11 || fRightWidth > 99) {
        fRow = kOff;                        // no margins to judge rows by: never repaired
        return;
    }
    fStarted = true;
    fRow = a + 1;
}

// The column where the damage begins: the first flagged column of the run of samples that depart
// most from what the rows above predict; -1 without such a run.
int32_t CLosslessRowRepair::Locate(const uint16_t* image, int32_t a) const
{
    const uint16_t* row = Row(image, a);
    const uint16_t* above2 = Row(image, a - 2);
    const uint16_t* above4 = Row(image, a - 4);
    auto departure = [&](int32_t c) {
        int64_t predicted = Predicted(above2, above4, c);
        if (predicted == 0)
            predicted = 1;
        return std::fabs(double(int64_t(row[c]) + 500) / double(predicted) - 1.0);
    };
    bool flags[5] = {};
    bool open = false;
    int32_t best = -1;
    double bestScore = -1;
    for (int32_t i = 0; i <= fX - 2; ++i) {
        const int64_t value = int64_t(row[i]) + 500;
        const int64_t predicted = Predicted(above2, above4, i);
        flags[i % 5] = 2 * value > 3 * predicted || 3 * value < 2 * predicted;
        const int32_t count = flags[0] + flags[1] + flags[2] + flags[3] + flags[4];
        if (!open && count > 2) {
            open = true;
            double score = 0;
            for (int32_t j = std::max(0, i - 1); j <= i + 1; ++j)
                score += departure(j);
            if (score > bestScore) {
                bestScore = score;
                // The first flagged column of the run: two before the opening when both chains
                // went wrong, four when only one did.
                best = i;
                for (int32_t j = std::max(0, i - 4); j < i; ++j) {
                    if (flags[j % 5]) {
                        best = j;
                        break;
                    }
                }
            }
        } else if (open && count == 0) {
            open = false;
        }
    }
    return best;
}

void CLosslessRowRepair::Patch(uint16_t* image) const
{
    const int32_t e = fRow;
    if (e < 2 || e + 2 >= fY)
        return;
    const uint16_t* up2 = Row(image, e - 2);
    const uint16_t* up1 = Row(image, e - 1);
    uint16_t* row = image + int64_t(e) * fX;
    const uint16_t* down1 = Row(image, e + 1);
    const uint16_t* down2 = Row(image, e + 2);
    const int32_t first = std::max(fDamage, 2), end = std::min(fResync, fX - 2);
    for (int32_t c = first; c < end; ++c) {
        // Left to right: a patched sample is the left neighbour of the next one.
        const int64_t sum = 8 * int64_t(down1[c]) + 4 * int64_t(row[c - 1])
                            + 3 * (int64_t(up2[c + 2]) + down2[c + 2])
                            + 2 * (int64_t(row[c - 2]) + up2[c] + down2[c - 2] + down2[c] + up2[c - 2])
                            - 2 * (int64_t(up2[c - 1]) + up1[c - 2] + down1[c - 2] + down2[c - 1])
                            - 4 * int64_t(down1[c + 2]);
        row[c] = uint16_t(std::clamp<int64_t>(sum / 16, 0, 65535));
    }
}

bool CLosslessRowRepair::Search(const uint16_t* image, int32_t a, int32_t damage, uint64_t stopped,
                                uint64_t earliest, CLosslessPairSource& source, sResult& result)
{
    const int32_t d = (damage + 1) & ~1;
    if (fRow == kOff || a < 31 || a > fY - 11 || d < 2 || d > fX - 101)
        return false;

    // Profiles of both margins: the rounded means of the 20 rows above.
    int32_t left[kMargin], right[kMargin];      // right[k] is column X-1-k
    for (int32_t k = 0; k < kMargin; ++k) {
        int32_t l = 0, r = 0;
        for (int32_t row = a - 20; row < a; ++row) {
            l += Row(image, row)[k];
            r += Row(image, row)[fX - 1 - k];
        }
        left[k] = (l + 10) / 20;
        right[k] = (r + 10) / 20;
    }
    int32_t g = 0, m = 0;
    for (int32_t k = 0, bright = 0; k < kMargin && g == 0; ++k) {
        if (left[k] > kBright && ++bright == 3)
            g = (k + 2) & ~1;                   // the first even column after it
    }
    for (int32_t k = 0, bright = 0; k < kMargin && m == 0; ++k) {
        if (right[k] > kBright && ++bright == 3)
            m = k + 1;
    }
    if (g <= 10 || m < 11 || m > 99)
        return false;
    int32_t rightReference[kMargin];            // the last m columns in column order
    for (int32_t j = 0; j < m; ++j)
        rightReference[j] = right[m - 1 - j];

    // A candidate is the bit position of column d. Its pairs are decoded with both chains from
    // 0 to the end of the row and g samples into the next row; the levels are found by the
    // profile tests. Decoded sample i belongs to column d + i.
    const int32_t tail = fX - d;
    const int32_t samples = tail + g;
    const int32_t pairs = samples / 2;
    const int32_t comparedPairs = (tail - m) / 2;   // pairs before the compared segments
    std::vector<uint16_t> decoded(static_cast<size_t>(samples));
    std::vector<uint64_t> bits(static_cast<size_t>(pairs) + 1);
    std::vector<uint16_t> next1(static_cast<size_t>(fX)), next2(static_cast<size_t>(fX));
    // Where two candidates reach one bit position at one pair index, the rest of their decodes
    // differ only in level, which the tests take off: the later one is not tried further.
    std::unordered_set<uint64_t> visited;
    // The position where the correct part ends comes first; then the few before it, in case the
    // damage began earlier than it showed; then every position after it.
    const uint64_t lead = stopped > earliest + kCandidateLead ? kCandidateLead : stopped - std::min(stopped, earliest);
    const uint64_t first = stopped - lead;
    const int64_t candidates = kCandidatesPerColumn * fX;
    auto decodeRow = [&](uint64_t& bit, uint16_t* row) {
        uint32_t chainA = 32768, chainB = 32768, d1, d2;
        for (int32_t c = 0; c < fX; c += 2) {
            if (!source.DecodePair(bit, d1, d2))
                return false;
            chainA += d1;
            chainB += d2;
            row[c] = uint16_t(chainA);
            row[c + 1] = uint16_t(chainB);
        }
        return true;
    };
    int32_t unused[2];
    int64_t budget = kPairsPerColumn * fX;
    for (int64_t candidate = 0; candidate < candidates && budget > 0; ++candidate) {
        uint64_t bit = candidate == 0                  ? stopped
                       : uint64_t(candidate) <= lead ? first + uint64_t(candidate) - 1
                                                     : stopped + uint64_t(candidate) - lead;
        uint32_t chainA = 0, chainB = 0, d1, d2;
        bool whole = true, repeated = false;
        for (int32_t p = 0; p < pairs; ++p) {
            bits[size_t(p)] = bit;
            if (p < comparedPairs && !visited.insert((bit - first) << 16 ^ uint64_t(p)).second) {
                repeated = true;
                break;
            }
            if (!source.DecodePair(bit, d1, d2)) {
                whole = false;
                break;
            }
            --budget;
            chainA += d1;
            chainB += d2;
            decoded[size_t(2 * p)] = uint16_t(chainA);
            decoded[size_t(2 * p + 1)] = uint16_t(chainB);
        }
        if (!whole)
            return false;                       // the data end: later candidates reach no further
        if (repeated)
            continue;
        bits[size_t(pairs)] = bit;
        int32_t tailOffsets[2], nextOffsets[2];
        if (!LosslessProfileTest(rightReference, decoded.data() + tail - m, m, fX - m, true, tailOffsets)) {
            continue;
        }
        if (!LosslessProfileTest(left, decoded.data() + tail, g, 0, true, nextOffsets)) {
            continue;
        }
            // The next two rows from the start the candidate implies, with chains as the stream has.
        uint64_t rowBit = bits[size_t(tail / 2)];
        budget -= fX;
        if (!decodeRow(rowBit, next1.data()) || !decodeRow(rowBit, next2.data()))
            continue;
        if (!LosslessProfileTest(left, next1.data(), g, 0, false, unused)
            || !LosslessProfileTest(rightReference, next1.data() + fX - m, m, fX - m, false, unused)
            || !LosslessProfileTest(left, next2.data(), g, 0, false, unused)
            || !LosslessProfileTest(rightReference, next2.data() + fX - m, m, fX - m, false, unused))
            continue;

        // Back from the row end to where the decoded samples stop being plausible between the
        // rows two above and two below.
        const uint16_t* above = Row(image, a - 2);
        bool implausible[3] = {};
        int32_t stop = d;
        for (int32_t c = fX - 1, n = 0; c >= d; --c, ++n) {
            const int32_t value = uint16_t(decoded[size_t(c - d)] - tailOffsets[c & 1]);
            const int32_t low = std::min<int32_t>(above[c], next2[size_t(c)]);
            const int32_t high = std::max<int32_t>(above[c], next2[size_t(c)]);
            implausible[n % 3] = value < low - (low + 500) / 4 || value > high + (high + 500) / 4;
            if (implausible[0] + implausible[1] + implausible[2] >= 2) {
                stop = c;
                break;
            }
        }
        const int32_t column = ((stop + 1) & ~1) + 4;
        if (column > fX - 2)
            continue;                           // nothing of the row would be kept
        result.fColumn = column;
        result.fChainA = uint16_t(decoded[size_t(column - 2 - d)] - tailOffsets[0]);
        result.fChainB = uint16_t(decoded[size_t(column - 1 - d)] - tailOffsets[1]);
        result.fBit = bits[size_t((column - d) / 2)];
        fResync = column;
        return true;
    }
    return false;
}
