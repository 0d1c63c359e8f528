#include "UBayerMoireFilter.h"

#include "UDebugManager.h"
#include "UGridMap.h"
#include "UMosaicImage.h"
#include "USystemHelpers.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
// Levels beyond the usual range make 1 / (1 - 0.05 L) - 1 infinite (L = 20) or negative; the
// tolerance is kept finite and non-negative, and this large enough to accept every difference
// of 3 x 3 sums.
constexpr double kMaxSimilarityTol = 1000.0;
// A channel below this counts as not yet set.
constexpr float kUnsetRatio = 1.0f / 8388608.0f;
// Samples below this count as dark in the chroma.
constexpr uint16_t kDarkSample = 3;

double SimilarityTolerance(int32_t level)
{
    const double tol = 1.0 / (1.0 - 0.05 * level) - 1.0;
    return std::isnan(tol) ? 0.0 : std::clamp(tol, 0.0, kMaxSimilarityTol);
}

int32_t Truncated(double value)
{
    return int32_t(value);
}

// The sums of one position that the quad filter compares: the sample, its 3 x 3 sum and its
// two neighbour groups.
struct sQuadSums {
    int32_t fValue, fSum9, fGroupA, fGroupB;
};

// Groups by position, around the sample s in rows of `width` samples:
//   P00 (red)    GA = the four edge neighbours,   GB = the four diagonals
//   P01 (Green1) GA = left + right,               GB = up + down
//   P10 (Green2) GA = up + down,                  GB = left + right
//   P11 (blue)   GA = the four diagonals,         GB = the four edge neighbours
sQuadSums SumsAt(const uint16_t* s, int32_t width, int32_t position)
{
    const int32_t up = s[-width], down = s[width], left = s[-1], right = s[1];
    const int32_t diagonals = s[-width - 1] + s[-width + 1] + s[width - 1] + s[width + 1];
    const int32_t edges = up + down + left + right;
    sQuadSums sums;
    sums.fValue = s[0];
    sums.fSum9 = s[0] + edges + diagonals;
    switch (position) {
    case 0:
        sums.fGroupA = edges, sums.fGroupB = diagonals;
        break;
    case 1:
        sums.fGroupA = left + right, sums.fGroupB = up + down;
        break;
    case 2:
        sums.fGroupA = up + down, sums.fGroupB = left + right;
        break;
    default:
        sums.fGroupA = diagonals, sums.fGroupB = edges;
        break;
    }
    return sums;
}

// One test: lower < reference - candidate < upper.
inline bool Within(int32_t difference, int32_t lower, int32_t upper)
{
    return lower < difference && difference < upper;
}
}   // namespace

CBayerMoireFilter::CBayerMoireFilter(CGenImage* mosaic, CGenImage* mask, int32_t smallExtent, int32_t level,
                                     int32_t maskGridSize, int32_t maskThr, int32_t thrLo, int32_t thrHi,
                                     bool filterChroma, int32_t chromaThr, bool useSimd, CTaskQueues* queues)
    : fSimilarityTol(SimilarityTolerance(level)), fSimilarityTolNeg(-fSimilarityTol), fSmallExtent(smallExtent),
      fMaxExtent(std::min(3 * smallExtent, 96)), fMaskThr(maskThr), fStrongThr(255 - 10 * level), fThrLo(maskThr - 8),
      fThrHi(maskThr + 8), fChromaThr(chromaThr), fMaskGridSize(maskGridSize), fFilterChroma(filterChroma),
      fUseSimd(useSimd), fQueues(queues), fMosaic(mosaic), fMask(mask)
{
    (void)thrLo;
    (void)thrHi;
    if (fMaskGridSize <= 1) {
        DebugMessage("CBayerMoireFilter: fMaskGridSize>1 (grid %d)", fMaskGridSize);
        fUsable = false;
    } else if (fMaskGridSize & 1) {
        DebugMessage("CBayerMoireFilter: IsEven(fMaskGridSize) (grid %d)", fMaskGridSize);
        fUsable = false;
    }
    if (fMask)
        fMaskWidth = fMask->fWidth;
    if (!fMosaic || !fMosaic->fBuffer)
        return;
    // The copy keeps the mosaic's Bayer description; a plain image is taken as phase 0.
    if (const auto* source = dynamic_cast<const CMosaicImage*>(fMosaic))
        fFiltered = new (std::nothrow) CMosaicImage(*source, CGenImage::eAllocateCopy);
    else
        fFiltered =
            new (std::nothrow) CMosaicImage(fMosaic->fWidth, fMosaic->fHeight, fMosaic->fChannels, fMosaic->fType,
                                            CGenImage::eAllocateCopy, fMosaic->fBuffer, fMosaic->fRowBytes, 0);
}

CBayerMoireFilter::~CBayerMoireFilter()
{
    delete fFiltered;
}

bool CBayerMoireFilter::CanFilter() const
{
    if (!fUsable)
        return false;
    if (!fMosaic || !fMosaic->IsValid() || fMosaic->fType != CGenImage::eTypeUInt16 || fMosaic->fChannels != 1 ||
        fMosaic->fRowBytes != fMosaic->fWidth * 2) {
        DebugMessage("CBayerMoireFilter: the mosaic is not one channel of 16-bit samples in rows without gaps");
        return false;
    }
    if (!fMask || !fMask->IsValid() || fMask->fType != CGenImage::eTypeUInt8 || fMask->fChannels != 1 ||
        fMask->fRowBytes != fMask->fWidth) {
        DebugMessage("CBayerMoireFilter: the mask is not one channel of bytes in rows of its width");
        return false;
    }
    if (!fFiltered || !fFiltered->IsValid()) {
        DebugMessage("CBayerMoireFilter: no working copy of %d x %d samples", fMosaic->fWidth, fMosaic->fHeight);
        return false;
    }
    return true;
}

CGenImage* CBayerMoireFilter::Run(CGridMap* chromaGrid)
{
    CGenImage* filtered = fUseSimd ? MoireLoop_Simd() : MoireLoop();
    if (!filtered)
        return nullptr;
    CGenImage* chroma = CreateMoireChroma(chromaGrid);
    if (chroma && fFilterChroma)
        FilterMoireChroma(chroma);
    return chroma;
}

int32_t CBayerMoireFilter::MaskAt(int32_t row, int32_t column) const
{
    if (row < 0 || column < 0 || row >= fMask->fHeight || column >= fMaskWidth)
        return 0;
    return static_cast<const uint8_t*>(fMask->fBuffer)[int64_t(row) * fMaskWidth + column];
}

void CBayerMoireFilter::ClearMaskCell(int32_t row, int32_t column)
{
    if (row >= 0 && column >= 0 && row < fMask->fHeight && column < fMaskWidth)
        static_cast<uint8_t*>(fMask->fBuffer)[int64_t(row) * fMaskWidth + column] = 0;
}

bool CBayerMoireFilter::PollQueues(int32_t row)
{
    if (!fQueues || row % 16 != 0)
        return false;
    if (fQueues->IsAborted())
        return true;
    fQueues->ReportProgress(int32_t(++fProgressCount));
    return false;
}

void CBayerMoireFilter::ScanWindow(int32_t row, int32_t column, int32_t horizontal, int32_t vertical, int32_t& left,
                                   int32_t& right, int32_t& up, int32_t& down) const
{
    const int32_t g = fMaskGridSize;
    left = right = up = down = 0;
    // Each scan walks the run of marked cells and stops as soon as it has reached its limit, so
    // it may pass the limit by less than a cell.
    if (horizontal > 0) {
        for (int32_t c = column - 1; left > -horizontal && MaskAt(row, c) > fMaskThr; --c)
            left -= g;
        for (int32_t c = column + 1; right < horizontal && MaskAt(row, c) > fMaskThr; ++c)
            right += g;
    }
    if (vertical > 0) {
        for (int32_t r = row - 1; up > -vertical && MaskAt(r, column) > fMaskThr; --r)
            up -= g;
        for (int32_t r = row + 1; down < vertical && MaskAt(r, column) > fMaskThr; ++r)
            down += g;
    }
    if (down - up > 0)
        down = std::max(down, 2);
    else
        up = 0, down = 2;
}

int32_t CBayerMoireFilter::SearchStep(int32_t& low, int32_t& high)
{
    // Wide windows are walked in steps of about a sixteenth of their span (always even), with
    // bounds on multiples of the step so that offset 0 stays on the grid.
    const int32_t h = ((high - low - 8) >> 4) & ~1;
    if (h >= 3) {
        const int32_t lt = -h * (-low / h), rt = h * (high / h);
        if (lt <= -5 && rt >= 5 && rt - lt > 4 * h) {
            low = lt, high = rt;
            return h;
        }
    }
    return 2;
}

void CBayerMoireFilter::FilterMoireQuad(const uint16_t* src, uint16_t out[4], int32_t width, const uint8_t* maskCell,
                                        int32_t left, int32_t right, int32_t up, int32_t down) const
{
    const int32_t columnStep = SearchStep(left, right);
    const int32_t rowStep = SearchStep(up, down);
    const int32_t offsets[4] = {0, 1, width, width + 1};
    for (int32_t p = 0; p < 4; ++p)
        out[p] = src[offsets[p]];
    if (up >= down)
        return;

    // Where the quad lies, to keep every candidate's neighbourhood inside the mosaic and every
    // candidate's mask cell inside the mask.
    const auto* base = static_cast<const uint16_t*>(fMosaic->fBuffer);
    const int64_t index = src - base;
    const int32_t i = int32_t(index / width), j = int32_t(index % width);
    const int32_t g = fMaskGridSize;
    const auto* maskBase = static_cast<const uint8_t*>(fMask->fBuffer);
    const int64_t cellIndex = maskCell - maskBase;
    const int32_t cellRow = int32_t(cellIndex / fMaskWidth), cellColumn = int32_t(cellIndex % fMaskWidth);

    struct sLimits {
        sQuadSums fRef;
        int32_t fCentreLo, fCentreHi, fSum9Lo, fSum9Hi, fGroupALo, fGroupAHi, fGroupBLo, fGroupBHi;
    } limits[4];
    for (int32_t p = 0; p < 4; ++p) {
        sLimits& l = limits[p];
        l.fRef = SumsAt(src + offsets[p], width, p);
        l.fCentreLo = Truncated(fCentreLowerFactor * l.fRef.fValue);
        l.fCentreHi = Truncated(fCentreUpperFactor * l.fRef.fValue);
        l.fSum9Lo = Truncated(fSimilarityTolNeg * l.fRef.fSum9);
        l.fSum9Hi = Truncated(fSimilarityTol * l.fRef.fSum9);
        l.fGroupALo = Truncated(fGroupLowerFactor * l.fRef.fGroupA);
        l.fGroupAHi = Truncated(fGroupUpperFactor * l.fRef.fGroupA);
        l.fGroupBLo = Truncated(fGroupLowerFactor * l.fRef.fGroupB);
        l.fGroupBHi = Truncated(fGroupUpperFactor * l.fRef.fGroupB);
    }

    int64_t sums[4] = {0, 0, 0, 0};
    int32_t counts[4] = {0, 0, 0, 0};
    const int32_t height = fMosaic->fHeight;
    for (int32_t dy = up; dy < down; dy += rowStep) {
        // A candidate quad's 3 x 3 sums reach one row and one column beyond it.
        if (i + dy < 1 || i + dy + 2 >= height)
            continue;
        for (int32_t dx = left; dx <= right; dx += columnStep) {
            if (j + dx < 1 || j + dx + 2 >= width)
                continue;
            if (MaskAt(cellRow + dy / g, cellColumn + dx / g) <= fMaskThr)
                continue;
            const uint16_t* candidate = src + int64_t(dy) * width + dx;
            for (int32_t p = 0; p < 4; ++p) {
                const sLimits& l = limits[p];
                const sQuadSums c = SumsAt(candidate + offsets[p], width, p);
                if (!Within(l.fRef.fValue - c.fValue, l.fCentreLo, l.fCentreHi) ||
                    !Within(l.fRef.fSum9 - c.fSum9, l.fSum9Lo, l.fSum9Hi))
                    continue;
                if (!Within(l.fRef.fGroupA - c.fGroupA, l.fGroupALo, l.fGroupAHi) &&
                    !Within(l.fRef.fGroupB - c.fGroupB, l.fGroupBLo, l.fGroupBHi))
                    continue;
                sums[p] += c.fValue;
                ++counts[p];
            }
        }
    }
    for (int32_t p = 0; p < 4; ++p)
        if (counts[p] >= 2)
            out[p] = uint16_t(std::clamp<int64_t>(sums[p] / counts[p], 0, 65535));
}

uint16_t CBayerMoireFilter::Blend(uint16_t filtered, uint16_t unfiltered, int32_t maskValue) const
{
    if (maskValue > fThrHi)
        return filtered;
    const double alpha = double(fThrHi - maskValue) / double(fThrHi - fThrLo);
    if (!(maskValue > fThrLo) || !(alpha <= 1.0) || !(.0 <= alpha)) {
        DebugMessage("CBayerMoireFilter::Blend: moiremask>thrLo, alpha<=1.0, .0<=alpha (mask %d, alpha %g)", maskValue,
                     alpha);
        return unfiltered;
    }
    const double value = filtered * (1.0 - alpha) + unfiltered * alpha;
    if (value > 65535)
        return 65535;
    if (value < 0)
        return 0;
    return uint16_t(value);
}

bool CBayerMoireFilter::IsPlausibleQuad(uint16_t r, uint16_t g1, uint16_t g2, uint16_t b) const
{
    if (r == 0 || g1 == 0 || g2 == 0 || b == 0)
        return false;
    const double greens = g1 / (g2 + fRatioOffset);
    if (greens > fMaxGreenRatio || greens < fMinGreenRatio)
        return false;
    const double redBlue = r / (b + fRatioOffset);
    const double g = (g1 + g2) / 2.0;
    if (redBlue > fMaxRedBlueRatio || (redBlue < fMinRedBlueRatio && g > 256))
        return false;
    const double redGreen = r / g;
    if (redGreen > fMaxGreenRatio || (redGreen < fMinGreenRatio && g > 256))
        return false;
    const double greenBlue = g / (b + fRatioOffset);
    if (greenBlue > fMaxGreenRatio || (greenBlue < fMinGreenRatio && g > 256))
        return false;
    return true;
}

CGenImage* CBayerMoireFilter::MoireLoop()
{
    if (!CanFilter())
        return nullptr;
    const int32_t width = fMosaic->fWidth, height = fMosaic->fHeight, g = fMaskGridSize;
    const auto* source = static_cast<const uint16_t*>(fMosaic->fBuffer);
    auto* target = static_cast<uint16_t*>(fFiltered->fBuffer);
    for (int32_t i = fMargin + 2; i < height - 18; i += 2) {
        if (fMargin < width - 18) {
            int32_t vertical = std::min({i - 2, height - 2 - i, fMaxExtent});
            for (int32_t j = fMargin; j < width - 18; j += 2) {
                const int32_t v = MaskAt(i / g, j / g);
                if (v <= fMaskThr)
                    continue;
                int32_t extent = fMaxExtent;
                if (v < fStrongThr) {
                    extent = fSmallExtent;
                    // Stays narrowed for the rest of the row.
                    vertical = std::min(vertical, fSmallExtent);
                }
                const int32_t horizontal = std::min({j - 2, width - 2 - j, extent});
                int32_t left, right, up, down;
                ScanWindow(i / g, j / g, horizontal, vertical, left, right, up, down);

                const int64_t at = int64_t(i) * width + j;
                const uint16_t* quad = source + at;
                const uint8_t* cell = static_cast<const uint8_t*>(fMask->fBuffer) + int64_t(i / g) * fMaskWidth + j / g;
                uint16_t filtered[4];
                FilterMoireQuad(quad, filtered, width, cell, left, right, up, down);
                const uint16_t original[4] = {quad[0], quad[1], quad[width], quad[width + 1]};
                uint16_t blended[4];
                for (int32_t p = 0; p < 4; ++p)
                    blended[p] = Blend(filtered[p], original[p], v);
                target[at] = blended[0];
                target[at + 1] = blended[1];
                target[at + width] = blended[2];
                target[at + width + 1] = blended[3];
                if (!IsPlausibleQuad(original[0], original[1], original[2], original[3]) ||
                    !IsPlausibleQuad(filtered[0], filtered[1], filtered[2], filtered[3]))
                    ClearMaskCell(i / g, j / g);
            }
        }
        if (PollQueues(i))
            break;
    }
    return fFiltered;
}

CGenImage* CBayerMoireFilter::CreateMoireChroma(CGridMap* chromaGrid)
{
    if (!chromaGrid) {
        DebugMessage("CBayerMoireFilter::CreateMoireChroma: chromagrid");
        return nullptr;
    }
    if (chromaGrid->fNbChannels != 2 || chromaGrid->fElementType != CGenImage::eTypeFloat || !chromaGrid->fGrid) {
        DebugMessage("CBayerMoireFilter::CreateMoireChroma: the grid has %d channels of type %d, not two floats",
                     chromaGrid->fNbChannels, chromaGrid->fElementType);
        return nullptr;
    }
    const int32_t nx = chromaGrid->fNbOfGridPoints_X, ny = chromaGrid->fNbOfGridPoints_Y;
    auto* chroma = new (std::nothrow)
        CGenImage(nx, ny, 2, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, chromaGrid->fGrid.get(), -1);
    if (!chroma)
        return nullptr;
    if (!fUsable || !fFiltered || !fMask)
        return chroma;

    // Each cell's green-to-red ratio comes from the k x k samples around a red sample (k = g + 1,
    // at least 5), its green-to-blue ratio from as many around the blue sample diagonally below
    // and right of it (above and left where that window would leave the mosaic). A 3 x 3
    // neighbourhood holds a single red against four greens, and on fine detail the mean of such
    // ratios drifts far from 1 (a grey zone plate came out cyan); a window around a red holds its
    // blues on a narrower footprint than its greens, which left a grey plate's blue some 2.5 %
    // low. Around its own colour each ratio has nine samples spread as widely as its greens.
    const int32_t g = fMaskGridSize, k = std::max(g + 1, 5), half = k / 2, c = (g / 2) & ~1;
    const int32_t width = fFiltered->fWidth, height = fFiltered->fHeight;
    int32_t nRed, nGreen1, nGreen2, nBlue;
    CMosaicImage::GetNbNeighbourColoursAtRed(k, nRed, nGreen1, nGreen2, nBlue);
    (void)nBlue;
    const auto* samples = static_cast<const uint16_t*>(fFiltered->fBuffer);
    float* cells = chromaGrid->GetValues();

    // Sum and dark samples of one colour's list.
    struct sList {
        double fSum = 0;
        int32_t fCount = 0;
        int32_t fDark = 0;
    };
    auto countDark = [](sList& list) {
        if (list.fCount == 0)
            DebugMessage("UStatistics CountInterval(): nsamples=%d", list.fCount);
    };
    // A band of k rows centred on one row, summed down each column by row parity: the sums and
    // dark counts of its even and of its odd rows. The samples are whole numbers, so a window's
    // sums taken from these columns equal the ones taken sample by sample.
    struct sBand {
        std::unique_ptr<double[]> fSum[2];
        std::unique_ptr<int32_t[]> fDark[2];
        int32_t fRows[2] = {};
        int32_t fCentre = -1;
    };
    sBand bands[2];
    for (sBand& band : bands)
        for (int32_t parity = 0; parity < 2; ++parity) {
            band.fSum[parity].reset(new (std::nothrow) double[size_t(width)]);
            band.fDark[parity].reset(new (std::nothrow) int32_t[size_t(width)]);
            if (!band.fSum[parity] || !band.fDark[parity]) {
                DebugMessage("CBayerMoireFilter::CreateMoireChroma: no memory for the column sums of %d columns",
                             width);
                return chroma;
            }
        }
    auto sumBand = [&](sBand& band, int32_t centre) {
        if (band.fCentre == centre)
            return;
        band.fCentre = centre;
        for (int32_t parity = 0; parity < 2; ++parity) {
            std::fill(band.fSum[parity].get(), band.fSum[parity].get() + width, 0.0);
            std::fill(band.fDark[parity].get(), band.fDark[parity].get() + width, 0);
            band.fRows[parity] = 0;
        }
        for (int32_t y = centre - half; y <= centre + half; ++y) {
            const uint16_t* row = samples + int64_t(y) * width;
            double* sum = band.fSum[y & 1].get();
            int32_t* dark = band.fDark[y & 1].get();
            ++band.fRows[y & 1];
            for (int32_t x = 0; x < width; ++x) {
                sum[x] += row[x];
                dark[x] += row[x] < kDarkSample;
            }
        }
    };
    // The four colours' lists of the k x k window centred on (y, x) of a band summed around y:
    // red, Green1, Green2, blue.
    auto gather = [&](const sBand& band, int32_t x0, sList lists[4]) {
        for (int32_t x = x0 - half; x <= x0 + half; ++x)
            for (int32_t parity = 0; parity < 2; ++parity) {
                sList& list = lists[parity * 2 + (x & 1)];
                list.fSum += band.fSum[parity][x];
                list.fCount += band.fRows[parity];
                list.fDark += band.fDark[parity][x];
            }
        for (int32_t i = 0; i < 4; ++i)
            countDark(lists[i]);
    };
    for (int32_t h = g; h < height - g; h += g) {
        const int32_t row = h / g;
        if (!samples) {
            DebugMessage("SrcRed NULL at %d", h - c);
        } else if (row >= ny) {
            DebugMessage("moirechromaLine NULL at %d", row);
        } else if (row >= fMask->fHeight || !fMask->fBuffer) {
            DebugMessage("moiremaskLine NULL at %d", row);
        } else {
            auto* maskLine = static_cast<uint8_t*>(fMask->fBuffer) + int64_t(row) * fMaskWidth;
            float* chromaLine = cells + int64_t(row) * nx * 2;
            for (int32_t e = g; e < width - g; e += g) {
                const int32_t column = e / g;
                if (column >= nx || column >= fMaskWidth)
                    break;
                const int32_t y0 = h - c, x0 = e - c;
                sList lists[4];   // around the red: red, Green1, Green2, blue
                sumBand(bands[0], y0);
                gather(bands[0], x0, lists);
                const auto blueCentre = [&](int32_t v, int32_t size) {
                    return v + 1 + half < size ? v + 1 : v - 1 - half >= 0 ? v - 1 : v;
                };
                const int32_t by = blueCentre(y0, height), bx = blueCentre(x0, width);
                sList blueLists[4];   // around the blue
                sumBand(bands[1], by);
                gather(bands[1], bx, blueLists);
                float* cell = chromaLine + column * 2;
                uint8_t& maskCell = maskLine[column];
                const double greenSum = lists[1].fSum + lists[2].fSum;
                const int32_t nG = nGreen1 + nGreen2 - lists[1].fDark - lists[2].fDark;
                if (nG < 2 || greenSum <= 4) {
                    cell[0] = cell[1] = 1.0f;
                    maskCell = 0;
                    continue;
                }
                // Red into channel 0, then blue into channel 1, each against its own window's
                // greens (the windows hold the same counts, mirrored).
                const double blueGreenSum = blueLists[1].fSum + blueLists[2].fSum;
                const int32_t blueNG =
                    blueLists[1].fCount + blueLists[2].fCount - blueLists[1].fDark - blueLists[2].fDark;
                const sList* colours[2] = {&lists[0], &blueLists[3]};
                const double greens[2] = {greenSum, blueGreenSum};
                const int32_t greenCounts[2] = {nG, blueNG}, counts[2] = {nRed, blueLists[3].fCount};
                for (int32_t channel = 0; channel < 2; ++channel) {
                    const sList& list = *colours[channel];
                    const int32_t n = counts[channel] - list.fDark;
                    if (n > 0 && list.fSum > 4 && greenCounts[channel] >= 2 && greens[channel] > 4) {
                        const double ratio = n * greens[channel] / (greenCounts[channel] * list.fSum);
                        if (ratio < fMinGreenRatio || ratio > fMaxGreenRatio) {
                            maskCell = 0;
                            cell[0] = cell[1] = 1.0f;
                        } else {
                            cell[channel] = float(ratio);
                        }
                    } else if (maskCell != 0 && cell[channel] < kUnsetRatio && maskLine[column - 1] != 0) {
                        const float leftValue = cell[channel - 2];
                        cell[channel] = leftValue > kUnsetRatio ? leftValue : 1.0f;
                    }
                }
            }
        }
        if (PollQueues(h))
            break;
    }
    return chroma;
}

void CBayerMoireFilter::FilterMoireChroma(CGenImage* moireChroma)
{
    if (!moireChroma || !moireChroma->fBuffer || moireChroma->fChannels != 2 ||
        moireChroma->fType != CGenImage::eTypeFloat) {
        DebugMessage("CBayerMoireFilter::FilterMoireChroma: moireChroma");
        return;
    }
    if (!fMask || !fMask->fBuffer)
        return;
    const int32_t nx = moireChroma->fWidth, ny = moireChroma->fHeight;
    if (ny - 2 < 3)
        return;
    auto* cells = static_cast<float*>(moireChroma->fBuffer);
    const int32_t rowFloats = moireChroma->fRowBytes / int32_t(sizeof(float));
    // In place: a window sees the smoothed cells above and to the left.
    for (int32_t r = 2; r < ny - 2; ++r)
        for (int32_t c = 2; c < nx - 2; ++c) {
            if (MaskAt(r, c) <= fChromaThr)
                continue;
            double sumA = 0, sumB = 0;
            int32_t taken = 0;
            for (int32_t dr = -2; dr <= 2; ++dr)
                for (int32_t dc = -2; dc <= 2; ++dc) {
                    if (MaskAt(r + dr, c + dc) <= fChromaThr)
                        continue;
                    const float* cell = cells + int64_t(r + dr) * rowFloats + (c + dc) * 2;
                    if (cell[0] > 0 && cell[1] > 0) {
                        sumA += cell[0];
                        sumB += cell[1];
                        ++taken;
                    }
                }
            if (taken >= 2) {
                float* cell = cells + int64_t(r) * rowFloats + c * 2;
                cell[0] = float(sumA / taken);
                cell[1] = float(sumB / taken);
            }
        }
}

// The tiled vector loop. Per row pair, tiles of the unfiltered mosaic are copied where the
// first cell of a would-be tile is marked; each tile yields N output columns, treated in groups
// of eight quads. Groups with at least two marked quads go through the eight-lane kernel, whose
// tests compare halved neighbourhood features in 16-bit lanes against per-lane tolerances; the
// others filter their marked quad with the plain quad filter (no mask test of the candidates)
// and the ramp blend.
//
// The tile holds two columns and one row more than the group windows can reach at their widest
// (the right neighbours of the last quad, the row below the lowest candidate), and every group's
// window is limited to what the tile holds.
namespace {
constexpr uint16_t kOutsideImage = 0xFFFF;

inline uint16_t Avg(uint16_t a, uint16_t b)
{
    return uint16_t((uint32_t(a) + b + 1) >> 1);
}

inline int16_t Saturated16(double value)
{
    return int16_t(std::clamp<double>(std::trunc(value), -32768.0, 32767.0));
}

// Halved features of the sample s of a position (0..3), rows `stride` apart:
//   h = avg(left, right)   v = avg(up, down)   E = avg(h, v)
//   D = avg(avg(upper-left, lower-left), avg(upper-right, lower-right))
//   F = avg(avg(P, D), E) for red and blue, avg(E, P) for the greens
struct sFeatures {
    uint16_t fValue, fF, fE, fD, fH, fV;
};

inline sFeatures FeaturesAt(const uint16_t* s, int32_t stride, int32_t position)
{
    const uint16_t h = Avg(s[-1], s[1]), v = Avg(s[-stride], s[stride]), e = Avg(h, v);
    const uint16_t d = Avg(Avg(s[-stride - 1], s[stride - 1]), Avg(s[-stride + 1], s[stride + 1]));
    const bool greens = position == 1 || position == 2;
    const uint16_t f = greens ? Avg(e, s[0]) : Avg(Avg(s[0], d), e);
    return {uint16_t(s[0] >> 1), uint16_t(f >> 1), uint16_t(e >> 1),
            uint16_t(d >> 1),    uint16_t(h >> 1), uint16_t(v >> 1)};
}

inline bool Close(uint16_t a, uint16_t b, int16_t tolerance)
{
    return std::abs(int32_t(a) - int32_t(b)) < tolerance;
}

// The mean in single precision, rounded to the nearest integer (ties to even); a lane without
// any accepted sample keeps its own.
inline uint16_t LaneMean(int32_t sum, uint16_t count, uint16_t own)
{
    if (count == 0)
        return own;
    const float mean = float(sum) / float(count);
    return uint16_t(std::clamp(std::nearbyint(mean), 0.0f, 65535.0f));
}
}   // namespace

void CBayerMoireFilter::TileGeometry(int32_t smallExtent, int32_t& tileWidth, int32_t& columns)
{
    const int32_t diameter = 2 * smallExtent;
    tileWidth = diameter + 16 <= 64 ? 64 : (diameter + 16) & ~15;
    columns = 16 * ((tileWidth - diameter) / 16) + 16;
}

void CBayerMoireFilter::FilterMoireQuads8Scalar(const uint16_t* tileQuad, int32_t tileWidth, int32_t left,
                                                int32_t right, int32_t up, int32_t down, int32_t rowStep,
                                                const sLaneTolerances& tolerances, uint16_t* out, int32_t columns)
{
    const int32_t offsets[4] = {0, 1, tileWidth, tileWidth + 1};
    uint16_t result[4][8];
    for (int32_t p = 0; p < 4; ++p) {
        const bool greens = p == 1 || p == 2;
        for (int32_t q = 0; q < 8; ++q) {
            const uint16_t* own = tileQuad + offsets[p] + 2 * q;
            const sFeatures r = FeaturesAt(own, tileWidth, p);
            const int16_t tc = tolerances.fCentre[p][q], t3 = tolerances.f3x3[p][q];
            const int16_t ta = tolerances.fGroupA[p][q], tb = tolerances.fGroupB[p][q];
            int32_t sum = 0;
            uint16_t count = 0;
            for (int32_t dy = up; dy < down; dy += rowStep)
                for (int32_t dx = left; dx <= right; dx += 2) {
                    const uint16_t* s = own + dy * tileWidth + dx;
                    const sFeatures c = FeaturesAt(s, tileWidth, p);
                    bool ok = Close(r.fValue, c.fValue, tc) && Close(r.fF, c.fF, t3);
                    ok = ok && (greens ? Close(r.fD, c.fD, t3) && Close(r.fH, c.fH, ta) && Close(r.fV, c.fV, tb)
                                       : Close(r.fE, c.fE, ta) && Close(r.fD, c.fD, tb));
                    if (ok) {
                        sum += s[0];
                        count = count == 65535 ? count : uint16_t(count + 1);
                    }
                }
            result[p][q] = LaneMean(sum, count, own[0]);
        }
    }
    for (int32_t q = 0; q < 8; ++q) {
        out[2 * q] = result[0][q];
        out[2 * q + 1] = result[1][q];
        out[columns + 2 * q] = result[2][q];
        out[columns + 2 * q + 1] = result[3][q];
    }
}

#if defined(__SSE2__)
namespace {
inline __m128i LoadU(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The eight samples p[0], p[2], .. p[14]: the same position of eight neighbouring quads.
inline __m128i LoadEven(const uint16_t* p)
{
    const __m128i a = LoadU(p), b = LoadU(p + 8);
    // Sign-extended lows pack back without saturating.
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

inline __m128i AvgV(__m128i a, __m128i b)
{
    return _mm_avg_epu16(a, b);   // (a + b + 1) >> 1, unsigned
}

struct sFeatures8 {
    __m128i fValue, fF, fE, fD, fH, fV;   // halved
    __m128i fRaw;
};

inline sFeatures8 Features8(const uint16_t* s, int32_t stride, bool greens)
{
    const __m128i p = LoadEven(s);
    const __m128i h = AvgV(LoadEven(s - 1), LoadEven(s + 1));
    const __m128i v = AvgV(LoadEven(s - stride), LoadEven(s + stride));
    const __m128i e = AvgV(h, v);
    const __m128i d = AvgV(AvgV(LoadEven(s - stride - 1), LoadEven(s + stride - 1)),
                           AvgV(LoadEven(s - stride + 1), LoadEven(s + stride + 1)));
    const __m128i f = greens ? AvgV(e, p) : AvgV(AvgV(p, d), e);
    return {_mm_srli_epi16(p, 1),
            _mm_srli_epi16(f, 1),
            _mm_srli_epi16(e, 1),
            _mm_srli_epi16(d, 1),
            _mm_srli_epi16(h, 1),
            _mm_srli_epi16(v, 1),
            p};
}

// |a - b| < t in signed 16-bit lanes; the halved values never make the difference wrap.
inline __m128i CloseV(__m128i a, __m128i b, __m128i t)
{
    const __m128i d = _mm_sub_epi16(a, b);
    return _mm_cmpgt_epi16(t, _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d)));
}

inline __m128i LoadTolerances(const int16_t* t)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
}
}   // namespace

void CBayerMoireFilter::FilterMoireQuads8(const uint16_t* tileQuad, int32_t tileWidth, int32_t left, int32_t right,
                                          int32_t up, int32_t down, int32_t rowStep, const sLaneTolerances& tolerances,
                                          uint16_t* out, int32_t columns)
{
    const int32_t offsets[4] = {0, 1, tileWidth, tileWidth + 1};
    __m128i result[4];
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), bias = _mm_set1_epi32(32768);
    for (int32_t p = 0; p < 4; ++p) {
        const bool greens = p == 1 || p == 2;
        const uint16_t* own = tileQuad + offsets[p];
        const sFeatures8 r = Features8(own, tileWidth, greens);
        const __m128i tc = LoadTolerances(tolerances.fCentre[p]), t3 = LoadTolerances(tolerances.f3x3[p]);
        const __m128i ta = LoadTolerances(tolerances.fGroupA[p]), tb = LoadTolerances(tolerances.fGroupB[p]);
        __m128i sumLo = zero, sumHi = zero, count = zero;
        for (int32_t dy = up; dy < down; dy += rowStep)
            for (int32_t dx = left; dx <= right; dx += 2) {
                const sFeatures8 c = Features8(own + dy * tileWidth + dx, tileWidth, greens);
                __m128i ok = _mm_and_si128(CloseV(r.fValue, c.fValue, tc), CloseV(r.fF, c.fF, t3));
                if (greens)
                    ok =
                        _mm_and_si128(ok, _mm_and_si128(CloseV(r.fD, c.fD, t3),
                                                        _mm_and_si128(CloseV(r.fH, c.fH, ta), CloseV(r.fV, c.fV, tb))));
                else
                    ok = _mm_and_si128(ok, _mm_and_si128(CloseV(r.fE, c.fE, ta), CloseV(r.fD, c.fD, tb)));
                const __m128i taken = _mm_and_si128(ok, c.fRaw);
                sumLo = _mm_add_epi32(sumLo, _mm_unpacklo_epi16(taken, zero));
                sumHi = _mm_add_epi32(sumHi, _mm_unpackhi_epi16(taken, zero));
                count = _mm_adds_epu16(count, _mm_and_si128(ok, one));
            }
        // Single-precision means rounded to even (the processor's default rounding).
        const __m128i none = _mm_cmpeq_epi16(count, zero);
        const __m128i divisor = _mm_max_epi16(count, one);   // counts stay far below 32768
        const __m128 meanLo = _mm_div_ps(_mm_cvtepi32_ps(sumLo), _mm_cvtepi32_ps(_mm_unpacklo_epi16(divisor, zero)));
        const __m128 meanHi = _mm_div_ps(_mm_cvtepi32_ps(sumHi), _mm_cvtepi32_ps(_mm_unpackhi_epi16(divisor, zero)));
        // 0..65535 moved down by 32768 packs without saturating; moved back by flipping the sign bit.
        const __m128i packed = _mm_xor_si128(
            _mm_packs_epi32(_mm_sub_epi32(_mm_cvtps_epi32(meanLo), bias), _mm_sub_epi32(_mm_cvtps_epi32(meanHi), bias)),
            _mm_set1_epi16(int16_t(0x8000)));
        result[p] = _mm_or_si128(_mm_and_si128(none, r.fRaw), _mm_andnot_si128(none, packed));
    }
    auto* top = reinterpret_cast<__m128i*>(out);
    auto* bottom = reinterpret_cast<__m128i*>(out + columns);
    _mm_storeu_si128(top, _mm_unpacklo_epi16(result[0], result[1]));
    _mm_storeu_si128(top + 1, _mm_unpackhi_epi16(result[0], result[1]));
    _mm_storeu_si128(bottom, _mm_unpacklo_epi16(result[2], result[3]));
    _mm_storeu_si128(bottom + 1, _mm_unpackhi_epi16(result[2], result[3]));
}
#else
void CBayerMoireFilter::FilterMoireQuads8(const uint16_t* tileQuad, int32_t tileWidth, int32_t left, int32_t right,
                                          int32_t up, int32_t down, int32_t rowStep, const sLaneTolerances& tolerances,
                                          uint16_t* out, int32_t columns)
{
    FilterMoireQuads8Scalar(tileQuad, tileWidth, left, right, up, down, rowStep, tolerances, out, columns);
}
#endif

namespace {
// The plain quad filter on a tile, without mask tests; the second output row lies kColumns on.
template <int32_t kColumns>
void FilterQuadTile(const CBayerMoireFilter& filter, const uint16_t* tileQuad, uint16_t* out, int32_t stride,
                    int32_t left, int32_t right, int32_t up, int32_t down, int32_t columnStep, int32_t rowStep)
{
    const int32_t offsets[4] = {0, 1, stride, stride + 1};
    const int32_t places[4] = {0, 1, kColumns, kColumns + 1};
    int64_t sums[4] = {0, 0, 0, 0};
    int32_t counts[4] = {0, 0, 0, 0};
    sQuadSums ref[4];
    int32_t limits[4][8];
    for (int32_t p = 0; p < 4; ++p) {
        ref[p] = SumsAt(tileQuad + offsets[p], stride, p);
        limits[p][0] = Truncated(filter.fCentreLowerFactor * ref[p].fValue);
        limits[p][1] = Truncated(filter.fCentreUpperFactor * ref[p].fValue);
        limits[p][2] = Truncated(filter.fSimilarityTolNeg * ref[p].fSum9);
        limits[p][3] = Truncated(filter.fSimilarityTol * ref[p].fSum9);
        limits[p][4] = Truncated(filter.fGroupLowerFactor * ref[p].fGroupA);
        limits[p][5] = Truncated(filter.fGroupUpperFactor * ref[p].fGroupA);
        limits[p][6] = Truncated(filter.fGroupLowerFactor * ref[p].fGroupB);
        limits[p][7] = Truncated(filter.fGroupUpperFactor * ref[p].fGroupB);
    }
    for (int32_t dy = up; dy < down; dy += rowStep)
        for (int32_t dx = left; dx <= right; dx += columnStep)
            for (int32_t p = 0; p < 4; ++p) {
                const sQuadSums c = SumsAt(tileQuad + dy * stride + dx + offsets[p], stride, p);
                const int32_t* l = limits[p];
                if (!Within(ref[p].fValue - c.fValue, l[0], l[1]) || !Within(ref[p].fSum9 - c.fSum9, l[2], l[3]))
                    continue;
                if (!Within(ref[p].fGroupA - c.fGroupA, l[4], l[5]) && !Within(ref[p].fGroupB - c.fGroupB, l[6], l[7]))
                    continue;
                sums[p] += c.fValue;
                ++counts[p];
            }
    for (int32_t p = 0; p < 4; ++p)
        out[places[p]] =
            counts[p] >= 2 ? uint16_t(std::clamp<int64_t>(sums[p] / counts[p], 0, 65535)) : uint16_t(ref[p].fValue);
}
}   // namespace

void CBayerMoireFilter::FilterMoireQuadTile(const uint16_t* tileQuad, uint16_t* out, int32_t tileWidth, int32_t columns,
                                            int32_t left, int32_t right, int32_t up, int32_t down) const
{
    const int32_t columnStep = SearchStep(left, right);
    const int32_t rowStep = SearchStep(up, down);
    switch (columns) {
    case 16:
        return FilterQuadTile<16>(*this, tileQuad, out, tileWidth, left, right, up, down, columnStep, rowStep);
    case 32:
        return FilterQuadTile<32>(*this, tileQuad, out, tileWidth, left, right, up, down, columnStep, rowStep);
    case 48:
        return FilterQuadTile<48>(*this, tileQuad, out, tileWidth, left, right, up, down, columnStep, rowStep);
    default:
        DebugMessage("CBayerMoireFilter::FilterMoireQuadTile: false (%d columns)", columns);
    }
}

void CBayerMoireFilter::SIMDTileInnerLoop(const uint16_t* tile, int32_t tileWidth, int32_t columns, int32_t maskCellRow,
                                          int32_t tileStart, int32_t lastColumn, int32_t verticalLimit, uint16_t* out)
{
    const int32_t a = fSmallExtent, g = fMaskGridSize;
    const uint16_t* quadRow = tile + (a + 2) * tileWidth;
    // The reach of the tile: candidates' features read one sample around each quad.
    const int32_t rowsUp = a & ~1, rowsDown = a & ~1;
    for (int32_t o = 0; o < columns; o += 16) {
        const int32_t c = tileStart + o;
        const int32_t v = MaskAt(maskCellRow, c / g);
        const int32_t t = std::min(c - 2, lastColumn - c);
        const int32_t horizontal = std::min(v < fStrongThr ? a : fMaxExtent, t);
        int32_t left, right, up, down;
        ScanWindow(maskCellRow, c / g, horizontal, std::min(verticalLimit, a), left, right, up, down);
        left = -((-left + 15) / 16) * 16;
        right = right / 16 * 16;
        if (right - left <= 0)
            left = right = 0;
        const int32_t firstLane = a + o;   // tile column of the group's first quad
        left = std::max(left, (1 - firstLane + 1) & ~1);
        right = std::min(right, (tileWidth - 17 - firstLane) & ~1);
        up = std::max(up, -rowsUp);
        down = std::min(down, rowsDown);
        const uint16_t* groupQuad = quadRow + firstLane;

        sLaneTolerances tolerances;
        int32_t marked = 0;
        int32_t masks[8];
        for (int32_t q = 0; q < 8; ++q) {
            masks[q] = MaskAt(maskCellRow, (c + 2 * q) / g);
            const bool isMarked = masks[q] > fMaskThr;
            marked += isMarked;
            for (int32_t p = 0; p < 4; ++p) {
                const sQuadSums s = SumsAt(groupQuad + 2 * q + (p >> 1) * tileWidth + (p & 1), tileWidth, p);
                const bool greens = p == 1 || p == 2;
                // Red and blue: A the edge neighbours, B the diagonals; greens: A the left-right
                // pair, B the up-down pair.
                const int32_t groupA = p == 3 ? s.fGroupB : p == 2 ? s.fGroupB : s.fGroupA;
                const int32_t groupB = p == 3 ? s.fGroupA : p == 2 ? s.fGroupA : s.fGroupB;
                const double groupFactor = fGroupUpperFactor * (greens ? 0.5 : 0.25);
                tolerances.fCentre[p][q] =
                    isMarked ? std::min(Saturated16(fCentreUpperFactor * s.fValue), fTolCapCentre) : int16_t(2);
                tolerances.f3x3[p][q] =
                    isMarked ? std::min(Saturated16(fSimilarityTol * s.fSum9 / 9.0), fTolCap3x3) : int16_t(2);
                tolerances.fGroupA[p][q] =
                    isMarked ? std::min(Saturated16(groupFactor * groupA), fTolCapGroup) : int16_t(2);
                tolerances.fGroupB[p][q] =
                    isMarked ? std::min(Saturated16(groupFactor * groupB), fTolCapGroup) : int16_t(2);
            }
        }
        uint16_t* groupOut = out + o;
        if (down <= up || right < left) {
            for (int32_t q = 0; q < 8; ++q)
                for (int32_t p = 0; p < 4; ++p)
                    groupOut[(p >> 1) * columns + 2 * q + (p & 1)] = groupQuad[(p >> 1) * tileWidth + 2 * q + (p & 1)];
            continue;
        }
        if (marked < 2) {
            for (int32_t q = 0; q < 8; ++q) {
                const uint16_t* quad = groupQuad + 2 * q;
                uint16_t* place = groupOut + 2 * q;
                const uint16_t original[4] = {quad[0], quad[1], quad[tileWidth], quad[tileWidth + 1]};
                if (tolerances.fCentre[0][q] == 2) {
                    place[0] = original[0], place[1] = original[1];
                    place[columns] = original[2], place[columns + 1] = original[3];
                    continue;
                }
                FilterMoireQuadTile(quad, place, tileWidth, columns, left, right, up, down);
                place[0] = Blend(place[0], original[0], masks[q]);
                place[1] = Blend(place[1], original[1], masks[q]);
                place[columns] = Blend(place[columns], original[2], masks[q]);
                place[columns + 1] = Blend(place[columns + 1], original[3], masks[q]);
            }
            continue;
        }
        const int32_t rowStep = SearchStep(up, down);
        if (IsSimdEnabled())
            FilterMoireQuads8(groupQuad, tileWidth, left, right, up, down, rowStep, tolerances, groupOut, columns);
        else
            FilterMoireQuads8Scalar(groupQuad, tileWidth, left, right, up, down, rowStep, tolerances, groupOut,
                                    columns);
    }
}

CGenImage* CBayerMoireFilter::MoireLoop_Simd()
{
    if (!CanFilter())
        return nullptr;
    const int32_t a = fSmallExtent;
    if (a < 1)
        return fFiltered;   // nothing to search
    int32_t tileWidth, columns;
    TileGeometry(a, tileWidth, columns);
    if (columns != 16 && columns != 32 && columns != 48) {
        DebugMessage("CBayerMoireFilter::MoireLoop_Simd: false (%d columns)", columns);
        return fFiltered;
    }
    const int32_t width = fMosaic->fWidth, height = fMosaic->fHeight, g = fMaskGridSize;
    const int32_t stride = tileWidth + 2, rows = 2 * a + 3;
    std::vector<uint16_t> tile, out;
    try {
        tile.resize(size_t(stride) * rows);
        out.resize(size_t(2) * columns);
    } catch (const std::bad_alloc&) {
        DebugMessage("CBayerMoireFilter::MoireLoop_Simd: no memory for a tile of %d x %d", stride, rows);
        return nullptr;
    }
    const auto* source = static_cast<const uint16_t*>(fMosaic->fBuffer);
    auto* target = static_cast<uint16_t*>(fFiltered->fBuffer);
    const int64_t samples = int64_t(width) * height;
    for (int32_t i = 18; i < height - 18; i += 2) {
        const int32_t vertical = std::min({i - 2, height - 2 - i, a});
        for (int32_t G = 16; G < width - columns;) {
            if (MaskAt(i / g, G / g) <= fMaskThr) {
                G += 2;
                continue;
            }
            // Tile row k is image row i - a - 2 + k (clamped to the image), from column G - a on,
            // running on into the next row at the right edge; a row that would leave the
            // buffer holds 0xFFFF.
            for (int32_t k = 0; k < rows; ++k) {
                const int32_t y = std::clamp(i - a - 2 + k, 0, height - 1);
                const int64_t start = int64_t(y) * width + G - a;
                uint16_t* row = tile.data() + size_t(k) * stride;
                if (start >= 0 && start + stride < samples - 1)
                    std::copy(source + start, source + start + stride, row);
                else
                    std::fill(row, row + stride, kOutsideImage);
            }
            SIMDTileInnerLoop(tile.data(), stride, columns, i / g, G, width - 2, vertical, out.data());
            std::copy(out.begin(), out.begin() + columns, target + int64_t(i) * width + G);
            std::copy(out.begin() + columns, out.end(), target + int64_t(i + 1) * width + G);
            G += columns;
        }
        if (PollQueues(i))
            break;
    }
    return fFiltered;
}
