/*
 * Finds the correction terms and the fall-off profile of a lens by walking linked tables with
 * bytes of the camera settings block. Lookup interpolates by aperture within a temperature, then
 * between temperatures, and remembers the matched accessory record. GetIllumProfile needs that
 * match and fills the dense profile and the knots, which SmoothIllumProfile then reads, so the
 * three run in that order on one object. A failed Lookup keeps the earlier match; ForgetMatch is
 * what clears it.
 */
#include "ULcacLensData.h"

#include "ULensCodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "ULcacTables.inc"

// The counts are taken here because std::size needs the complete arrays, while the header declares
// them without bounds.
const int32_t kLcacLensCount = int32_t(std::size(kLcacLenses));
const int32_t kLcacFocusCount = int32_t(std::size(kLcacFocus));
const int32_t kLcacAccessoryCount = int32_t(std::size(kLcacAccessories));
const int32_t kLcacTemperatureCount = int32_t(std::size(kLcacTemperatures));
const int32_t kLcacApertureCount = int32_t(std::size(kLcacApertures));
const int32_t kLcacIlluminationCount = int32_t(std::size(kLcacIlluminations));

namespace {

// The block's bytes 16..31 as a settings block, for the adapter fields.
CCameraSettingsBlock AdapterBlock(const uint8_t block16[16])
{
    // The accessors index the full block, so the sixteen bytes must return to offset 16; the first
    // half stays zero.
    uint8_t bytes[CCameraSettingsBlock::kSize] = {};
    std::memcpy(bytes + 16, block16, 16);
    return CCameraSettingsBlock(bytes);
}

// A + (x - p) / (q - p) x (B - A) in single precision; A at or below p, B at or above q.
void InterpolateArrays(const float* a, const float* b, int32_t x, int32_t p, int32_t q, float* out, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        // Testing both ends first also keeps the division from ever seeing p equal to q, since x
        // then meets one of the two tests.
        if (x <= p)
            out[i] = a[i];
        else if (x >= q)
            out[i] = b[i];
        else
            out[i] = a[i] + (float(x - p) / float(q - p)) * (b[i] - a[i]);
    }
}

// Terms 0-9 of one colour-temperature record at aperture code a. The last entry of a group
// (code 255) stands one and a half stops beyond the entry before it.
void TermsAtAperture(const sLcacTemperature& temperature, int32_t a, float out[10])
{
    const int32_t first = int32_t(temperature.fFirstAperture);
    // The extra 1 keeps the table's closing all-zero record out of the group, even if the stored
    // count would reach it.
    const int32_t count = std::min<int32_t>(temperature.fApertureCount, kLcacApertureCount - 1 - first);
    if (count <= 0) {
        // A temperature without aperture records gives zero terms, not a failed lookup.
        std::fill(out, out + 10, 0.0f);
        return;
    }
    const sLcacAperture* records = kLcacApertures + first;
    if (count == 1 || records[0].fCode >= a) {
        std::copy(records[0].fRed, records[0].fRed + 5, out);
        std::copy(records[0].fBlue, records[0].fBlue + 5, out + 5);
        return;
    }
    int32_t i = 1;
    // The walk stops at the last record at the latest, so a larger code still gets a valid pair
    // and InterpolateArrays holds it at the upper end.
    while (i < count - 1 && records[i].fCode < a)
        ++i;
    const sLcacAperture& lower = records[i - 1];
    const sLcacAperture& upper = records[i];
    // After an entry of code 60, the closing 255 counts as 78, so code 69 lies halfway and
    // anything from 78 on takes the last entry's terms. Using 255 itself would stretch the segment
    // over 195 steps.
    const int32_t upperCode = upper.fCode == 255 ? lower.fCode + 18 : upper.fCode;
    InterpolateArrays(lower.fRed, upper.fRed, a, lower.fCode, upperCode, out, 5);
    InterpolateArrays(lower.fBlue, upper.fBlue, a, lower.fCode, upperCode, out + 5, 5);
}

// The first accessory record for the block's lens, focus position, accessories and the tilt key;
// -1 when the tables have none.
int32_t FindAccessory(const uint8_t block[32], int32_t tiltKey)
{
    // The focal lengths are compared for equality below, so the lens table must hold exactly the
    // rounded millimetres that LensCodeToFocalLength returns.
    const int32_t shortest = LensCodeToFocalLength(int32_t(block[17]) - block[19]);
    const int32_t longest = LensCodeToFocalLength(int32_t(block[18]) - block[19]);
    const int32_t current = LensCodeToFocalLength(int32_t(block[13]) - block[19]);
    // A tube between lens and adapter takes the tilt out of the lens's path.
    int32_t magnitude = 0;
    if (block[20] == 0 && DecodeAdapterTilt(block + 16, magnitude))
        magnitude = std::abs(magnitude);
    else
        magnitude = 0;
    for (int32_t l = 0; l < kLcacLensCount; ++l) {
        const sLcacLens& lens = kLcacLenses[l];
        if (lens.fShortest != shortest || lens.fLongest != longest || lens.fCurrent != current ||
            lens.fKind != block[22])
            continue;
        // Clamping the end keeps a run of records inside its table. When a matching lens yields no
        // accessory, the search goes on with later lens records.
        const int32_t focusEnd = std::min<int32_t>(lens.fFirstFocus + lens.fFocusCount, kLcacFocusCount);
        for (int32_t f = lens.fFirstFocus; f < focusEnd; ++f) {
            const sLcacFocus& focus = kLcacFocus[f];
            if (focus.fFocusIndex != block[21] || focus.fAccessoryCount == 0)
                continue;
            const int32_t end = std::min<int32_t>(focus.fFirstAccessory + focus.fAccessoryCount, kLcacAccessoryCount);
            for (int32_t a = focus.fFirstAccessory; a < end; ++a) {
                const sLcacAccessory& accessory = kLcacAccessories[a];
                if (accessory.fTube == block[20] && accessory.fConverter == block[19] &&
                    accessory.fTiltMagnitude == magnitude && accessory.fTiltKey == tiltKey)
                    return a;
            }
        }
    }
    return -1;
}

// The dense profile of one record over `length` radii: a ramp from 1000 at radius 0 to the first
// knot, straight segments between knots, and the last knot's value from there on (a record whose
// knots end early is continued flat, never read past its arrays).
void DenseProfile(const sLcacIllumination& record, int32_t length, int32_t* out)
{
    const int32_t n = record.fKnotCount;
    const uint8_t* r = record.fRadii;
    const uint16_t* v = record.fValues;
    int32_t k = 0;
    if (r[0] > 0) {
        // The slope is a whole number, cut towards zero. A first knot of 1100 at radius 3 gives
        // 33, hence 1000, 1033, 1066 and then the knot's own 1100. Each segment restarts from its
        // knot's exact value, so the rounding error does not build up across knots.
        const int32_t slope = (int32_t(v[0]) - 1000) / r[0];
        for (; k < r[0] && k < length; ++k)
            out[k] = 1000 + k * slope;
    }
    for (int32_t i = 0; i + 1 < n; ++i) {
        // Repeated or falling radii span no segment, and equal ones would divide by zero below.
        if (r[i + 1] <= r[i])
            continue;
        const int32_t slope = (int32_t(v[i + 1]) - int32_t(v[i])) / (r[i + 1] - r[i]);
        for (k = r[i]; k < r[i + 1] && k < length; ++k)
            out[k] = v[i] + (k - r[i]) * slope;
    }
    for (k = std::max<int32_t>(r[n - 1], 0); k < length; ++k)
        out[k] = v[n - 1];
}

}   // namespace

CLcacLensData::~CLcacLensData() = default;

bool CLcacLensData::Lookup(const uint8_t block[32], int32_t tiltKey, int32_t kelvin, int32_t n, double* out)
{
    if (n <= 9)
        return false;
    const int32_t index = FindAccessory(block, tiltKey);
    if (index < 0)
        return false;
    const sLcacAccessory& accessory = kLcacAccessories[index];
    const int32_t first = int32_t(accessory.fFirstTemperature);
    const int32_t count = std::min<int32_t>(accessory.fTemperatureCount, kLcacTemperatureCount - 1 - first);
    if (count <= 0)
        return false;
    const sLcacTemperature* temperatures = kLcacTemperatures + first;
    const int32_t a = block[7];
    float terms[10];
    // Temperatures outside the tabulated range take the nearest end record without extrapolation;
    // a single record is always caught by one of these two tests.
    if (temperatures[0].fKelvin >= kelvin) {
        TermsAtAperture(temperatures[0], a, terms);
    } else if (temperatures[count - 1].fKelvin <= kelvin) {
        TermsAtAperture(temperatures[count - 1], a, terms);
    } else {
        int32_t i = 1;
        // No index check is needed: the last record is known to be above kelvin here, so the walk
        // ends inside the group.
        while (temperatures[i].fKelvin < kelvin)
            ++i;
        float lower[10], upper[10];
        TermsAtAperture(temperatures[i - 1], a, lower);
        TermsAtAperture(temperatures[i], a, upper);
        InterpolateArrays(lower, upper, kelvin, temperatures[i - 1].fKelvin, temperatures[i].fKelvin, terms, 10);
    }
    // The output is first touched here, after the last failing exit, which is how a failed lookup
    // leaves it alone.
    for (int32_t i = 0; i < 10; ++i)
        out[i] = terms[i];
    if (n >= 15)
        for (int32_t i = 0; i < 5; ++i)
            out[10 + i] = accessory.fDistortion[i];
    fMatchedRecord = index;
    return true;
}

int32_t CLcacLensData::BuildIllumProfile(const sLcacIllumination& lower, const sLcacIllumination& upper, int32_t a,
                                         uint16_t* profile)
{
    // Radius 0 has its own entry, so a last knot at 43 mm gives 44 entries. The lower record alone
    // sets the length, and the upper one is evaluated over the same radii.
    const int32_t length = std::min<int32_t>(lower.fRadii[lower.fKnotCount - 1] + 1, kProfileSize);
    int32_t p[kProfileSize], q[kProfileSize];
    DenseProfile(lower, length, p);
    // Equal codes mean one record serves as both ends; interpolating would divide by zero.
    if (lower.fCode == upper.fCode) {
        for (int32_t k = 0; k < length; ++k)
            profile[k] = uint16_t(p[k]);
        return length;
    }
    DenseProfile(upper, length, q);
    // Multiplying before dividing preserves precision in whole numbers: between codes 48 and 60
    // with values 1200 and 1100, code 54 gives 1200 + 6 x -100 / 12 = 1150.
    for (int32_t k = 0; k < length; ++k)
        profile[k] = uint16_t(p[k] + (a - lower.fCode) * (q[k] - p[k]) / (upper.fCode - lower.fCode));
    return length;
}

bool CLcacLensData::GetIllumProfile(const uint8_t block[32], bool& noProfile, int32_t& count, const uint8_t*& radii,
                                    const uint16_t*& values, bool knotsOnly)
{
    noProfile = false;
    if (fMatchedRecord < 0 || fMatchedRecord >= kLcacAccessoryCount)
        return false;
    const sLcacAccessory& accessory = kLcacAccessories[fMatchedRecord];
    const int32_t first = int32_t(accessory.fFirstIllumination);
    const int32_t records = std::min<int32_t>(accessory.fIlluminationCount, kLcacIlluminationCount - 1 - first);
    const int32_t a = block[7];
    const sLcacIllumination* lower = nullptr;
    const sLcacIllumination* upper = nullptr;
    if (records > 0) {
        const sLcacIllumination* group = kLcacIlluminations + first;
        if (records == 1 || a <= group[0].fCode) {
            lower = upper = &group[0];
        } else if (a >= group[records - 1].fCode) {
            lower = upper = &group[records - 1];
        } else {
            int32_t i = 1;
            // The last code is above a here, so the walk stays in the group. A code equal to a
            // becomes the lower record, and its values then come through unchanged.
            while (group[i].fCode <= a)
                ++i;
            lower = &group[i - 1];
            upper = &group[i];
        }
    }
    // Lower and upper are set together, so one null test covers both. On this path radii and
    // values are not assigned, so callers must check noProfile or count before using them.
    if (!lower || lower->fKnotCount == 0 || !lower->fValues || !lower->fRadii || upper->fKnotCount == 0 ||
        !upper->fValues || !upper->fRadii) {
        noProfile = true;
        count = 0;
        return true;
    }
    fProfileLength = BuildIllumProfile(*lower, *upper, a, fProfile);
    if (knotsOnly) {
        fKnotCount = std::min<int32_t>(lower->fKnotCount, 46);
        for (int32_t k = 0; k < fKnotCount; ++k) {
            fKnotPositions[k] = lower->fRadii[k];
            // The value comes from the interpolated profile, not from the record's own knot, so it
            // fits the block's aperture. The index limit covers radii beyond the profile's end.
            fKnotValues[k] = fProfile[std::min<int32_t>(lower->fRadii[k], fProfileLength - 1)];
        }
        values = fKnotValues;
    } else {
        // The position array holds 46 entries, fewer than the profile can, so the count is capped.
        fKnotCount = std::min<int32_t>(fProfileLength, 46);
        for (int32_t k = 0; k < fKnotCount; ++k)
            fKnotPositions[k] = uint8_t(k);
        values = fProfile;
    }
    count = fKnotCount;
    radii = fKnotPositions;
    return true;
}

double CLcacLensData::SmoothIllumProfile(int32_t weightCount, const double* weights, const double** smoothed,
                                         double edgeGain, int32_t edgeLength, bool remap)
{
    const int32_t length = std::min<int32_t>(fProfileLength, 46);
    double result = 0;
    for (int32_t j = 0; j < length; ++j) {
        double value = fProfile[j];
        if (weightCount >= 1) {
            double sum = 0, weight = 0;
            // Near the centre the window shortens, and dividing by the weights actually used keeps
            // a flat profile flat. With weights 2 and 1 and values 1000 and 1030, entry 0 stays
            // 1000 and entry 1 becomes (2 x 1030 + 1000) / 3 = 1020.
            for (int32_t k = 0; k < std::min(weightCount, j + 1); ++k) {
                sum += weights[k] * fProfile[j - k];
                weight += weights[k];
            }
            value = sum / weight;
        }
        fSmoothed[j] = value;
        result = std::max(result, value);
    }
    // The outermost entries are scaled down in even steps until the last is multiplied by edgeGain
    // / result. A maximum of 2000, a limit of 1000 and a length of 4 give factors 0.875, 0.75,
    // 0.625 and 0.5. The answer is then 1 in place of the maximum.
    if (edgeGain != 0 && edgeLength > 0 && edgeLength < length && edgeGain < result) {
        for (int32_t k = 0; k < edgeLength; ++k)
            fSmoothed[length - edgeLength + k] *= 1 - (k + 1) * (1 - edgeGain / result) / edgeLength;
        result = 1;
    }
    // The remap can run in place because strictly ascending radii put knot k at index k or later,
    // so no entry is overwritten before it is read.
    if (remap)
        for (int32_t k = 0; k < fKnotCount && k < 46; ++k)
            fSmoothed[k] = fSmoothed[std::min<int32_t>(fKnotPositions[k], 45)];
    if (smoothed)
        *smoothed = fSmoothed;
    return result;
}

bool DecodeAdapterTilt(const uint8_t block16[16], int32_t& degrees)
{
    const CCameraSettingsBlock block = AdapterBlock(block16);
    if (!block.HasTiltShiftAdapter())
        return false;
    // Adding a half before flooring rounds halves upwards: 250 hundredths become 3 degrees, and
    // -250 become -2.
    degrees = std::clamp(int32_t(std::floor(block.GetAdapterTilt() * 0.01 + 0.5)), -10, 10);
    return true;
}

bool DecodeAdapterValues(const uint8_t block16[16], double& shift, double& tilt, double& rotation)
{
    const CCameraSettingsBlock block = AdapterBlock(block16);
    if (!block.HasTiltShiftAdapter())
        return false;
    shift = block.GetAdapterShift() * 0.01;
    tilt = block.GetAdapterTilt() * 0.01 * M_PI / 180;
    rotation = block.GetAdapterRotation() * 0.05 * M_PI / 180;
    return true;
}
