/*
 * Estimates the red and blue gains (4096 is 1.0, green is fixed at 1.0) that turn a 16-bit RGB
 * image neutral. EstimateWhiteBalance first derives a detail mask, then gathers statistics in one
 * pass over the pixels for two selections: the detail pixels and the caller's mask. Six estimators
 * turn each selection into candidate gains, which are weighted by their distance from a table of
 * reference whites and then vote for one another. The region estimator runs after the pass because
 * it consumes the seed bits the pass sets. Flood filling is shared through SeedFill and
 * CSegmentStack, and bit masks hold the lowest index in the lowest bit.
 */
#include "UAutoWhiteBalance.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

// Red and blue gain of each reference white, by reference set, in 1/4096: {5349, 5028} is 1.31 and
// 1.23. Order matters: entry 0 doubles as the fallback result, and entries from index 11 on are
// switched off in bright light. The values are divisors in MakeAWBReferences, so none may be 0.
const int32_t kAWBReferenceGains[2][kAWBReferences][2] = {
    {{5349, 5028},  {3895, 8162},  {4168, 7564},  {4425, 7037},  {4705, 6497}, {4951, 6044},
     {5197, 5607},  {5732, 4672},  {5926, 4317},  {6104, 3963},  {6255, 3613}, {3694, 10851},
     {3396, 9435},  {3491, 9013},  {4794, 7335},  {6320, 4434},  {3573, 8500}, {5057, 6516},
     {4609, 6141},  {3669, 8468},  {6513, 5461},  {3218, 12133}, {2948, 9816}, {3481, 13043},
     {2679, 10828}, {4875, 11922}, {4068, 12031}, {3268, 9302},  {3138, 9507}, {4333, 8392}},
    {{8597, 4965},  {6397, 7680},  {6804, 7165},  {7184, 6711},  {7597, 6244},  {7959, 5852},
     {8323, 5472},  {9139, 4653},  {9455, 4339},  {9765, 4025},  {10060, 3713}, {6030, 9967},
     {5640, 8778},  {5792, 8414},  {7650, 6969},  {9902, 4446},  {5927, 7973},  {8051, 6263},
     {7501, 5935},  {6066, 7944},  {9929, 5352},  {5320, 11075}, {4963, 9119},  {5687, 11809},
     {4530, 10010}, {7567, 10806}, {6518, 10931}, {5456, 8667},  {5258, 8847},  {6986, 7874}},
};

const int32_t kAWBReferenceRadii[kAWBReferences] = {
    6554, 5767, 5767, 5767, 5767, 5767, 5767, 5767, 5767, 5767, 5767, 3146, 3146, 3146, 3146,
    3146, 3146, 3146, 3146, 3146, 3146, 3146, 3146, 3146, 3146, 3146, 3146, 3146, 3146, 3146,
};

// Arc tangent of i / 256 in 1/1024 radian. Entry 256 is the ratio 1 (804, an eighth of a turn),
// which is why there are 257 entries: FixedAtan2 reaches it when both arguments have the same
// magnitude.
const int16_t kAtanTable[257] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  60,  64,  68,  72,  76,  80,  84,
    88,  92,  96,  100, 104, 108, 112, 116, 119, 123, 127, 131, 135, 139, 143, 147, 151, 155, 159, 163, 167, 170,
    174, 178, 182, 186, 190, 194, 198, 201, 205, 209, 213, 217, 221, 224, 228, 232, 236, 240, 243, 247, 251, 255,
    258, 262, 266, 270, 273, 277, 281, 284, 288, 292, 296, 299, 303, 307, 310, 314, 317, 321, 325, 328, 332, 335,
    339, 343, 346, 350, 353, 357, 360, 364, 367, 371, 374, 378, 381, 385, 388, 392, 395, 399, 402, 405, 409, 412,
    416, 419, 422, 426, 429, 432, 436, 439, 442, 446, 449, 452, 455, 459, 462, 465, 468, 472, 475, 478, 481, 484,
    487, 491, 494, 497, 500, 503, 506, 509, 512, 516, 519, 522, 525, 528, 531, 534, 537, 540, 543, 546, 549, 552,
    555, 557, 560, 563, 566, 569, 572, 575, 578, 581, 583, 586, 589, 592, 595, 597, 600, 603, 606, 609, 611, 614,
    617, 619, 622, 625, 628, 630, 633, 636, 638, 641, 643, 646, 649, 651, 654, 656, 659, 662, 664, 667, 669, 672,
    674, 677, 679, 682, 684, 687, 689, 691, 694, 696, 699, 701, 703, 706, 708, 711, 713, 715, 718, 720, 722, 725,
    727, 729, 732, 734, 736, 738, 741, 743, 745, 747, 750, 752, 754, 756, 758, 760, 763, 765, 767, 769, 771, 773,
    775, 778, 780, 782, 784, 786, 788, 790, 792, 794, 796, 798, 800, 802, 804,
};

namespace {

// Exposure values (log2(N^2 / t) x 4096) of bright scenes: from the first the result is fixed,
// from the second only the first eleven whites take part.
constexpr int32_t kBrightScene = 52839;
// Exactly two stops (8192 / 4096) below kBrightScene. MakeAWBReferences applies it by setting the
// radii from index 11 on to 0.
constexpr int32_t kDaylightOnly = 44647;
// Red and blue gain for each reference set, so the set must be checked before it indexes this
// table.
constexpr int32_t kFixedGains[2][2] = {{5652, 4801}, {9015, 4768}};

// 164 / 4096 is 4 % of a pixel's channel sum.
constexpr int32_t kBrightnessTolerance = 164;
// 205 / 4096 is a difference of 0.05 in the red or blue share of the channel sum.
constexpr int32_t kChromaTolerance = 205;
// 820 / 4096 is a standard deviation of 0.2 in gain among the regions.
constexpr int32_t kSpreadLimit = 820;
// 4915 / 4096 widens the reference circles by 1.2 when finished candidates are tested, beyond the
// 0.75 and 0.8 used for single pixels.
constexpr int32_t kNearScale = 4915;
// 1.0 in the fixed-point format of gains and chromaticities.
constexpr int64_t kUnit = 4096;
// 4096 squared: dividing it by a gain gives the reciprocal, again in 1/4096.
constexpr int64_t k2p24 = int64_t(1) << 24;

// Candidate statistics; candidate index = 2 x statistic + selection.
enum : int32_t { eCluster = 0, eRegions = 1, ePercentile = 2, eGreyWorld = 3, eUnique = 4, eBrightest = 5 };
// Selections: the detail pixels (the caller's mask and the detail mask), the mask pixels.
enum : int32_t { eDetail = 0, eMask = 1 };

// Index 10 is bit 2 of byte 1. The caller guarantees that the index lies inside the mask.
bool Bit(const uint8_t* mask, int64_t index)
{
    return (mask[index >> 3] >> (index & 7)) & 1;
}

void SetBit(uint8_t* mask, int64_t index)
{
    mask[index >> 3] = uint8_t(mask[index >> 3] | (1 << (index & 7)));
}

void ClearBit(uint8_t* mask, int64_t index)
{
    mask[index >> 3] = uint8_t(mask[index >> 3] & ~(1 << (index & 7)));
}

// Gains (G << 12) / R and (G << 12) / B from sums, halved until green fits 16 bits; false when a
// sum is 0 by then.
bool GainsFromSums(int64_t r, int64_t g, int64_t b, int32_t& red, int32_t& blue)
{
    // Halving the three sums together keeps their ratios. A green sum of 131072 is halved twice,
    // to 32768, because 65536 is still over the limit.
    while (g > 65535) {
        r >>= 1;
        g >>= 1;
        b >>= 1;
    }
    // Returning before the outputs are written is part of the contract: FromSums and Cluster
    // preload them with the default gains and keep those on failure.
    if (r == 0 || g == 0 || b == 0)
        return false;
    // Sums of 1000, 2000 and 4000 give a red gain of 8192 (2.0) and a blue gain of 2048 (0.5).
    red = int32_t((g << 12) / r);
    blue = int32_t((g << 12) / b);
    return true;
}

// The 4-connected scanline seed fill (Heckbert's segment stack). `inside` tests a pixel, `take`
// makes it part of the area (after which it no longer tests inside).
template <class tInside, class tTake>
void SeedFill(int32_t width, int32_t height, int32_t x, int32_t y, tInside inside, tTake take)
{
    if (x < 0 || x >= width || y < 0 || y >= height || !inside(x, y))
        return;
    CSegmentStack stack(height);
    // PopSegment adds the step to the row, so the second push yields the seed row itself and,
    // being last in, is handled first. The first push covers the row below and is refused by the
    // stack when there is none.
    stack.PushSegment(y, x, x, 1);
    stack.PushSegment(y + 1, x, x, -1);
    int32_t row, x1, x2, dy;
    while (stack.PopSegment(row, x1, x2, dy)) {
        // Extend to the left from the parent span's first pixel; the loop leaves cx on the first
        // pixel that is not part of the area.
        int32_t cx = x1;
        for (; cx >= 0 && inside(cx, row); --cx)
            take(cx, row);
        int32_t left = x1;
        // The parent's first pixel has no neighbour of the area in this row, so there is no run to
        // push yet and the search for one starts further right.
        bool skip = cx >= x1;
        if (!skip) {
            left = cx + 1;
            // The run sticks out to the left of the parent span, so the row it came from may hold
            // unvisited pixels there; look back in the opposite direction.
            if (left < x1)
                stack.PushSegment(row, left, x1 - 1, -dy);
            cx = x1 + 1;
        }
        do {
            if (!skip) {
                for (; cx < width && inside(cx, row); ++cx)
                    take(cx, row);
                // Carry the run on in the same direction; its neighbours in the next row are
                // tested when the segment is popped.
                stack.PushSegment(row, left, cx - 1, dy);
                // The same look back for a run that ends beyond the parent's right end. The pixel
                // at x2 + 1 bounds the parent run and cannot belong to it, hence the extra 1.
                if (cx > x2 + 1)
                    stack.PushSegment(row, x2 + 1, cx - 1, -dy);
            }
            skip = false;
            // Pass over pixels outside the area while still under the parent span: one parent run
            // can touch several separate runs in this row.
            for (++cx; cx <= x2 && !inside(cx, row); ++cx) {
            }
            left = cx;
        } while (cx <= x2);
    }
}

// The statistics of one selection.
struct sSelection {
    // Number of pixels added; Percentile takes its share from it.
    int64_t fCount = 0;
    // One histogram per channel over the upper 10 bits of the value.
    std::vector<int32_t> fHist[3];
    // Channel sums of the values cut to 12 bits, over the added pixels.
    int64_t fGrey[3] = {0, 0, 0};
    // Like fGrey, but with one pixel for each occupied colour cell.
    int64_t fUnique[3] = {0, 0, 0};
    std::vector<uint8_t> fOccupied;   // 128^3 cells, one bit each
    // Channel sum of the brightest plausible pixel; -1 while there is none, so that even a black
    // pixel would replace it.
    int64_t fBrightestSum = -1;
    int32_t fBrightest[3] = {0, 0, 0};
    int64_t fClusterCount[kAWBReferences] = {};
    int64_t fCluster[kAWBReferences][3] = {};
    // Set by the pixel pass and cleared bit by bit while regions grow, so it serves a single run
    // of EstimateFromRegions.
    std::vector<uint8_t> fSeeds;   // region seeds in the mask format

    // Has to run before Add, which indexes these vectors unchecked. With maskOnly the detail
    // selection stays unallocated and receives no pixels.
    void Allocate(int64_t pixels)
    {
        for (auto& h : fHist)
            h.assign(1024, 0);
        fOccupied.assign(size_t(128) * 128 * 128 / 8, 0);
        fSeeds.assign(size_t((pixels + 7) / 8), 0);
    }

    void Add(const uint16_t* p, int64_t sum)
    {
        ++fCount;
        for (int32_t c = 0; c < 3; ++c) {
            // 65535 >> 6 is 1023, so the value always falls inside the 1024 bins.
            ++fHist[c][p[c] >> 6];
            fGrey[c] += p[c] >> 4;
        }
        // The upper 7 bits of each channel side by side make a 21-bit cell number: (65535, 512, 0)
        // gives 127, 1 and 0, cell 2080896.
        const int64_t cell = (int64_t(p[0] >> 9) << 14) | (int64_t(p[1] >> 9) << 7) | (p[2] >> 9);
        // The first pixel in a cell stands for that colour, so a large even surface weighs no more
        // here than a small spot of the same colour.
        if (!Bit(fOccupied.data(), cell)) {
            SetBit(fOccupied.data(), cell);
            for (int32_t c = 0; c < 3; ++c)
                fUnique[c] += p[c] >> 4;
        }
        // Leaves out pixels with a channel above 99 % of the range, whose ratios may be distorted
        // by clipping, and strongly coloured ones where red exceeds five times green or blue, or
        // blue exceeds five times green.
        const bool plausible =
            p[0] <= 64880 && p[1] <= 64880 && p[2] <= 64880 && p[0] <= 5 * p[1] && p[2] <= 5 * p[1] && p[0] <= 5 * p[2];
        // The strict comparison keeps the first of several equally bright pixels.
        if (plausible && sum > fBrightestSum) {
            fBrightestSum = sum;
            std::copy(p, p + 3, fBrightest);
        }
    }
};

// One estimate of the gains in 1/4096. Initialising with two values leaves the flags at their
// defaults: a usable estimate that is not strong.
struct sCandidate {
    int32_t fRed = 0;
    int32_t fBlue = 0;
    bool fEstimate = true;   // false: a cluster or region candidate with nothing to say
    bool fStrong = false;    // an unambiguous cluster or a consistent set of regions
};

// Takes as white the level in each channel that about 0.5 % of the pixels reach or exceed, and
// returns the gains that bring red and blue to green's level. The default gains come back when a
// level is bin 0, as for an empty selection.
sCandidate Percentile(const sSelection& s, int32_t red0, int32_t blue0)
{
    // 1311 / 2^18 is 0.5 %: for 100000 pixels the limit is 500, and the bin where the count from
    // the top first exceeds it is chosen. This keeps a few stray highlights from setting the
    // level.
    const int64_t limit = (s.fCount * 1311) >> 18;
    int32_t bin[3] = {0, 0, 0};
    for (int32_t c = 0; c < 3; ++c) {
        int64_t sum = 0;
        for (int32_t b = 1023; b >= 0; --b) {
            sum += s.fHist[c][b];
            if (sum > limit) {
                bin[c] = b;
                break;
            }
        }
    }
    // Bins 512, 768 and 384 give a red gain of 6144 (1.5) and a blue gain of 8192 (2.0).
    if (bin[0] > 0 && bin[1] > 0 && bin[2] > 0)
        return {(bin[1] << 12) / bin[0], (bin[1] << 12) / bin[2]};
    return {red0, blue0};
}

sCandidate FromSums(const int64_t sums[3], int32_t red0, int32_t blue0)
{
    sCandidate candidate{red0, blue0};
    GainsFromSums(sums[0], sums[1], sums[2], candidate.fRed, candidate.fBlue);
    return candidate;
}

// Gains that make the brightest plausible pixel neutral; the defaults when there is no such pixel
// or one of its channels is 0.
sCandidate Brightest(const sSelection& s, int32_t red0, int32_t blue0)
{
    const int32_t* p = s.fBrightest;
    if (s.fBrightestSum >= 0 && p[0] && p[1] && p[2])
        return {int32_t(int64_t(p[1]) * kUnit / p[0]), int32_t(int64_t(p[1]) * kUnit / p[2])};
    return {red0, blue0};
}

// Finds the reference white with the most pixels near it and takes the gains from the mean colour
// of those pixels, not from the table. The result is strong when no clearly different white has
// half as many pixels.
sCandidate Cluster(const sSelection& s, const sAWBReferences& refs, int32_t red0, int32_t blue0)
{
    int32_t best = 0;
    // On equal counts the lower index wins.
    for (int32_t k = 1; k < kAWBReferences; ++k)
        if (s.fClusterCount[k] > s.fClusterCount[best])
            best = k;
    // Neighbouring whites have overlapping circles and share pixels, so they do not count as
    // rivals. A rival's centre must lie further away than the two cluster radii together.
    int64_t rival = 0;
    for (int32_t j = 0; j < kAWBReferences; ++j) {
        if (j == best)
            continue;
        const int64_t dr = refs.fR[best] - refs.fR[j], db = refs.fB[best] - refs.fB[j];
        const int64_t apart = refs.fSeparation[j] + refs.fSeparation[best];
        if (dr * dr + db * db > apart * apart)
            rival = std::max(rival, s.fClusterCount[j]);
    }
    const int64_t count = s.fClusterCount[best];
    sCandidate candidate{red0, blue0};
    // Too few pixels to judge. The flag matters because the default gains sit exactly on reference
    // 0: they would pass the reference test and cast a vote.
    if (count < 10) {
        candidate.fEstimate = false;
        return candidate;
    }
    // With 100 pixels in the best cluster, a rival of 49 gives 2007 and leaves it strong, while 50
    // gives 2048 and does not.
    candidate.fStrong = rival == 0 || (rival * 4096) / count < 2048;
    if (!GainsFromSums(s.fCluster[best][0], s.fCluster[best][1], s.fCluster[best][2], candidate.fRed, candidate.fBlue))
        candidate.fStrong = false;
    return candidate;
}

// Whether gains b lie within 5 % of gains a (a's values as divisors).
bool Within5Percent(const sCandidate& a, const sCandidate& b)
{
    // Both gains of a must be non-zero. The quotient is truncated: for a gain of 4096 a difference
    // of 205 still passes. Because a supplies the divisor, swapping the arguments can change the
    // answer at the limit.
    return (std::abs(int64_t(a.fRed) - b.fRed) * 4096) / a.fRed <= 205 &&
           (std::abs(int64_t(a.fBlue) - b.fBlue) * 4096) / a.fBlue <= 205;
}

}   // namespace

// Converts the gains of one reference set into chromaticities and prepares the squared distance
// limits, so that the pixel loop needs no division per reference. Returns false, with refs
// untouched, for an unknown set.
bool MakeAWBReferences(int32_t referenceSet, int32_t exposureValue, sAWBReferences& refs)
{
    if (referenceSet != 0 && referenceSet != 1)
        return false;
    for (int32_t k = 0; k < kAWBReferences; ++k) {
        const int64_t a = kAWBReferenceGains[referenceSet][k][0], b = kAWBReferenceGains[referenceSet][k][1];
        // Radius 0 makes the squared limits 0, and the strict comparisons against them then fail
        // for every pixel and candidate. The white is disabled without changing the number of
        // references.
        const int64_t radius = (k >= 11 && exposureValue >= kDaylightOnly) ? 0 : kAWBReferenceRadii[k];
        refs.fRed[k] = int32_t(a);
        refs.fBlue[k] = int32_t(b);
        refs.fRadius[k] = int32_t(radius);
        // A neutral surface under this light has red 1 / a, green 1 and blue 1 / b. For gains 5349
        // and 5028 that is 3136, 4096 and 3336 with the sum 10568, hence a red share of 1215 and a
        // blue share of 1292.
        const int64_t n = k2p24 / a + k2p24 / b + kUnit;
        refs.fR[k] = ((k2p24 / a) * kUnit) / n;
        refs.fB[k] = ((k2p24 / b) * kUnit) / n;
        // 3072 / 4096 is 0.75. Radius 6554 gives a squared cluster limit of 5897, a distance of
        // about 76.8; fSeparation holds the same distance unsquared, as 76.
        const int64_t c = radius * 3072;
        refs.fCluster[k] = ((c >> 12) * (c >> 12)) >> 12;
        refs.fSeparation[k] = c >> 18;
        // 3277 / 4096 is 0.8, so region seeds may lie slightly further out than cluster pixels:
        // 6711 for radius 6554.
        const int64_t u = (radius * 3277) >> 12;
        refs.fSeed[k] = (u * u) >> 12;
    }
    return true;
}

// Tests whether gains fall inside the circle of white k, enlarged by scale / 4096. The gains go
// through the same conversion as in MakeAWBReferences, so both points are comparable. Gains of 0
// or less are rejected first because they are divisors.
bool IsNearReference(const sAWBReferences& refs, int32_t scale, int32_t k, int32_t red, int32_t blue)
{
    if (red <= 0 || blue <= 0)
        return false;
    const int64_t n = k2p24 / red + k2p24 / blue + kUnit;
    const int64_t r = ((k2p24 / red) * kUnit) / n;
    const int64_t b = ((k2p24 / blue) << 12) / n;
    // With scale 4915 and radius 6554, h is 7864 and the squared limit 15098, a distance of about
    // 123.
    const int64_t h = (int64_t(scale) * refs.fRadius[k]) >> 12;
    const int64_t dr = r - refs.fR[k], db = b - refs.fB[k];
    return dr * dr + db * db < h * h / 4096;
}

// Angle of (x, y) in 1/1024 radian, from -3217 to 3217 (half a turn). It is 0 when either argument
// is 0, which also keeps 0 out of the divisions.
int32_t FixedAtan2(int32_t y, int32_t x)
{
    if (y == 0 || x == 0)
        return 0;
    const int64_t ay = std::abs(int64_t(y)), ax = std::abs(int64_t(x));
    // The smaller magnitude is divided by the larger to stay within the table; above an eighth of
    // a turn the angle is taken from the quarter turn, 1608. For y = 3, x = 4 the index is 192 and
    // the angle 659; for y = 4, x = 3 it is 1608 - 659 = 949.
    const int32_t e = ay <= ax ? kAtanTable[ay * 256 / ax] : 1608 - kAtanTable[ax * 256 / ay];
    if (x > 0)
        return y > 0 ? e : -e;
    return y > 0 ? 3217 - e : e - 3217;
}

// The entries are allocated once at a fixed capacity; a failed allocation throws bad_alloc, which
// the estimating functions turn into an error code.
CSegmentStack::CSegmentStack(int32_t rows) : fRows(rows), fEntries(new sSegment[kAWBMaxSegments])
{
}

// Remembers a filled run together with the direction in which to continue. Segments leading out of
// the image are refused here, so SeedFill need not check rows. A full stack drops the segment too,
// which bounds memory but may leave an area partly filled.
void CSegmentStack::PushSegment(int32_t row, int32_t left, int32_t right, int32_t step)
{
    if (fCount >= kAWBMaxSegments || row + step < 0 || row + step >= fRows)
        return;
    fEntries[fCount++] = {row, left, right, step};
}

// Returns the row to scan next, already moved by the step, and not the row that was pushed. False
// means the fill is finished.
bool CSegmentStack::PopSegment(int32_t& row, int32_t& left, int32_t& right, int32_t& step)
{
    if (fCount == 0)
        return false;
    const sSegment& s = fEntries[--fCount];
    step = s.fStep;
    row = s.fRow + s.fStep;
    left = s.fLeft;
    right = s.fRight;
    return true;
}

// Marks a connected area of zeros with 255 and returns its size. An area touching the image border
// returns one more than the number of pixels, so it cannot pass as small. A start on a non-zero
// pixel changes nothing and returns 0.
int64_t FillZeroRegion(uint8_t* map, int32_t width, int32_t height, int32_t x, int32_t y)
{
    int64_t count = 0;
    bool border = false;
    SeedFill(
        width, height, x, y, [&](int32_t px, int32_t py) { return map[int64_t(py) * width + px] == 0; },
        [&](int32_t px, int32_t py) {
            map[int64_t(py) * width + px] = 255;
            ++count;
            border = border || px == 0 || py == 0 || px == width - 1 || py == height - 1;
        });
    return border ? int64_t(width) * height + 1 : count;
}

// Compares a pixel with the region's seed by channel sum and by red and blue share. The brightness
// limit scales with the pixel's own sum: at 30000 and tolerance 164 the sums must differ by less
// than 1201.
bool IsRegionMember(int64_t sum, int64_t r, int64_t b, int64_t seedSum, int64_t seedR, int64_t seedB,
                    int32_t brightnessTolerance, int32_t chromaTolerance)
{
    return std::abs(sum - seedSum) < ((brightnessTolerance * sum) >> 12) && std::abs(r - seedR) < chromaTolerance &&
           std::abs(b - seedB) < chromaTolerance;
}

void AddToRegion(const uint16_t* pixel, uint8_t* seedMask, int64_t index, sColourRegion& region)
{
    // Clearing the seed bit takes the pixel out of further tests. SeedFill relies on that to
    // terminate, and it keeps a pixel from entering two regions.
    ClearBit(seedMask, index);
    ++region.fCount;
    region.fRed += pixel[0] / 16;
    region.fGreen += pixel[1] / 16;
    region.fBlue += pixel[2] / 16;
}

// Collects the connected seed pixels that resemble the start pixel. The comparison is with the
// start and not with the neighbour, so a gradual change of colour cannot carry the region far from
// where it began.
sColourRegion GrowColourRegion(const uint16_t* rgb, uint8_t* seedMask, int32_t width, int32_t height, int32_t x,
                               int32_t y, int32_t brightnessTolerance, int32_t chromaTolerance)
{
    sColourRegion region;
    const uint16_t* seed = rgb + (int64_t(y) * width + x) * 3;
    const int64_t seedSum = int64_t(seed[0]) + seed[1] + seed[2];
    // A black start has no chromaticity and would divide by zero; the region comes back empty.
    if (seedSum == 0)
        return region;
    const int64_t seedR = seed[0] * kUnit / seedSum, seedB = seed[2] * kUnit / seedSum;
    SeedFill(
        width, height, x, y,
        [&](int32_t px, int32_t py) {
            const int64_t index = int64_t(py) * width + px;
            if (!Bit(seedMask, index))
                return false;
            const uint16_t* p = rgb + index * 3;
            const int64_t sum = int64_t(p[0]) + p[1] + p[2];
            return sum > 0 && IsRegionMember(sum, p[0] * kUnit / sum, p[2] * kUnit / sum, seedSum, seedR, seedB,
                                             brightnessTolerance, chromaTolerance);
        },
        [&](int32_t px, int32_t py) {
            const int64_t index = int64_t(py) * width + px;
            AddToRegion(rgb + index * 3, seedMask, index, region);
        });
    return region;
}

// Grows regions from the remaining seeds and averages the gains of the ten largest, without
// weighting them by size. The mask is used up in the process. On success the result is 0 even when
// no region qualified; `none` tells that case apart and the default gains are returned.
int32_t EstimateFromRegions(const uint16_t* rgb, uint8_t* regionMask, int32_t width, int32_t height,
                            int32_t brightnessTolerance, int32_t chromaTolerance, int32_t spreadLimit,
                            int32_t defaultRed, int32_t defaultBlue, int32_t& red, int32_t& blue, bool& consistent,
                            bool& none)
{
    try {
        const int64_t pixels = int64_t(width) * height;
        // About 0.03 % of the image: 300 for a million pixels. A region has to be larger than this
        // to count.
        const int64_t minimum = (pixels * 315) >> 20;
        std::vector<sColourRegion> largest;   // the ten largest, in descending size
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                if (!Bit(regionMask, int64_t(y) * width + x))
                    continue;
                const sColourRegion region =
                    GrowColourRegion(rgb, regionMask, width, height, x, y, brightnessTolerance, chromaTolerance);
                if (region.fCount <= minimum)
                    continue;
                // The first smaller region marks the insertion point, so equal sizes stay in the
                // order found. Position 10 means the list is full of regions at least as large.
                auto at = std::find_if(largest.begin(), largest.end(),
                                       [&](const sColourRegion& r) { return r.fCount < region.fCount; });
                if (at - largest.begin() < 10) {
                    largest.insert(at, region);
                    if (largest.size() > 10)
                        largest.pop_back();
                }
            }
        std::vector<int64_t> reds, blues;
        for (const sColourRegion& region : largest) {
            int32_t r, b;
            // A region whose sums give no gains is dropped, so fewer entries than were kept may be
            // averaged.
            if (GainsFromSums(region.fRed, region.fGreen, region.fBlue, r, b)) {
                reds.push_back(r);
                blues.push_back(b);
            }
        }
        if (reds.empty()) {
            red = defaultRed;
            blue = defaultBlue;
            consistent = false;
            none = true;
            return 0;
        }
        const int64_t count = int64_t(reds.size());
        int64_t sumRed = 0, sumBlue = 0;
        for (int64_t i = 0; i < count; ++i) {
            sumRed += reds[size_t(i)];
            sumBlue += blues[size_t(i)];
        }
        // reds is not empty here, so count is at least 1.
        const int64_t meanRed = sumRed / count, meanBlue = sumBlue / count;
        int64_t spreadRed = 0, spreadBlue = 0;
        for (int64_t i = 0; i < count; ++i) {
            spreadRed += (reds[size_t(i)] - meanRed) * (reds[size_t(i)] - meanRed);
            spreadBlue += (blues[size_t(i)] - meanBlue) * (blues[size_t(i)] - meanBlue);
        }
        const int64_t limit = int64_t(spreadLimit) * spreadLimit;
        red = int32_t(meanRed);
        blue = int32_t(meanBlue);
        // Variance against the squared limit avoids a root. Red gains of 5000 and 6000 have
        // variance 250000, below 820 squared (672400). A single region has no spread and counts as
        // consistent.
        consistent = spreadRed / count < limit && spreadBlue / count < limit;
        none = false;
        return 0;
    } catch (const std::bad_alloc&) {
        return kAWBOutOfMemory;
    }
}

// Marks the mask pixels lying on edges, next to similar edges or in small enclosed areas, so that
// large even surfaces do not dominate the statistics. It works on the whole image and applies the
// caller's mask at the end.
int32_t BuildDetailMask(const uint16_t* rgb, const uint8_t* mask, int32_t width, int32_t height, uint8_t* detail)
{
    try {
        const int64_t pixels = int64_t(width) * height;
        const size_t count = static_cast<size_t>(pixels);
        std::vector<int32_t> luma(count), sum3(count), magnitude(count), direction(count);
        std::vector<uint8_t> edge(count, 0);
        for (int64_t i = 0; i < pixels; ++i) {
            const uint16_t* p = rgb + i * 3;
            // The weights add up to 8191, so the largest sum still fits 32 unsigned bits and the
            // shift by 21 gives a luma from 0 to 255.
            luma[size_t(i)] = int32_t((2449u * p[0] + 4808u * p[1] + 934u * p[2]) >> 21);
        }
        const auto l = [&](int32_t x, int32_t y) {
            return luma[size_t(int64_t(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1))];
        };
        // Sobel gradients over the 3 x 3 neighbourhood, the image edge replicated.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                // Sum of the nine lumas around the pixel; the edge limits are relative to this
                // local brightness.
                int32_t s = 0;
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        s += l(x + dx, y + dy);
                const int32_t gy = (l(x - 1, y + 1) + 2 * l(x, y + 1) + l(x + 1, y + 1)) -
                                   (l(x - 1, y - 1) + 2 * l(x, y - 1) + l(x + 1, y - 1));
                const int32_t gx = (l(x + 1, y - 1) + 2 * l(x + 1, y) + l(x + 1, y + 1)) -
                                   (l(x - 1, y - 1) + 2 * l(x - 1, y) + l(x - 1, y + 1));
                const size_t i = size_t(int64_t(y) * width + x);
                sum3[i] = s;
                magnitude[i] = std::abs(gx) + std::abs(gy);
                // Maps -3217..3217 to 0..253. The offset is 3217 x 41310, which keeps the value
                // from going negative before the shift; one step is about 1.4 degrees.
                direction[i] = (FixedAtan2(gx, gy) * 41310 + 132894270) >> 20;
                // About 0.88 of the local mean luma. At a mean of 100 the sum is 900 and the limit
                // 87, so a vertical step of 30 levels, with gradient 120, is an edge.
                const int32_t limit = (s * 25) / 256;
                edge[i] = limit * limit < gx * gx + gy * gy ? 1 : 0;
            }
        // Linking: a quiet inner pixel next to an edge of like direction and strength joins it.
        std::vector<uint8_t> linked(edge);
        // The outermost pixels are left out so that the neighbour index below stays inside the
        // image.
        for (int32_t y = 1; y < height - 1; ++y)
            for (int32_t x = 1; x < width - 1; ++x) {
                const size_t i = size_t(int64_t(y) * width + x);
                if (edge[i])
                    continue;
                const int32_t tolerance = (sum3[i] * 30) >> 8;
                for (int32_t dy = -1; dy <= 1 && !linked[i]; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const size_t j = size_t(int64_t(y + dy) * width + x + dx);
                        // Tests `edge`, not `linked`: newly joined pixels do not pull in others,
                        // so the growth is one pixel wide and independent of scan order. 19
                        // direction steps are about 27 degrees.
                        if ((dx || dy) && edge[j] && std::abs(direction[j] - direction[i]) <= 19 &&
                            std::abs(magnitude[j] - magnitude[i]) < tolerance) {
                            linked[i] = 1;
                            break;
                        }
                    }
            }
        // Small enclosed quiet areas count as detail too.
        const int64_t smallArea = (pixels * 123) >> 12;
        // The limit is 3 % of the image, 300 of 10000 pixels. During this pass 0 means unvisited,
        // 255 a visited quiet area and 1 detail.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const size_t i = size_t(int64_t(y) * width + x);
                if (linked[i] != 0)
                    continue;
                // The size is known only after the fill, so a small area is filled a second time
                // to turn 255 into 1. Larger areas keep 255, which excludes them from detail and
                // from another visit.
                if (FillZeroRegion(linked.data(), width, height, x, y) < smallArea)
                    SeedFill(
                        width, height, x, y,
                        [&](int32_t px, int32_t py) { return linked[size_t(int64_t(py) * width + px)] == 255; },
                        [&](int32_t px, int32_t py) { linked[size_t(int64_t(py) * width + px)] = 1; });
            }
        int64_t marked = 0;
        for (uint8_t v : linked)
            marked += v == 1;
        // With less than 5 % of the image marked, the detail pixels would be too few to judge by,
        // and the whole caller's mask is used instead.
        const bool everything = marked < ((pixels * 205) >> 12);
        std::fill_n(detail, size_t((pixels + 7) / 8), uint8_t(0));
        for (int64_t i = 0; i < pixels; ++i)
            if ((everything || linked[size_t(i)] == 1) && Bit(mask, i))
                SetBit(detail, i);
        return 0;
    } catch (const std::bad_alloc&) {
        return kAWBOutOfMemory;
    }
}

// Runs the estimators on both selections and returns the gains with the most agreement. The last
// four arrays are optional and hold kAWBCandidates values each. The gains are written only on
// success.
int32_t EstimateWhiteBalance(const uint16_t* rgb, const uint8_t* mask, int32_t width, int32_t height, bool maskOnly,
                             int32_t exposureValue, int32_t referenceSet, int32_t* redGain, int32_t* blueGain,
                             int32_t* candidateRed, int32_t* candidateBlue, int32_t* weights, int32_t* agreement)
{
    // Cleared before the first return, so a caller finds zeros after an error or the fixed
    // bright-scene result. The candidate arrays are not touched in those cases.
    if (weights)
        std::fill_n(weights, kAWBCandidates, 0);
    if (agreement)
        std::fill_n(agreement, kAWBCandidates, 0);
    if (!rgb || !mask || !redGain || !blueGain || width <= 0 || width > kAWBMaxSide || height <= 0 ||
        height > kAWBMaxSide)
        return kAWBInvalidArguments;
    // No pixel is read here. The reference set is checked because it indexes the table, and
    // MakeAWBReferences, which checks it otherwise, is not reached.
    if (exposureValue >= kBrightScene) {
        if (referenceSet != 0 && referenceSet != 1)
            return kAWBInvalidArguments;
        *redGain = kFixedGains[referenceSet][0];
        *blueGain = kFixedGains[referenceSet][1];
        return kAWBSuccess;
    }
    try {
        const int64_t pixels = int64_t(width) * height;
        std::vector<uint8_t> detail;
        if (!maskOnly) {
            detail.resize(size_t((pixels + 7) / 8));
            if (int32_t err = BuildDetailMask(rgb, mask, width, height, detail.data()); err != 0)
                return err;
        }
        sAWBReferences refs;
        if (!MakeAWBReferences(referenceSet, exposureValue, refs))
            return kAWBInvalidArguments;
        // The first reference white is the answer wherever an estimator or the whole vote yields
        // nothing.
        const int32_t red0 = refs.fRed[0], blue0 = refs.fBlue[0];

        sSelection selections[2];
        selections[eMask].Allocate(pixels);
        if (!maskOnly)
            selections[eDetail].Allocate(pixels);
        for (int64_t i = 0; i < pixels; ++i) {
            const bool in[2] = {!maskOnly && Bit(detail.data(), i), Bit(mask, i)};
            if (!in[0] && !in[1])
                continue;
            const uint16_t* p = rgb + i * 3;
            const int64_t sum = int64_t(p[0]) + p[1] + p[2];
            for (int32_t s = 0; s < 2; ++s)
                if (in[s])
                    selections[s].Add(p, sum);
            // Between about 10 % and 98 % of the largest possible sum, 196605, so neither dark nor
            // nearly clipped pixels join a cluster.
            const bool clusterRange = sum >= 19680 && sum <= 192668;
            // Seeds need more than 2 % of the range in each channel but have no upper limit.
            const bool seedRange = p[0] > 1311 && p[1] > 1311 && p[2] > 1311;
            // Beyond saving time, this guarantees a sum above 0 for the divisions that follow.
            if (!clusterRange && !seedRange)
                continue;
            const int64_t r = p[0] * kUnit / sum, b = p[2] * kUnit / sum;
            for (int32_t k = 0; k < kAWBReferences; ++k) {
                // Squared distance in steps of 1/4096, the scale of fCluster and fSeed. Circles
                // overlap, so one pixel can count for several whites.
                const int64_t d2 = (r - refs.fR[k]) * (r - refs.fR[k]) + (b - refs.fB[k]) * (b - refs.fB[k]);
                for (int32_t s = 0; s < 2; ++s) {
                    if (!in[s])
                        continue;
                    if (clusterRange && d2 < refs.fCluster[k]) {
                        ++selections[s].fClusterCount[k];
                        for (int32_t c = 0; c < 3; ++c)
                            selections[s].fCluster[k][c] += p[c] >> 4;
                    }
                    if (seedRange && d2 < refs.fSeed[k])
                        SetBit(selections[s].fSeeds.data(), i);
                }
            }
        }

        sCandidate candidates[kAWBCandidates];
        for (int32_t s = 0; s < 2; ++s) {
            // Without a detail mask these slots get the default gains just to be defined; their
            // weight is set to 0 below.
            if (s == eDetail && maskOnly) {
                for (int32_t statistic = 0; statistic < 6; ++statistic)
                    candidates[2 * statistic + s] = {red0, blue0};
                continue;
            }
            const sSelection& sel = selections[s];
            candidates[2 * ePercentile + s] = Percentile(sel, red0, blue0);
            candidates[2 * eGreyWorld + s] = FromSums(sel.fGrey, red0, blue0);
            candidates[2 * eUnique + s] = FromSums(sel.fUnique, red0, blue0);
            candidates[2 * eBrightest + s] = Brightest(sel, red0, blue0);
            candidates[2 * eCluster + s] = Cluster(sel, refs, red0, blue0);
            sCandidate& regions = candidates[2 * eRegions + s];
            bool none = true;
            // Consumes the selection's seeds; nothing after this reads them.
            if (int32_t err = EstimateFromRegions(rgb, selections[s].fSeeds.data(), width, height, kBrightnessTolerance,
                                                  kChromaTolerance, kSpreadLimit, red0, blue0, regions.fRed,
                                                  regions.fBlue, regions.fStrong, none);
                err != 0)
                return err;
            regions.fEstimate = !none;
        }

        int32_t weight[kAWBCandidates];
        for (int32_t m = 0; m < kAWBCandidates; ++m) {
            weight[m] = (maskOnly && m % 2 == eDetail) ? 0 : 1;
            // A gain of 0 (a dark, strongly coloured scene) is no estimate: it would divide by
            // zero below.
            if (candidates[m].fRed <= 0 || candidates[m].fBlue <= 0)
                weight[m] = 0;
            if (weight[m] != 0) {
                bool near = false;
                // A candidate far from every enabled reference white is more likely the colour of
                // the subject than that of the light, and loses its vote.
                for (int32_t k = 0; k < kAWBReferences && !near; ++k)
                    near = IsNearReference(refs, kNearScale, k, candidates[m].fRed, candidates[m].fBlue);
                if (!near)
                    weight[m] = 0;
            }
            // A strong cluster gets 4 votes and a consistent set of regions 3; the others keep 1.
            // The check of fEstimate comes last so that it overrides whatever was set before.
            const int32_t statistic = m / 2;
            if (statistic == eCluster && weight[m] == 1 && candidates[m].fStrong)
                weight[m] = 4;
            if (statistic == eRegions && weight[m] == 1 && candidates[m].fStrong)
                weight[m] = 3;
            if ((statistic == eCluster || statistic == eRegions) && !candidates[m].fEstimate)
                weight[m] = 0;
        }

        int64_t votes[kAWBCandidates] = {};
        sCandidate means[kAWBCandidates];
        for (int32_t m = 0; m < kAWBCandidates; ++m) {
            if (weight[m] == 0)
                continue;
            int64_t sumRed = 0, sumBlue = 0;
            // The candidate agrees with itself, so votes[m] is at least its own weight and the
            // division below is defined. A cluster at 5000 with weight 4 and a grey mean at 5200
            // with weight 1 give 5 votes and a mean of 5040.
            for (int32_t j = 0; j < kAWBCandidates; ++j)
                if (weight[j] != 0 && Within5Percent(candidates[m], candidates[j])) {
                    votes[m] += weight[j];
                    sumRed += int64_t(weight[j]) * candidates[j].fRed;
                    sumBlue += int64_t(weight[j]) * candidates[j].fBlue;
                }
            means[m] = {int32_t(sumRed / votes[m]), int32_t(sumBlue / votes[m])};
        }
        // Stays -1 when no candidate kept a weight; the first reference white is then returned.
        int32_t winner = -1;
        for (int32_t m = 0; m < kAWBCandidates; ++m) {
            if (votes[m] == 0)
                continue;
            if (winner < 0 || votes[m] > votes[winner]) {
                winner = m;
                continue;
            }
            // On equal votes the mean closer to gains of 1.0 wins, the smaller correction. If that
            // ties as well, the lower index stays.
            if (votes[m] == votes[winner]) {
                const auto distance = [&](int32_t i) {
                    return std::abs(int64_t(means[i].fRed) - 4096) + std::abs(int64_t(means[i].fBlue) - 4096);
                };
                if (distance(m) < distance(winner))
                    winner = m;
            }
        }
        *redGain = winner < 0 ? red0 : means[winner].fRed;
        *blueGain = winner < 0 ? blue0 : means[winner].fBlue;
        for (int32_t j = 0; j < kAWBCandidates; ++j) {
            if (candidateRed)
                candidateRed[j] = candidates[j].fRed;
            if (candidateBlue)
                candidateBlue[j] = candidates[j].fBlue;
            if (weights)
                weights[j] = weight[j];
            // Uses the winner as divisor, as the vote did, so the marked candidates are exactly
            // those averaged into the result.
            if (agreement)
                agreement[j] = winner >= 0 && weight[j] != 0 && Within5Percent(candidates[winner], candidates[j]);
        }
        return kAWBSuccess;
    } catch (const std::bad_alloc&) {
        return kAWBOutOfMemory;
    }
}
