/*
 * Thresholds an image into a 16-bit mask, finds the 4-connected objects in it and measures,
 * filters and reports them. LabelPass hands out provisional labels in raster order and records
 * which labels touch; Relabel merges the touching ones, renumbers the pixels and has Measure build
 * the statistics. Labelize_binary drives both and repeats them when labels or table entries run
 * out. The selection, search and print methods then work from the label plane, fCC_stats and the
 * counters fNobj, fNobjtot and fLastObject, so labelling has to come first. The equivalence table
 * outlives a finished labelling and must be emptied before the next image.
 */
#include "ULabelImage.h"

#include "UDebugManager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <new>
#include <unordered_set>
#include <vector>

// Two labels found to belong to one object. Record puts the smaller first, so the contacts (7, 3)
// and (3, 7) become the same entry.
struct sEquivalence {
    uint16_t low = 0;
    uint16_t high = 0;
};

// tab, present and selfPresent describe the same pairs in three forms and must change together:
// Relabel reads tab, while Record decides from the other two whether a pair is new.
struct sEquivalenceTable {
    int32_t count = 0;
    std::unique_ptr<sEquivalence[]> tab;
    // The pairs held, for the check that keeps each pair once.
    std::unordered_set<uint32_t> present;
    // The labels whose pair with themselves is held: a later pass meets every pixel it labelled
    // before, and answers those from here rather than from the set.
    std::vector<bool> selfPresent = std::vector<bool>(65536, false);
};

namespace {

// One entry for each value of a uint16_t, so a lookup array of this size can be indexed by any
// pixel without a range check.
constexpr int32_t kLabelCount = 65536;

// Turns the sums of a record into means and deviations.
void Finish(sCCStats& record)
{
    // An empty record keeps its zeros; going on would divide by zero.
    if (record.fSize <= 0)
        return;
    const double n = record.fSize;
    const double meanX = record.fGravityX / n;
    const double meanY = record.fGravityY / n;
    // The deviation is the root of the mean square minus the squared mean. Pixels at x = 2 and 4
    // have sum 6 and square sum 20, so the mean is 3 and the deviation sqrt(20 / 2 - 9) = 1. For a
    // one-pixel-wide object the difference can round to just below zero, and the max keeps sqrt
    // from returning NaN.
    record.fDeviationX = std::sqrt(std::max(0.0, record.fDeviationX / n - meanX * meanX));
    record.fDeviationY = std::sqrt(std::max(0.0, record.fDeviationY / n - meanY * meanY));
    record.fGravityX = meanX;
    record.fGravityY = meanY;
}

// Measures every label below the image's fNobjtot into a new table of fNobj + 4 records. With
// `extremes` the extreme pixels are found too; `badWhite` tells whether unlabelled foreground
// was met.
std::unique_ptr<sCCStats[]> Measure(const CLabelImage& image, bool extremes, bool& badWhite)
{
    // With fNobj = 3 the labels run from 0 to 4 and seven records are made. Even with no objects
    // there are four, so the eWhite record read at the end exists.
    const int32_t records = image.fNobj + 4;
    std::unique_ptr<sCCStats[]> stats(new (std::nothrow) sCCStats[size_t(records)]());
    if (!stats)
        return nullptr;
    // These start values lie outside the image on the far side, so the first pixel of an object
    // replaces all four. A label without pixels keeps them.
    if (extremes)
        for (int32_t i = 0; i < records; ++i) {
            stats[i].fTopY = image.fHeight;
            stats[i].fLeftX = image.fWidth;
            stats[i].fRightX = -1;
            stats[i].fBottomY = -1;
        }
    const int32_t width = image.fWidth;
    const int32_t height = image.fHeight;
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* row = image.LabelRow(y);
        const uint16_t* above = y > 0 ? image.LabelRow(y - 1) : nullptr;
        const uint16_t* below = y + 1 < height ? image.LabelRow(y + 1) : nullptr;
        for (int32_t x = 0; x < width; ++x) {
            const uint16_t label = row[x];
            // Relabel sets fNobjtot to fNobj + 2, below the number of records, so this test keeps
            // the index inside the table.
            if (label >= image.fNobjtot)
                break;
            sCCStats& record = stats[label];
            // Background pixels are counted too, in record 0. The sums are kept in doubles and
            // only become means in Finish.
            ++record.fSize;
            record.fGravityX += x;
            record.fGravityY += y;
            record.fDeviationX += double(x) * x;
            record.fDeviationY += double(y) * y;
            // The four neighbours; outside the image counts as background.
            const uint16_t neighbours[4] = {x > 0 ? row[x - 1] : uint16_t(0), above ? above[x] : uint16_t(0),
                                            x + 1 < width ? row[x + 1] : uint16_t(0), below ? below[x] : uint16_t(0)};
            const bool inside[4] = {x > 0, above != nullptr, x + 1 < width, below != nullptr};
            // An isolated pixel in a corner of the image scores 4, because the two sides outside
            // read as 0. The background scores only 2 for the same pixel, since its own contacts
            // with the outside are not counted.
            for (int32_t k = 0; k < 4; ++k) {
                if (label != 0)
                    record.fWetSurface += neighbours[k] == 0;
                else
                    record.fWetSurface += inside[k] && neighbours[k] != 0;
            }
            // The strict comparisons keep the first pixel met in raster order when several tie. As
            // y only grows, the top is set once per object and the bottom at the first pixel of
            // each further row.
            if (extremes) {
                if (y < record.fTopY) {
                    record.fTopX = x;
                    record.fTopY = y;
                }
                if (x < record.fLeftX) {
                    record.fLeftX = x;
                    record.fLeftY = y;
                }
                if (x > record.fRightX) {
                    record.fRightX = x;
                    record.fRightY = y;
                }
                if (y > record.fBottomY) {
                    record.fBottomX = x;
                    record.fBottomY = y;
                }
            }
        }
    }
    for (int32_t i = 0; i < records; ++i)
        Finish(stats[i]);
    badWhite = stats[CLabelImage::eWhite].fSize > 0;
    return stats;
}

}   // namespace

CLabelImage::CLabelImage(const CGenImage& source, uint32_t threshold)
    : CGenImage(source.fWidth, source.fHeight, 1, eTypeUInt16, eAllocateUninitialised, nullptr, -1)
{
    if (source.fType != eTypeUInt8 && source.fType != eTypeUInt16) {
        DebugMessage("CLabelImage::CLabelImage() et=%d", int32_t(source.fType));
        return;
    }
    if (!fBuffer || !source.fBuffer)
        return;
    // The counts leave their initial -1 only here, so after either early return above they still
    // read -1.
    fNbForeground = 0;
    fNbBackground = 0;
    // Steps over the other channels of an interleaved pixel, so only channel 0 is compared; a
    // channel count below 1 is treated as 1.
    const int64_t step = std::max(source.fChannels, 1);
    for (int32_t y = 0; y < fHeight; ++y) {
        const uint8_t* in = static_cast<const uint8_t*>(source.fBuffer) + int64_t(y) * source.fRowBytes;
        uint16_t* out = LabelRow(y);
        for (int32_t x = 0; x < fWidth; ++x) {
            const uint32_t v = source.fType == eTypeUInt8 ? in[x * step]
                                                          : reinterpret_cast<const uint16_t*>(in)[x * step];
            out[x] = v > threshold ? eWhite : eBlack;
            ++(v > threshold ? fNbForeground : fNbBackground);
        }
    }
}

// Only logs counters that are set while their array is missing; the arrays themselves are released
// by their unique_ptr members.
CLabelImage::~CLabelImage()
{
    if (!fCC_stats && fNobjtot != 0)
        DebugLog("CLabelImage::~CLabelImage() fNobjtot=%d", fNobjtot);
    if (!fObjStats && fNBStatsSize != 0)
        DebugLog("CLabelImage::~CLabelImage() fNBStatsSize=%d", fNBStatsSize);
}

bool CLabelImage::Clear()
{
    // The counters below are reset whether or not the pixel clear succeeds; the caller learns of a
    // failure from the result.
    const bool cleared = CGenImage::Clear();
    fDirty = false;
    fNobj = 0;
    fLastObject = 0;
    return cleared;
}

// Neither allocation throws. A failed one leaves a null pointer, which Labelize_binary checks
// before it starts. A capacity of 0 still allocates one entry so that tab is not null, but Record
// then refuses the first pair.
CConnectedComponents::CConnectedComponents(int32_t maxCycles, int32_t tableSize)
    : fMaxCycles(maxCycles), fTableSize(std::clamp(tableSize, 0, kLabelCount))
{
    fCleq.reset(new (std::nothrow) sEquivalenceTable);
    if (!fCleq) {
        DebugLog("CConnectedComponents::CConnectedComponents() fCleq NULL");
        return;
    }
    fCleq->tab.reset(new (std::nothrow) sEquivalence[size_t(std::max(fTableSize, 1))]());
    if (!fCleq->tab)
        DebugLog("CConnectedComponents::CConnectedComponents() fCleq->tab NULL");
}

// Defined here because unique_ptr needs the complete sEquivalenceTable to delete it, and the
// header only declares that type.
CConnectedComponents::~CConnectedComponents() = default;

void CConnectedComponents::Note(const char* format, ...)
{
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 255 characters is cut off; vsnprintf still terminates the line.
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    fMessages += line;
    fMessages += '\n';
}

void CConnectedComponents::ClearEquivalences()
{
    if (!fCleq)
        return;
    // All three forms are emptied together. A key left in present would make Record report a pair
    // as held although tab lacks it, and Relabel would miss that merge.
    for (int32_t i = 0; i < fCleq->count; ++i)
        fCleq->tab[i] = sEquivalence();
    fCleq->count = 0;
    fCleq->present.clear();
    fCleq->selfPresent.assign(fCleq->selfPresent.size(), false);
}

int32_t CConnectedComponents::Record(uint16_t a, uint16_t b)
{
    if (a == CLabelImage::eBlack || b == CLabelImage::eBlack)
        return 0;
    if (a == CLabelImage::eWhite || b == CLabelImage::eWhite)
        return -1;
    if (a == b && fCleq->selfPresent[a])
        return 0;
    const sEquivalence pair{std::min(a, b), std::max(a, b)};
    // The low label fills the upper 16 bits: the pair (3, 7) gives 3 x 65536 + 7 = 196615. The
    // cast to unsigned comes first because shifting a large label as an int could overflow.
    const uint32_t key = uint32_t(pair.low) << 16 | pair.high;
    if (fCleq->present.count(key))
        return 0;
    // Tested after the lookup, so a pair already held still succeeds when the table is full. Each
    // label takes one entry for its pair with itself, so the capacity bounds labels and contacts
    // together.
    if (fCleq->count >= fTableSize)
        return -1;
    fCleq->tab[fCleq->count++] = pair;
    fCleq->present.insert(key);
    if (a == b)
        fCleq->selfPresent[a] = true;
    return 0;
}

bool CConnectedComponents::LabelPass(CLabelImage& image, int64_t& stopIndex)
{
    const int32_t width = image.fWidth;
    const int32_t height = image.fHeight;
    uint32_t nextFree = CLabelImage::eFirstObject;
    // Leaves the labels given so far in place and reports where the scan halted. fLinesLabelled is
    // the row of the halt, which may be labelled up to x.
    const auto stop = [&](int32_t x, int32_t y) {
        fOverflow = true;
        fLinesLabelled = y;
        stopIndex = int64_t(y) * width + x;
        Note("Labelize_binary: pass stopped at x=%d, y=%d (%d labels, %d equivalences)", x, y, int32_t(nextFree),
             fCleq->count);
        return false;
    };
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* row = image.LabelRow(y);
        const uint16_t* above = y > 0 ? image.LabelRow(y - 1) : nullptr;
        const uint16_t* below = y + 1 < height ? image.LabelRow(y + 1) : nullptr;
        for (int32_t x = 0; x < width; ++x) {
            const uint16_t value = row[x];
            if (value == CLabelImage::eBlack)
                continue;
            if (value >= CLabelImage::eFirstObject) {
                // Labelled by an earlier pass: it keeps its label.
                nextFree = std::max<uint32_t>(nextFree, uint32_t(value) + 1);
                // The table was emptied after the previous pass, so surviving labels are entered
                // again. Relabel takes an empty table to mean that there are no objects.
                if (Record(value, value) != 0)
                    return stop(x, y);
                continue;
            }
            // In a fresh mask only the left and upper neighbours can be labelled when the scan
            // arrives. The right and lower ones count when the image already carries labels.
            const uint16_t candidates[4] = {x > 0 ? row[x - 1] : uint16_t(0), above ? above[x] : uint16_t(0),
                                            x + 1 < width ? row[x + 1] : uint16_t(0), below ? below[x] : uint16_t(0)};
            uint16_t labels[4];
            int32_t found = 0;
            for (uint16_t candidate : candidates)
                if (candidate >= CLabelImage::eFirstObject && std::find(labels, labels + found, candidate) == labels + found)
                    labels[found++] = candidate;
            if (found == 0) {
                if (nextFree > CLabelImage::eLastLabel)
                    return stop(x, y);
                const uint16_t label = uint16_t(nextFree);
                // The label is recorded before it is written or nextFree advances. If the table is
                // full, the pixel stays eWhite and the next pass starts with it.
                if (Record(label, label) != 0)
                    return stop(x, y);
                ++nextFree;
                row[x] = label;
                continue;
            }
            // The left label wins, then the upper one. For a U shape with rows 1 0 1 and 1 1 1,
            // the arms get 2 and 3; the last pixel takes 2 from the left, meets 3 above and
            // records (2, 3).
            row[x] = labels[0];
            for (int32_t i = 0; i < found; ++i)
                for (int32_t j = i + 1; j < found; ++j)
                    if (Record(labels[i], labels[j]) != 0) {
                        // Unlabelled again, so that the next pass looks at its neighbours anew
                        // and no equivalence is lost.
                        row[x] = CLabelImage::eWhite;
                        return stop(x, y);
                    }
        }
    }
    return true;
}

bool CConnectedComponents::Relabel(CLabelImage& image, int32_t lastRow, bool statistics)
{
    if (!fCleq || fCleq->count == 0) {
        Note("Labelize_binary: no equivalences to resolve");
        return false;
    }
    // Every class of equivalent labels is represented by its smallest label.
    std::vector<uint16_t> root(kLabelCount);
    for (int32_t i = 0; i < kLabelCount; ++i)
        root[size_t(i)] = uint16_t(i);
    // Follows the chain to the representative and shortens it on the way by pointing each visited
    // label at its grandparent.
    const auto find = [&](uint16_t label) {
        while (root[label] != label) {
            root[label] = root[root[label]];
            label = root[label];
        }
        return label;
    };
    for (int32_t i = 0; i < fCleq->count; ++i) {
        const uint16_t a = find(fCleq->tab[i].low);
        const uint16_t b = find(fCleq->tab[i].high);
        // Linking the larger to the smaller keeps the smallest label as representative. With (3,
        // 5) and then (2, 5), 5 points to 3 and then 3 to 2, so all three resolve to 2.
        if (a != b)
            root[std::max(a, b)] = std::min(a, b);
    }
    // Each label's class, resolved once for the pixels to look up.
    std::vector<uint16_t> rep(kLabelCount);
    for (int32_t i = 0; i < kLabelCount; ++i)
        rep[size_t(i)] = find(uint16_t(i));
    // The classes present in the rows take the numbers 2, 3, ... in the order of their smallest
    // label, which is the order of their first pixel.
    std::vector<uint8_t> marked(kLabelCount, 0);
    for (int32_t y = 0; y <= lastRow; ++y) {
        const uint16_t* row = image.LabelRow(y);
        for (int32_t x = 0; x < image.fWidth; ++x)
            if (row[x] >= CLabelImage::eFirstObject)
                marked[rep[row[x]]] = 1;
    }
    std::vector<uint16_t> number(kLabelCount, 0);
    number[CLabelImage::eWhite] = CLabelImage::eWhite;
    int32_t next = CLabelImage::eFirstObject;
    for (int32_t label = CLabelImage::eFirstObject; label < kLabelCount; ++label)
        if (marked[size_t(label)])
            number[size_t(label)] = uint16_t(next++);
    // Joins both steps into one lookup per pixel. If classes 2 and 4 are present they become 2 and
    // 3, so a label whose class was 4 now maps straight to 3.
    for (int32_t label = CLabelImage::eFirstObject; label < kLabelCount; ++label)
        rep[size_t(label)] = number[rep[size_t(label)]];
    for (int32_t y = 0; y <= lastRow; ++y) {
        uint16_t* row = image.LabelRow(y);
        for (int32_t x = 0; x < image.fWidth; ++x)
            if (row[x] >= CLabelImage::eFirstObject)
                row[x] = rep[row[x]];
    }
    // next is one past the highest number: three objects get 2, 3 and 4, giving fNobjtot = 5 and
    // fNobj = 3. Both must be set before Measure, which sizes and bounds its table by them.
    image.fNobjtot = next;
    image.fNobj = next - 2;
    if (!statistics)
        return true;
    bool badWhite = false;
    std::unique_ptr<sCCStats[]> stats = Measure(image, true, badWhite);
    if (!stats) {
        Note("Labelize_binary: no memory for %d statistics records", image.fNobj + 4);
        return false;
    }
    image.fCC_stats = std::move(stats);
    // A pass that ran to the end leaves no eWhite pixel, so this checks that rule. The statistics
    // are already stored when it fails.
    if (badWhite) {
        Note("Labelize_binary: foreground left unlabelled");
        return false;
    }
    return true;
}

int32_t CConnectedComponents::Labelize_binary(CLabelImage& image)
{
    if (!fCleq || !fCleq->tab || !image.fBuffer || image.fType != CGenImage::eTypeUInt16 || image.fChannels != 1)
        return -1;
    image.fCC_stats.reset();
    int64_t previousStop = -1;
    // Each round scans the whole image again. fOverflow is reset per round, so it ends up true
    // only if the last pass stopped early. From fMaxCycles = 2 upwards the value makes no
    // difference; the progress test is what ends the loop.
    for (;;) {
        fOverflow = false;
        fLinesLabelled = 0;
        int64_t stopIndex = 0;
        if (LabelPass(image, stopIndex))
            break;
        // A further pass starts from the labels given so far; one that cannot get past where
        // the previous one stopped would only repeat it.
        if (stopIndex <= previousStop) {
            Note("Labelize_binary: no progress past x=%d, y=%d", int32_t(stopIndex % image.fWidth), fLinesLabelled);
            ClearEquivalences();
            return -1;
        }
        previousStop = stopIndex;
        // The row of the halt is included because its left part may hold labels. A halt in row 7
        // renumbers rows 0 to 7, one in row 0 the whole image.
        const int32_t lastRow = fLinesLabelled == 0 ? image.fHeight - 1 : fLinesLabelled;
        if (!Relabel(image, lastRow, false))
            return -1;
        // The pairs refer to the old numbers. If 2 and 3 were merged and 4 became 3, a leftover
        // (2, 3) would join two separate objects in the next pass.
        ClearEquivalences();
        // Pixels the pass did not reach stay eWhite and the result is still 0, so fOverflow is
        // what tells a caller that the labelling is partial.
        if (fMaxCycles < 2) {
            // One pass only: the partial result is measured as it stands, without extremes.
            bool badWhite = false;
            image.fCC_stats = Measure(image, false, badWhite);
            image.fLastObject = image.fNobj + 1;
            image.fDirty = false;
            return image.fCC_stats ? 0 : -1;
        }
    }
    const bool resolved = Relabel(image, image.fHeight - 1, true);
    image.fLastObject = image.fNobj + 1;
    image.fDirty = false;
    return resolved ? 0 : -1;
}

int32_t CConnectedComponents::Select_objs(CLabelImage& image, const int32_t* list, int32_t count, int32_t step)
{
    if (!list) {
        image.Clear();
        return -1;
    }
    if (count < 0 || image.fNobj < count || !image.fBuffer || (step != -1 && step < 1))
        return -1;
    // The whole list is checked before anything is modified, so a bad entry leaves the image as it
    // was.
    for (int32_t i = 0; i < count; ++i)
        if (list[i] < CLabelImage::eFirstObject || list[i] >= image.fNobjtot || list[i] > image.fLastObject)
            return -1;
    // fNobjtot may shrink below. Keeping one of ten objects with step 1 lowers it from 12 to 3,
    // yet a pixel labelled 7 must still pass the test in the pixel loop to become background.
    const int32_t oldTotal = image.fNobjtot;
    // Entries start at 0, so an object that is not listed turns into background; unlabelled
    // foreground maps to itself.
    std::vector<uint16_t> number(kLabelCount, 0);
    number[CLabelImage::eWhite] = CLabelImage::eWhite;
    if (step == -1) {
        for (int32_t i = 0; i < count; ++i)
            number[size_t(list[i])] = uint16_t(list[i]);
        image.fLastObject = image.fNobjtot - 1;
    } else {
        // For the list 5, 3 with step 10, object 5 becomes 2 and object 3 becomes 12, so last is
        // 12 and 22 records are made. An empty list gives last = 1. The 64-bit product cannot
        // overflow before the limit is tested.
        const int64_t last = count > 0 ? 2 + int64_t(count - 1) * step : 1;
        if (last > CLabelImage::eLastLabel)
            return -1;
        const int64_t records = int64_t(step) * count + 2;
        std::unique_ptr<sCCStats[]> stats(new (std::nothrow) sCCStats[size_t(records)]());
        if (!stats) {
            DebugLog("CLabelImage::SetCC_Stats(NULL)");
            return -1;
        }
        std::unique_ptr<uint8_t[]> objStats;
        const size_t recordBytes = size_t(std::max(image.fNBStatsSize, 0));
        // Both new tables are allocated before any member changes, so running out of memory here
        // leaves the image untouched.
        if (recordBytes && image.fObjStats) {
            objStats.reset(new (std::nothrow) uint8_t[size_t(records) * recordBytes]());
            if (!objStats)
                return -1;
        }
        for (int32_t i = 0; i < count; ++i) {
            const int32_t to = 2 + i * step;
            number[size_t(list[i])] = uint16_t(to);
            if (image.fCC_stats)
                stats[to] = image.fCC_stats[list[i]];
            if (objStats)
                std::copy_n(image.fObjStats.get() + size_t(list[i]) * recordBytes, recordBytes,
                            objStats.get() + size_t(to) * recordBytes);
        }
        image.fCC_stats = std::move(stats);
        if (recordBytes && image.fObjStats)
            image.fObjStats = std::move(objStats);
        image.fLastObject = int32_t(last);
        image.fLabelStep = step;
        // Every number in use lies below it, whatever the step.
        image.fNobjtot = int32_t(last) + 1;
    }
    image.fNobj = count;
    for (int32_t y = 0; y < image.fHeight; ++y) {
        uint16_t* row = image.LabelRow(y);
        for (int32_t x = 0; x < image.fWidth; ++x)
            if (row[x] < oldTotal)
                row[x] = number[row[x]];
    }
    return 0;
}

int32_t* CConnectedComponents::Find_Objects_By_Size(const CLabelImage& image, int32_t minimum, int32_t maximum,
                                                    int32_t& count)
{
    count = 0;
    if (!image.fCC_stats || image.fNobj <= 0)
        return nullptr;
    std::vector<int32_t> found;
    // Stays within both limits, the label total and the last usable record.
    const int32_t end = std::min(image.fNobjtot, image.fLastObject + 1);
    for (int32_t object = CLabelImage::eFirstObject; object < end; ++object) {
        const int32_t size = image.fCC_stats[object].fSize;
        // An empty record is a number no object holds (the gaps of a selection).
        if (size > 0 && size >= minimum && size <= maximum)
            found.push_back(object);
    }
    if (found.empty())
        return nullptr;
    int32_t* objects = new int32_t[found.size()];
    std::copy(found.begin(), found.end(), objects);
    count = int32_t(found.size());
    return objects;
}

int32_t CConnectedComponents::get_extreme_obj_coor(const sCCStats* stats, int32_t labels, const int32_t* list,
                                                   int32_t listCount, int32_t& left, int32_t& right, int32_t& top,
                                                   int32_t& bottom)
{
    if (!stats || labels <= 0 || (list && listCount <= 0))
        return -1;
    left = INT32_MAX;
    right = -1;
    top = INT32_MAX;
    bottom = -1;
    bool any = false;
    // labels is one past the highest number, as fNobjtot is: 5 stands for the objects 2, 3 and 4.
    const int32_t n = list ? listCount : labels - 2;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t object = list ? list[i] : i + 2;
        // Listed numbers out of range are skipped, as are empty records, since the zeros of an
        // unused number would pull left and top to 0. The records must have been measured with
        // extremes.
        if (object < CLabelImage::eFirstObject || object >= labels || stats[object].fSize <= 0)
            continue;
        const sCCStats& s = stats[object];
        left = std::min(left, s.fLeftX);
        right = std::max(right, s.fRightX);
        top = std::min(top, s.fTopY);
        bottom = std::max(bottom, s.fBottomY);
        any = true;
    }
    // When nothing qualified, the outputs hold their start values, INT32_MAX and -1, and must not
    // be used.
    return any ? 0 : -1;
}

bool CConnectedComponents::is_obj_in_list(int32_t object, int32_t count, const int32_t* list)
{
    if (!list)
        return true;
    // A negative count is treated as an empty list, which keeps the search range valid.
    return std::find(list, list + std::max(count, 0), object) != list + std::max(count, 0);
}

int32_t CConnectedComponents::PrintCcfeatures(const CLabelImage& image, FILE* file, const char* title,
                                              int32_t count, const int32_t* list)
{
    if (!image.fCC_stats) {
        DebugLog("PrintCcfeatures: fCC_stats NULL!");
        return -1;
    }
    if (!file)
        return -1;
    std::fprintf(file, "%s FILE\n", title ? title : "");
    std::fprintf(file, "Object=%d is Black (background)\n", 0);
    std::fprintf(file, "Object=%d is White (unlabeled - all params should be zero)\n", 1);
    std::fprintf(file, "Object  size in         Gravity           Gravity         Wet           top      left     "
                       "right   bottom\n");
    std::fprintf(file, "number  pixels          center            deviation       Surface\n");
    // Without a list the rows start at label 0, so background and unlabelled foreground are
    // printed as well.
    const int32_t n = list ? std::max(count, 0) : image.fLastObject + 1;
    int32_t printed = 0;
    int32_t wet = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t object = list ? list[i] : i;
        if (object < 0 || object > image.fLastObject)
            continue;
        const sCCStats& s = image.fCC_stats[object];
        std::fprintf(file, "%8d  %8d  %8.2f,%8.2f  %8.2f,%8.2f  %8d %4d,%4d %4d,%4d %4d,%4d %4d,%4d\n", object,
                     s.fSize, s.fGravityX, s.fGravityY, s.fDeviationX, s.fDeviationY, s.fWetSurface, s.fTopX,
                     s.fTopY, s.fLeftX, s.fLeftY, s.fRightX, s.fRightY, s.fBottomX, s.fBottomY);
        ++printed;
        // Background is left out of the sum because its own contacts are subtracted in the last
        // line.
        if (object != 0)
            wet += s.fWetSurface;
    }
    std::fprintf(file, "Total Objects including Black and White=%d, selected objects=%d\n", image.fNobjtot, printed);
    // Without a list the difference is the number of object sides on the image border. A single
    // corner pixel gives 4 - 2 = 2.
    std::fprintf(file, "WetSurface BLACK - total is %d\n", wet - image.fCC_stats[0].fWetSurface);
    return 0;
}

int32_t CConnectedComponents::print_ccfeatures_to_file(const CLabelImage& image, const char* path,
                                                       const char* title, int32_t count, const int32_t* list)
{
    if (image.fNobjtot <= 0) {
        DebugLog("Nothing to do: numobj=%d", image.fNobjtot);
        return -1;
    }
    if (!path)
        return PrintCcfeatures(image, stdout, title, count, list);
    FILE* file = std::fopen(path, "a+");
    if (!file) {
        DebugLog("Error opening output file %s", path);
        return -1;
    }
    const int32_t result = PrintCcfeatures(image, file, title, count, list);
    // Buffered text may reach the disk only on closing, so a failed fclose counts as a failed
    // report.
    return std::fclose(file) == 0 ? result : -1;
}
