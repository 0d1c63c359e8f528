/*
 * Turns the lens of a capture into three diffusion coefficients by way of its exit-pupil distance.
 * Both lookups, from a settings block or for the default lens, end in
 * ComputeDiffusionCoefficients, which has GetLensDiffusionValue pick a table record and read its
 * sample, then hands that distance to DiffusionCoefficientsFromExitPupil. The table is constant
 * and no other state is kept, so the calls need no order.
 */
#include "ULensDiffusion.h"

#include "ULensCodes.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

// The table is kept in its stored little-endian layout.
static_assert(std::endian::native == std::endian::little);

const sLensDiffusionRecord kLensDiffusionTable[kLensDiffusionRecordCount] = {
#include "ULensDiffusionTable.inc"
};

CLensDiffusion::~CLensDiffusion() = default;

namespace {
// The last index of fExitPupil and the upper bound of the clamp, so it has to stay one below that
// array's length of 15.
constexpr int32_t kLastFocusPosition = 14;
constexpr int32_t kBareLensKey = -1;
}   // namespace

bool LookupLensDiffusion(double coefficients[3], const uint8_t settingsBlock[32])
{
    const CCameraSettingsBlock block(settingsBlock);
    return ComputeDiffusionCoefficients(coefficients, block.GetShortestFocalLength(), block.GetLongestFocalLength(),
                                        block.GetCurrentFocalLength(), block.GetTubeLength(),
                                        block.GetConverterOffset() != 0, block.GetFocusPosition());
}

bool LookupDefaultLensDiffusion(double coefficients[3])
{
    return ComputeDiffusionCoefficients(coefficients, 80, 80, 80, 0, false, kLastFocusPosition);
}

bool ComputeDiffusionCoefficients(double coefficients[3], int32_t shortest, int32_t longest, int32_t current,
                                  int32_t tube, bool converter, int32_t focusPosition)
{
    return DiffusionCoefficientsFromExitPupil(
        coefficients, GetLensDiffusionValue(shortest, longest, current, tube, converter, focusPosition));
}

bool DiffusionCoefficientsFromExitPupil(double coefficients[3], double p)
{
    double c0 = -0.01769;
    // Only c1 follows p: at p = 100 it is 0.01081 and the other two keep their values. Above about
    // p = 321.8 it passes 0.03743 and lifts c2 with it; below p = -137.5 it falls under -0.01769
    // and pulls c0 down.
    const double c1 = -0.00119 + 0.00012 * p;
    double c2 = 0.03743;
    if (c0 > c1)
        c0 = c1;
    if (c1 > c2)
        c2 = c1;
    coefficients[0] = c0;
    coefficients[1] = c1;
    coefficients[2] = c2;
    return p >= 0;
}

double GetLensDiffusionValue(int32_t shortest, int32_t longest, int32_t current, int32_t tube, bool converter,
                             int32_t focusPosition)
{
    // Without a converter the tube length stays out of the search and is added to the distance
    // found. With one it selects the record, so adding it again would count the tubes twice.
    const int32_t key = converter ? tube : kBareLensKey;
    const int32_t index = FindLensDiffusionRecord(shortest, longest, current, key, false);
    if (index < 0)
        return -1;
    const double value = kLensDiffusionTable[index].fExitPupil[std::clamp(focusPosition, 0, kLastFocusPosition)];
    return converter ? value : value + tube;
}

int32_t FindLensDiffusionRecord(int32_t shortest, int32_t longest, int32_t current, int32_t accessoryKey,
                                bool exactOnly)
{
    // Distances in 64 bits: the keys come from callers and may be anything.
    int32_t best = -1;
    int64_t bestDistance = INT64_MAX;
    for (int32_t i = kLensDiffusionRecordCount - 1; i >= 0; --i) {
        const sLensDiffusionRecord& record = kLensDiffusionTable[i];
        const bool sameLens = record.fShortest == shortest && record.fLongest == longest && record.fCurrent == current;
        const bool sameAccessory =
            record.fAccessoryKey == accessoryKey || (record.fAccessoryKey < 0 && accessoryKey < 0);
        if (sameLens && sameAccessory)
            return i;
        if (exactOnly)
            continue;
        // For a bare lens the accessory key does not count, so a lens the table lacks may take
        // a record with a converter and tubes.
        int64_t distance = std::llabs(int64_t(record.fShortest) - shortest) +
                           std::llabs(int64_t(record.fLongest) - longest) +
                           std::llabs(int64_t(record.fCurrent) - current);
        if (accessoryKey >= 0)
            distance += std::llabs(int64_t(record.fAccessoryKey) - accessoryKey);
        // Strictly smaller, so with the backward scan the higher index wins a tie: of two records
        // at distance 16 the later one in the table stays.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}
